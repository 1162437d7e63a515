"""What each dataset of a korvane database costs in the file, and what HDF5's
built-in filters (shuffle + deflate, which every HDF5 and h5py reads without
plugins) would save on it.

Run by hand:  .venv/bin/python bench/bench_file_size.py DB.h5 [--sample 40] [--fpsim2 FPSIM2.h5]

Datasets are grouped by name across bins ("cfpData" of every bin together).
For each group: the bytes it holds (logical), the bytes it takes in the file
(stored, chunk overhead included) and, measured on a sample of the largest
bins copied into a scratch file, the stored size with shuffle + deflate at
levels 1 and 4 and the time to inflate it again (what a reader would pay).
"""

import argparse
import os
import tempfile
import time

import h5py
import numpy as np


def groups(path):
    """{dataset name: [(path, logical bytes, stored bytes)]}."""
    found = {}

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset):
            found.setdefault(name.split("/")[-1], []).append(
                (name, obj.size * obj.dtype.itemsize, obj.id.get_storage_size()))

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return found


def trial(path, names, level):
    """(logical, stored, inflate seconds) of the datasets `names` copied with
    shuffle + deflate at `level`."""
    logical = stored = 0
    inflate = 0.0
    with h5py.File(path, "r") as f, tempfile.TemporaryDirectory() as tmp:
        scratch = os.path.join(tmp, "trial.h5")
        with h5py.File(scratch, "w") as g:
            for i, name in enumerate(names):
                data = f[name][()]
                if data.size == 0:
                    continue
                chunk = (min(data.shape[0], (f[name].chunks or (1 << 16,))[0]),)
                out = g.create_dataset(str(i), data=data, chunks=chunk, shuffle=True, compression="gzip",
                                       compression_opts=level)
                logical += data.nbytes
                stored += out.id.get_storage_size()
        with h5py.File(scratch, "r") as g:
            start = time.perf_counter()
            for key in g:
                g[key][()]
            inflate = time.perf_counter() - start
    return logical, stored, inflate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("db")
    ap.add_argument("--sample", type=int, default=40, help="largest datasets of a group tried with filters")
    ap.add_argument("--fpsim2", help="an FPSim2 file of the same molecules, for the ratio")
    args = ap.parse_args()
    found = groups(args.db)
    size = os.path.getsize(args.db)
    print(f"{args.db}: {size / 1e6:.1f} MB")
    if args.fpsim2:
        other = os.path.getsize(args.fpsim2)
        print(f"FPSim2 file: {other / 1e6:.1f} MB; korvane / FPSim2 = {size / other:.2f}")
    print("\n| dataset | logical MB | stored MB | sample: shuffle+deflate 1 | shuffle+deflate 4 | "
          "inflate ms per MB (level 1) |")
    print("|---|---|---|---|---|---|")
    for name, items in sorted(found.items(), key=lambda kv: -sum(s for _, _, s in kv[1])):
        logical = sum(n for _, n, _ in items)
        stored = sum(s for _, _, s in items)
        sample = [p for p, _, _ in sorted(items, key=lambda x: -x[1])[: args.sample]]
        l1, s1, t1 = trial(args.db, sample, 1)
        l4, s4, _ = trial(args.db, sample, 4)
        ratio1 = f"{l1 / s1:.1f}x" if s1 else "-"
        ratio4 = f"{l4 / s4:.1f}x" if s4 else "-"
        speed = f"{t1 * 1000 / (l1 / 1e6):.2f}" if l1 else "-"
        print(f"| {name} | {logical / 1e6:.1f} | {stored / 1e6:.1f} | {ratio1} | {ratio4} | {speed} |")


if __name__ == "__main__":
    main()
