"""The SMILES store: hits come with the SMILES the molecule table holds, after
appends, updates, re-clustering, a killed call and on files written before
the store existed; the integrity check and the loaders catch a store that is
damaged or disagrees with the table. The oracle is a plain dict of id ->
SMILES and the file read back with h5py."""

import os
import random
import subprocess
import sys

import h5py
import numpy as np
import pytest

import korvaneLib
from helpers import clustered_fps

BITS = 256
MODES = ["memory", "disk"]
STORE = ("smilesHeap", "smilesSpan")
MEMBERS = ("memberSmiles", "memberSmilesEnd")


def packed(texts):
    bits = np.frombuffer("".join(texts).encode(), dtype=np.uint8).reshape(len(texts), -1) - ord("0")
    return np.packbits(bits, axis=1)


def molecules(rng, n, prefix="m"):
    texts = clustered_fps(rng, n, centroids=8, bits=BITS, on_bits=(10, 40))
    smiles = ["C" * rng.randint(1, 30) + f"N{i}" + "O" * rng.randint(0, 3) for i in range(n)]
    return [f"{prefix}{i}" for i in range(n)], texts, smiles


def create(path, ids, texts, smiles, threshold=0.4):
    store = korvaneLib.FingerprintStore(str(path), mode="w", fpSize=BITS, cluster_threshold=threshold)
    store.append_packed(ids, packed(texts), smiles)
    store.perform_clustering_write()
    store.close()


def check_hits(path, expected, queries):
    """Every hit of every query (all hits, and a top-5) carries its SMILES,
    in both modes, single and batch; SMILES by id too."""
    rows = packed(queries)
    for mode in MODES:
        engine = korvaneLib.FPSearchEngineBase(str(path), mode)
        try:
            batch = engine._batch_search_packed(rows, 0.0, 2**31 - 1, ties_by_id=True, smiles=True)
            assert sum(len(h) for h in batch) == len(queries) * len(expected)
            for row, hits in zip(rows, batch):
                assert {i: s for i, _, s in hits} == expected
                top = engine._search_packed(row, 0.2, 5, ties_by_id=True, smiles=True)
                assert [h[:2] for h in top] == engine._search_packed(row, 0.2, 5, ties_by_id=True)
                assert all(s == expected[i] for i, _, s in top)
            ids = sorted(expected) + ["nobody"]
            assert engine._smiles_for_ids(ids) == [expected[i] for i in ids[:-1]] + [None]
        finally:
            engine.close()


def store_layout(path):
    """{bin: (has entry SMILES, has member SMILES)}."""
    with h5py.File(path, "r") as f:
        return {name: (all(k in g for k in STORE), "clusters" in g and all(k in g["clusters"] for k in MEMBERS))
                for name, g in f["popCountBins"].items()}


def test_hits_carry_their_smiles_through_append_update_and_reclustering(tmp_path):
    rng = random.Random(2)
    path = tmp_path / "db.h5"
    ids, texts, smiles = molecules(rng, 300)
    create(path, ids, texts, smiles)
    expected = dict(zip(ids, smiles))
    queries = texts[:3]
    check_hits(path, expected, queries)
    assert all(v == (True, True) for v in store_layout(path).values())

    # Added molecules, a new SMILES in place, a moved molecule, a new id by update.
    store = korvaneLib.FingerprintStore(str(path), mode="a")
    more_ids, more_texts, more_smiles = molecules(rng, 50, prefix="x")
    store.append_packed(more_ids, packed(more_texts), more_smiles)
    store.perform_clustering_write()
    moved = clustered_fps(rng, 1, centroids=1, bits=BITS, on_bits=(45, 50))[0]
    store.update_packed(["m1", "m2", "u1"], packed([texts[1], moved, texts[5]]), ["NEW1", "NEW2", "NEWU"])
    store.redo_clustering_write(0.6)
    assert store.check_integrity() == []
    store.close()
    expected.update(zip(more_ids, more_smiles))
    expected.update({"m1": "NEW1", "m2": "NEW2", "u1": "NEWU"})
    check_hits(path, expected, queries + [moved])


def test_a_killed_update_leaves_the_store_as_it_was(tmp_path):
    rng = random.Random(3)
    path = tmp_path / "db.h5"
    ids, texts, smiles = molecules(rng, 200)
    create(path, ids, texts, smiles)
    child = (
        "import sys, korvaneLib\n"
        "store = korvaneLib.FingerprintStore(sys.argv[1], mode='a')\n"
        "store.update_fingerprints([(f'm{i}', sys.argv[2], 'CHANGED') for i in range(100)])\n"
    )
    for kill_at in (3, 12, 40):
        done = subprocess.run([sys.executable, "-c", child, str(path), texts[0]], capture_output=True,
                              env=dict(os.environ, KORVANE_FAULT_AFTER_WRITES=str(kill_at)))
        assert done.returncode == -9, done.stderr
        korvaneLib.FingerprintStore(str(path), mode="a").close()  # rolls the update back
        store = korvaneLib.FingerprintStore(str(path), mode="r")
        assert store.check_integrity() == []
        store.close()
        check_hits(path, dict(zip(ids, smiles)), texts[:2])


def test_damage_is_reported_or_refused(tmp_path):
    rng = random.Random(4)
    ids, texts, smiles = molecules(rng, 120)
    path = tmp_path / "db.h5"
    create(path, ids, texts, smiles)
    with h5py.File(path, "r") as f:
        name = max(f["popCountBins"], key=lambda n: f["popCountBins"][n]["cfpData"].shape[0])
    bin_path = f"popCountBins/{name}"

    def damaged(edit):
        copy = tmp_path / f"copy{rng.randrange(10**9)}.h5"
        copy.write_bytes(path.read_bytes())
        with h5py.File(copy, "r+") as f:
            edit(f[bin_path])
        return copy

    def flip_first_byte(group, dataset):
        data = group[dataset][()]
        data[0] = ord("Z") if data[0] != ord("Z") else ord("Y")
        group[dataset][0] = data[0]

    # SMILES that disagree with the table: found by the integrity check.
    for edit, message in [(lambda g: flip_first_byte(g["clusters"], "memberSmiles"), "has other SMILES than its entry"),
                          (lambda g: flip_first_byte(g, "smilesHeap"), "SMILES store of")]:
        store = korvaneLib.FingerprintStore(str(damaged(edit)), mode="r")
        problems = store.check_integrity()
        store.close()
        assert any(message in p for p in problems), problems

    # Offsets that cannot be: refused when loaded or read, never a crash.
    def bad_ends(g):
        g["clusters"]["memberSmilesEnd"][0] = 10**12

    copy = damaged(bad_ends)
    with pytest.raises(RuntimeError, match="damaged database file.*memberSmilesEnd"):
        korvaneLib.FPSearchEngineBase(str(copy), "memory")
    engine = korvaneLib.FPSearchEngineBase(str(copy), "disk")
    with pytest.raises(RuntimeError, match="damaged database file.*memberSmilesEnd"):
        for row in packed(texts):
            engine._search_packed(row, 0.0, 2**31 - 1, smiles=True)
    engine.close()
    store = korvaneLib.FingerprintStore(str(copy), mode="r")
    assert any("memberSmilesEnd" in p for p in store.check_integrity())
    store.close()


def strip_store(path):
    """What a build before the SMILES store wrote: none of its datasets."""
    with h5py.File(path, "r+") as f:
        for g in f["popCountBins"].values():
            for k in STORE:
                if k in g:
                    del g[k]
            for k in MEMBERS:
                if "clusters" in g and k in g["clusters"]:
                    del g["clusters"][k]


@pytest.mark.parametrize("upgrade", ["explicit", "clustering"])
def test_a_file_from_before_the_store_works_and_gets_it(tmp_path, upgrade):
    rng = random.Random(5)
    path = tmp_path / "old.h5"
    ids, texts, smiles = molecules(rng, 150)
    create(path, ids, texts, smiles)
    strip_store(path)
    expected = dict(zip(ids, smiles))
    check_hits(path, expected, texts[:2])  # from the molecule table

    # A molecule into a new bin gets a store; the old bins stay without one.
    new_text = "1" * 60 + "0" * (BITS - 60)
    store = korvaneLib.FingerprintStore(str(path), mode="a")
    assert store.append_packed(["n1"], packed([new_text]), ["NEWBIN"]) == []
    store.close()
    layout = store_layout(path)
    assert layout.pop("popCountBin_60") == (True, False)
    assert not any(any(v) for v in layout.values())
    if upgrade == "explicit":
        store = korvaneLib.FingerprintStore(str(path), mode="a")
        store.upgrade_smiles_store()
        store.close()
        layout = store_layout(path)
        assert layout.pop("popCountBin_60") == (True, False)  # not clustered yet
        assert all(v == (True, True) for v in layout.values())
    store = korvaneLib.FingerprintStore(str(path), mode="a")
    store.perform_clustering_write()
    assert store.check_integrity() == []
    store.close()
    expected["n1"] = "NEWBIN"
    assert all(v == (True, True) for v in store_layout(path).values())
    check_hits(path, expected, texts[:2] + [new_text])


def test_the_command_line_tells_of_and_adds_a_missing_store(tmp_path):
    import korvane

    korvane_cmd = [str(os.path.join(os.path.dirname(sys.executable), "korvane"))]
    pairs = [(f"mol{i}", s) for i, s in enumerate(["CCO", "c1ccccc1O", "CC(=O)O", "CCN", "c1ccncc1"] * 4)]
    path = tmp_path / "db.h5"
    korvane.build(pairs, path, workers=1)
    strip_store(path)

    def run(*args):
        done = subprocess.run(korvane_cmd + [str(a) for a in args], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    assert "smiles_store\tmissing in" in run("info", path)
    before = run("search", path, "CCO", "-k", "3")
    run("upgrade", path)
    assert "smiles_store\tcomplete" in run("info", path)
    assert run("search", path, "CCO", "-k", "3") == before and "\tCCO\n" in before
    run("upgrade", path)  # again: nothing to do
    assert korvane.info(path).bins_without_smiles == 0


def _damage_largest_chunk(path, suffix):
    """Flips a byte in the middle of the largest stored chunk among the
    datasets whose names end with ``suffix``; returns that dataset's name."""
    with h5py.File(path, "r") as f:
        found = []
        f.visititems(lambda name, obj: found.append((obj.id.get_chunk_info(0), name))
                     if isinstance(obj, h5py.Dataset) and name.endswith(suffix) else None)
    info, name = max(found, key=lambda c: c[0].size)
    with open(path, "r+b") as fh:
        fh.seek(info.byte_offset + info.size // 2)
        byte = fh.read(1)[0]
        fh.seek(info.byte_offset + info.size // 2)
        fh.write(bytes([byte ^ 0x5A]))
    return name


@pytest.mark.parametrize("suffix, mode", [("clusters/memberSmiles", "memory"), ("clusters/memberSmiles", "disk"),
                                          ("smilesHeap", "memory")])
def test_a_damaged_smiles_chunk_is_named_never_read_as_other_smiles(tmp_path, suffix, mode):
    import korvane
    from chem import read_smi

    pairs = read_smi()[:400]
    path = tmp_path / "db.h5"
    korvane.build(pairs, path, workers=1)
    name = _damage_largest_chunk(path, suffix)
    message = f"{name}: its stored data cannot be read back"
    truth = dict(pairs)
    try:
        with korvane.SearchEngine(path, mode=mode) as engine:
            for mol_id, smiles in pairs:
                for hit in engine.search(smiles, 0.0, 5):
                    assert hit.smiles == truth[hit.id]
    except korvane.DamagedFileError as e:
        assert message in str(e)
    else:
        assert suffix == "smilesHeap"  # searches read the members' SMILES, not the heap
    with pytest.raises(korvane.DamagedFileError, match=message):
        korvane.info(path, check=True)
