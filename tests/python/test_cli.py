"""The korvane command line, run as a chemist would: real processes, real files."""

import csv
import io
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import korvane
import korvaneLib

from chem import QUERIES, SAMPLE, morgan_bits, oracle, read_smi
from helpers import KORVANE, break_first_member, run, tsv





@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "sample.h5"
    done = run("build", SAMPLE, path, "--workers", "2")
    assert f"korvane: stored 400 molecules in {path}" in done.stderr
    assert done.stdout == ""
    return path


def test_search_prints_hits_with_smiles_as_the_api_finds_them(db):
    pairs = read_smi(SAMPLE)
    smiles_of = dict(pairs)
    ids, bits = [i for i, _ in pairs], morgan_bits([s for _, s in pairs])
    queries = read_smi(QUERIES)
    done = run("search", db, "--queries", QUERIES, "-t", "0.3137", "-k", "5", "--times")
    rows = tsv(done.stdout)
    assert rows and list(rows[0]) == ["query", "rank", "id", "score", "smiles"]
    for (qid, qsmiles), qb in zip(queries, morgan_bits([s for _, s in queries])):
        got = [(r["id"], float(r["score"])) for r in rows if r["query"] == qid]
        expected = oracle(ids, bits, qb, 0.3137, 5)
        assert [i for i, _ in got] == [i for i, _ in expected]
        assert all(abs(s - e) < 1e-6 for (_, s), (_, e) in zip(got, expected))
    assert all(r["smiles"] == smiles_of[r["id"]] for r in rows)
    assert done.stderr.count("korvane: query ") == len(queries) and " ms" in done.stderr

    # One SMILES on the command line, disk mode, batch, no header: the same answer.
    smiles = queries[0][1]
    one = run("search", db, smiles, "-t", "0.3137", "-k", "5", "--disk", "--batch", "--no-header", "--no-smiles")
    assert one.stdout.splitlines() == [
        f"{smiles}\t{r['rank']}\t{r['id']}\t{r['score']}\t" for r in rows if r["query"] == queries[0][0]
    ]

    # A query file without ids: each query is shown by its SMILES.
    bare = db.parent / "bare.smi"
    bare.write_text("".join(f"{s}\n" for _, s in queries[:3]))
    shown = {r["query"] for r in tsv(run("search", db, "--queries", bare, "-t", "0.3137", "-k", "2", "--empty").stdout)}
    assert shown == {s for _, s in queries[:3]}



@pytest.mark.parametrize("options, metric", [
    (["--metric", "dice"], dict(metric="dice")),
    (["--metric", "tversky", "--alpha", "0.9", "--beta", "0.1"], dict(metric="tversky", alpha=0.9, beta=0.1)),
])
def test_search_ranks_by_another_metric(db, options, metric):
    smiles = read_smi(QUERIES)[0][1]
    done = run("search", db, smiles, "-t", "0.3", "-k", "5", *options)
    with korvane.SearchEngine(db) as engine:
        expected = engine.search(smiles, 0.3, 5, **metric)
    got = [(r["id"], np.float32(r["score"])) for r in tsv(done.stdout)]  # printed as single precision
    assert got == [(h.id, np.float32(h.score)) for h in expected] and len(got) == 5
    assert "between 0 and 1" in run("search", db, smiles, "--metric", "tversky", "--alpha", "2", ok=False).stderr


@pytest.mark.parametrize("options, threshold, k", [
    (["-k", "4"], 0.0, 4),            # -k alone: the k nearest
    (["-k", "4", "-t", "0.5"], 0.5, 4),  # both apply
    ([], 0.7, None),                 # neither: every hit of at least 0.7
])
def test_k_and_threshold(db, options, threshold, k):
    pairs = read_smi(SAMPLE)
    ids, bits = [i for i, _ in pairs], morgan_bits([s for _, s in pairs])
    qid, qsmiles = read_smi(QUERIES)[1]
    rows = tsv(run("search", db, qsmiles, *options).stdout)
    expected = oracle(ids, bits, morgan_bits([qsmiles])[0], threshold, k)
    assert [r["id"] for r in rows] == [i for i, _ in expected]

def test_info_describes_the_database(db):
    rows = dict(line.split("\t", 1) for line in run("info", db).stdout.splitlines())
    assert rows["molecules"] == "400" and rows["fingerprint"] == "type=morgan fpSize=1024 radius=2"
    assert int(rows["file_size_bytes"]) == os.path.getsize(db) and int(rows["clusters"]) > 0
    typed = json.loads(run("info", db, "--json").stdout)
    assert typed["molecules"] == 400 and typed["fp_params"]["type"] == "morgan" and typed["fp_params"]["fpSize"] == 1024
    assert typed["fingerprint"] == {"type": "morgan", "fpSize": 1024, "radius": 2}


def test_info_refuses_what_search_refuses_and_check_reads_the_rest(db, tmp_path):
    damaged = tmp_path / "damaged.h5"
    shutil.copy(db, damaged)
    break_first_member(damaged)  # a popcount word that no longer counts its bits
    assert run("info", db, "--check").returncode == 0
    for options in ([], ["--check"]):
        done = run("info", damaged, *options, ok=False)
        assert done.returncode != 0 and "Traceback" not in done.stderr
        assert "damaged database file" in done.stderr and "has popcount word" in done.stderr
    # Molecules stored without their clustering: searchable by no search, which
    # loads the file without complaint; only the full check names them.
    unclustered = tmp_path / "unclustered.h5"
    shutil.copy(db, unclustered)
    store = korvaneLib.FingerprintStore(str(unclustered), mode="a")
    store.append_fingerprints([("late", "1" * 17 + "0" * 1007, "C")])
    store.close()
    assert run("info", unclustered).returncode == 0
    done = run("info", unclustered, "--check", ok=False)
    assert done.returncode != 0 and "are not clustered, so no search finds them" in done.stderr


def test_build_add_update_from_files_and_report_skipped_lines(tmp_path):
    first = tmp_path / "first.smi"
    first.write_text("CCO ethanol\nC1CC broken\nc1ccccc1 benzene\n")
    db = tmp_path / "db.h5"
    done = run("build", first, db, "--fingerprint", "maccs", "-q", ok=False)
    assert done.returncode == 1
    assert "korvane: skipped line 2 (broken, SMILES 'C1CC'): RDKit cannot parse the SMILES" in done.stderr
    assert done.stderr.count("broken") == 1  # reported once, not also as a logged summary
    assert "korvane: stored 2 molecules" in done.stderr

    more = tmp_path / "more.csv"
    more.write_text("id,smiles\nphenol,c1ccccc1O\nethanol,CCCO\n")
    done = run("add", more, db, "-q", ok=False)
    assert "korvane: added 1 molecules" in done.stderr and "(ethanol, SMILES 'CCCO'): the id is already in the database" in done.stderr
    fix = tmp_path / "fix.smi"
    fix.write_text("CCCO ethanol\n")
    run("update", fix, db, "-q")

    rows = tsv(run("search", db, "CCCO", "-t", "0.99").stdout)
    assert [(r["id"], r["smiles"], float(r["score"])) for r in rows] == [("ethanol", "CCCO", 1.0)]
    assert dict(line.split("\t", 1) for line in run("info", db).stdout.splitlines())["fingerprint_bits"] == "192"


@pytest.mark.parametrize(
    "args, message, status",
    [
        (["search", "missing.h5", "CCO"], "Database file not found", 1),
        (["search", "{db}", "C1CC"], "korvane: skipped query C1CC: query: RDKit cannot parse", 1),
        (["search", "{db}"], "no queries", 2),
        (["search", "{db}", "CCO", "-t", "2"], "threshold must be between 0 and 1", 2),
        (["search", "{db}", "CCO", "-k", "0"], "-k must be at least 1", 2),
        (["build", SAMPLE, "{db}"], "exists; pass overwrite=True (--overwrite)", 1),
        (["info", "missing.h5"], "no database at missing.h5", 1),
        (["build", "in.xyz", "x.h5"], "cannot tell the format of 'in.xyz'", 1),
        # A value an option cannot take is a bad command line, whichever check finds it.
        (["search", "{db}", "CCO", "-t", "1.5"], "threshold must be between 0 and 1", 2),
        (["search", "{db}", "CCO", "--metric", "tversky", "--alpha", "2"], "--alpha must be between 0 and 1", 2),
        (["search", "{db}", "CCO", "--metric", "tversky", "--beta", "-1"], "--beta must be between 0 and 1", 2),
        (["search", "{db}", "CCO", "--metric", "tanimoto", "--alpha", "0.3"], "--alpha weighs Tversky's score", 2),
        (["search", "{db}", "CCO", "--beta", "0.5"], "--beta weighs Tversky's score only", 2),
        (["search", "{db}", "CCO", "--metric", "dice", "--alpha", "0.5"], "give it with --metric tversky", 2),
        (["cluster", "{db}", "-t", "1.5"], "threshold must be between 0 and 1", 2),
        (["matrix", "{db}", "-t", "2"], "threshold must be between 0 and 1", 2),
        (["pick", "{db}", "-n", "0"], "-n must be at least 1", 2),
        (["substructure", "{db}", "C", "-k", "0"], "-k must be at least 1", 2),
        (["substructure", "{db}", "C", "--query-format", "inchi"], "invalid choice", 2),
        (["serve", "{db}", "--port", "70000"], "--port must be between 0 and 65535", 2),
        (["build", SAMPLE, "new.h5", "--bits", "10"], "fp_size (--bits) must be between 64", 2),
        (["build", SAMPLE, "new.h5", "--id-chars", "70"], "--id-chars must be between 1 and 63", 2),
        (["build", SAMPLE, "new.h5", "--cluster-threshold", "2"], "--cluster-threshold must be between 0 and 1", 2),
        (["add", SAMPLE, "{db}", "--batch-size", "0"], "--batch-size must be at least 1", 2),
        (["substructure", "{db}", "C", "--workers", "-1"], "--workers must be 0", 2),
        # A plot that could not be written is refused before the search.
        (["search", "{db}", "CCO", "--plot", "nowhere/scores.png"], "there is no folder nowhere", 1),
        (["search", "{db}", "CCO", "--plot", "scores.xyz"], "not .xyz", 2),
    ],
)
def test_errors_exit_nonzero_with_a_message(db, tmp_path, args, message, status):
    done = subprocess.run(KORVANE + [str(a).format(db=db) for a in args], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert done.returncode == status
    assert message in done.stderr
    assert "Traceback" not in done.stderr
    # Nothing on standard output for a run that fails before its first hit.
    if args[-1] != "C1CC":
        assert done.stdout == ""


PARACETAMOL = "CC(=O)Nc1ccc(O)cc1"


@pytest.mark.parametrize("queries, title", [
    ([PARACETAMOL], PARACETAMOL),  # one query: the title names it
    (["--queries", QUERIES], f"{len(read_smi(QUERIES))} queries"),  # several: their hits counted together
])
def test_search_plot_draws_the_histogram_of_the_printed_hits(db, tmp_path, queries, title):
    """--plot writes an image of the hits' scores in the bins numpy.histogram
    makes of the scores printed, titled by the query; the hits are printed
    as without it."""
    import matplotlib.image

    from korvane.plots import score_histogram

    plain = run("search", db, *queries, "-t", "0.2")
    png = tmp_path / "scores.png"
    done = run("search", db, *queries, "-t", "0.2", "--plot", png)
    assert done.stdout == plain.stdout
    scores = [float(r["score"]) for r in tsv(done.stdout)]
    assert len(scores) > 20
    edges, counts = score_histogram(scores)
    expected, expected_edges = np.histogram(scores, bins=20, range=(0, 1))
    assert counts.tolist() == expected.tolist() and counts.sum() == len(scores)
    assert edges.tolist() == expected_edges.tolist()

    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    image = matplotlib.image.imread(png)
    assert image.ndim == 3 and image.shape[0] >= 200 and image.shape[1] >= 300 and image.std() > 0
    # The SVG writer keeps each text it draws in a comment: title and axes.
    svg = tmp_path / "scores.svg"
    run("search", db, *queries, "-t", "0.2", "--plot", svg)
    texts = svg.read_text()
    assert all(f"<!-- {t} -->" in texts for t in (title, "score", "hits"))


def test_search_plot_without_matplotlib_says_what_to_install(db, tmp_path):
    code = "import sys; sys.modules['matplotlib'] = None; from korvane.cli import main; sys.exit(main())"
    done = subprocess.run([sys.executable, "-c", code, "search", str(db), PARACETAMOL, "--plot",
                           str(tmp_path / "scores.png")], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "Traceback" not in done.stderr
    assert "pip install matplotlib" in done.stderr
    assert done.stdout == "" and not (tmp_path / "scores.png").exists()  # refused before the search


def test_help_reads_like_a_manual():
    top = run("--help").stdout
    assert "korvane build molecules.smi molecules.h5" in top
    for command in ("build", "add", "update", "search", "info"):
        assert "usage: korvane " + command in run(command, "--help").stdout
    assert "Fingerprint kinds:" in run("build", "--help").stdout
    assert run("--version").stdout.startswith("korvane ")
    assert run("nonsense", ok=False).returncode == 2
    assert subprocess.run([sys.executable, "-m", "korvane", "--help"], capture_output=True).returncode == 0


def test_output_formats_ranks_scores_and_empty_queries(db, tmp_path):
    import json

    import numpy as np

    queries = read_smi(QUERIES)
    qfile = tmp_path / "q.smi"
    # Many queries (several chunks), one that cannot hit at 0.99, one that is no molecule.
    qfile.write_text("".join(f"{s} {i}_{rep}\n" for rep in range(60) for i, s in queries) +
                     "C1CC broken\n[Xe] lonely\n")
    done = run("search", db, "--queries", qfile, "-t", "0.2", "-k", "3", "--empty", ok=False)
    assert done.returncode == 1 and "skipped query broken" in done.stderr
    rows = tsv(done.stdout)
    by_query = {}
    for r in rows:
        by_query.setdefault(r["query"], []).append(r)
    assert len(by_query) == 60 * len(queries) + 1 and all(len(v) <= 3 for v in by_query.values())
    first = [r for r in rows if r["query"].endswith("_0")]
    assert all([r for r in rows if r["query"] == f"{q}_{rep}"] ==
               [dict(r, query=f"{q}_{rep}") for r in first if r["query"] == f"{q}_0"]
               for q, _ in queries for rep in (1, 59))
    for name, hits in by_query.items():
        if hits[0]["id"]:
            assert [int(h["rank"]) for h in hits] == list(range(1, len(hits) + 1))
            for h in hits:  # shortest text of the single-precision score
                assert np.float32(h["score"]) == np.float32(float(h["score"]))
                assert len(h["score"]) <= len(repr(float(np.float32(h["score"]))))
    lonely = by_query["lonely"]
    assert lonely == [{"query": "lonely", "rank": "0", "id": "", "score": "", "smiles": ""}]

    one = queries[0][1]
    as_tsv = tsv(run("search", db, one, "-k", "5").stdout)
    as_csv = list(csv.DictReader(io.StringIO(run("search", db, one, "-k", "5", "--format", "csv").stdout)))
    as_json = [json.loads(line) for line in run("search", db, one, "-k", "5", "--format", "json").stdout.splitlines()]
    assert as_tsv == as_csv and len(as_tsv) == 5
    assert [h["id"] for h in as_json[0]["hits"]] == [r["id"] for r in as_tsv]
    assert [h["rank"] for h in as_json[0]["hits"]] == [1, 2, 3, 4, 5] and as_json[0]["query"] == one
