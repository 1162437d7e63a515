"""korvane delete, ids and export, through the real command line and API:
checked against the molecules built, RDKit's own fingerprints and the file's
integrity check; a killed delete leaves the file as it was."""

import os
import subprocess
import sys

import numpy as np
import pytest

import korvane
import korvaneLib
from chem import morgan_bits, oracle, read_smi
from helpers import run_expecting as run, snapshot


@pytest.fixture
def db(tmp_path):
    pairs = read_smi()[:120]
    path = tmp_path / "db.h5"
    korvane.build(pairs, path, workers=1)
    return path, pairs


def test_ids_and_smi_export_give_back_what_was_built(db, tmp_path):
    path, pairs = db
    ids = run("ids", path).stdout.split()
    assert sorted(ids) == sorted(i for i, _ in pairs)
    run("export", path, "-o", tmp_path / "out.smi")
    exported = read_smi(tmp_path / "out.smi")
    assert dict(exported) == dict(pairs) and [i for i, _ in exported] == ids
    rebuilt = tmp_path / "again.h5"
    korvane.build(tmp_path / "out.smi", rebuilt, workers=1)
    assert sorted(run("ids", rebuilt).stdout.split()) == sorted(ids)


def test_fps_export_holds_rdkit_s_fingerprints(db):
    path, pairs = db
    lines = run("export", path, "--format", "fps").stdout.splitlines()
    header = [line for line in lines if line.startswith("#")]
    assert header[0] == "#FPS1" and "#num_bits=1024" in header and any("type=morgan" in h for h in header)
    body = dict(reversed(line.split("\t")) for line in lines if not line.startswith("#"))
    assert set(body) == {i for i, _ in pairs}
    expected = dict(zip([i for i, _ in pairs], morgan_bits([s for _, s in pairs])))
    for mol_id, hexed in body.items():
        bits = np.unpackbits(np.frombuffer(bytes.fromhex(hexed), dtype=np.uint8), bitorder="little")
        assert np.array_equal(bits, expected[mol_id]), mol_id


def test_delete_removes_molecules_from_every_answer(db, tmp_path):
    path, pairs = db
    gone = [pairs[3][0], pairs[50][0], pairs[119][0], pairs[0][0]]
    (tmp_path / "ids.txt").write_text("\n".join(gone[2:]) + "\n")
    done = run("delete", path, gone[0], gone[1], "nobody", "--ids", tmp_path / "ids.txt", status=1)
    assert "not in the database: nobody" in done.stderr and "deleted 4 molecules" in done.stderr
    kept = [(i, s) for i, s in pairs if i not in gone]
    assert sorted(run("ids", path).stdout.split()) == sorted(i for i, _ in kept)
    store = korvaneLib.FingerprintStore(str(path), mode="r")
    assert store.check_integrity() == [] and store.num_mols == 116
    store.close()
    ids, bits = [i for i, _ in kept], morgan_bits([s for _, s in kept])
    with korvane.SearchEngine(path) as engine:
        for _, smiles in pairs[:5]:
            assert [h.id for h in engine.top_k(smiles, 8)] == [i for i, _ in
                                                             oracle(ids, bits, morgan_bits([smiles])[0], 0.0, 8)]
        assert engine.smiles_of(gone) == [None] * 4 and engine.smiles(kept[0][0]) == kept[0][1]
    assert korvane.delete(path, ["nobody"]) == ["nobody"]
    run("delete", path, status=2)


def test_a_killed_delete_leaves_the_file_as_it_was(db):
    path, pairs = db
    before = snapshot(path)
    child = ("import sys, korvane\n"
             "korvane.delete(sys.argv[1], sys.argv[2:])\n")
    for kill_at in (2, 8, 30):
        done = subprocess.run([sys.executable, "-c", child, str(path)] + [i for i, _ in pairs[::3]],
                              capture_output=True, env=dict(os.environ, KORVANE_FAULT_AFTER_WRITES=str(kill_at)))
        assert done.returncode == -9, done.stderr
        korvaneLib.FingerprintStore(str(path), mode="a").close()  # rolls the delete back
        assert snapshot(path) == before
