"""MaxMin picks against RDKit's LazyBitVectorPick, on real molecules.

Run by hand:  .venv/bin/python bench/bench_maxmin.py [--size N] [--picks 100 1000 10000]

Fingerprints: the cached MOSES Morgan fingerprints of bench/moses_fps.py (the
first --size molecules of the database set, all 1,760,888 by default).
korvane's `MaxMinPicker` (what `korvane.pick_diverse` uses, here on the
fingerprint words directly) and RDKit's `MaxMinPicker().LazyBitVectorPick`
start from the same first pick (row 0; ties go to the lower row in both),
one thread each; the picks are compared in order. The RDKit bit vectors are
made before the clock starts.
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import moses_fps  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=None)
    ap.add_argument("--picks", type=int, nargs="*", default=[100, 1000, 10000])
    args = ap.parse_args()
    import korvaneLib
    from rdkit import DataStructs
    from rdkit.SimDivFilters.rdSimDivPickers import MaxMinPicker

    data = moses_fps.load()
    bits = data["db_bits"][: args.size] if args.size else data["db_bits"]
    n = len(bits)
    words = np.ascontiguousarray(bits).view(">u8").astype(np.uint64)
    pops = np.bitwise_count(words).sum(axis=1).astype(np.int32)
    ranks = np.arange(n, dtype=np.int64)
    print(f"{n:,} molecules; kernel {korvaneLib.FPSearchEngineBase._simd_kernel()}", flush=True)
    t0 = time.perf_counter()
    fps = []
    for row in bits:
        bv = DataStructs.ExplicitBitVect(len(row) * 8)
        bv.SetBitsFromList(np.flatnonzero(np.unpackbits(row)).tolist())
        fps.append(bv)
    print(f"RDKit bit vectors made in {time.perf_counter() - t0:.1f} s (not timed below)", flush=True)
    for k in args.picks:
        t0 = time.perf_counter()
        picker = korvaneLib.MaxMinPicker(words, pops, ranks, [0])
        ours = [0] + [row for row, _ in picker.pick(k - 1)]
        ours_s = time.perf_counter() - t0
        t0 = time.perf_counter()
        theirs = list(MaxMinPicker().LazyBitVectorPick(fps, n, k, firstPicks=[0]))
        theirs_s = time.perf_counter() - t0
        same = sum(a == b for a, b in zip(ours, theirs))
        first_diff = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), None)
        print(f"{k:>6,} picks: korvane {ours_s:7.2f} s, RDKit {theirs_s:7.2f} s, ratio {theirs_s / ours_s:5.2f}; "
              f"same pick at {same}/{k} places (first difference at {first_diff})", flush=True)


if __name__ == "__main__":
    main()
