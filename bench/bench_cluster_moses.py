"""Clustering the full MOSES set (1,760,888 Morgan r2 1024-bit fingerprints).

Run by hand: .venv/bin/python bench/bench_cluster_moses.py [--threshold 0.3] [--n N]

The fingerprints are appended once into an unclustered file (cached in
~/.cache/korvane/). Each configuration then clusters a copy of it in a fresh
process: one thread (`cluster_parallel=False`, everything on the caller's
thread) and the bins shared out to the cores (`cluster_parallel=True`, what
`korvane build` uses). Reported: wall and CPU time of `perform_clustering_write`,
its peak memory, and whether the two files hold the same clusters (every
bin's "clusters" group compared dataset by dataset with h5py).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import moses_fps  # noqa: E402
from bench_kernels import texts_of  # noqa: E402

CHILD = r"""
import json, os, sys, time, resource
import korvaneLib
path, parallel = sys.argv[1], sys.argv[2] == "1"
store = korvaneLib.FingerprintStore(path, mode="a", cluster_parallel=parallel)
devnull = os.open(os.devnull, os.O_WRONLY); saved = os.dup(1); os.dup2(devnull, 1)
c0, t0 = time.process_time(), time.perf_counter()
try:
    store.perform_clustering_write()
finally:
    os.dup2(saved, 1)
wall, cpu = time.perf_counter() - t0, time.process_time() - c0
store.close()
print(json.dumps({"wall": wall, "cpu": cpu,
                  "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def unclustered(n: int, threshold: float) -> Path:
    import korvaneLib

    path = moses_fps.CACHE / f"bench_cluster_moses_{n}_c{threshold:g}.unclustered.h5"
    if path.exists():
        return path
    data = moses_fps.load()
    bits, ids = data["db_bits"][:n], data["db_ids"][:n]
    tmp = path.with_suffix(".tmp")
    store = korvaneLib.FingerprintStore(str(tmp), mode="w", cluster_threshold=threshold)
    for start in range(0, n, 100_000):
        texts = texts_of(bits[start : start + 100_000])
        store.append_fingerprints([(i, t, "C") for i, t in zip(ids[start : start + 100_000], texts)])
    store.close()
    os.replace(tmp, path)
    return path


def cluster_copy(source: Path, parallel: bool) -> tuple:
    target = source.with_name(source.name.replace(".unclustered", f".p{int(parallel)}"))
    shutil.copyfile(source, target)
    out = subprocess.run([sys.executable, "-c", CHILD, str(target), "1" if parallel else "0"], check=True,
                         capture_output=True, text=True).stdout
    return target, json.loads(out.strip().splitlines()[-1])


def clusters_of(path: Path) -> dict:
    import h5py

    out = {}
    with h5py.File(path, "r") as f:
        for name, group in f["popCountBins"].items():
            if "clusters" in group:
                out[name] = {k: group["clusters"][k][()] for k in group["clusters"]}
    return out


def same_clusters(a: Path, b: Path) -> bool:
    ca, cb = clusters_of(a), clusters_of(b)
    return ca.keys() == cb.keys() and all(
        ca[g].keys() == cb[g].keys() and all(np.array_equal(ca[g][k], cb[g][k]) for k in ca[g]) for g in ca
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threshold", type=float, default=0.3)
    ap.add_argument("--n", type=int, default=1_760_888)
    args = ap.parse_args()
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    flags = open("/proc/cpuinfo").read()
    isa = "AVX-512" if "avx512bw" in flags else "AVX2" if "avx2" in flags else "SSE"
    print(f"{cpu}, {isa}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}; "
          f"{args.n:,} molecules at {args.threshold:g}", flush=True)
    source = unclustered(args.n, args.threshold)
    results = {}
    for parallel in (False, True):
        path, res = cluster_copy(source, parallel)
        results[parallel] = (path, res)
        print(f"cluster_parallel={parallel}: {res['wall']:.1f} s wall, {res['cpu']:.1f} s CPU, "
              f"peak RSS {res['rss_mb']:.0f} MB", flush=True)
    same = same_clusters(results[False][0], results[True][0])
    print(f"same clusters: {same}; speed-up {results[False][1]['wall'] / results[True][1]['wall']:.2f}")
    for path, _ in results.values():
        path.unlink()


if __name__ == "__main__":
    main()
