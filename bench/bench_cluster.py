"""Clustering and updating databases with realistic similarity structure.

Run by hand: .venv/bin/python bench/bench_cluster.py [--sizes 250000 1000000]

For each size a database is built once (molecules drawn around 3,000
centroids, 20 to 80 set bits); then, each configuration in a fresh process,
every bin is clustered at each threshold. Reported per threshold: time,
clusters, mean members per cluster, the memory the clustering added to the
process (peak RSS during the call minus RSS before it), and the speed-up of
cluster_parallel=True on this machine's cores. Last, updating 10% of the
largest database with new fingerprints (most of them move to another bin).
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from common import CentroidModel, RssSampler, build_database  # noqa: E402

THRESHOLDS = [0.15, 0.3, 0.5, 0.7]
CONFIGS = [("memory", False), ("disk", False), ("memory", True)]


def captured_stdout(call):
    """Runs call() with file descriptor 1 sent to a file; returns its text."""
    with tempfile.TemporaryFile(mode="w+") as tmp:
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(tmp.fileno(), 1)
        try:
            call()
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
        tmp.seek(0)
        return tmp.read()


def cluster_child(path: str, mode: str, parallel: bool) -> list:
    import korvaneLib

    store = korvaneLib.FingerprintStore(path, mode="a", cluster_mode=mode, cluster_parallel=parallel)
    results = []
    for t in THRESHOLDS:
        with RssSampler() as rss:
            t0 = time.perf_counter()
            out = captured_stdout(lambda: store.redo_clustering_write(t))
            elapsed = time.perf_counter() - t0
        bins = re.findall(r"No\. of FPs: (\d+); No\. of clusters: (\d+)", out)
        clusters = sum(int(c) for _, c in bins)
        fps = sum(int(n) for n, _ in bins)
        results.append({"threshold": t, "seconds": elapsed, "clusters": clusters, "fps": fps,
                        "extra_mb": rss.extra_mb, "bins": len(bins)})
    store.close()
    return results


def update_child(path: str, n: int) -> dict:
    import numpy as np

    import korvaneLib

    model = CentroidModel(seed=1234)
    rng = np.random.default_rng(5)
    chosen = rng.choice(n, n // 10, replace=False)
    texts = model.batch(0, len(chosen))
    batch = [(f"CHEMBL{i:07d}", t, "CCN") for i, (_, t, _) in zip(chosen, texts)]
    store = korvaneLib.FingerprintStore(path, mode="a")
    # Back to the default threshold (the runs above left the last one), and
    # the index stored in the file, as a real database keeps it.
    captured_stdout(lambda: store.redo_clustering_write(0.15))
    store.build_mol_id_index_table()
    with RssSampler() as rss:
        t0 = time.perf_counter()
        out = captured_stdout(lambda: store.update_fingerprints(batch))
        elapsed = time.perf_counter() - t0
    minutes = float(re.search(r"Time taken: ([0-9.e+-]+) mins", out).group(1))
    store.close()
    return {"n_updated": len(batch), "seconds": elapsed, "cluster_seconds": minutes * 60,
            "bins": out.count("PopCount: "), "extra_mb": rss.extra_mb}


def child(args) -> None:
    if args.child == "build":
        build_database(args.path, args.n)
        print(json.dumps({}))
    elif args.child == "cluster":
        print(json.dumps(cluster_child(args.path, args.mode, args.parallel)))
    else:
        print(json.dumps(update_child(args.path, args.n)))


def run(*extra) -> object:
    out = subprocess.run([sys.executable, __file__, *map(str, extra)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[250_000, 1_000_000])
    parser.add_argument("--child", choices=["build", "cluster", "update"], help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--mode", help=argparse.SUPPRESS)
    parser.add_argument("--parallel", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    print(f"{'molecules':>10} {'thresh':>6} {'mode':>6} {'par':>3} {'seconds':>8} {'clusters':>9} "
          f"{'mean size':>9} {'extra RSS MB':>12} {'par speed-up':>12}")
    with tempfile.TemporaryDirectory() as tmp:
        for n in args.sizes:
            path = os.path.join(tmp, f"db_{n}.h5")
            run("--child", "build", "--path", path, "--n", n)
            results = {}
            for mode, parallel in CONFIGS:
                results[mode, parallel] = run("--child", "cluster", "--path", path, "--mode", mode,
                                              *(["--parallel"] if parallel else []))
            for i, t in enumerate(THRESHOLDS):
                sequential = results["memory", False][i]["seconds"]
                for mode, parallel in CONFIGS:
                    r = results[mode, parallel][i]
                    speedup = f"{sequential / r['seconds']:.2f}" if parallel else ""
                    print(f"{n:>10,} {t:>6.2f} {mode:>6} {'yes' if parallel else 'no':>3} {r['seconds']:>8.2f} "
                          f"{r['clusters']:>9,} {r['fps'] / max(r['clusters'], 1):>9.1f} {r['extra_mb']:>12.0f} "
                          f"{speedup:>12}")
            if n == max(args.sizes):
                u = run("--child", "update", "--path", path, "--n", n)
                print(f"\nupdating {u['n_updated']:,} of {n:,} molecules at threshold 0.15 (new fingerprints, most move "
                      f"bins): "
                      f"{u['seconds']:.1f} s in all, of which re-clustering {u['bins']} bins "
                      f"{u['cluster_seconds']:.1f} s; extra RSS {u['extra_mb']:.0f} MB")
            os.remove(path)
    print(f"\n{os.cpu_count()} cores. 'par speed-up': sequential memory-mode time / parallel memory-mode time.")


if __name__ == "__main__":
    main()
