"""Every molecule of an input is stored, or named where it was refused; every
molecule of a database is exported, or named; and the obvious errors (a
wrong column, a misspelt id tag, a target that cannot be written) come
before the work, not after it."""

import os
import warnings

import numpy as np
import pytest

import korvane
from korvane import export
from chem import read_smi
from helpers import run


@pytest.fixture(scope="module")
def pairs():
    return read_smi()[:60]


def ids_of(path):
    return sorted(i for i, _ in export.iter_molecules(path))


def table(path, header, rows):
    path.write_text(header + "\n" + "".join(row + "\n" for row in rows))
    return path


@pytest.mark.parametrize("case", ["empty", "wrong column"])
def test_molecules_without_a_smiles_are_refused_and_named(tmp_path, pairs, case):
    rows = [f"name{n},{'' if n % 10 == 3 else s},{i}" for n, (i, s) in enumerate(pairs)]
    csv = table(tmp_path / "chembl.csv", "Name,SMILES,ID", rows)
    options = ["--smiles-column", "Name"] if case == "wrong column" else []
    done = run("build", csv, tmp_path / "db.h5", "-q", *options, ok=False)
    assert done.returncode == 1 and "Traceback" not in done.stderr
    if case == "empty":
        assert "korvane: stored 54 molecules" in done.stderr
        assert f"korvane: skipped line 5 ({pairs[3][0]}, no SMILES): the SMILES is empty" in done.stderr
        assert ids_of(tmp_path / "db.h5") == sorted(i for n, (i, _) in enumerate(pairs) if n % 10 != 3)
        assert "most of the input was refused" not in done.stderr
    else:
        assert "no database was written" in done.stderr and not (tmp_path / "db.h5").exists()
        assert "the SMILES were read from the column 'Name'; the file's columns are ['Name', 'SMILES', 'ID']" \
            in done.stderr


def test_most_of_a_file_refused_names_the_column_even_when_some_parse(tmp_path, pairs):
    # Names that happen to be SMILES are stored; the command still says what it read.
    rows = [f"{'CCO' if n < 5 else f'name{n}'},{s},{i}" for n, (i, s) in enumerate(pairs)]
    csv = table(tmp_path / "names.csv", "Name,SMILES,ID", rows)
    done = run("build", csv, tmp_path / "db.h5", "-q", "--smiles-column", "Name", ok=False)
    assert done.returncode == 1 and "korvane: stored 5 molecules" in done.stderr
    assert "korvane: most of the input was refused: the SMILES were read from the column 'Name'" in done.stderr
    report = korvane.build(csv, tmp_path / "api.h5", smiles_column="Name", workers=1)
    assert report.hint is not None and "'Name'" in report.hint and "['Name', 'SMILES', 'ID']" in report.hint


ZERO_ATOMS = "empty\n  korvane\n\n  0  0  0  0  0  0  0  0  0  0999 V2000\nM  END\n$$$$\n"


def sd_record(smiles, title, **props):
    from rdkit import Chem

    mol = Chem.MolFromSmiles(smiles)
    mol.SetProp("_Name", title)
    for k, v in props.items():
        mol.SetProp(k, v)
    return Chem.MolToMolBlock(mol) + "".join(f">  <{k}>\n{v}\n\n" for k, v in props.items()) + "$$$$\n"


def test_sd_records_of_no_atoms_are_skipped_and_a_misspelt_id_tag_is_refused_before_work(tmp_path, pairs):
    sdf = tmp_path / "mols.sdf"
    sdf.write_text("".join(sd_record(s, f"t{n}", CHEMBL_ID=i) for n, (i, s) in enumerate(pairs[:5]))
                   + ZERO_ATOMS)
    report = korvane.build(sdf, tmp_path / "ok.h5", id_property="CHEMBL_ID", workers=1)
    assert report.stored == 5 and [(s.line, s.reason) for s in report.skipped] == [(6, "the SMILES is empty")]
    with pytest.raises(ValueError, match=r"no property 'CHEMBL-ID'.*\['CHEMBL_ID'\]"):
        korvane.build(sdf, tmp_path / "bad.h5", id_property="CHEMBL-ID", workers=1)
    done = run("build", sdf, tmp_path / "bad.h5", "--id-property", "ChEMBL_ID", ok=False)
    assert done.returncode == 1 and "no property 'ChEMBL_ID'" in done.stderr and "building" not in done.stderr
    assert not (tmp_path / "bad.h5").exists()


@pytest.mark.parametrize("name, text, auto_ids, expected", [
    ("plain.smi", "# made by hand\nsmiles\nCCO\n\nC1CC\nc1ccccc1\n", None, {"1": "CCO", "3": "c1ccccc1"}),
    ("moses.csv", "SMILES,SPLIT\nCCO,train\n,train\nc1ccccc1,test\n", "MOSES", {"MOSES1": "CCO", "MOSES3": "c1ccccc1"}),
    ("ids.smi", "CCO a\nCCN b\n", True, {"1": "CCO", "2": "CCN"}),
])
def test_auto_ids_count_molecules_from_one_and_skipped_ones_keep_their_number(tmp_path, name, text, auto_ids,
                                                                               expected):
    source = tmp_path / name
    source.write_text(text)
    report = korvane.build(source, tmp_path / "db.h5", auto_ids=auto_ids, workers=1)
    assert dict(export.iter_molecules(tmp_path / "db.h5")) == expected
    assert report.stored == 2


def test_matrix_queries_without_ids_are_named_by_their_smiles(tmp_path, pairs):
    korvane.build(pairs, tmp_path / "db.h5", workers=1)
    queries = tmp_path / "queries.smi"
    queries.write_text(f"{pairs[0][1]}\n{pairs[1][1]}\n")
    m = korvane.similarity_matrix(tmp_path / "db.h5", 0.5, queries=queries)
    assert m.ids == [pairs[0][1], pairs[1][1]]


def fps_lines(text):
    return sorted(line for line in text.splitlines() if not line.startswith("#"))


FPS_HEAD = "#FPS1\n#num_bits=1024\n#type=korvane type=morgan fpSize=1024 radius=2\n"


@pytest.mark.parametrize("fingerprint", ["morgan", "torsion", "maccs"])
def test_export_round_trip_keeps_every_id_and_fingerprint(tmp_path, pairs, fingerprint):
    # Torsion fingerprints of molecules of fewer than four heavy atoms have no
    # bit set: the bin of popcount 0 must be exported too.
    molecules = pairs[:30] + [("ethanol", "CCO"), ("water", "O"), ("methylamine", "CN")]
    original = tmp_path / "original.h5"
    korvane.build(molecules, original, fingerprint=fingerprint, workers=1)
    fps = run("export", original, "--format", "fps").stdout
    assert {line.split("\t")[1] for line in fps_lines(fps)} == {i for i, _ in molecules}
    run("export", original, "-o", tmp_path / "out.smi")
    rebuilt = tmp_path / "rebuilt.h5"
    run("build", tmp_path / "out.smi", rebuilt, "--fingerprint", fingerprint, "-q")
    assert ids_of(rebuilt) == sorted(i for i, _ in molecules)
    assert fps_lines(run("export", rebuilt, "--format", "fps").stdout) == fps_lines(fps)
    # Built from the FPS export itself: same ids, same fingerprints, the
    # fingerprint type taken from its header (no option needed).
    (tmp_path / "out.fps").write_text(fps)
    from_fps = tmp_path / "from_fps.h5"
    run("build", tmp_path / "out.fps", from_fps, "-q")
    assert ids_of(from_fps) == sorted(i for i, _ in molecules)
    assert fps_lines(run("export", from_fps, "--format", "fps").stdout) == fps_lines(fps)
    assert korvane.info(from_fps).fingerprint == korvane.info(original).fingerprint
    # And the fingerprints are RDKit's own, the empty ones included.
    from korvane.fingerprints import Fingerprinter, FingerprintType

    texts = {i: Fingerprinter(FingerprintType(kind=fingerprint)).from_smiles(s) for i, s in molecules}
    for line in fps_lines(fps):
        hexed, mol_id = line.split("\t")
        bits = np.unpackbits(np.frombuffer(bytes.fromhex(hexed), dtype=np.uint8), bitorder="little")
        assert "".join(map(str, bits)) == texts[mol_id][: len(bits)], mol_id
    assert any(set(line.split("\t")[0]) == {"0"} for line in fps_lines(fps)) == (fingerprint == "torsion")


@pytest.mark.parametrize("text, command, message", [
    # Another program's file: built only as fingerprints of a type named for it.
    ("#FPS1\n#num_bits=1024\n#type=RDKit-Morgan/1 radius=2 fpSize=1024\n", "build", "cannot tell how its fingerprints"),
    ("#FPS1\n#num_bits=2048\n", "add", "#num_bits=2048, but"),
    ("#FPS1\n#num_bits=2048\n#type=korvane type=morgan fpSize=1024 radius=2\n", "build", "#num_bits=2048"),
    ("#FPS1\n#num_bits=1024\n#type=korvane type=torsion fpSize=1024\n", "add", "another type"),
    ("smiles id\n", "build", "not an FPS file"),
    # An update would drop the SMILES; queries need SMILES.
    (FPS_HEAD, "update", "an update replaces each molecule's SMILES"),
    (FPS_HEAD, "search", "only build and add take those"),
])
def test_an_fps_file_is_refused_where_it_cannot_be_taken(tmp_path, pairs, text, command, message):
    (tmp_path / "in.fps").write_text(text + "00" * 128 + "\tm1\n")
    db = tmp_path / "db.h5"
    if command != "build":
        korvane.build(pairs[:5], db, workers=1)
    args = [db, "--queries", tmp_path / "in.fps"] if command == "search" else [tmp_path / "in.fps", db]
    done = run(command, *args, ok=False)
    assert done.returncode == 1 and message in done.stderr and "Traceback" not in done.stderr
    assert command != "build" or not db.exists()


def test_fps_lines_that_are_no_fingerprint_are_named_and_the_rest_added(tmp_path, pairs):
    db = tmp_path / "db.h5"
    korvane.build(pairs[:5], db, workers=1)
    lines = ["ab\tshort", "zz" * 128 + "\tnot_hex", "01" + "00" * 127 + "\tgood", "02" + "00" * 127]
    (tmp_path / "in.fps").write_text(FPS_HEAD + "\n".join(lines) + "\n")
    report = korvane.add(tmp_path / "in.fps", db)
    assert report.stored == 1
    assert [(s.line, s.id, s.reason) for s in report.skipped] == [
        (4, "short", "the fingerprint has 2 hex digits, not the 256 of 1024 bits"),
        (5, "not_hex", "the fingerprint is not hex"),
        (7, None, "no id")]
    assert "good" in ids_of(db)


def test_a_deleted_molecule_without_bits_is_neither_exported_nor_analysed(tmp_path, pairs):
    # A deleted entry of the bin of popcount 0 looks like a molecule without
    # a bit set; only the molecule table tells them apart.
    db = tmp_path / "db.h5"
    korvane.build(pairs[:10] + [("water", "O"), ("ethanol", "CCO")], db, fingerprint="torsion", workers=1)
    korvane.delete(db, ["water"])
    ids = {line.split("\t")[1] for line in fps_lines(run("export", db, "--format", "fps").stdout)}
    assert ids == {i for i, _ in pairs[:10]} | {"ethanol"}
    assert len(korvane.pick_diverse(db, 11)) == 11 and "water" not in {p.id for p in korvane.pick_diverse(db, 11)}


def test_a_smiles_export_names_what_a_smiles_file_cannot_hold(tmp_path, pairs):
    db = tmp_path / "db.h5"
    korvane.build(pairs[:5] + [("Compound 7", "CCO")], db, workers=1)
    done = run("export", db, "-o", tmp_path / "out.smi", ok=False)
    assert done.returncode == 1
    assert "korvane: left out 'Compound 7': its id is empty or holds white space" in done.stderr
    assert "wrote 5 molecules, left out 1" in done.stderr
    assert len((tmp_path / "out.smi").read_text().splitlines()) == 5
    with pytest.warns(UserWarning, match="left out 1 molecules: 'Compound 7'"), open(os.devnull, "w") as out:
        export.write_smi(db, out)
    assert run("export", db, "--format", "fps").stdout.count("Compound 7") == 1


class Unread:
    """A source that fails the test if anything reads it."""

    def __iter__(self):
        raise AssertionError("the source was read before the target was checked")


@pytest.mark.parametrize("target, error", [
    (".", "is a folder: give the name of the database file"),
    ("missing/db.h5", "there is no folder"),
    ("file.txt/db.h5", "is not a folder"),
    ("file.txt", "exists; pass overwrite=True"),
])
def test_the_target_is_checked_before_any_molecule_is_read(tmp_path, target, error):
    (tmp_path / "file.txt").write_text("x")
    with pytest.raises(OSError, match=error):
        korvane.build(Unread(), tmp_path / target, workers=1)
    done = run("build", tmp_path / "no-such-input.smi", tmp_path / target, ok=False)
    assert done.returncode == 1 and error in done.stderr and "no such file" not in done.stderr


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() == 0, reason="root writes in any folder")
def test_a_folder_that_takes_no_file_is_refused_before_work(tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir()
    folder.chmod(0o555)
    try:
        with pytest.raises(PermissionError, match="takes no new file"):
            korvane.build(Unread(), folder / "db.h5", workers=1)
    finally:
        folder.chmod(0o755)


@pytest.mark.parametrize("command", [["ids"], ["export"], ["export", "--format", "fps"], ["delete", "--ids", "{x}"],
                                     ["matrix", "-t", "0.7", "-o", "{x}.npz"]])
def test_a_sharded_folder_given_to_a_one_file_command_is_named_as_such(tmp_path, command):
    folder = tmp_path / "library.shards"
    folder.mkdir()
    (tmp_path / "x").write_text("a\n")
    args = [command[0], folder, *(a.format(x=tmp_path / "x") for a in command[1:])]
    done = run(*args, ok=False)
    assert done.returncode == 1 and "is a folder, as a sharded database is" in done.stderr, done.stderr
    assert "Dask" not in done.stderr and "no database at" not in done.stderr


def test_the_progress_bar_counts_molecules_not_the_header(tmp_path, pairs):
    csv = table(tmp_path / "m.csv", "id,smiles", [f"{i},{s}" for i, s in pairs])
    done = run("build", csv, tmp_path / "db.h5", "--workers", "1")
    assert "60/60" in done.stderr and "/61" not in done.stderr


def test_skip_messages_quote_the_smiles_shortened(tmp_path):
    long = "C1" + "C" * 60
    smi = tmp_path / "m.smi"
    smi.write_text(f"CCO good\n{long} open_ring\n")
    done = run("build", smi, tmp_path / "db.h5", "-q", ok=False)
    assert f"korvane: skipped line 2 (open_ring, SMILES '{long[:39]}\u2026'): RDKit cannot parse the SMILES" \
        in done.stderr
    report = korvane.build([("good", "CCO"), ("open_ring", long)], tmp_path / "api.h5", workers=1)
    assert report.skipped[0].smiles == long and f"SMILES '{long[:39]}\u2026'" in report.skipped_summary()


def test_batch_search_skips_are_seen_without_logging(tmp_path, pairs):
    korvane.build(pairs, tmp_path / "db.h5", workers=1)
    with korvane.SearchEngine(tmp_path / "db.h5") as engine, warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        results = engine.batch_search(["CCO", "C1CC"], 0.2, errors="skip")
    assert results[1] == [] and [str(w.message) for w in seen] == ["skipped query 2: RDKit cannot parse the SMILES 'C1CC'"]



def test_threads_fingerprinting_at_once_each_get_their_own_molecules_bits(monkeypatch):
    """Two shard tasks on a Dask worker of two threads fingerprint in one
    process at once. Packing a row waits a moment here, so that the other
    thread runs in between: any scratch row the two share shows at once."""
    import threading
    import time

    from korvane import fingerprints
    from chem import morgan_bits

    class YieldingNumpy:
        def __getattr__(self, name):
            return getattr(np, name)

        @staticmethod
        def packbits(*args, **kwargs):
            time.sleep(0.001)
            return np.packbits(*args, **kwargs)

    monkeypatch.setattr(fingerprints, "np", YieldingNumpy())
    smiles = [s for _, s in read_smi()]
    halves = [smiles[:200:2], smiles[1:200:2]]
    fp_type = fingerprints.FingerprintType()
    fingerprints.fingerprint_smiles(smiles[:1], fp_type)  # the worker process fingerprinted before
    got = [None, None]
    start = threading.Barrier(2)

    def fingerprint(n):
        start.wait()
        got[n] = fingerprints.fingerprint_smiles(halves[n], fp_type)[1]

    threads = [threading.Thread(target=fingerprint, args=(n,)) for n in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for n in (0, 1):
        wrong = np.nonzero((got[n] != np.packbits(morgan_bits(halves[n]), axis=1)).any(axis=1))[0]
        assert not len(wrong), f"thread {n}: {len(wrong)} molecules got other bits, from {wrong.tolist()[:5]}"
