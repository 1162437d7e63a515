"""The files a chemist has: SMILES without ids, MOSES's own CSV, ZINC ids,
ChEMBL exports, SD files (RDKit's shipped samples), headers, byte-order
marks; and files that cannot be read, which end in one line naming the file
and the line, never a traceback."""

import gzip
import logging
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import korvane
from chem import read_smi

KORVANE = [str(Path(sys.executable).with_name("korvane"))]
RDKIT_DATA = None


def rdkit_file(*parts):
    from rdkit import RDConfig

    base = {"Data": RDConfig.RDDataDir, "Contrib": RDConfig.RDContribDir}[parts[0]]
    path = Path(base, *parts[1:])
    if not path.exists():
        pytest.skip(f"this RDKit ships no {path}")
    return path


def stored(path):
    """{id: SMILES} of a database, read through a search for everything."""
    with korvane.SearchEngine(path) as engine:
        ids = [h.id for h in engine.search("C", 0.0)]
        return dict(zip(ids, engine.smiles_of(ids)))


@pytest.fixture(scope="module")
def pairs():
    return read_smi()[:60]


def test_files_without_ids_are_numbered(tmp_path, pairs, caplog):
    smi = tmp_path / "plain.smi"
    smi.write_text("".join(f"{s}\n" for _, s in pairs))
    with caplog.at_level(logging.WARNING, logger="korvane"):
        report = korvane.build(smi, tmp_path / "a.h5", workers=1)
    assert report.stored == 60 and report.skipped_count == 0
    assert caplog.text.count("has no ids: numbering the molecules from 1") == 1
    assert stored(tmp_path / "a.h5") == {str(n): s for n, (_, s) in enumerate(pairs, start=1)}

    # MOSES's own CSV: a SMILES column and a split column, no ids; a prefix.
    moses = tmp_path / "moses.csv"
    moses.write_text("SMILES,SPLIT\n" + "".join(f"{s},train\n" for _, s in pairs))
    korvane.build(moses, tmp_path / "b.h5", workers=1, auto_ids="MOSES")
    assert stored(tmp_path / "b.h5") == {f"MOSES{n}": s for n, (_, s) in enumerate(pairs, start=1)}

    # Ids in the file, numbered anyway when asked.
    with_ids = tmp_path / "ids.smi"
    with_ids.write_text("SMILES id\n" + "".join(f"{s} {i}\n" for i, s in pairs))  # a header line too
    report = korvane.build(with_ids, tmp_path / "c.h5", workers=1)
    assert report.skipped_count == 0 and stored(tmp_path / "c.h5") == dict(pairs)
    korvane.build(with_ids, tmp_path / "d.h5", workers=1, auto_ids=True)
    assert set(stored(tmp_path / "d.h5")) == {str(n) for n in range(1, 61)}


def test_the_id_length_fits_the_ids(tmp_path, pairs):
    zinc = [(f"ZINC{n:012d}", s) for n, (_, s) in enumerate(pairs)]
    report = korvane.build(zinc, tmp_path / "zinc.h5", workers=1)
    assert report.stored == 60 and korvane.info(tmp_path / "zinc.h5").mol_id_max_chars == 23
    # Asked for narrower ids than the input has, the file widens as they come.
    report = korvane.build(zinc, tmp_path / "short.h5", workers=1, mol_id_max_chars=15)
    assert report.stored == 60 and korvane.info(tmp_path / "short.h5").mol_id_max_chars == 23
    report = korvane.build(read_smi()[:5], tmp_path / "small.h5", workers=1)
    assert korvane.info(tmp_path / "small.h5").mol_id_max_chars == 15


@pytest.mark.parametrize("gzipped", [False, True])
def test_sd_files(tmp_path, gzipped):
    from rdkit import Chem

    sdf = rdkit_file("Contrib", "Fastcluster", "testdata", "cdk2.sdf")
    if gzipped:
        with open(sdf, "rb") as f, gzip.open(tmp_path / "cdk2.sdf.gz", "wb") as g:
            shutil.copyfileobj(f, g)
        sdf = tmp_path / "cdk2.sdf.gz"
    expected = {m.GetProp("_Name"): Chem.MolToSmiles(m) for m in Chem.SDMolSupplier(str(rdkit_file(
        "Contrib", "Fastcluster", "testdata", "cdk2.sdf"))) if m is not None}
    report = korvane.build(sdf, tmp_path / "db.h5", workers=1)
    assert report.stored == len(expected) and stored(tmp_path / "db.h5") == expected
    by_property = korvane.build(sdf, tmp_path / "prop.h5", workers=1, id_property="id")
    assert by_property.stored == len(expected)


def test_sd_file_without_titles_is_numbered(tmp_path):
    from rdkit import Chem

    sdf = rdkit_file("Data", "NCI", "first_200.props.sdf")
    report = korvane.build(sdf, tmp_path / "db.h5", workers=1)
    readable = [m for m in Chem.SDMolSupplier(str(sdf)) if m is not None]
    assert report.stored == len(readable)
    assert set(stored(tmp_path / "db.h5")) <= {str(n) for n in range(1, 201)}


def test_a_chembl_export(tmp_path, pairs):
    rows = "".join(f'"{i}";"Compound {n}";"{s}";"1.5"\n' for n, (i, s) in enumerate(pairs))
    export = tmp_path / "chembl.csv"
    export.write_bytes(("\ufeff" + '"Molecule ChEMBL ID";"Name";"Smiles";"AlogP"\n' + rows).encode())
    report = korvane.build(export, tmp_path / "db.h5", workers=1)
    assert report.stored == 60 and stored(tmp_path / "db.h5") == dict(pairs)
    tsv = tmp_path / "spaced.tsv"
    tsv.write_text("Compound ID\tCanonical SMILES\n" + "".join(f"{i}\t{s}\n" for i, s in pairs))
    assert korvane.build(tsv, tmp_path / "t.h5", workers=1).stored == 60
    pipes = tmp_path / "pipes.csv"
    pipes.write_text("id|smiles\n" + "".join(f"{i}|{s}\n" for i, s in pairs))
    assert korvane.build(pipes, tmp_path / "p.h5", workers=1, delimiter="|").stored == 60


def run(*args, cwd=None):
    return subprocess.run(KORVANE + [str(a) for a in args], capture_output=True, text=True, timeout=120, cwd=cwd)


def test_files_that_cannot_be_read_end_in_one_line(tmp_path, pairs):
    good = "".join(f"{s} {i}\n" for i, s in pairs).encode()
    cut = tmp_path / "cut.smi.gz"
    cut.write_bytes(gzip.compress(good)[:-40])
    garbage = tmp_path / "garbage.smi.gz"
    garbage.write_bytes(b"\x1f\x8b\x08\x00" + os.urandom(200))
    nul = tmp_path / "nul.csv"
    nul.write_bytes(b"id,smiles\na,CCO\nb,C\x00C\nc,CCN\n")
    huge = tmp_path / "huge.csv"
    huge.write_text("id,smiles\na,CCO\nb," + "C" * 200_000 + "\n")
    cases = [(cut, "gzip data is damaged or cut short"), (garbage, "gzip data is damaged or cut short"),
             (huge, "huge.csv, line 3")]
    if sys.version_info < (3, 11):
        cases.append((nul, "nul.csv, line 3"))
    for path, message in cases:
        done = run("build", path, tmp_path / "out.h5", "--workers", "1")
        assert done.returncode == 1 and message in done.stderr, done.stderr
        assert "Traceback" not in done.stderr and not (tmp_path / "out.h5").exists()
    assert run("build", "--no-such-option", "x").returncode == 2


def test_lines_that_are_not_utf8_or_ids_with_control_characters_are_skipped_by_line(tmp_path, pairs):
    lines = [f"{s} {i}\n".encode() for i, s in pairs[:5]]
    lines[2] = b"CC\xff\xfeO bad_bytes\n"
    smi = tmp_path / "mixed.smi"
    smi.write_bytes(b"".join(lines))
    report = korvane.build(smi, tmp_path / "db.h5", workers=1)
    assert report.stored == 4 and [(s.line, s.reason) for s in report.skipped] == [(3, "the line is not UTF-8 text")]
    report = korvane.build([("tab\tid", "CCO"), ("new\nline", "CCN"), ("fine", "CCC")], tmp_path / "c.h5",
                           workers=1)
    assert report.stored == 1 and all("control character" in s.reason for s in report.skipped)
    # A lone surrogate (text no file can hold) skips its molecule only.
    report = korvane.build([("bad\ud800", "CCO"), ("fine", "CCC"), ("ok", "CC\udcffN")], tmp_path / "s.h5",
                           workers=1)
    assert report.stored == 1 and [s.line for s in report.skipped] == [1, 3]
