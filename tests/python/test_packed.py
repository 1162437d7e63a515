"""Packed fingerprints across the core boundary, refusals per molecule, ties by
id in the core, and the clustering's progress callback. Checked against the
text entry points, a numpy brute force and the file read back with h5py."""

import os
import random
import signal
import threading

import numpy as np
import pytest

import korvaneLib
from chem import oracle
from helpers import clustered_fps, count_while, encode_words, random_fp, snapshot

BITS = 1024


def bit_matrix(texts):
    return (np.frombuffer("".join(texts).encode(), dtype=np.uint8).reshape(len(texts), -1) - ord("0")).astype(np.uint8)


def as_bytes(texts):
    return np.packbits(bit_matrix(texts), axis=1)


def as_words(texts):
    return np.array([encode_words(t, BITS // 64) for t in texts], dtype=np.uint64)


@pytest.fixture
def molecules():
    rng = random.Random(7)
    texts = clustered_fps(rng, 600, centroids=15)
    # Many exact ties: each text again under another id.
    texts += texts[:150]
    ids = [f"m{rng.randrange(10**6):06d}_{i}" for i in range(len(texts))]
    smiles = [f"C{i}" for i in range(len(texts))]
    return ids, texts, smiles


def build(path, store_call):
    store = korvaneLib.FingerprintStore(path, mode="w", cluster_threshold=0.4)
    result = store_call(store)
    store.perform_clustering_write()
    store.close()
    return result


@pytest.mark.parametrize("packing", [as_bytes, as_words], ids=["uint8", "uint64"])
def test_packed_append_writes_the_file_that_texts_write(tmp_path, molecules, packing):
    ids, texts, smiles = molecules
    by_text, by_packed = str(tmp_path / "text.h5"), str(tmp_path / "packed.h5")
    build(by_text, lambda s: s.append_fingerprints(list(zip(ids, texts, smiles))))
    assert build(by_packed, lambda s: s.append_packed(ids, packing(texts), smiles)) == []
    assert snapshot(by_text) == snapshot(by_packed)


def test_refusals_name_each_molecule_and_the_rest_is_stored(tmp_path):
    rng = random.Random(3)
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", mol_id_max_chars=10)
    store.append_packed(["old"], as_bytes([random_fp(rng)]), ["CO"])
    cases = [  # (id, SMILES, kind)
        ("ok1", "C", None),
        ("", "C", "empty-id"),
        ("x" * 64, "C", "id-too-long"),
        ("nul\0id", "C", "id-nul"),
        ("nulsmi", "C\0C", "smiles-nul"),
        ("longsmi", "C" * 1024, "smiles-too-long"),
        ("ok1", "CC", "repeated"),
        ("old", "CC", "stored"),
        ("bad\ud800", "C", "text"),
        (7, "C", "text"),
        ("badsmi", "\udcff", "text"),
        ("ok2", "N", None),
    ]
    refused = store.append_packed([c[0] for c in cases], as_bytes([random_fp(rng) for _ in cases]),
                                  [c[1] for c in cases])
    assert [(p, kind) for p, kind, _ in refused] == [(i, c[2]) for i, c in enumerate(cases) if c[2]]
    assert all(reason for _, _, reason in refused)
    assert "at most 63 bytes" in refused[1][2] and "position 0" in refused[5][2]
    assert store.num_mols == 3
    assert store.get_smiles_for_ids(["ok1", "ok2", "old", "nulsmi"]) == ["C", "N", "CO", None]
    for bad, error in [(np.zeros((1, 64), dtype=np.uint8), ValueError),  # 512 bits
                       (np.zeros((1, 16), dtype=np.int64), TypeError),
                       (np.zeros(128, dtype=np.uint8), ValueError),
                       ([[0] * 128], TypeError)]:
        with pytest.raises(error):
            store.append_packed(["z"], bad, ["C"])
    with pytest.raises(ValueError, match="one length"):
        store.append_packed(["a", "b"], np.zeros((1, 128), dtype=np.uint8), ["C", "C"])
    store.close()
    ro = korvaneLib.FingerprintStore(path, mode="r")
    with pytest.raises(RuntimeError, match="read-only"):
        ro.append_packed(["z"], np.zeros((1, 128), dtype=np.uint8), ["C"])
    ro.close()


def test_packed_update_matches_the_text_update(tmp_path, molecules):
    ids, texts, smiles = molecules
    rng = random.Random(11)
    changed = [random_fp(rng, on_bits=rng.randint(10, 70)) for _ in range(40)]
    batch_ids = ids[:30] + [f"new{i}" for i in range(10)]
    batch_smiles = [f"N{i}" for i in range(40)]
    a, b = str(tmp_path / "a.h5"), str(tmp_path / "b.h5")
    for path in (a, b):
        build(path, lambda s: s.append_fingerprints(list(zip(ids, texts, smiles))))
    store = korvaneLib.FingerprintStore(a, mode="a")
    store.update_fingerprints(list(zip(batch_ids, changed, batch_smiles)))
    store.close()
    store = korvaneLib.FingerprintStore(b, mode="a")
    refused = store.update_packed(batch_ids + [ids[0], ""], as_bytes(changed + changed[:2]), batch_smiles + ["X", "X"])
    store.close()
    assert [(p, kind) for p, kind, _ in refused] == [(40, "repeated"), (41, "empty-id")]
    assert snapshot(a) == snapshot(b)


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_ties_by_id_is_the_brute_force_order(tmp_path, molecules, mode):
    ids, texts, smiles = molecules
    path = str(tmp_path / "db.h5")
    build(path, lambda s: s.append_fingerprints(list(zip(ids, texts, smiles))))
    bits = bit_matrix(texts)
    queries = texts[:6] + [random_fp(random.Random(5))]
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    for threshold, k in [(0.0, 1), (0.0, 7), (0.3, 25), (0.6, 2**31 - 1), (1.0, 3)]:
        expected = [oracle(ids, bits, bit_matrix([q])[0], threshold, k) for q in queries]
        single = [engine._search(q, threshold, k, ties_by_id=True) for q in queries]
        packed = [engine._search_packed(row, threshold, k, ties_by_id=True) for row in as_bytes(queries)]
        batch = engine._batch_search(queries, threshold, k, ties_by_id=True)
        batch_words = engine._batch_search_packed(as_words(queries), threshold, k, 1, ties_by_id=True)
        for got in (single, packed, batch, batch_words):
            assert [[(i, pytest.approx(s, abs=0)) for i, s in hits] for hits in got] == expected
    # Without ties_by_id, ties keep the place-in-file order: the same hits, maybe reordered.
    assert sorted(engine._search(queries[0], 0.0, 10**6)) == sorted(engine._search(queries[0], 0.0, 10**6,
                                                                                   ties_by_id=True))
    with pytest.raises(ValueError, match="64 bytes"):
        engine._search_packed(np.zeros(64, dtype=np.uint8), 0.5, 5)
    engine.close()


@pytest.fixture
def slow_to_cluster(tmp_path):
    """Two bins of dissimilar fingerprints: each founds its own cluster, so
    clustering compares every pair of a bin and takes a good part of a second."""
    rng = random.Random(1)
    path = str(tmp_path / "slow.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", cluster_threshold=0.9)
    texts = [random_fp(rng, on_bits=60 + i % 2) for i in range(20000)]
    store.append_packed([f"s{i}" for i in range(len(texts))], as_bytes(texts), ["C"] * len(texts))
    store.close()
    return path


@pytest.mark.parametrize("parallel", [False, True])
def test_progress_reports_and_can_stop_a_clustering(slow_to_cluster, parallel):
    before = snapshot(slow_to_cluster)
    seen = []

    def stop_in_the_second_bin(done, total):
        seen.append((done, total))
        return done <= 12000

    store = korvaneLib.FingerprintStore(slow_to_cluster, mode="a", cluster_parallel=parallel)
    with pytest.raises(RuntimeError, match="stopped"):
        store.perform_clustering_write(progress=stop_in_the_second_bin)
    # Reports may be merged (the latest wins), but they only grow, towards the total.
    assert all(t == 20000 for _, t in seen) and all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))
    if not parallel:  # on two threads the first bin may not be written yet
        with pytest.raises(RuntimeError, match="failed part-way"):  # the first bin was written
            store.perform_clustering_write()
    store.close()  # rolls the stopped call back
    assert snapshot(slow_to_cluster) == before

    seen.clear()
    store = korvaneLib.FingerprintStore(slow_to_cluster, mode="a", cluster_parallel=parallel)
    counted = count_while(lambda: store.perform_clustering_write(progress=lambda d, t: seen.append((d, t))))
    assert counted > 1000  # the interpreter lock is free while it clusters
    assert seen[-1] == (20000, 20000)
    assert [clusters for _, _, clusters in store.bin_summary()] == [10000, 10000]
    store.close()


@pytest.mark.parametrize("parallel", [False, True])
def test_ctrl_c_stops_a_clustering(slow_to_cluster, parallel):
    before = snapshot(slow_to_cluster)
    started = threading.Event()

    def interrupt():
        started.wait(10)
        os.kill(os.getpid(), signal.SIGINT)

    # Python's own handler, whatever other code (Dask) installed before.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    killer = threading.Thread(target=interrupt)
    killer.start()
    store = korvaneLib.FingerprintStore(slow_to_cluster, mode="a", cluster_parallel=parallel)
    try:
        with pytest.raises(KeyboardInterrupt):
            store.perform_clustering_write(progress=lambda done, total: started.set())
    finally:
        killer.join()
        store.close()
        signal.signal(signal.SIGINT, previous)
    assert snapshot(slow_to_cluster) == before


def test_the_package_searches_packed_rows_as_it_searches_smiles(tmp_path):
    import korvane
    from chem import read_smi

    pairs = read_smi()[:200]
    path = tmp_path / "db.h5"
    korvane.build(pairs, path, workers=1)
    queries = [s for _, s in pairs[:5]]
    with korvane.SearchEngine(path) as engine:
        rows = np.stack([engine.encoder.encode_packed(q) for q in queries])
        assert rows.dtype == np.uint8 and rows.shape == (5, 128)
        assert engine.search(rows[0], 0.3) == engine.search(queries[0], 0.3)
        assert engine.batch_search(rows, 0.0, k=4) == engine.batch_search(queries, 0.0, k=4)
        assert engine.fingerprint(rows[1]) == engine.fingerprint(queries[1])
        with pytest.raises(ValueError, match="128 uint8 bytes"):
            engine.search(rows[0][:64])
        with pytest.raises(ValueError, match="128 uint8 bytes"):
            engine.batch_search(rows.astype(np.uint16))
