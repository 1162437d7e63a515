"""What kept properties cost a search: the same database with and without
three kept columns per molecule (a vendor, a catalogue number, a price:
about 70 bytes of JSON each), searched through the package's default path
(hits with SMILES and, where kept, properties) and as arrays.

The database is the full MOSES one that bench_kernels.py makes; the copy
with properties gets them through the store's own writing call, as
``korvane build --keep`` stores them. Per search kind, the median over 100
held-out queries of the fastest of 3 runs, one thread, the two files
alternating query by query. Also: the copy's extra bytes, the time of the
first hit's properties (the id index loaded) and the memory that adds.

    python bench/bench_properties.py [queries]
"""
import json
import resource
import shutil
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import moses_fps  # noqa: E402

import korvane  # noqa: E402
import korvaneLib  # noqa: E402
from korvane.queries import SearchRequest  # noqa: E402

PLAIN = moses_fps.CACHE / "bench_kernels_1760888_c0.3.h5"
KEPT = moses_fps.CACHE / "bench_properties_1760888_c0.3.h5"
SEARCHES = [("t=0.5", 0.5, None), ("t=0.7", 0.7, None), ("t=0.9", 0.9, None),
            ("top-10", 0.0, 10), ("top-100", 0.0, 100), ("top-1000", 0.0, 1000)]


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def make_kept_copy() -> None:
    if KEPT.exists():
        return
    partial = KEPT.with_suffix(".partial")
    shutil.copyfile(PLAIN, partial)
    store = korvaneLib.FingerprintStore(str(partial), mode="a")
    ids = [i for i, _ in store.molecules(0, store.num_mols)]
    t = time.perf_counter()
    names = json.dumps(["vendor", "catalogue", "price"])
    for start in range(0, len(ids), 200_000):
        values = [(mol_id, json.dumps({"vendor": f"Vendor {n % 37}", "catalogue": f"CAT-{n:09d}",
                                       "price": f"{(n % 997) * 0.37:.2f}"}))
                  for n, mol_id in enumerate(ids[start : start + 200_000], start=start)]
        store.set_properties(names, values)
    store.close()
    partial.rename(KEPT)
    print(f"kept properties of {len(ids):,} molecules in {time.perf_counter() - t:.1f} s")


def fastest(call) -> float:
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best * 1e3


def main() -> None:
    if not PLAIN.exists():
        sys.exit(f"{PLAIN} is missing: run bench/bench_kernels.py first")
    make_kept_copy()
    data = moses_fps.load()
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    queries = data["q_bits"][np.random.default_rng(7).choice(len(data["q_ids"]), n, replace=False)]
    print(f"kernel {korvaneLib.FPSearchEngineBase._simd_kernel()}; extra bytes on disk: "
          f"{(KEPT.stat().st_size - PLAIN.stat().st_size) / 1e6:.1f} MB")
    with korvane.SearchEngine(PLAIN) as plain, korvane.SearchEngine(KEPT) as kept:
        assert kept.property_names == ["vendor", "catalogue", "price"] and plain.property_names == []
        before, t = rss_mb(), time.perf_counter()
        first = kept.search_packed(queries[:1], SearchRequest.check(0.0, 1, threads=1))[0]
        print(f"first hit's properties {first[0].properties} in {(time.perf_counter() - t) * 1e3:.0f} ms, "
              f"+{rss_mb() - before:.0f} MB resident")
        print(f"{'search':10s} {'plain ms':>9s} {'kept ms':>9s} {'ratio':>6s}   {'arrays plain':>12s} "
              f"{'arrays kept':>11s} {'ratio':>6s}  hits")
        for name, threshold, k in SEARCHES:
            request = SearchRequest.check(threshold, k, threads=1)
            rows = []
            for j, q in enumerate(queries):
                got = {}
                pair = [("plain", plain), ("kept", kept)]
                for label, engine in (pair if j % 2 else pair[::-1]):  # neither file always first
                    got[label] = fastest(lambda: engine.search_packed(q[None, :], request))
                    got[label + "_arrays"] = fastest(lambda: engine._search_packed_arrays(
                        q, request.threshold, request.limit, ties_by_id=True, threads=1))
                hits = kept.search_packed(q[None, :], request)[0]
                assert all(h.properties is not None for h in hits)
                rows.append((got["plain"], got["kept"], got["plain_arrays"], got["kept_arrays"], len(hits)))
            p, kp, pa, ka, hits = np.median(np.array(rows), axis=0)
            print(f"{name:10s} {p:9.3f} {kp:9.3f} {kp / p:6.3f}   {pa:12.3f} {ka:11.3f} {ka / pa:6.3f}  {hits:.0f}")
    print(f"peak resident {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
