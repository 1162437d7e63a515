"""How far a top-k search is from the threshold search at its own k-th score.

For each of 100 held-out MOSES queries, the top-k search (k = 10, 100, 1000)
and then the threshold search at the k-th score that it found, which returns
the same hits (and ties): the time a top-k search would take if it knew its
k-th score in advance, the floor of any scheme that guesses a threshold and
searches with it. Each call is the fastest of 3, with a 64 MB buffer touched
before each so that the database's columns are not all in cache. Needs the
file made by bench_kernels.py.

    python bench/topk_floor.py [seed]
"""
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import korvaneLib  # noqa: E402
import moses_fps  # noqa: E402


BIG = 10**9


def fastest(call, junk):
    best, result = float("inf"), None
    for _ in range(3):
        junk[::64] += 1  # the database's columns out of cache, as after another program's work
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best * 1e3, result


def main():
    data = moses_fps.load()
    rng = np.random.default_rng(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
    q_bits = data["q_bits"][rng.choice(len(data["q_ids"]), 100, replace=False)]
    path = moses_fps.CACHE / "bench_kernels_1760888_c0.3.h5"
    engine = korvaneLib.FPSearchEngineBase(str(path), "memory")
    junk = np.ones(64 << 20, dtype=np.uint8)
    print(f"kernel {korvaneLib.FPSearchEngineBase._simd_kernel()}, one thread, medians of 100 queries")
    for k in (10, 100, 1000):
        rows = []
        for qb in q_bits:
            top_ms, (_, scores) = fastest(lambda: engine._search_packed_arrays(qb, 0.0, k), junk)
            kth = float(scores[-1]) if len(scores) else 0.0
            at_ms, (_, hits) = fastest(lambda: engine._search_packed_arrays(qb, kth, BIG), junk)
            rows.append((top_ms, at_ms, kth, len(hits)))
        top_ms, at_ms, kth, hits = np.median(np.array(rows), axis=0)
        print(f"top-{k}: {top_ms:.3f} ms; threshold search at the k-th score ({kth:.3f}): "
              f"{at_ms:.3f} ms, {hits:.0f} hits")


if __name__ == "__main__":
    main()
