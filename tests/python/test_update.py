"""update_fingerprints: rewriting, moving and appending molecules."""

import random

import h5py
import numpy as np
import pytest

import korvaneLib
from helpers import clustered_fps, encode_words, id_words, random_fp, snapshot
from test_clustering import CFP, check_bin_clusters


def fp_bits(positions, bits=1024):
    chars = ["0"] * bits
    for p in positions:
        chars[p] = "1"
    return "".join(chars)


def rows_by_id(f):
    return {r["ID"].decode(): r for r in f["MoleculeDataTable"][:]}


def entry(f, popcount, fp_index):
    return list(f[f"popCountBins/popCountBin_{popcount}/cfpData"][fp_index : fp_index + CFP])


@pytest.fixture
def db(tmp_path):
    """A clustered database: m7 (popcount 7), n9a and n9b (popcount 9), z (no bits)."""
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w")
    store.append_fingerprints([
        ("m7", fp_bits(range(7)), "C7"),
        ("n9a", fp_bits(range(100, 109)), "N9A"),
        ("n9b", fp_bits(range(200, 209)), "N9B"),
        ("z", "0" * 1024, "Z"),
    ])
    store.perform_clustering_write()
    store.build_mol_id_index_table()
    store.close()
    return path


def update(path, triples, capfd=None):
    store = korvaneLib.FingerprintStore(path, mode="a")
    try:
        if capfd is not None:
            capfd.readouterr()
        store.update_fingerprints(triples)
        return store.num_mols, (capfd.readouterr() if capfd is not None else None)
    finally:
        store.close()


def test_move_to_an_existing_bin(db, capfd):
    new = fp_bits(range(300, 309))
    num_mols, out = update(db, [("m7", new, "NEW")], capfd)
    assert num_mols == 4
    assert "PopCount: 7;" in out.out and "PopCount: 9;" in out.out  # both bins clustered again
    assert "Building map" not in out.out  # the stored index stays valid
    with h5py.File(db, "r") as f:
        row = rows_by_id(f)["m7"]
        assert (row["popcount"], row["fpIndex"], row["SMILES"]) == (9, 38, b"NEW")
        assert entry(f, 7, 0) == id_words("m7") + [0] * 17  # vacated, id kept
        assert entry(f, 9, 38) == id_words("m7") + encode_words(new) + [9]
        assert list(f["MoleculeDataTable"]["ID"][:]) == [b"z", b"m7", b"n9a", b"n9b"]  # rows keep their numbers
        assert "MolIdIndexTable" in f
        # the vacated slot left the clusters; the moved molecule joined bin 9's
        assert "clusters" not in f["popCountBins/popCountBin_7"]
        for p in (9,):
            check_bin_clusters(f, p, 0.15)


def test_move_to_a_new_bin(db):
    new = fp_bits(range(500, 511))
    update(db, [("n9a", new, "X")])
    with h5py.File(db, "r") as f:
        assert list(f["popCountArray"][:]) == [0, 7, 9, 11]
        assert rows_by_id(f)["n9a"]["fpIndex"] == 0
        assert entry(f, 11, 0) == id_words("n9a") + encode_words(new) + [11]
        check_bin_clusters(f, 11, 0.15)
        check_bin_clusters(f, 9, 0.15)


def test_same_popcount_rewrites_in_place_and_stores_the_smiles(db):
    changed = fp_bits(range(1, 8))
    before = snapshot(db)
    update(db, [("m7", changed, "C7-new")])
    with h5py.File(db, "r") as f:
        row = rows_by_id(f)["m7"]
        assert (row["popcount"], row["fpIndex"], row["SMILES"]) == (7, 0, b"C7-new")
        assert entry(f, 7, 0) == id_words("m7") + encode_words(changed) + [7]
        assert len(f["popCountBins/popCountBin_7/cfpData"]) == CFP
        check_bin_clusters(f, 7, 0.15)
    # Identical fingerprint and SMILES: the bin data and rows stay as they were.
    after = snapshot(db)
    update(db, [("m7", changed, "C7-new")])
    again = snapshot(db)
    for name in ("popCountBins/popCountBin_7/cfpData", "MoleculeDataTable", "popCountArray"):
        assert again[name] == after[name]
    assert after["popCountBins/popCountBin_9/cfpData"] == before["popCountBins/popCountBin_9/cfpData"]


def test_molecule_without_bits_is_found(db):
    update(db, [("z", fp_bits([5]), "Z1")])
    with h5py.File(db, "r") as f:
        ids = list(f["MoleculeDataTable"]["ID"][:])
        assert ids.count(b"z") == 1
        row = rows_by_id(f)["z"]
        assert (row["popcount"], row["SMILES"]) == (1, b"Z1")
        assert entry(f, 0, 0) == id_words("z") + [0] * 17
        check_bin_clusters(f, 1, 0.15)


def test_known_and_unknown_ids(db, capfd):
    num_mols, out = update(db, [("new1", fp_bits(range(7)), "NEW1"), ("m7", fp_bits(range(10, 17)), "M")], capfd)
    assert num_mols == 5
    assert out.err.count("not found in molecule data table") == 1
    assert "Molecule id 'new1' not found" in out.err
    store = korvaneLib.FingerprintStore(db, mode="r")
    assert store.get_smiles_for_id("new1") == "NEW1"
    assert store.get_smiles_for_id("m7") == "M"
    store.close()
    with h5py.File(db, "r") as f:
        assert rows_by_id(f)["new1"]["fpIndex"] == CFP
        check_bin_clusters(f, 7, 0.15)


def test_empty_update(db, capfd):
    before = snapshot(db)
    _, out = update(db, [], capfd)
    lines = out.out.splitlines()
    assert lines[0] == "Performing inner clustering ..." and len(lines) == 2
    assert snapshot(db) == before


def test_refused_updates(db):
    before = snapshot(db)
    reader = korvaneLib.FingerprintStore(db, mode="r")
    with pytest.raises(RuntimeError, match="read-only"):
        reader.update_fingerprints([("m7", fp_bits(range(3)), "C")])
    reader.close()
    store = korvaneLib.FingerprintStore(db, mode="a")
    bad_batches = [
        ([("m7", fp_bits(range(3)), "A"), ("x", "1", "B"), ("m7", fp_bits(range(4)), "C")],
         r"molecule 'm7' appears twice in the update batch \(positions 0 and 2\)"),
        ([("m7", fp_bits(range(3)), "A"), ("x" * 64, "1", "B")], r"position 1 in the batch\): the id has 64 bytes"),
        ([("m7", fp_bits(range(3)), "A"), ("", "1", "B")], r"position 1 in the batch\): the id is empty"),
        ([("m7", fp_bits(range(3)), "A\0")], r"position 0 in the batch\): the SMILES holds a NUL byte"),
        ([("m7", fp_bits(range(3)), "A"), ("y", "1" * 1025, "B")], "longer than the store's fingerprint length"),
        ([("m7", fp_bits(range(3)), "A"), ("y", "1", "B" * 1024)], "the SMILES has 1024 bytes"),
        ([("m7", "abc", "A")], "molecule 'm7' \\(position 0 in the batch\\): the fingerprint text holds 'a'"),
        # an id that would widen the file, in a batch refused for another molecule: nothing widens
        ([("x" * 30, "1", "B"), ("m7", "abc", "A")], "position 1 in the batch\\): the fingerprint text holds 'a'"),
    ]
    for batch, message in bad_batches:
        with pytest.raises(ValueError, match=message):
            store.update_fingerprints(batch)
    store.close()
    store.close()
    with pytest.raises(RuntimeError, match="store is closed"):
        store.update_fingerprints([])
    assert snapshot(db) == before


@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
def test_many_updates_keep_every_molecule_clustered_once(tmp_path, cluster_mode):
    rng = random.Random(21)
    path = str(tmp_path / "db.h5")
    texts = clustered_fps(rng, 600, centroids=15, on_bits=(20, 30))
    store = korvaneLib.FingerprintStore(path, mode="w", cluster_mode=cluster_mode, cluster_threshold=0.4)
    store.append_fingerprints([(f"m{i}", t, f"S{i}") for i, t in enumerate(texts)])
    store.perform_clustering_write()
    current = {f"m{i}": t for i, t in enumerate(texts)}
    for round_ in range(3):
        batch = []
        for i in rng.sample(range(600), 120):
            t = random_fp(rng, 1024, rng.randint(18, 32)) if rng.random() < 0.7 else current[f"m{i}"]
            current[f"m{i}"] = t
            batch.append((f"m{i}", t, f"S{i}-{round_}"))
        for j in range(10):
            mol_id = f"r{round_}_{j}"
            current[mol_id] = random_fp(rng, 1024, 25)
            batch.append((mol_id, current[mol_id], "new"))
        store.update_fingerprints(batch)
    assert store.num_mols == len(current)
    store.close()
    with h5py.File(path, "r") as f:
        rows = rows_by_id(f)
        assert len(rows) == len(current) == len(f["MoleculeDataTable"])
        members = []
        for p in f["popCountArray"][:]:
            check_bin_clusters(f, p, 0.4)
            group = f[f"popCountBins/popCountBin_{p}"]
            if "clusters" in group and "fpArrayInCluster" in group["clusters"]:
                members.extend(map(tuple, group["clusters/fpArrayInCluster"][:].reshape(-1, CFP)))
        expected = [tuple(id_words(k) + encode_words(t) + [t.count("1")]) for k, t in current.items()]
        assert sorted(members) == sorted(expected)
        for k, t in current.items():
            assert entry(f, rows[k]["popcount"], rows[k]["fpIndex"]) == list(expected_entry(k, t))


def expected_entry(mol_id, text):
    return id_words(mol_id) + encode_words(text) + [text.count("1")]


def test_load_data_in_memory(db, tmp_path, capfd):
    store = korvaneLib.FingerprintStore(db, mode="r")
    store.load_data_in_memory(False)
    store.load_data_in_memory(True)  # reloading replaces the image
    store.close()
    writer = korvaneLib.FingerprintStore(db, mode="a")
    writer.load_data_in_memory(False)  # does nothing outside mode "r"
    writer.close()
    with h5py.File(db, "a") as f:
        del f["popCountBins/popCountBin_9"]
    message = (f"damaged database file '{db}': popCountArray lists popcount 9, but the group "
               "popCountBins/popCountBin_9 is missing")
    with pytest.raises(RuntimeError) as err:
        korvaneLib.FingerprintStore(db, mode="r")
    assert str(err.value) == message


# ------------------------------------------------------------- wider ids


def brute_tanimoto(a: str, b: str) -> float:
    """The engine's exact score of two fingerprint texts: c / (a + b - c) in single precision."""
    na, nb = a.count("1"), b.count("1")
    c = sum(x == y == "1" for x, y in zip(a, b))
    return float(np.float32(c) / np.float32(na + nb - c)) if na + nb - c else 0.0


def _ids_and_attrs(path):
    import h5py

    with h5py.File(path, "r") as f:
        return ({r["ID"].decode() for r in f["MoleculeDataTable"][:]},
                {k: int(f.attrs[k]) for k in ("molIdMaxLength", "molIdOffset", "CFPSize", "CFPPopCountIndex")})


@pytest.mark.parametrize("how", ["add", "update"])
def test_a_longer_id_widens_the_file_and_every_search_stays_exact(tmp_path, how):
    from chem import read_smi
    from helpers import random_fp

    rng = random.Random(9)
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=256, mol_id_max_chars=7)
    old = [(f"m{i}", random_fp(rng, 256, rng.randint(8, 40)), f"C{i}") for i in range(300)]
    store.append_fingerprints(old)
    store.perform_clustering_write()
    store.build_mol_id_index_table()
    long_ids = [("L" * 20 + str(i), random_fp(rng, 256, rng.randint(8, 40)), f"N{i}") for i in range(30)]
    if how == "add":
        store.append_fingerprints(long_ids[:10])
        store.append_fingerprints(long_ids[10:])
    else:  # an update appends the ids it does not hold
        store.update_fingerprints(long_ids)
    store.perform_clustering_write()
    assert store.mol_id_max_chars == 23 and store.check_integrity() == []
    store.close()
    ids, attrs = _ids_and_attrs(path)
    assert ids == {m[0] for m in old + long_ids}
    assert attrs == {"molIdMaxLength": 23, "molIdOffset": 3, "CFPSize": 8, "CFPPopCountIndex": 7}
    everything = old + long_ids
    for mode in ("memory", "disk"):
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        for _, query, _ in rng.sample(everything, 8):
            expected = sorted(((mid, brute_tanimoto(query, fp)) for mid, fp, _ in everything), key=lambda h: -h[1])
            expected = [(mid, s) for mid, s in expected if s >= 0.4]
            got = engine._search(query, 0.4, 10**6)
            assert sorted(got) == sorted(expected), mode
        assert engine._smiles_for_ids([long_ids[3][0], "m5"]) == ["N3", "C5"]
        engine.close()


def test_a_widening_killed_part_way_leaves_the_file_as_it_was(tmp_path):
    import os
    import signal
    import subprocess
    import sys

    from helpers import random_fp, snapshot

    rng = random.Random(4)
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=256, mol_id_max_chars=7)
    store.append_fingerprints([(f"m{i}", random_fp(rng, 256, rng.randint(8, 40)), "C") for i in range(200)])
    store.perform_clustering_write()
    store.close()
    before = snapshot(path)
    child = ("import sys, korvaneLib\n"
             "s = korvaneLib.FingerprintStore(sys.argv[1], mode='a')\n"
             "s.append_fingerprints([('a-much-longer-id', '1' * 30, 'CC')])\n")
    done = subprocess.run([sys.executable, "-c", child, path], capture_output=True,
                          env=dict(os.environ, KORVANE_FAULT_AFTER_WRITES="25"))
    assert done.returncode == -signal.SIGKILL, done.stderr
    korvaneLib.FingerprintStore(path, mode="a").close()  # rolls the widening back
    assert snapshot(path) == before


def test_korvane_add_takes_an_id_longer_than_the_build_chose(tmp_path):
    import korvane
    from chem import read_smi

    path = tmp_path / "db.h5"
    korvane.build(read_smi()[:100], path, workers=1)
    assert korvane.info(path).mol_id_max_chars == 15
    long_id = "CHEMBL-VENDOR-0000000000000000000000042"  # 39 bytes
    report = korvane.add([(long_id, "CC(=O)Oc1ccccc1C(=O)O")], path, workers=1)
    assert report.stored == 1 and report.skipped_count == 0
    assert korvane.info(path).mol_id_max_chars == 39
    with korvane.SearchEngine(path) as engine:
        assert engine.search("CC(=O)Oc1ccccc1C(=O)O", 1.0)[0].id == long_id and len(engine) == 101
