"""Deleting and updating many molecules of a database of real molecules.

Run by hand: .venv/bin/python bench/bench_writes.py [--size 20000] [--deletes 100 1000 10000] [--updates 10000]

Builds a database of the first --size MOSES molecules (train.smi, from
scripts/get_moses.py) with korvane.build (or reuses the one at --base), then,
each on a fresh copy of it:
- korvane.delete of k randomly chosen ids, for each k of --deletes;
- korvane.update of --updates randomly chosen ids, each given the SMILES of
  another MOSES molecule (held-out test.smi), so that nearly every one moves
  to another bin; the fingerprinting is timed apart (one process) and the
  store's own update_packed call too.
The build is timed as the cost to compare with (rebuilding the database
without the deleted molecules). Each result is checked: the molecule count,
and the SMILES of a sample of changed and untouched ids.
"""

import argparse
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def moses_dir() -> Path:
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "get_moses.py")], check=True, capture_output=True,
                         text=True).stdout.strip().splitlines()[-1]
    return Path(out)


def first_lines(path: Path, n: int) -> list:
    """(SMILES, id) of the first n lines of a MOSES .smi file."""
    out = []
    with open(path) as f:
        for line in f:
            if len(out) == n:
                break
            smiles, mol_id = line.split()
            out.append((smiles, mol_id))
    return out


def cpu_name() -> str:
    name, flags = platform.processor() or "unknown CPU", set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                name = line.split(":", 1)[1].strip()
            elif line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    isa = "AVX-512" if "avx512f" in flags else "AVX2" if "avx2" in flags else "SSE4.2"
    return f"{name}, {os.cpu_count()} cores, {isa}"


CPU_SECONDS = {}


def timed(fn):
    """(wall-clock seconds, fn()); the process's CPU seconds of the call in
    CPU_SECONDS["last"] (the fairer figure on a busy machine: the writes run
    on one thread)."""
    c0, t0 = time.process_time(), time.perf_counter()
    value = fn()
    CPU_SECONDS["last"] = time.process_time() - c0
    return time.perf_counter() - t0, value


def check_smiles(path: Path, expected: dict, gone: list) -> None:
    """The stored SMILES of `expected`'s ids are its values; `gone` are unknown."""
    import korvaneLib

    store = korvaneLib.FingerprintStore(str(path), mode="r")
    try:
        ids = list(expected)
        assert store.get_smiles_for_ids(ids) == [expected[i] for i in ids], "wrong SMILES after the change"
        assert store.get_smiles_for_ids(gone) == [None] * len(gone), "a deleted id is still stored"
    finally:
        store.close()


def count(path: Path) -> int:
    import korvane

    return korvane.info(path).molecules


def main() -> None:
    import korvane
    import korvaneLib  # noqa: F401

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=20_000)
    parser.add_argument("--deletes", type=int, nargs="*", default=[100, 1_000, 10_000])
    parser.add_argument("--updates", type=int, nargs="*", default=[10_000])
    parser.add_argument("--workers", type=int, default=None, help="fingerprinting processes of the build")
    parser.add_argument("--base", type=Path, default=None,
                        help="keep the built database here, or reuse it when it exists (same --size)")
    args = parser.parse_args()

    src = moses_dir()
    molecules = first_lines(src / "train.smi", args.size)
    replacements = [s for s, _ in first_lines(src / "test.smi", max(args.updates, default=0))]
    smiles_of = dict((i, s) for s, i in molecules)
    rng = random.Random(11)
    print(f"CPU: {cpu_name()}")
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        tmp = Path(tmp)
        smi = tmp / "db.smi"
        smi.write_text("".join(f"{s} {i}\n" for s, i in molecules))
        base = args.base or tmp / "base.h5"
        if base.exists():
            assert count(base) == args.size, f"{base} holds another number of molecules"
            print(f"reusing {base}")
        else:
            build_s, _ = timed(lambda: korvane.build(smi, base, workers=args.workers))
            print(f"build of {args.size:,} molecules: {build_s:.2f} s (fingerprinting in worker processes)")
        sample = rng.sample(list(smiles_of), min(200, len(smiles_of)))
        for k in args.deletes:
            path = tmp / f"delete{k}.h5"
            shutil.copyfile(base, path)
            ids = rng.sample(list(smiles_of), k)
            seconds, unknown = timed(lambda: korvane.delete(path, ids))
            assert unknown == [] and count(path) == args.size - k
            gone = set(ids)
            check_smiles(path, {i: smiles_of[i] for i in sample if i not in gone}, [i for i in ids[:200]])
            print(f"delete {k:>6,} of {args.size:,}: {seconds:7.2f} s, CPU {CPU_SECONDS['last']:7.2f} s "
                  f"({seconds / k * 1e3:.2f} ms an id)")
        for k in args.updates:
            path = tmp / f"update{k}.h5"
            shutil.copyfile(base, path)
            ids = rng.sample(list(smiles_of), k)
            new = dict(zip(ids, replacements))
            src_file = tmp / f"update{k}.smi"
            src_file.write_text("".join(f"{new[i]} {i}\n" for i in ids))
            seconds, report = timed(lambda: korvane.update(src_file, path, workers=1))
            cpu = CPU_SECONDS["last"]
            assert report.stored == k, report
            expected = {i: new.get(i, smiles_of[i]) for i in sample + ids[:200]}
            check_smiles(path, expected, [])
            # The same change again through the store: fingerprints made
            # first, then one update_packed call (clustering included).
            path2 = tmp / f"update{k}_packed.h5"
            shutil.copyfile(base, path2)
            fp_type = korvane.FingerprintType()
            fp_s, (ok, packed) = timed(lambda: korvane.fingerprints.fingerprint_smiles([new[i] for i in ids], fp_type))
            assert ok.all()
            store = korvaneLib.FingerprintStore(str(path2), mode="a")
            store_s, refused = timed(lambda: store.update_packed(ids, packed, [new[i] for i in ids]))
            store_cpu = CPU_SECONDS["last"]
            store.close()
            assert list(refused) == []
            print(f"update {k:>6,} of {args.size:,}: {seconds:7.2f} s, CPU {cpu:7.2f} s with korvane.update "
                  f"(fingerprinting {fp_s:.2f} s of it, one process); update_packed {store_s:.2f} s, "
                  f"CPU {store_cpu:.2f} s")


if __name__ == "__main__":
    main()
