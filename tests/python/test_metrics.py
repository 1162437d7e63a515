"""Searches ranked by Dice, cosine and Tversky: every score equal to RDKit's
DataStructs function rounded to single precision, every answer equal to a
brute-force scan, in both modes, on one thread or several, single or batch."""

import numpy as np
import pytest
from rdkit import DataStructs

import korvane
import korvaneLib
from chem import QUERIES, SAMPLE, read_smi

METRICS = [("tanimoto", 0.5, 0.5), ("dice", 0.5, 0.5), ("cosine", 0.5, 0.5), ("tversky", 0.9, 0.1),
           ("tversky", 0.0, 1.0), ("tversky", 0.0, 0.0), ("tversky", 1.0, 1.0)]


def rdkit_scores(query_text, texts, metric, alpha, beta):
    q = DataStructs.CreateFromBitString(query_text)
    mols = [DataStructs.CreateFromBitString(t) for t in texts]
    bulk = {"tanimoto": lambda: DataStructs.BulkTanimotoSimilarity(q, mols),
            "dice": lambda: DataStructs.BulkDiceSimilarity(q, mols),
            "cosine": lambda: DataStructs.BulkCosineSimilarity(q, mols),
            "tversky": lambda: DataStructs.BulkTverskySimilarity(q, mols, alpha, beta)}[metric]
    return np.array(bulk(), dtype=np.float32)


def brute_force(query_text, ids, texts, metric, alpha, beta, threshold, k):
    """The best k (all for None) scoring at least threshold, ties by id."""
    scores = rdkit_scores(query_text, texts, metric, alpha, beta)
    hits = sorted((-float(s), i) for i, s in zip(ids, scores) if s >= np.float32(threshold))
    return [(i, -s) for s, i in hits[:k]]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("metrics") / "db.h5"
    korvane.build(SAMPLE, path, workers=1)
    with korvane.SearchEngine(path) as engine:
        pairs = read_smi(SAMPLE)
        texts = [engine.fingerprint(s) for _, s in pairs]
        queries = [engine.fingerprint(s) for _, s in read_smi(QUERIES)] + texts[:4]
    return path, [i for i, _ in pairs], texts, queries


@pytest.mark.parametrize("metric, alpha, beta", METRICS)
@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_every_metric_is_rdkit_s_and_exact(db, metric, alpha, beta, mode):
    path, ids, texts, queries = db
    with korvane.SearchEngine(path, mode=mode) as engine:
        for threshold, k in [(0.3, None), (0.55, None), (0.0, 5), (0.2, 25), (1.0, None)]:
            want = [brute_force(q, ids, texts, metric, alpha, beta, threshold, k) for q in queries]
            for threads in (1, 2):
                got = [[(h.id, h.score) for h in engine.search(q, threshold, k, smiles=False, threads=threads,
                                                               metric=metric, alpha=alpha, beta=beta)]
                       for q in queries]
                assert got == want, (threshold, k, threads)
            batch = engine.batch_search(queries, threshold, k, smiles=False, metric=metric, alpha=alpha, beta=beta)
            assert [[(h.id, h.score) for h in hits] for hits in batch] == want


def test_crafted_fingerprints_under_every_metric(tmp_path, rng):
    """Bits all in one word, empty words, identical fingerprints and the
    empty fingerprint, in a file of the core."""
    texts = []
    for i in range(300):
        chars = ["0"] * 256
        if i % 5 == 0:
            for b in rng.sample(range(64), rng.randint(1, 40)):  # all in the first word
                chars[b] = "1"
        elif i % 5 == 1:
            chars = list(texts[-1])  # identical to the one before
        elif i % 5 == 2 and i % 3 == 0:
            pass  # empty
        else:
            for b in rng.sample(range(128, 256), rng.randint(1, 60)):  # the first two words empty
                chars[b] = "1"
        texts.append("".join(chars))
    ids = [f"m{i:03d}" for i in range(len(texts))]
    path = str(tmp_path / "crafted.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=256, cluster_threshold=0.3)
    store.append_fingerprints([(i, t, "C") for i, t in zip(ids, texts)])
    store.perform_clustering_write()
    store.close()
    engine = korvaneLib.FPSearchEngineBase(path, "memory")
    try:
        for metric, alpha, beta in METRICS:
            for q in texts[::37]:
                packed = np.packbits(np.frombuffer(q.encode(), np.uint8) - ord("0"))
                for threshold, k in [(0.0, 7), (0.4, 10**6), (0.8, 3)]:
                    got = engine._search_packed(packed, threshold, k, ties_by_id=True, metric=metric, alpha=alpha,
                                                beta=beta, threads=2)
                    assert got == brute_force(q, ids, texts, metric, alpha, beta, threshold, k), (metric, threshold)
    finally:
        engine.close()


@pytest.mark.parametrize("bad, error", [
    (dict(metric="jaccard"), "unknown metric 'jaccard'"),
    (dict(metric="tversky", alpha=-0.1), "alpha must be between 0 and 1"),
    (dict(metric="tversky", beta=float("nan")), "beta must be between 0 and 1"),
    (dict(metric="tversky", alpha=1.5), "alpha must be between 0 and 1"),
])
def test_bad_metrics_are_refused(db, bad, error):
    path, _, _, queries = db
    with korvane.SearchEngine(path) as engine:
        with pytest.raises(ValueError, match=error):
            engine.search(queries[0], 0.5, **bad)
        with pytest.raises(ValueError, match=error):
            engine.batch_search(queries, 0.5, **bad)
    engine_core = korvaneLib.FPSearchEngineBase(str(path), "memory")
    try:
        with pytest.raises(ValueError, match="unknown metric 'jaccard'"):
            engine_core._search_packed(np.zeros(128, np.uint8), 0.5, 1, metric="jaccard")
    finally:
        engine_core.close()
