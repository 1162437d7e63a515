"""Inner clustering, checked through the file with h5py and against an
independent leader-clustering oracle written with numpy."""

import random
import time

import h5py
import numpy as np
import pytest

import korvaneLib
from helpers import clustered_fps, count_while, popcount64, random_fp

CFP = 19  # words per compact fingerprint with the default settings
OFF = 2  # id words


def leader_oracle(rows: np.ndarray, threshold: float):
    """Leader clustering of one bin's compact fingerprints (stored order):
    first passing cluster in the current order, founding otherwise, re-sort by
    member count (stable, larger first) after chunks 1, 11, 21, ... of 1000.
    Returns (cluster fingerprints without id words, member row lists)."""
    thr = np.float32(threshold)
    fps = np.zeros((0, CFP - OFF - 1), dtype=np.uint64)
    pcs = np.zeros(0, dtype=np.int64)
    members = []
    sort_counter = 0
    for start in range(0, len(rows), 1000):
        for r in range(start, min(len(rows), start + 1000)):
            f = rows[r]
            if f[-1] == 0:
                continue
            words = f[OFF:-1]
            if len(fps):
                common = popcount64(fps & words).sum(axis=1)
                dist = (pcs + int(f[-1]) - common).astype(np.float32) * thr
                ok = np.flatnonzero(common.astype(np.float32) >= dist)
            else:
                ok = []
            if len(ok) == 0:
                fps = np.vstack([fps, words[None, :]])
                pcs = np.append(pcs, int(f[-1]))
                members.append([r])
            else:
                k = ok[0]
                fps[k] |= words
                pcs[k] = popcount64(fps[k]).sum()
                members[k].append(r)
        if sort_counter % 10000 == 0:
            order = sorted(range(len(members)), key=lambda k: -len(members[k]))
            fps, pcs, members = fps[order], pcs[order], [members[k] for k in order]
        sort_counter += 1000
    return fps, members


def read_bin(f, popcount):
    group = f[f"popCountBins/popCountBin_{popcount}"]
    return group, group["cfpData"][:].reshape(-1, CFP)


def check_bin_clusters(f, popcount, threshold):
    """The written clusters of a bin against the oracle and the layout rules."""
    group, rows = read_bin(f, popcount)
    fps, members = leader_oracle(rows, threshold)
    live = rows[rows[:, -1] != 0]
    if len(members) == 0:
        return
    assert group.attrs["innerClusteringThreshold"] == np.float32(threshold)
    clusters = group["clusters"]
    ids = clusters["clusterIDs"][:]
    assert ids.dtype == np.int32 and list(ids) == list(range(len(members)))
    cfp = clusters["clusterFP"][:].reshape(-1, CFP)
    member_words = clusters["fpArrayInCluster"][:]
    ends = cfp[:, 0]
    assert list(ends) == list(np.cumsum([CFP * len(m) for m in members]))
    assert ends[-1] == len(member_words)
    got = member_words.reshape(-1, CFP)
    # members of the bin = its entries with a non-zero popcount word
    assert sorted(map(tuple, got)) == sorted(map(tuple, live))
    start = 0
    for k, rows_k in enumerate(members):
        end = int(ends[k]) // CFP
        block = got[start:end]
        assert np.array_equal(block, rows[rows_k]), f"cluster {k} members"
        union = np.bitwise_or.reduce(block[:, OFF:-1], axis=0)
        assert np.array_equal(cfp[k, OFF:-1], union)
        assert np.array_equal(cfp[k, OFF:-1], fps[k])
        assert cfp[k, -1] == popcount64(union).sum()
        start = end


def build(path, texts, cluster_mode="memory", parallel=False, threshold=0.15, prefix="m"):
    store = korvaneLib.FingerprintStore(path, mode="w", cluster_mode=cluster_mode, cluster_parallel=parallel,
                                        cluster_threshold=threshold)
    store.append_fingerprints([(f"{prefix}{i}", t, f"S{i}") for i, t in enumerate(texts)])
    store.perform_clustering_write()
    store.close()


@pytest.fixture(scope="module")
def structured_texts():
    rng = random.Random(99)
    texts = clustered_fps(rng, 2500, centroids=60, on_bits=(26, 26), flip=4, keep_popcount=True)
    texts += clustered_fps(rng, 400, centroids=10, on_bits=(20, 40))
    texts += ["0" * 1024] * 3  # popcount 0: never clustered
    return texts


@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
@pytest.mark.parametrize("threshold", [0.15, 0.6])
def test_clusters_match_the_oracle(tmp_path, structured_texts, cluster_mode, threshold):
    path = str(tmp_path / "db.h5")
    build(path, structured_texts, cluster_mode, threshold=threshold)
    with h5py.File(path, "r") as f:
        popcounts = list(f["popCountArray"][:])
        assert 0 in popcounts
        assert max(len(read_bin(f, p)[1]) for p in popcounts) > 1000  # a bin is re-sorted mid-way
        for p in popcounts:
            check_bin_clusters(f, p, threshold)
        bin0 = f["popCountBins/popCountBin_0"]
        assert list(bin0["clusters"].keys()) in (["clusterIDs"], ["clusterIDs", "fpArrayInCluster"])
        assert len(bin0["clusters/clusterIDs"]) == 0
        assert bin0.attrs["innerClusteringThreshold"] == np.float32(threshold)


@pytest.mark.parametrize("threshold", [0.15, 0.3, 0.7])
def test_a_bin_of_thousands_of_clusters_matches_the_oracle(tmp_path, threshold):
    """Past a thousand clusters the first match is looked up in an index of
    bit pairs: dissimilar fingerprints (each its own cluster) mixed with near
    copies of earlier ones, which join them and grow their fingerprints."""
    rng = random.Random(5)
    texts = clustered_fps(rng, 1800, centroids=1500, on_bits=(26, 26), flip=3, keep_popcount=True)
    texts += clustered_fps(rng, 1400, centroids=1400, on_bits=(26, 26), flip=0)
    rng.shuffle(texts)
    path = str(tmp_path / "db.h5")
    build(path, texts, threshold=threshold)
    with h5py.File(path, "r") as f:
        assert len(f["popCountBins/popCountBin_26/clusters/clusterIDs"]) > 1100
        check_bin_clusters(f, 26, threshold)


def test_disk_and_memory_and_parallel_write_identical_files(tmp_path):
    # Many clusters per bin, so that the parallel search (over 1000 clusters) is used.
    rng = random.Random(5)
    texts = [random_fp(rng, 1024, 30) for _ in range(2500)] + clustered_fps(rng, 500, on_bits=(30, 30))
    datasets = {}
    for mode, parallel in [("memory", False), ("disk", False), ("memory", True), ("disk", True)]:
        path = str(tmp_path / f"{mode}_{parallel}.h5")
        build(path, texts, mode, parallel, threshold=0.5)
        with h5py.File(path, "r") as f:
            clusters = f["popCountBins/popCountBin_30/clusters"]
            assert len(clusters["clusterIDs"]) > 1001
            datasets[mode, parallel] = {k: clusters[k][:] for k in clusters}
            if (mode, parallel) == ("memory", True):
                check_bin_clusters(f, 30, 0.5)
    reference = datasets["memory", False]
    for key, value in datasets.items():
        assert value.keys() == reference.keys()
        for name in value:
            assert np.array_equal(value[name], reference[name]), (key, name)


@pytest.mark.parametrize("threshold, expected", [(1e-9, lambda n: 1), (1.0, lambda n: n)])
def test_extreme_thresholds(tmp_path, threshold, expected):
    rng = random.Random(3)
    texts = [random_fp(rng, 256, 10) for _ in range(50)]
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=256, cluster_threshold=threshold)
    store.append_fingerprints([(f"m{i}", t, "C") for i, t in enumerate(texts)])
    store.perform_clustering_write()
    store.close()
    with h5py.File(path, "r") as f:
        rows = f["popCountBins/popCountBin_10/cfpData"].shape[0] // 7
        assert len(f["popCountBins/popCountBin_10/clusters/clusterIDs"]) == expected(rows)


def test_threshold_is_inclusive(tmp_path):
    # Tanimoto of b to a is 2/4 = 0.5 exactly: b joins a's cluster at 0.5.
    a = "1110" + "0" * 60
    b = "1101" + "0" * 60
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=64, cluster_threshold=0.5)
    store.append_fingerprints([("a", a, "C"), ("b", b, "C")])
    store.perform_clustering_write()
    store.close()
    with h5py.File(path, "r") as f:
        assert len(f["popCountBins/popCountBin_3/clusters/clusterIDs"]) == 1


def test_second_run_and_redo(tmp_path, capfd):
    rng = random.Random(8)
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w")
    store.append_fingerprints([(f"m{i}", t, "C") for i, t in enumerate(clustered_fps(rng, 300))])
    store.perform_clustering_write()
    first = capfd.readouterr().out
    assert first.startswith("Performing inner clustering ...\n") and "PopCount: " in first
    assert first.rstrip("\n").splitlines()[-1].startswith(" ... inner clustering done. Time taken: ")
    store.perform_clustering_write()
    second = capfd.readouterr().out.splitlines()
    assert len(second) == 2 and "PopCount" not in "".join(second)

    store.redo_clustering_write(0.5)
    out = capfd.readouterr().out
    assert out.count("PopCount: ") == first.count("PopCount: ")
    assert store.inner_clustering_threshold == float(np.float32(0.5))
    store.redo_clustering_write(0.5)  # same threshold: nothing to do
    assert "PopCount" not in capfd.readouterr().out
    store.close()
    with h5py.File(path, "r") as f:
        assert f.attrs["innerClusteringThreshold"] == np.float32(0.5)
        for p in f["popCountArray"][:]:
            check_bin_clusters(f, p, 0.5)
    reader = korvaneLib.FingerprintStore(path)
    assert reader.inner_clustering_threshold == float(np.float32(0.5))
    reader.close()


def test_read_only_and_cuda(tmp_path, capfd):
    path = str(tmp_path / "db.h5")
    build(path, ["1" * 10 + "0" * 1014])
    with h5py.File(path, "a") as f:
        del f["popCountBins/popCountBin_10"].attrs["innerClusteringThreshold"]
    reader = korvaneLib.FingerprintStore(path, mode="r")
    capfd.readouterr()
    reader.perform_clustering_write()
    reader.redo_clustering_write(0.3)
    assert capfd.readouterr().out == "Inner clustering not allowed!\n" * 2
    reader.close()
    with h5py.File(path, "r") as f:
        assert "innerClusteringThreshold" not in f["popCountBins/popCountBin_10"].attrs
    store = korvaneLib.FingerprintStore(path, mode="a", cluster_mode="cuda")
    with pytest.raises(RuntimeError, match="^CUDA mode requested but binary is built without USE_CUDA$"):
        store.perform_clustering_write()
    store.close()


def test_empty_file_clusters_nothing(tmp_path):
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w")
    store.perform_clustering_write()
    store.close()
    with h5py.File(path, "r") as f:
        assert list(f["popCountBins"].keys()) == []


def test_clustering_releases_the_interpreter_lock(tmp_path):
    rng = random.Random(11)
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", cluster_threshold=0.9)
    store.append_fingerprints([(f"m{i}", random_fp(rng, 1024, 25), "C") for i in range(6000)])
    try:
        t0 = time.perf_counter()
        during = count_while(lambda: store.redo_clustering_write(0.95))
        elapsed = time.perf_counter() - t0
    finally:
        store.close()
    assert elapsed > 0.05
    assert during > 1000  # the counting thread ran while the clustering did
