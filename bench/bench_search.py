"""Similarity search speed against brute-force baselines, in one run.

Run by hand: .venv/bin/python bench/bench_search.py [--n 1000000] [--queries 1000]

One database of --n molecules (1024 bits, drawn around 3,000 centroids,
clustered at the default threshold 0.15); queries are further molecules from
the same centroids. For thresholds 0.5, 0.7 and 0.9 and limits 10 and 1,000
it measures _search (median and 95th percentile ms per query) in memory and
disk mode, _batch_search over all queries (queries per second), the engine's
load time and resident memory, and the same searches by a straight C++
popcount scan over one contiguous array (bench/bruteforce.cpp, compiled here)
and by numpy (np.bitwise_count, on a subset of the queries). Every figure is
also given as a ratio to the C++ scan. Last, where the time goes: bins, clusters
and members that a search at each threshold has to look at.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import CentroidModel, fingerprint_texts  # noqa: E402

THRESHOLDS = [0.5, 0.7, 0.9]
LIMITS = [10, 1000]
SEED = 7


def words_of_bits(bits: np.ndarray) -> np.ndarray:
    return np.packbits(bits, axis=1).view(">u8").astype("<u8")


def make_data(tmp: str, n: int, n_queries: int):
    """Builds and clusters the database; writes the raw words for the baselines."""
    import korvaneLib

    model = CentroidModel(SEED)
    path = os.path.join(tmp, "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w")
    with open(os.path.join(tmp, "db.u64"), "wb") as raw:
        for start in range(0, n, 100_000):
            bits = model.bits(min(100_000, n - start))
            words_of_bits(bits).tofile(raw)
            texts = fingerprint_texts(bits)
            store.append_fingerprints([(f"CHEMBL{start + i:07d}", t, "C") for i, t in enumerate(texts)])
    t0 = time.perf_counter()
    store.perform_clustering_write()
    cluster_s = time.perf_counter() - t0
    store.close()
    qbits = model.bits(n_queries)
    words_of_bits(qbits).tofile(os.path.join(tmp, "queries.u64"))
    with open(os.path.join(tmp, "queries.json"), "w") as f:
        json.dump(fingerprint_texts(qbits), f)
    return {"cluster_s": cluster_s}


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def engine_child(tmp: str, mode: str) -> dict:
    import korvaneLib

    with open(os.path.join(tmp, "queries.json")) as f:
        queries = json.load(f)
    before = rss_bytes()
    t0 = time.perf_counter()
    engine = korvaneLib.FPSearchEngineBase(os.path.join(tmp, "db.h5"), mode)
    result = {"load_s": time.perf_counter() - t0, "rss_mb": (rss_bytes() - before) / 1e6, "runs": {}}
    for t in THRESHOLDS:
        for k in LIMITS:
            times, hits, best = [], 0, []
            for q in queries:
                t1 = time.perf_counter()
                r = engine._search(q, t, k)
                times.append(time.perf_counter() - t1)
                hits += len(r)
                best.append(r[0][1] if r else 0.0)
            t1 = time.perf_counter()
            batch = engine._batch_search(queries, t, k)
            batch_s = time.perf_counter() - t1
            assert [b[0][1] if b else 0.0 for b in batch] == best
            result["runs"][f"{t}/{k}"] = {"times": times, "hits": hits, "batch_s": batch_s, "best": best}
    engine.close()
    return result


def bruteforce(tmp: str, exe: str, threshold: float, limit: int) -> dict:
    out = subprocess.run([exe, os.path.join(tmp, "db.u64"), os.path.join(tmp, "queries.u64"), "16",
                          str(threshold), str(limit)], check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in out.splitlines()]
    return {"times": [float(r[0]) for r in rows], "best": [float.fromhex(r[2]) for r in rows]}


def numpy_times(tmp: str, threshold: float, limit: int, sample: int) -> list:
    db = np.fromfile(os.path.join(tmp, "db.u64"), dtype=np.uint64).reshape(-1, 16)
    queries = np.fromfile(os.path.join(tmp, "queries.u64"), dtype=np.uint64).reshape(-1, 16)[:sample]
    pop = np.bitwise_count(db).sum(axis=1, dtype=np.int32)
    times = []
    for q in queries:
        t0 = time.perf_counter()
        c = np.bitwise_count(db & q).sum(axis=1, dtype=np.int32)
        u = pop + int(np.bitwise_count(q).sum()) - c
        s = c.astype(np.float32) / np.maximum(u, 1).astype(np.float32)
        idx = np.flatnonzero(s >= threshold)
        top = idx[np.argsort(-s[idx], kind="stable")[:limit]]
        times.append(time.perf_counter() - t0)
        assert len(top) <= limit
    return times


def pruning(tmp: str, sample: int) -> dict:
    """Bins, clusters and members a search must look at, averaged over queries:
    the selected bins, their clusters (each compared once), and the members of
    the clusters that pass the common-bit test at the requested threshold."""
    import h5py

    queries = np.fromfile(os.path.join(tmp, "queries.u64"), dtype=np.uint64).reshape(-1, 16)[:sample]
    bins = []
    with h5py.File(os.path.join(tmp, "db.h5"), "r") as f:
        for p in f["popCountArray"][:]:
            g = f[f"popCountBins/popCountBin_{p}"]
            if "clusters" not in g or "clusterFP" not in g["clusters"]:
                continue
            cfp = g["clusters/clusterFP"][:].reshape(-1, 19)
            ends = cfp[:, 0].astype(np.int64)
            sizes = np.diff(np.concatenate([[0], ends])) // 19
            bins.append((int(p), cfp[:, 2:18], sizes))
    total = sum(int(s.sum()) for _, _, s in bins)
    out = {}
    for t in THRESHOLDS:
        acc = np.zeros(3)
        for q in queries:
            qp = int(np.bitwise_count(q).sum())
            for p, cfp, sizes in bins:
                lo, hi = min(p, qp), max(p, qp)
                if hi == 0 or np.float32(lo) / np.float32(hi) < np.float32(t):
                    continue
                need = int(np.ceil(np.float32(hi) * np.float32(t)))
                common = np.bitwise_count(cfp & q).sum(axis=1)
                acc += [1, len(sizes), int(sizes[common >= need].sum())]
        acc /= len(queries)
        out[t] = {"bins": acc[0], "clusters": acc[1], "members": acc[2], "total": total}
    return out


def ms(values) -> tuple:
    v = sorted(values)
    return statistics.median(v) * 1e3, v[min(len(v) - 1, int(round(0.95 * (len(v) - 1))))] * 1e3


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--numpy-sample", type=int, default=50)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--tmp", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        result = make_data(args.tmp, args.n, args.queries) if args.child == "build" else engine_child(args.tmp, args.child)
        print(json.dumps(result))
        return

    def child(what, tmp):
        out = subprocess.run([sys.executable, __file__, "--child", what, "--tmp", tmp, "--n", str(args.n),
                              "--queries", str(args.queries)], check=True, capture_output=True, text=True).stdout
        return json.loads(out.strip().splitlines()[-1])

    with tempfile.TemporaryDirectory() as tmp:
        built = child("build", tmp)
        exe = os.path.join(tmp, "bruteforce")
        subprocess.run(["g++", "-O3", "-mpopcnt", "-std=c++17", "-o", exe,
                        os.path.join(os.path.dirname(__file__), "bruteforce.cpp")], check=True)
        engines = {mode: child(mode, tmp) for mode in ("memory", "disk")}
        print(f"database: {args.n:,} molecules, 1024 bits, clustered at 0.15 in {built['cluster_s']:.1f} s; "
              f"{args.queries} queries; one thread each")
        for mode, e in engines.items():
            print(f"  {mode:6} engine: load {e['load_s']:.2f} s, resident memory +{e['rss_mb']:.0f} MB")
        print()
        header = (f"{'thresh':>6} {'limit':>5} {'method':>12} {'median ms':>10} {'p95 ms':>8} {'x C++':>7} "
                  f"{'batch q/s':>10} {'x C++':>7} {'hits/query':>10}")
        print(header)
        for t in THRESHOLDS:
            for k in LIMITS:
                bf = bruteforce(tmp, exe, t, k)
                bf_med, bf_p95 = ms(bf["times"])
                bf_qps = len(bf["times"]) / sum(bf["times"])
                rows = [("C++ scan", bf_med, bf_p95, bf_qps, None)]
                for mode, e in engines.items():
                    run = e["runs"][f"{t}/{k}"]
                    assert run["best"] == bf["best"], "best scores differ from the brute-force scan"
                    med, p95 = ms(run["times"])
                    rows.append((mode, med, p95, len(run["times"]) / run["batch_s"], run["hits"] / len(run["times"])))
                np_med, np_p95 = ms(numpy_times(tmp, t, k, args.numpy_sample))
                rows.append(("numpy", np_med, np_p95, 1e3 / np_med, None))
                for name, med, p95, qps, hits in rows:
                    print(f"{t:>6} {k:>5} {name:>12} {med:>10.3f} {p95:>8.3f} {bf_med / med:>7.1f} {qps:>10.0f} "
                          f"{qps / bf_qps:>7.1f} {'' if hits is None else f'{hits:.0f}':>10}")
        print("\n'x C++': speed relative to the C++ scan (higher is faster). numpy batch q/s = 1000 / median ms.")
        print("\nwhere the time goes (mean per query, 100 queries):")
        for t, p in pruning(tmp, 100).items():
            print(f"  threshold {t}: {p['bins']:.1f} bins selected holding {p['clusters']:,.0f} clusters "
                  f"(each compared once); members in clusters passing the final cluster test: "
                  f"{p['members']:,.0f} of {p['total']:,} ({p['members'] / p['total']:.2%})")


if __name__ == "__main__":
    main()
