"""FPSearchEngineBase against a brute-force Tanimoto oracle computed with numpy
in the same single-precision arithmetic."""

import os
import random
import threading
import time

import h5py
import numpy as np
import pytest

import korvaneLib
from helpers import clustered_fps, count_while, popcount64, random_fp

MODES = ["memory", "disk"]


def words_of(texts, bits=1024):
    """Fingerprint texts as an (n, bits / 64) uint64 matrix."""
    arr = np.frombuffer("".join(texts).encode(), dtype=np.uint8).reshape(len(texts), bits) - ord("0")
    packed = np.packbits(arr, axis=1)  # big-endian bit order: first character = top bit
    return packed.view(">u8").astype(np.uint64)


def file_order(path):
    """{id: key}: each clustered molecule's place in the file (its bin's place
    in popCountArray, then its position in the bin's member array), the
    order of equal scores in every result list."""
    order = {}
    with h5py.File(path, "r") as f:
        cfp_size = int(f.attrs["CFPSize"])
        id_words = int(f.attrs["molIdOffset"])
        for b, popcount in enumerate(f["popCountArray"][()]):
            group = f["popCountBins"].get(f"popCountBin_{popcount}/clusters")
            if group is None or "fpArrayInCluster" not in group:
                continue
            records = group["fpArrayInCluster"][()].reshape(-1, cfp_size)
            for m, rec in enumerate(records):
                mol_id = rec[:id_words].astype("<u8").tobytes().split(b"\0")[0].decode()
                order[mol_id] = (b, m)
    return order


class Oracle:
    """Brute force: every score the correctly rounded single-precision
    quotient c / (a + b - c) (0 for two empty fingerprints), hits at or above
    the threshold, lists best first with equal scores in file order."""

    def __init__(self, ids, texts, order=None):
        self.ids = np.array(ids)
        self.words = words_of(texts)
        self.pop = popcount64(self.words).sum(axis=1)
        self.order = order

    def scores(self, query):
        q = words_of([query])[0]
        qpop = popcount64(q).sum()
        c = popcount64(self.words & q).sum(axis=1)
        union = self.pop + qpop - c
        with np.errstate(divide="ignore", invalid="ignore"):
            s = np.where(union > 0, c.astype(np.float32) / union.astype(np.float32), np.float32(0))
        return s.astype(np.float32)

    def hits(self, query, threshold):
        """{id: score} of every stored molecule with a set bit reaching the threshold."""
        s = self.scores(query)
        keep = (s >= np.float32(threshold)) & (self.pop > 0)
        return dict(zip(self.ids[keep].tolist(), s[keep].tolist()))

    def results(self, query, threshold, limits):
        """The exact list a search must return."""
        if limits <= 0:
            return []
        hits = self.hits(query, threshold)
        ranked = sorted(hits.items(), key=lambda kv: (-kv[1], self.order[kv[0]]))
        return ranked[:limits]


@pytest.fixture(scope="module", params=[0.3, 0.03], ids=["tight", "loose"])
def database(tmp_path_factory, request):
    """Clustered tightly, or loosely enough that memory mode keeps member runs."""
    rng = random.Random(2024)
    texts = clustered_fps(rng, 2500, centroids=25, on_bits=(20, 70), flip=6)
    texts += [random_fp(rng, 1024, rng.randint(10, 90)) for _ in range(400)]
    # Copies of fingerprints with popcounts whose reciprocal product is 0.99999994.
    for popcount in (41, 47, 55):
        t = random_fp(rng, 1024, popcount)
        texts += [t, t]
    texts += ["0" * 1024] * 2
    ids = [f"mol{i}" for i in range(len(texts))]
    path = str(tmp_path_factory.mktemp("search") / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", cluster_threshold=request.param)
    store.append_fingerprints([(i, t, "C") for i, t in zip(ids, texts)])
    store.perform_clustering_write()
    store.close()
    queries = [texts[k] for k in rng.sample(range(len(texts) - 2), 25)]
    queries += [random_fp(rng, 1024, rng.randint(15, 80)) for _ in range(10)]
    queries += [t[:-3] + "1" * 3 for t in texts[:5]]  # near misses
    return path, Oracle(ids, texts, file_order(path)), queries, texts


@pytest.fixture(scope="module")
def engines(database):
    path = database[0]
    opened = {mode: korvaneLib.FPSearchEngineBase(path, mode) for mode in MODES}
    yield opened
    for engine in opened.values():
        engine.close()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("threshold", [0.0, 0.3, 0.55, 0.7, 0.75, 0.9, 1.0])
def test_large_limit_returns_exactly_the_oracle_hits(database, engines, mode, threshold):
    _, oracle, queries, _ = database
    for query in queries:
        expected = oracle.hits(query, threshold)
        got = engines[mode]._search(query, threshold, 100000)
        assert dict(got) == expected
        assert got == oracle.results(query, threshold, 100000)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("threshold", [0.3, 0.6, 0.8])
@pytest.mark.parametrize("limits", [1, 3, 10, 50])
def test_small_limits_return_the_best_hits(database, engines, mode, threshold, limits):
    _, oracle, queries, _ = database
    for query in queries:
        assert engines[mode]._search(query, threshold, limits) == oracle.results(query, threshold, limits)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("threshold", [0.0, -1.0, 0.2])
@pytest.mark.parametrize("limits", [1, 2, 10, 100, 1000])
def test_top_k(database, engines, mode, threshold, limits):
    """Threshold 0 with a limit: the k best molecules, ties in file order."""
    _, oracle, queries, _ = database
    for query in queries[::3] + ["0" * 1024]:
        assert engines[mode]._search(query, threshold, limits) == oracle.results(query, threshold, limits)


def test_memory_and_disk_give_equal_lists(database, engines):
    _, _, queries, _ = database
    for threshold, limits in [(0.4, 1000), (0.7, 5), (0.95, 2)]:
        for query in queries:
            assert engines["memory"]._search(query, threshold, limits) == \
                engines["disk"]._search(query, threshold, limits)
        assert engines["memory"]._batch_search(queries, threshold, limits) == \
            engines["disk"]._batch_search(queries, threshold, limits)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("threshold, limits", [(0.5, 5), (0.7, 1), (0.3, 100), (0.8, 100000)])
def test_batch_search_against_the_oracle(database, engines, mode, threshold, limits):
    _, oracle, queries, _ = database
    shuffled = queries[::-1] + queries[:3]  # any popcount order, duplicates included
    results = engines[mode]._batch_search(shuffled, threshold, limits)
    assert len(results) == len(shuffled)
    for query, got in zip(shuffled, results):
        assert got == oracle.results(query, threshold, limits)
    assert results[-3:] == results[len(queries) - 1 : len(queries) - 4 : -1]  # identical queries, same lists


@pytest.mark.parametrize("mode", MODES)
def test_identical_fingerprints_score_one(database, engines, mode):
    _, _, _, texts = database
    for k in range(len(texts) - 8, len(texts) - 2):  # copies with popcounts 41, 47, 55
        got = engines[mode]._search(texts[k], 1.0, 10)
        assert len(got) == 2 and all(score == 1.0 for _, score in got)
        batch = engines[mode]._batch_search([texts[k]], 1.0, 10)
        assert [s for _, s in batch[0]] == [1.0, 1.0]


@pytest.mark.parametrize("mode", MODES)
def test_edge_cases(database, engines, mode):
    _, oracle, queries, _ = database
    engine = engines[mode]
    assert engine._search(queries[0], 0.5, 0) == []
    assert engine._search(queries[0], 0.5, -1) == []
    assert engine._batch_search([], 0.5, 10) == []
    zero = "0" * 1024
    assert engine._search(zero, 0.1, 10) == []
    assert engine._batch_search([zero, queries[0], zero], 0.5, 10)[::2] == [[], []]
    assert engine._search(queries[0], 1.5, 10) == []
    # a short query is padded with zero words
    short = queries[0][:512]
    assert dict(engine._search(short, 0.4, 100000)) == oracle.hits(short + "0" * 512, 0.4)


@pytest.mark.parametrize("mode", MODES)
def test_bad_queries(database, engines, mode):
    _, _, queries, _ = database
    engine = engines[mode]
    with pytest.raises(ValueError, match="holds '2' at character 0; only '0' and '1' are allowed"):
        engine._search("2" + queries[0][1:], 0.5, 10)
    for bad in ("x", "-", "+", "\t", ".", " "):
        with pytest.raises(ValueError, match="only '0' and '1' are allowed"):
            engine._search(queries[0][:100] + bad + queries[0][101:], 0.5, 10)
    with pytest.raises(ValueError, match="longer than the store's fingerprint length"):
        engine._search(queries[0] + "1", 0.5, 10)
    with pytest.raises(ValueError, match=r"^query 2 of the batch: the fingerprint text holds 'x' at character 0"):
        engine._batch_search([queries[0], queries[1], "x" * 1024], 0.5, 10)
    with pytest.raises(ValueError, match=r"^query 1 of the batch: .*longer"):
        engine._batch_search([queries[0], "1" * 1025], 0.5, 10)
    with pytest.raises(ValueError, match="NaN"):
        engine._search(queries[0], float("nan"), 10)
    with pytest.raises(TypeError):
        engine._search(query=queries[0], threshold=0.5, limits=10)
    with pytest.raises(TypeError):
        engine._batch_search(queries[0], 0.5, 10)


def test_engine_lifecycle(database, tmp_path):
    path = database[0]
    missing = str(tmp_path / "missing.h5")
    with pytest.raises(korvaneLib.FileNotFoundError) as err:
        korvaneLib.FPSearchEngineBase(missing)
    assert str(err.value) == f"Database file not found: '{missing}'"
    assert isinstance(err.value, FileNotFoundError) and isinstance(err.value, OSError)
    foreign = str(tmp_path / "foreign.h5")
    h5py.File(foreign, "w").close()
    with pytest.raises(RuntimeError, match="^The input h5 file is not created by korvane!$"):
        korvaneLib.FPSearchEngineBase(foreign, "disk")

    engine = korvaneLib.FPSearchEngineBase(filename=path, mode="disk")
    store = engine.fp_store
    assert isinstance(store, korvaneLib.FingerprintStore) and store is engine.fp_store
    assert store.num_mols == engine.num_mols == 2908
    with pytest.raises(AttributeError):
        engine.num_mols = 1
    # The engine owns its image: loading or freeing the store's own leaves its answers alone.
    query = database[2][0]
    before = engine._search(query, 0.3, 50)
    store.load_data_in_memory(True)
    store.load_data_in_memory(False)
    assert engine._search(query, 0.3, 50) == before and before
    engine.close()
    engine.close()
    assert engine.fp_store is None
    for call in (lambda: engine._search("1", 0.5, 1), lambda: engine._batch_search(["1"], 0.5, 1),
                 lambda: engine.num_mols):
        with pytest.raises(RuntimeError, match="closed"):
            call()
    with pytest.raises(RuntimeError, match="store is closed"):
        store.get_smiles_for_id("mol1")
    del engine
    assert store.num_mols == 2908  # the store outlives the engine's close

    default = korvaneLib.FPSearchEngineBase(path)  # memory mode
    for other in ("Disk", "", "memory ", "mem"):
        with pytest.raises(ValueError, match="must be 'memory' or 'disk'"):
            korvaneLib.FPSearchEngineBase(path, other)
    default.close()


def test_unclustered_bins_contribute_nothing(tmp_path):
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w")
    store.append_fingerprints([("a", "1" * 10, "C"), ("b", "1" * 12, "C")])
    store.perform_clustering_write()
    store.append_fingerprints([("c", "1" * 11, "C")])  # bin 11: never clustered
    store.close()
    for mode in MODES:
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        assert [i for i, _ in engine._search("1" * 11, 0.5, 10)] == ["b", "a"]
        engine.close()


def test_threads_search_concurrently(database):
    path, _, queries, _ = database
    engines = {mode: korvaneLib.FPSearchEngineBase(path, mode) for mode in MODES}
    expected = {
        (mode, k): engines[mode]._search(q, 0.5, 20) for mode in MODES for k, q in enumerate(queries)
    }
    expected_batch = {mode: engines[mode]._batch_search(queries, 0.6, 5) for mode in MODES}
    errors = []

    def worker(seed):
        rng = random.Random(seed)
        try:
            own = korvaneLib.FPSearchEngineBase(path, MODES[seed % 2])  # constructed concurrently
            for _ in range(30):
                mode = rng.choice(MODES)
                k = rng.randrange(len(queries))
                assert engines[mode]._search(queries[k], 0.5, 20) == expected[mode, k]
                assert own._search(queries[k], 0.5, 20) == expected[own_mode(seed), k]
            assert engines["disk"]._batch_search(queries, 0.6, 5) == expected_batch["disk"]
            assert own._batch_search(queries, 0.6, 5) == expected_batch[own_mode(seed)]
            own.close()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for engine in engines.values():
        engine.close()
    assert errors == []


def own_mode(seed):
    return MODES[seed % 2]


def test_search_releases_the_interpreter_lock(tmp_path):
    rng = random.Random(4)
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", cluster_threshold=0.05)
    texts = [random_fp(rng, 1024, 200) for _ in range(20000)]
    store.append_fingerprints([(f"m{i}", t, "C") for i, t in enumerate(texts)])
    store.perform_clustering_write()
    store.close()
    engine = korvaneLib.FPSearchEngineBase(path)

    def search_for_a_while():
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < 0.3:
            engine._batch_search(texts[:50], 0.0, 100000)

    try:
        during = count_while(search_for_a_while)
    finally:
        engine.close()
    assert during > 1000


# ------------------------------------------------ batches, threads, kernels


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("threshold, limits", [(0.0, 10), (0.0, 1), (0.45, 3), (0.6, 100000), (0.8, 7), (0.3, 0)])
def test_batch_returns_what_search_returns_on_any_thread_count(database, engines, mode, threshold, limits):
    _, oracle, queries, _ = database
    engine = engines[mode]
    batch = queries * 2 + ["0" * 1024]  # more than one group of queries
    single = [engine._search(q, threshold, limits) for q in batch]
    assert single == [oracle.results(q, threshold, limits) for q in batch]
    for threads in (1, 2, 3, 8):
        assert engine._batch_search(batch, threshold, limits, threads) == single
    assert engine._batch_search(batch, threshold, limits, threads=2) == single
    assert engine._batch_search(batch, threshold, limits) == single


@pytest.fixture(scope="module")
def many_clusters(tmp_path_factory):
    """A file of more clusters than a single search needs before it shares
    them out to threads: 20,000 dissimilar fingerprints, identical twins
    (ties), fingerprints with all bits in one word and with empty words, and
    a bin of 2,000 clusters (several blocks of the cluster columns and a
    partial one)."""
    rng = np.random.default_rng(8)
    n = 20_000
    bits = np.zeros((n, 1024), np.uint8)
    for i in range(n):
        if i % 10 == 9:
            bits[i] = bits[i - 9]  # an identical fingerprint: tied scores
        elif i % 10 == 3:
            bits[i, rng.choice(64, rng.integers(1, 40), replace=False)] = 1  # all bits in one word
        elif i % 10 == 5:
            bits[i, 512 + rng.choice(512, rng.integers(8, 60), replace=False)] = 1  # the first half empty
        elif i % 10 == 7:
            bits[i, rng.choice(1024, 30, replace=False)] = 1  # one large bin
        else:
            bits[i, rng.choice(1024, rng.integers(8, 60), replace=False)] = 1
    path = str(tmp_path_factory.mktemp("many") / "many.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=1024, cluster_threshold=0.3)
    store.append_packed([f"m{i:05d}" for i in range(n)], np.packbits(bits, axis=1), ["C"] * n)
    store.perform_clustering_write()
    assert sum(c for _, _, c in store.bin_summary()) > korvaneLib.FPSearchEngineBase._shared_search_min_clusters
    store.close()
    texts = ["".join(map(str, row)) for row in bits[::1000]] + ["".join(map(str, bits[i])) for i in (3, 5, 13)]
    return path, texts, bits


def numpy_answer(bits, query_text, threshold, limits):
    """Best `limits` hits scoring at least threshold, ties by id."""
    q = np.frombuffer(query_text.encode(), np.uint8) - ord("0")
    common = bits @ q.astype(np.int64)
    union = bits.sum(axis=1, dtype=np.int64) + int(q.sum()) - common
    scores = np.where(union > 0, common.astype(np.float32) / np.maximum(union, 1).astype(np.float32), 0)
    hits = sorted((-float(s), f"m{i:05d}") for i, s in enumerate(scores) if s >= np.float32(threshold))
    return [(i, -s) for s, i in hits[:limits]]


@pytest.mark.parametrize("threshold, limits", [(0.0, 10), (0.0, 1), (0.0, 100), (0.2, 10**6), (0.35, 5)])
def test_a_search_shared_out_to_threads_gives_the_one_thread_answer(many_clusters, threshold, limits):
    """Ties at a limit included, in either order of ties."""
    path, texts, bits = many_clusters
    engine = korvaneLib.FPSearchEngineBase(path, "memory")
    try:
        for ties_by_id in (False, True):
            one = [engine._search(q, threshold, limits, ties_by_id=ties_by_id) for q in texts]
            assert all(one)
            if ties_by_id:
                assert one == [numpy_answer(bits, q, threshold, limits) for q in texts]
            for threads in (0, 2, 3, 8):
                assert [engine._search(q, threshold, limits, ties_by_id=ties_by_id, threads=threads)
                        for q in texts] == one, threads
        for metric in (dict(metric="dice"), dict(metric="tversky", alpha=0.9, beta=0.1)):
            packed = [np.packbits(np.frombuffer(q.encode(), np.uint8) - ord("0")) for q in texts]
            one = [engine._search_packed(p, threshold, limits, ties_by_id=True, **metric) for p in packed]
            for threads in (2, 3):
                assert [engine._search_packed(p, threshold, limits, ties_by_id=True, threads=threads, **metric)
                        for p in packed] == one, (metric, threads)
    finally:
        engine.close()


@pytest.mark.parametrize("threshold, limits", [(0.0, 10), (0.0, 100), (0.15, 10**6), (0.3, 10**6), (0.5, 10**6)])
def test_memory_searches_through_cluster_columns_match_numpy(many_clusters, threshold, limits):
    """The memory engine finds clusters through their columns, the disk engine
    by comparing cluster fingerprints: both give numpy's answer, single, batch
    and for another metric."""
    path, texts, bits = many_clusters
    engines = [korvaneLib.FPSearchEngineBase(path, mode) for mode in MODES]
    try:
        want = [numpy_answer(bits, q, threshold, limits) for q in texts]
        packed = [np.packbits(np.frombuffer(q.encode(), np.uint8) - ord("0")) for q in texts]
        dice = []
        for engine in engines:
            assert [engine._search(q, threshold, limits, ties_by_id=True) for q in texts] == want
            assert engine._batch_search(texts, threshold, limits, ties_by_id=True) == want
            dice.append([engine._search_packed(p, threshold, limits, ties_by_id=True, metric="dice") for p in packed])
        assert dice[0] == dice[1]
    finally:
        for engine in engines:
            engine.close()


def test_batch_thread_count_is_checked(database, engines):
    _, _, queries, _ = database
    with pytest.raises(ValueError, match="threads"):
        engines["memory"]._batch_search(queries, 0.5, 10, -1)
    with pytest.raises(ValueError, match="threads"):
        engines["memory"]._search(queries[0], 0.5, 10, threads=-1)
    with pytest.raises(TypeError):
        engines["memory"]._batch_search(queries=queries, threshold=0.5, limits=10)


@pytest.mark.parametrize("kernel", ["scalar", "avx2", "avx512"])
def test_every_popcount_kernel_gives_the_oracle_results(database, engines, kernel):
    _, oracle, queries, _ = database
    cls = korvaneLib.FPSearchEngineBase
    if kernel not in cls._supported_simd_kernels():
        pytest.skip(f"this processor cannot run the {kernel} kernel")
    before = cls._simd_kernel()
    assert cls._select_simd_kernel(kernel)
    try:
        assert cls._simd_kernel() == kernel
        for mode in MODES:
            for threshold, limits in [(0.0, 5), (0.5, 100000), (0.7, 3)]:
                expected = [oracle.results(q, threshold, limits) for q in queries]
                assert [engines[mode]._search(q, threshold, limits) for q in queries] == expected
                assert engines[mode]._batch_search(queries, threshold, limits, 2) == expected
    finally:
        assert cls._select_simd_kernel(before)
    assert not cls._select_simd_kernel("sse9")
    assert cls._simd_kernel() == before


def test_the_best_kernel_is_chosen_at_load():
    cls = korvaneLib.FPSearchEngineBase
    supported = cls._supported_simd_kernels()
    assert "scalar" in supported
    forced = os.environ.get("KORVANE_SIMD")  # the test script forces each kernel in turn
    assert cls._simd_kernel() == (forced if forced in supported else supported[-1])  # the last is the best


def test_search_stats_count_the_work(database, engines):
    _, oracle, queries, _ = database
    for mode in MODES:
        hits, counts = engines[mode]._search_stats(queries[0], 0.7, 100000)
        assert hits == oracle.results(queries[0], 0.7, 100000)
        assert set(counts) == {"bins_selected", "clusters_tested", "clusters_opened", "runs_tested", "members_scored"}
        assert counts["clusters_tested"] >= counts["clusters_opened"] > 0
        assert counts["members_scored"] >= len(hits)
    assert engines["disk"]._search_stats(queries[0], 0.7, 100000)[1]["runs_tested"] == 0
    # Loose clusters have member runs, which memory mode tests; tight ones have none.
    # (A loose query scans the members of dense blocks by bit instead: its
    # runs are not tested, but a top-k search's are.)
    runs = sum(engines["memory"]._search_stats(q, 0.0, 20)[1]["runs_tested"] for q in queries)
    assert (runs > 0) == (engines["memory"].fp_store.inner_clustering_threshold < 0.1)
    assert engines["memory"]._index_bytes > 0
    # Disk mode keeps the clusters' member offsets and their fingerprints by
    # bit, 8 and 1024 / 8 bytes a cluster (whole words of clusters a bin).
    clusters = engines["disk"]._search_stats(queries[0], 0.0, 1)[1]["clusters_tested"]
    assert 8 * clusters + 128 * clusters <= engines["disk"]._index_bytes < engines["memory"]._index_bytes


def _containing(rng, query_bits, extra, bits=1024):
    """A fingerprint text holding the query's bits and `extra` more."""
    on = set(query_bits)
    on.update(rng.sample(sorted(set(range(bits)) - on), extra))
    return "".join("1" if i in on else "0" for i in range(bits))


@pytest.fixture(scope="module")
def ties(tmp_path_factory):
    """Molecules whose Tanimoto coefficient with a query equals a threshold
    exactly: c / (a + b - c) = 41/82, 15/50, 15/25, 20/25 and 85/100."""
    rng = random.Random(99)
    cases = []  # (query, threshold, ids of the exact ties)
    texts, ids = [], []
    for q_bits, p_bits, threshold in [(41, 82, 0.5), (15, 50, 0.3), (15, 25, 0.6), (20, 25, 0.8), (85, 100, 0.85)]:
        on = rng.sample(range(1024), q_bits)
        query = "".join("1" if i in set(on) else "0" for i in range(1024))
        tie_ids = []
        for k in range(3):
            ids.append(f"tie{threshold}_{k}")
            tie_ids.append(ids[-1])
            texts.append(_containing(rng, on, p_bits - q_bits))
        # one bit fewer in common: just below the threshold
        below = list(on)
        ids.append(f"below{threshold}")
        texts.append(_containing(rng, below[1:], p_bits - q_bits + 1))
        cases.append((query, threshold, tie_ids))
    texts += [random_fp(rng, 1024, rng.randint(10, 90)) for _ in range(300)]
    ids += [f"r{i}" for i in range(300)]
    path = str(tmp_path_factory.mktemp("ties") / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w")
    store.append_fingerprints([(i, t, "C") for i, t in zip(ids, texts)])
    store.perform_clustering_write()
    store.close()
    return path, cases, Oracle(ids, texts, file_order(path))


@pytest.mark.parametrize("mode", MODES)
def test_scores_equal_to_the_threshold_are_hits(ties, mode):
    path, cases, oracle = ties
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    try:
        for query, threshold, tie_ids in cases:
            got = engine._search(query, threshold, 1000)
            assert got == oracle.results(query, threshold, 1000)
            scores = dict(got)
            for i in tie_ids:
                assert scores[i] == np.float32(threshold)
            assert f"below{threshold}" not in scores
            assert engine._batch_search([query], threshold, 1000, 1) == [got]
            assert engine._search(query, threshold, 2) == got[:2]
    finally:
        engine.close()


@pytest.mark.parametrize("mode", MODES)
def test_a_limited_batch_keeps_only_the_limit(tmp_path, mode):
    """Many equal scores: a batch keeps `limits` hits per query (ties in file
    order), as a single search does, without collecting the others."""
    rng = random.Random(3)
    path = str(tmp_path / "db.h5")
    base = random_fp(rng, 1024, 60)
    store = korvaneLib.FingerprintStore(path, mode="w")
    store.append_fingerprints([(f"m{i}", base, "C") for i in range(20000)])
    store.perform_clustering_write()
    store.close()
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    try:
        single = engine._search(base, 0.5, 10)
        assert single == [(f"m{i}", 1.0) for i in range(10)]
        assert engine._batch_search([base] * 40, 0.5, 10, 2) == [single] * 40
    finally:
        engine.close()
