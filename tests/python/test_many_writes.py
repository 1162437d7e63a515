"""Deleting and updating many molecules in one call: the file read back with
h5py against a plain model (the rows in the order the documented removal
gives, every entry's words and SMILES, the stored id index), every search
against brute force in numpy, and the integrity check."""

import random

import h5py
import numpy as np
import pytest

import korvaneLib
from chem import oracle
from helpers import clustered_fps, encode_words, id_words, snapshot

BITS = 256
ID_WORDS = 2  # ids of up to 15 bytes
FP_WORDS = BITS // 64
N = 300


def packed(texts):
    bits = np.frombuffer("".join(texts).encode(), dtype=np.uint8).reshape(len(texts), -1) - ord("0")
    return np.packbits(bits, axis=1)


@pytest.fixture
def db(tmp_path):
    """A clustered database of N molecules with a stored id index, and its
    model: {id: (text, SMILES)} and the ids in row order."""
    rng = random.Random(5)
    texts = clustered_fps(rng, N, centroids=10, bits=BITS, on_bits=(10, 40))
    ids = [f"m{i}" for i in range(N)]
    smiles = ["C" * rng.randint(1, 20) + f"N{i}" for i in range(N)]
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=BITS, cluster_threshold=0.4)
    store.append_packed(ids, packed(texts), smiles)
    store.perform_clustering_write()
    store.build_mol_id_index_table()
    store.close()
    with h5py.File(path, "r") as f:
        order = [r.decode() for r in f["MoleculeDataTable"]["ID"][:]]  # appended by popcount
    assert sorted(order) == sorted(ids)
    return path, {i: (t, s) for i, t, s in zip(ids, texts, smiles)}, order


def removed_one_by_one(order, gone):
    """The rows after removing those of `gone` one by one from the highest
    down, each overwritten by the table's last row."""
    order = list(order)
    position = {m: k for k, m in enumerate(order)}
    for r in sorted((position[g] for g in gone), reverse=True):
        last = order.pop()
        if r < len(order):
            order[r] = last
    return order


def entry_smiles(group, entry):
    offset, length = group["smilesSpan"][2 * entry : 2 * entry + 2]
    return group["smilesHeap"][offset : offset + length].tobytes().decode()


def check_file(path, model, order, vacated):
    """The file against the model: rows in `order`, each naming an entry
    that holds its id, fingerprint and popcount and, in the SMILES store, its
    SMILES; the entries of `vacated` ((popcount, word offset, id)) emptied;
    the stored id index equal to the table; every search exact."""
    with h5py.File(path, "r") as f:
        table = f["MoleculeDataTable"][:]
        assert [r["ID"].decode() for r in table] == order
        for r in table:
            mol_id = r["ID"].decode()
            text, smiles = model[mol_id]
            assert (r["SMILES"].decode(), int(r["popcount"])) == (smiles, text.count("1")), mol_id
            group = f[f"popCountBins/popCountBin_{r['popcount']}"]
            at = int(r["fpIndex"])
            words = list(group["cfpData"][at : at + ID_WORDS + FP_WORDS + 1])
            assert words == id_words(mol_id, ID_WORDS) + encode_words(text, FP_WORDS) + [text.count("1")], mol_id
            assert entry_smiles(group, at // (ID_WORDS + FP_WORDS + 1)) == smiles, mol_id
        for popcount, at, mol_id in vacated:
            group = f[f"popCountBins/popCountBin_{popcount}"]
            words = list(group["cfpData"][at : at + ID_WORDS + FP_WORDS + 1])
            assert words == id_words(mol_id, ID_WORDS) + [0] * (FP_WORDS + 1), mol_id
            assert entry_smiles(group, at // (ID_WORDS + FP_WORDS + 1)) == "", mol_id
        index = f["MolIdIndexTable"][:] if len(order) else []
        assert sorted((r["ID"].decode(), int(r["index"])) for r in index) == sorted(
            (m, k) for k, m in enumerate(order))
    store = korvaneLib.FingerprintStore(path, mode="r")
    assert store.check_integrity() == [] and store.num_mols == len(order)
    store.close()
    ids = sorted(model)
    bits = np.array([[c == "1" for c in model[i][0]] for i in ids], dtype=np.uint8).reshape(len(ids), BITS)
    queries = [t for t, _ in list(model.values())[:4]] + clustered_fps(random.Random(9), 2, bits=BITS)
    for mode in ("memory", "disk"):
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        try:
            for q in queries:
                qbits = np.array([c == "1" for c in q], dtype=np.uint8)
                row = packed([q])[0]
                hits = engine._search_packed(row, 0.3, 2**31 - 1, ties_by_id=True, smiles=True)
                assert [(i, s) for i, s, _ in hits] == oracle(ids, bits, qbits, 0.3)
                assert all(smiles == model[i][1] for i, _, smiles in hits)
                top = engine._search_packed(row, 0.0, 7, ties_by_id=True)
                assert top == oracle(ids, bits, qbits, 0.0, 7)
        finally:
            engine.close()


def partition(path):
    """The clusters of every bin, as sets of member ids."""
    out = set()
    with h5py.File(path, "r") as f:
        for group in f["popCountBins"].values():
            if "clusters" not in group:
                continue
            ends = group["clusters/clusterFP"][:].reshape(-1, ID_WORDS + FP_WORDS + 1)[:, 0]
            members = group["clusters/fpArrayInCluster"][:].reshape(-1, ID_WORDS + FP_WORDS + 1)
            begin = 0
            for end in ends // (ID_WORDS + FP_WORDS + 1):
                out.add(frozenset(r[:ID_WORDS].tobytes().rstrip(b"\0").decode() for r in members[begin:end]))
                begin = end
    return out


def located(path, ids):
    """(popcount, word offset, id) of each id's entry, from its row."""
    with h5py.File(path, "r") as f:
        rows = {r["ID"].decode(): r for r in f["MoleculeDataTable"][:]}
    return [(int(rows[i]["popcount"]), int(rows[i]["fpIndex"]), i) for i in ids]


@pytest.mark.parametrize("pick", [
    "spread",        # a random third: holes everywhere, filled from the end
    "head",          # the first rows: every one filled from the end
    "tail",          # the last rows: cut off, nothing moves
    "tail and head",  # rows that would move are themselves deleted
    "all but one",
    "all",
])
def test_deleting_many_molecules_leaves_exactly_the_others(db, pick):
    path, model, order = db
    rng = random.Random(pick)
    gone = {
        "spread": rng.sample(order, N // 3),
        "head": order[:120],
        "tail": order[-120:],
        "tail and head": order[-40:] + order[:70] + order[150:160],
        "all but one": [m for m in order if m != "m17"],
        "all": list(order),
    }[pick]
    vacated = located(path, gone)
    before = partition(path)
    # Repeated and unknown ids in the list: unknown ones come back, in order.
    asked = gone[:5] + ["nobody"] + gone + gone[:3] + ["nobody either"]
    store = korvaneLib.FingerprintStore(path, mode="a")
    assert store.delete_molecules(asked) == ["nobody", "nobody either"]
    store.close()
    kept = {m: v for m, v in model.items() if m not in set(gone)}
    check_file(path, kept, removed_one_by_one(order, gone), vacated)
    # The molecules left keep their clusters: a delete takes members out
    # instead of clustering the bins again.
    assert partition(path) == {c - set(gone) for c in before} - {frozenset()}


def test_updating_many_molecules_rewrites_moves_and_appends(db):
    path, model, order = db
    rng = random.Random(8)
    model = dict(model)
    picked = rng.sample(order, 200)
    batch = []
    for k, mol_id in enumerate(picked):
        text, smiles = model[mol_id]
        if k % 4 == 0:
            text = clustered_fps(rng, 1, centroids=1, bits=BITS, on_bits=(10, 40))[0]  # most move to another bin
        elif k % 4 == 1:
            text = clustered_fps(rng, 1, centroids=1, bits=BITS, on_bits=(text.count("1"),) * 2)[0]  # same bin
        if k % 3 != 2:
            smiles = f"O{k}" + "C" * rng.randint(0, 30)
        batch.append((mol_id, text, smiles))
    fresh = [(f"new{k}", t, f"N{k}") for k, t in enumerate(clustered_fps(rng, 30, bits=BITS))]
    batch += fresh
    moved = [loc for loc, (_, text, _) in zip(located(path, picked), batch)
             if text.count("1") != model[loc[2]][0].count("1")]
    assert len(moved) > 20
    store = korvaneLib.FingerprintStore(path, mode="a")
    refused = store.update_packed([b[0] for b in batch], packed([b[1] for b in batch]), [b[2] for b in batch])
    store.close()
    assert list(refused) == []
    model.update((i, (t, s)) for i, t, s in batch)
    # Rows keep their numbers; the new ids follow, by popcount, in batch order.
    appended = sorted(fresh, key=lambda b: b[1].count("1"))
    check_file(path, model, order + [b[0] for b in appended], [])
    with h5py.File(path, "r") as f:
        for popcount, at, mol_id in moved:
            words = list(f[f"popCountBins/popCountBin_{popcount}/cfpData"][at : at + ID_WORDS + FP_WORDS + 1])
            assert words == id_words(mol_id, ID_WORDS) + [0] * (FP_WORDS + 1)
            assert entry_smiles(f[f"popCountBins/popCountBin_{popcount}"], at // (ID_WORDS + FP_WORDS + 1)) == ""


def test_a_delete_through_a_wrong_stored_id_index_writes_nothing(db):
    path, _, order = db
    with h5py.File(path, "r+") as f:
        index = f["MolIdIndexTable"][:]
        index["index"] = (index["index"] + 1) % len(index)
        f["MolIdIndexTable"][...] = index
    before = snapshot(path)
    store = korvaneLib.FingerprintStore(path, mode="a")
    with pytest.raises(RuntimeError, match="damaged database file .*the molecule-id index maps 'm[34]' to row .*"
                                           "build_mol_id_index_table"):
        store.delete_molecules(["m3", "m4"])
    store.close()
    assert snapshot(path) == before
