"""Appending molecules and building the molecule-id index.

Run by hand: .venv/bin/python bench/bench_append.py [--sizes 250000 500000 1000000] [--batch 100000]

Each size runs in a fresh process so that its peak resident memory is its own.
Prints molecules per second, file size and peak RSS per size, the share of a
batch's time spent converting and encoding it, and the id-index times. Every
append_fingerprints call ends by flushing the file (a returned call survives
a kill): small batches (--batch 1000) show that per-call cost.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import molecule_batch  # noqa: E402

BATCH = 100_000


def run_size(n: int, path: str, index: bool, batch_size: int = BATCH) -> dict:
    import korvaneLib

    rng = np.random.default_rng(42)
    store = korvaneLib.FingerprintStore(path, mode="w")
    append_s = 0.0
    encode_s = 0.0
    calls = 0
    for start in range(0, n, batch_size):
        batch = molecule_batch(rng, start, min(batch_size, n - start))
        calls += 1
        if start == 0:
            # A batch refused at its last molecule is converted, checked and
            # encoded whole but writes nothing: that is the cost before I/O.
            bad = batch + [("bad", "2", "C")]
            t0 = time.perf_counter()
            try:
                store.append_fingerprints(bad)
            except ValueError:
                pass
            encode_s = time.perf_counter() - t0
            first_batch = len(batch)
        t0 = time.perf_counter()
        store.append_fingerprints(batch)
        t1 = time.perf_counter()
        append_s += t1 - t0
        if start == 0:
            first_append_s = t1 - t0
    store.close()
    result = {
        "n": n,
        "append_s": append_s,
        "mols_per_s": n / append_s,
        "ms_per_call": append_s / calls * 1e3,
        "encode_share": encode_s / first_append_s,
        "first_batch": first_batch,
        "file_mb": os.path.getsize(path) / 1e6,
    }
    if index:
        store = korvaneLib.FingerprintStore(path, mode="a")
        t0 = time.perf_counter()
        store.build_mol_id_index_table()  # scans the table and stores the index
        result["index_scan_s"] = time.perf_counter() - t0
        store.close()
        store = korvaneLib.FingerprintStore(path, mode="r")
        t0 = time.perf_counter()
        store.build_mol_id_to_index_map()  # loads "MolIdIndexTable"
        result["index_load_s"] = time.perf_counter() - t0
        assert store.get_smiles_for_id(f"CHEMBL{n - 1:07d}") != ""
        store.close()
    result["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[250_000, 500_000, 1_000_000])
    parser.add_argument("--batch", type=int, default=BATCH, help="molecules per append_fingerprints call")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    parser.add_argument("--index", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_size(args.child, args.path, args.index, args.batch)))
        return

    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in args.sizes:
            path = os.path.join(tmp, f"db_{n}.h5")
            out = subprocess.run(
                [sys.executable, __file__, "--child", str(n), "--path", path, "--batch", str(args.batch)]
                + (["--index"] if n == max(args.sizes) else []),
                check=True, capture_output=True, text=True,
            ).stdout
            results.append(json.loads(out.strip().splitlines()[-1]))
            os.remove(path)

    base = results[0]
    print(f"batches of {args.batch:,} molecules")
    print(f"{'molecules':>10} {'append s':>9} {'mol/s':>10} {'s per 1M':>9} {'x linear':>9} "
          f"{'file MB':>8} {'peak RSS MB':>12} {'encode share':>13} {'ms/call':>8}")
    for r in results:
        per_million = r["append_s"] / r["n"] * 1e6
        linear = per_million / (base["append_s"] / base["n"] * 1e6)
        print(f"{r['n']:>10,} {r['append_s']:>9.2f} {r['mols_per_s']:>10,.0f} {per_million:>9.2f} {linear:>9.2f} "
              f"{r['file_mb']:>8.1f} {r['peak_rss_mb']:>12.0f} {r['encode_share']:>12.0%} {r['ms_per_call']:>8.1f}")
    last = results[-1]
    if "index_scan_s" in last:
        print(f"\nmolecule-id index over {last['n']:,} rows: scan {last['index_scan_s']:.2f} s, "
              f"load from MolIdIndexTable {last['index_load_s']:.2f} s "
              f"(scan/load = {last['index_scan_s'] / last['index_load_s']:.1f})")
    print("\n'x linear': seconds per million molecules relative to the smallest size (1.00 = linear).")
    print("'encode share': converting and encoding a 100,000-molecule batch, as a share of appending it.")


if __name__ == "__main__":
    main()
