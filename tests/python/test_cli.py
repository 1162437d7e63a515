"""The korvane command line, run as a chemist would: real processes, real files."""

import csv
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from chem import QUERIES, SAMPLE, morgan_bits, oracle, read_smi

KORVANE = [str(Path(sys.executable).with_name("korvane"))]


def run(*args, ok=True):
    done = subprocess.run(KORVANE + [str(a) for a in args], capture_output=True, text=True, timeout=300)
    if ok:
        assert done.returncode == 0, done.stderr
    return done


def tsv(text):
    return list(csv.DictReader(io.StringIO(text), delimiter="\t"))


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
    assert rows and set(rows[0]) == {"query", "id", "score", "smiles"}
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
        f"{smiles}\t{r['id']}\t{r['score']}\t" for r in rows if r["query"] == queries[0][0]
    ]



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
    assert json.loads(run("info", db, "--json").stdout)["molecules"] == "400"


def test_build_add_update_from_files_and_report_skipped_lines(tmp_path):
    first = tmp_path / "first.smi"
    first.write_text("CCO ethanol\nC1CC broken\nc1ccccc1 benzene\n")
    db = tmp_path / "db.h5"
    done = run("build", first, db, "--fingerprint", "maccs", "-q", ok=False)
    assert done.returncode == 1
    assert "korvane: skipped line 2 (broken): RDKit cannot parse the SMILES" in done.stderr
    assert "korvane: stored 2 molecules" in done.stderr

    more = tmp_path / "more.csv"
    more.write_text("id,smiles\nphenol,c1ccccc1O\nethanol,CCCO\n")
    done = run("add", more, db, "-q", ok=False)
    assert "korvane: added 1 molecules" in done.stderr and "ethanol): the id is already in the database" in done.stderr
    fix = tmp_path / "fix.smi"
    fix.write_text("CCCO ethanol\n")
    run("update", fix, db, "-q")

    rows = tsv(run("search", db, "CCCO", "-t", "0.99").stdout)
    assert [(r["id"], r["smiles"], float(r["score"])) for r in rows] == [("ethanol", "CCCO", 1.0)]
    assert dict(line.split("\t", 1) for line in run("info", db).stdout.splitlines())["fingerprint_bits"] == "192"


@pytest.mark.parametrize(
    "args, message",
    [
        (["search", "missing.h5", "CCO"], "Database file not found"),
        (["search", "{db}", "C1CC"], "korvane: skipped query C1CC: query: RDKit cannot parse"),
        (["search", "{db}"], "no queries"),
        (["search", "{db}", "CCO", "-t", "2"], "threshold must be between 0 and 1"),
        (["build", SAMPLE, "{db}"], "exists; pass overwrite=True (--overwrite)"),
        (["info", "missing.h5"], "no database at missing.h5"),
        (["build", "in.xyz", "x.h5"], "cannot tell the format of 'in.xyz'"),
    ],
)
def test_errors_exit_nonzero_with_a_message(db, tmp_path, args, message):
    done = subprocess.run(KORVANE + [str(a).format(db=db) for a in args], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert done.returncode == 1
    assert message in done.stderr
    assert "Traceback" not in done.stderr


def test_help_reads_like_a_manual():
    top = run("--help").stdout
    assert "korvane build molecules.smi molecules.h5" in top
    for command in ("build", "add", "update", "search", "info"):
        assert "usage: korvane " + command in run(command, "--help").stdout
    assert "Fingerprint kinds:" in run("build", "--help").stdout
    assert run("--version").stdout.startswith("korvane ")
    assert run("nonsense", ok=False).returncode == 2
    assert subprocess.run([sys.executable, "-m", "korvane", "--help"], capture_output=True).returncode == 0
