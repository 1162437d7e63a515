#!/usr/bin/env python
"""Mutation fuzzer for damaged database files.

Builds a small valid database, then makes mutated copies of it and hands each
to a child process that opens it in every mode and searches it:

- structural mutations through h5py: an attribute or dataset replaced by one
  of another rank, element type, length or value range (out-of-range numbers,
  arrays for scalars, strings for numbers, 2-D datasets, shifted offsets);
- random byte flips anywhere in the file, and truncations.

The child opens the file with FingerprintStore in modes "r" and "a" (with a
check_integrity() run, an append, an update and a clustering run in mode
"a"), and with search engines in memory and disk mode (single and batch
searches). Each step may fail with a Python exception (a damaged file must
fail cleanly); what counts as a failure of the fuzz run:

- a crash: the child dies by a signal or exits without its report;
- a sanitizer report (run with --asan, against the AddressSanitizer/UBSan
  build of scripts/asan.sh in build/asan); an allocation too large for the
  machine is not one: it fails as malloc does outside the sanitizer, and the
  summary counts them;
- an impossible result: a score outside [threshold, 1] or NaN, more hits than
  asked for or than molecules, an empty id, or a molecule count beyond what
  the file can hold;
- a hang (a child that runs past the timeout).

    .venv/bin/python scripts/fuzz_files.py --count 3000 --asan

The short version runs in the test suite (tests/python/test_crash_safety.py).
"""

import argparse
import collections
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BITS = 128

CHILD = r"""
import json, math, sys
import korvaneLib
path, queries = sys.argv[1], json.loads(sys.argv[2])
report = {"errors": [], "impossible": []}
size = __import__("os").path.getsize(path)

def note(step, e):
    report["errors"].append(f"{step}: {type(e).__name__}")

def check_hits(step, hits, threshold, limit, num_mols):
    if len(hits) > max(limit, 0) or len(hits) > max(num_mols, 0):
        report["impossible"].append(f"{step}: {len(hits)} hits for limit {limit} and {num_mols} molecules")
    for mol_id, score in hits:
        if not mol_id or math.isnan(score) or score < threshold - 1e-6 or score > 1.0 + 1e-6:
            report["impossible"].append(f"{step}: hit {mol_id!r} scores {score}")

for mode in ("r", "a"):
    try:
        store = korvaneLib.FingerprintStore(path, mode=mode)
    except Exception as e:
        note(f"open {mode}", e)
        continue
    try:
        if store.num_mols > size:  # a row takes far more than a byte
            report["impossible"].append(f"num_mols {store.num_mols} in a file of {size} bytes")
        store.check_integrity()
        store.get_smiles_for_id("m3")
        if mode == "a":
            store.append_fingerprints([("fuzz", queries[0], "C")])
            store.update_fingerprints([("m3", queries[1], "CC")])
            store.perform_clustering_write()
    except Exception as e:
        note(f"store {mode}", e)
    store.close()

for mode in ("memory", "disk"):
    try:
        engine = korvaneLib.FPSearchEngineBase(path, mode)
    except Exception as e:
        note(f"engine {mode}", e)
        continue
    try:
        n = engine.num_mols
        for q in queries:
            check_hits(f"{mode} search", engine._search(q, 0.2, 20), 0.2, 20, n)
        for hits in engine._batch_search(queries, 0.3, 5):
            check_hits(f"{mode} batch", hits, 0.3, 10**9, n)
    except Exception as e:
        note(f"search {mode}", e)
    engine.close()
print("REPORT " + json.dumps(report), flush=True)
"""


def fp_text(rng, on):
    chars = ["0"] * BITS
    for i in rng.sample(range(BITS), on):
        chars[i] = "1"
    return "".join(chars)


def make_database(path, rng):
    import korvaneLib

    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=BITS, cluster_threshold=0.3)
    store.append_fingerprints([(f"m{i}", fp_text(rng, rng.randint(4, 20)), f"C{i}") for i in range(60)])
    store.perform_clustering_write()
    store.build_mol_id_index_table()
    store.close()


def objects(path):
    """Every dataset and attribute of the file: (kind, object path, attribute name)."""
    import h5py

    found = []
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            found.append(("dataset" if isinstance(obj, h5py.Dataset) else "group", name, None))
            for a in obj.attrs:
                found.append(("attr", name, a))
        for a in f.attrs:
            found.append(("attr", "/", a))
        f.visititems(visit)
    return [o for o in found if o[0] != "group"]


ODD_NUMBERS = [-1, 0, 1, 2, 7, 63, 64, 255, 2**31 - 1, -2**31, 2**40, 10**6]


def mutate_attribute(f, where, name, rng):
    import numpy as np

    obj = f[where]
    old = obj.attrs[name]
    choice = rng.randrange(6)
    if choice == 0:
        obj.attrs[name] = np.array([old, old, old]) if not isinstance(old, str) else np.array([old, old], dtype=object)
    elif choice == 1:
        obj.attrs[name] = rng.choice(ODD_NUMBERS)
    elif choice == 2:
        obj.attrs[name] = "not a number"
    elif choice == 3:
        obj.attrs[name] = rng.choice([float("nan"), 13.75, -0.5, 1e30])
    elif choice == 4:
        obj.attrs.create(name, rng.choice(ODD_NUMBERS), dtype=rng.choice(["i1", "i8", "u8", "f8"]))
    else:
        del obj.attrs[name]
    return f"attribute {where}:{name} ({choice})"


def mutate_dataset(f, where, rng):
    import numpy as np

    data = f[where][()]
    parent, name = where.rsplit("/", 1) if "/" in where else ("/", where)
    choice = rng.randrange(7)
    if choice == 0 and data.size >= 2:  # another rank
        new = data.reshape(1, -1) if rng.random() < 0.5 else np.stack([data, data])
    elif choice == 1 and data.dtype.fields is None:  # another element type
        new = data.astype(rng.choice(["f8", "i1", "i4", "u2", "i8"]))
    elif choice == 2:  # shorter or longer
        k = rng.randint(0, max(1, len(data) * 2)) if data.ndim else 0
        new = data[:k] if k <= len(data) else np.concatenate([data, data[: k - len(data)]])
    elif choice == 3 and data.dtype.fields is None and data.size:  # odd values
        new = data.copy()
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(new.size)
            old = int(new.flat[i])
            new.flat[i] = rng.choice([0, 1, 7, 19, 2**31 - 1, 2**63 - 1, old + 1, old - 1]) % (
                2**63 if new.dtype.kind in "ui" and new.dtype.itemsize == 8 else 2**7)
    elif choice == 4 and data.dtype.fields is not None and data.size:  # odd table fields
        new = data.copy()
        field = rng.choice(list(data.dtype.fields))
        i = rng.randrange(new.size)
        if new.dtype[field].kind == "S":
            new[field][i] = rng.choice([b"", b"X" * 64, b"m1", b"\xff\xfe"])
        else:
            new[field][i] = rng.choice([0, 1, 7, 19, 20, 2**31 - 1, -1 if new.dtype[field].kind == "i" else 2**63])
    elif choice == 5:  # a scalar or a group in its place
        del f[where]
        if rng.random() < 0.5:
            f[parent].create_group(name)
        else:
            f[parent].create_dataset(name, data=7)
        return f"dataset {where} replaced ({choice})"
    else:
        del f[where]
        return f"dataset {where} removed"
    del f[where]
    f[parent].create_dataset(name, data=new)
    return f"dataset {where} ({choice})"


def make_mutant(base, out, rng):
    import h5py

    shutil.copy(base, out)
    kind = rng.random()
    if kind < 0.55:
        targets = objects(base)
        with h5py.File(out, "r+") as f:
            what = []
            for _ in range(rng.choice([1, 1, 1, 2, 3])):
                target = rng.choice(targets)
                try:
                    if target[0] == "attr":
                        what.append(mutate_attribute(f, target[1], target[2], rng))
                    else:
                        what.append(mutate_dataset(f, target[1], rng))
                except (KeyError, ValueError, TypeError, OSError, OverflowError):
                    pass  # the object went away with an earlier mutation
        return "; ".join(what) or "no change"
    size = os.path.getsize(out)
    if kind < 0.9:
        with open(out, "r+b") as f:
            flips = []
            for _ in range(rng.choice([1, 1, 2, 4, 8, 32])):
                at = rng.randrange(size)
                f.seek(at)
                byte = f.read(1)[0]
                f.seek(at)
                f.write(bytes([byte ^ (1 << rng.randrange(8)) if rng.random() < 0.7 else rng.randrange(256)]))
                flips.append(at)
        return f"bytes flipped at {flips}"
    cut = rng.randrange(size)
    with open(out, "r+b") as f:
        f.truncate(cut)
    return f"truncated to {cut} bytes"


def child_environment(asan):
    env = dict(os.environ)
    if asan:
        def runtime(name):
            return subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True).stdout.strip()

        env["LD_PRELOAD"] = f"{runtime('libasan.so')} {runtime('libubsan.so')}"
        # A request far beyond the machine fails as malloc does outside the
        # sanitizer (NULL, std::bad_alloc) instead of ending the process:
        # HDF5 sizes some buffers from lengths stored in the file, and fails
        # cleanly when they cannot be had. Such failures are counted.
        env["ASAN_OPTIONS"] = "detect_leaks=0:exitcode=86:abort_on_error=0:allocator_may_return_null=1"
        env["UBSAN_OPTIONS"] = "halt_on_error=1:exitcode=87:print_stacktrace=1"
        env["PYTHONPATH"] = os.path.join(ROOT, "build", "asan")
    return env


def run(count=100, seed=1, asan=False, timeout=120, log=print, start=0, keep=None):
    """Fuzzes `count` mutated copies; returns a summary whose 'failures' lists
    crashes, sanitizer reports, impossible results and hangs."""
    rng = random.Random(seed)
    workdir = tempfile.mkdtemp(prefix="korvane-fuzz-")
    try:
        base = os.path.join(workdir, "base.h5")
        make_database(base, random.Random(seed))
        queries = [fp_text(rng, rng.randint(4, 20)) for _ in range(3)]
        env = child_environment(asan)
        summary = dict(files=0, failures=[], errors=collections.Counter(), clean=0, allocations_refused=0)
        for k in range(count):
            path = os.path.join(workdir, "mutant.h5")
            for leftover in (path, path + "-journal"):
                if os.path.exists(leftover):
                    os.remove(leftover)
            what = make_mutant(base, path, rng)
            if k < start:  # made only to replay the random sequence
                continue
            summary["files"] += 1
            failures_before = len(summary["failures"])
            try:
                done = subprocess.run([sys.executable, "-c", CHILD, path, json.dumps(queries)], env=env,
                                      capture_output=True, text=True, timeout=timeout)
            except subprocess.TimeoutExpired:
                summary["failures"].append(f"file {k} ({what}): hang past {timeout} s")
                log(summary["failures"][-1])
                continue
            reports = [line[7:] for line in done.stdout.splitlines() if line.startswith("REPORT ")]
            lines = done.stderr.splitlines()
            refused = [line for line in lines if "AddressSanitizer failed to allocate" in line]
            summary["allocations_refused"] += len(refused)
            sanitizer = [line for line in lines
                         if ("Sanitizer" in line or "runtime error:" in line) and line not in refused]
            if done.returncode != 0 or not reports or sanitizer:
                detail = (sanitizer or done.stderr.strip().splitlines()[-3:] or ["no output"])
                summary["failures"].append(f"file {k} ({what}): exit {done.returncode}: {' | '.join(detail)[:600]}")
                log(summary["failures"][-1])
                if keep:
                    os.makedirs(keep, exist_ok=True)
                    shutil.copy(path, os.path.join(keep, f"mutant_{seed}_{k}.h5"))
                continue
            report = json.loads(reports[0])
            for item in report["impossible"]:
                summary["failures"].append(f"file {k} ({what}): impossible result: {item}")
                log(summary["failures"][-1])
            summary["errors"].update(e.split(": ", 1)[1] for e in report["errors"])
            summary["clean"] += int(not report["errors"])
            if keep and len(summary["failures"]) > failures_before:
                os.makedirs(keep, exist_ok=True)
                shutil.copy(path, os.path.join(keep, f"mutant_{seed}_{k}.h5"))
        return summary
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--asan", action="store_true", help="children load build/asan/korvaneLib (scripts/asan.sh)")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--start", type=int, default=0, help="replay the sequence up to this file without running it")
    parser.add_argument("--keep", help="directory to copy the files that fail into")
    args = parser.parse_args()
    if args.asan and not any(n.startswith("korvaneLib") for n in os.listdir(os.path.join(ROOT, "build", "asan"))):
        sys.exit("no AddressSanitizer build in build/asan: run scripts/asan.sh first")
    start = time.monotonic()
    s = run(args.count, args.seed, args.asan, args.timeout, log=lambda m: print(m, file=sys.stderr),
            start=args.start, keep=args.keep)
    errors = ", ".join(f"{name} {n}" for name, n in s["errors"].most_common())
    print(f"files mutated {s['files']}, failures {len(s['failures'])} (crashes, sanitizer reports, impossible "
          f"results, hangs), files that passed every step {s['clean']}, clean errors by type: {errors}, "
          f"huge allocations refused (malloc returned NULL) {s['allocations_refused']}, "
          f"asan {args.asan}, time {time.monotonic() - start:.0f} s")
    sys.exit(1 if s["failures"] else 0)


if __name__ == "__main__":
    main()
