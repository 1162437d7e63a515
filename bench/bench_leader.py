"""Leader clustering of one popcount bin, by size: how the time grows.

Run by hand:  .venv/bin/python bench/bench_leader.py [--sizes 10000 20000 40000 80000]

Two kinds of bins of 40-bit fingerprints (1024 bits), clustered at the
default threshold 0.15, each size in a fresh process:
- dissimilar: random fingerprints, nearly each its own cluster (the worst
  case: every fingerprint must be compared with every cluster so far, or
  looked up in the clustering's index of bit pairs);
- similar: 40-bit centroids (one per 500 molecules) with 4 bits moved, the
  structure of real libraries: most fingerprints join one of the first,
  largest clusters.
Printed per bin: seconds, clusters, and seconds per 1,000 fingerprints.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

BITS, POP = 1024, 40


def dissimilar(n: int, rng: np.random.Generator) -> np.ndarray:
    bits = np.zeros((n, BITS), np.uint8)
    for i in range(n):
        bits[i, rng.choice(BITS, POP, replace=False)] = 1
    return bits


def similar(n: int, rng: np.random.Generator) -> np.ndarray:
    centres = dissimilar(max(1, n // 500), rng)
    bits = centres[rng.integers(0, len(centres), n)].copy()
    for row in bits:  # move 4 bits: the popcount, and so the bin, stays
        on, off = np.flatnonzero(row), np.flatnonzero(row == 0)
        row[rng.choice(on, 4, replace=False)] = 0
        row[rng.choice(off, 4, replace=False)] = 1
    return bits


def child(kind: str, n: int) -> dict:
    import korvaneLib

    rng = np.random.default_rng(n)
    bits = (dissimilar if kind == "dissimilar" else similar)(n, rng)
    with tempfile.TemporaryDirectory() as tmp:
        store = korvaneLib.FingerprintStore(os.path.join(tmp, "bin.h5"), mode="w", fpSize=BITS,
                                            cluster_threshold=0.15)
        store.append_packed([f"m{i}" for i in range(n)], np.packbits(bits, axis=1), ["C"] * n)
        t0 = time.perf_counter()
        store.perform_clustering_write()
        seconds = time.perf_counter() - t0
        clusters = sum(c for _, _, c in store.bin_summary())
        store.close()
    return {"kind": kind, "n": n, "seconds": seconds, "clusters": clusters}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 20_000, 40_000, 80_000])
    ap.add_argument("--similar-sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], int(args.child[1]))))
        return
    print(f"{'kind':>10} {'molecules':>10} {'seconds':>8} {'clusters':>9} {'s per 1000':>10}")
    for kind, sizes in (("dissimilar", args.sizes), ("similar", args.similar_sizes)):
        for n in sizes:
            out = subprocess.run([sys.executable, __file__, "--child", kind, str(n)], check=True,
                                 capture_output=True, text=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            print(f"{kind:>10} {n:>10,} {r['seconds']:>8.2f} {r['clusters']:>9,} {r['seconds'] / n * 1000:>10.3f}",
                  flush=True)


if __name__ == "__main__":
    main()
