#!/usr/bin/env python
"""The journal's second round of attacks, many times over: checks that a
journal is never applied to the wrong file, never trusted when damaged, and
that a full disk never crashes the process or loses a returned call.

Each trial builds a small database, then one of:

- stale: a killed add (fault switch at a random write), then the file is
  rebuilt at the same path or a backup is moved into place; the next opens
  must see exactly the new file;
- flip: a killed add, then one random byte of its journal is changed; every
  open must either refuse the file naming the journal, or roll back to
  exactly the state before the add (a changed original byte in a record is
  caught by its checksum);
- full: appends under a random file-size limit; the process must end
  normally, and after recovery the file must hold exactly the calls that
  returned.

    .venv/bin/python scripts/journal_attacks.py --trials 300

Prints a line per kind: trials, outcomes, and any failure (exit status 1).
The short versions run in the test suite (tests/python/test_journal_and_failed_writes.py).
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import korvaneLib  # noqa: E402
from helpers import random_fp, snapshot  # noqa: E402

korvaneLib.set_message_receiver(lambda stream, line: None)  # the trials speak for themselves

ADD = ("import sys, korvaneLib, random\n"
       "sys.path.insert(0, sys.argv[2])\n"
       "from helpers import random_fp\n"
       "rng = random.Random(9)\n"
       "s = korvaneLib.FingerprintStore(sys.argv[1], mode='a')\n"
       "s.append_fingerprints([(f'n{i}', random_fp(rng, 256, 20), 'CCO') for i in range(300)])\n"
       "s.perform_clustering_write()\n"
       "s.close()\n")

FULL = ("import random, resource, signal, sys\n"
        "sys.path.insert(0, sys.argv[3])\n"
        "from helpers import random_fp\n"
        "import korvaneLib\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), int(sys.argv[2])))\n"
        "rng = random.Random(2)\n"
        "s = korvaneLib.FingerprintStore(sys.argv[1], mode='a')\n"
        "n = 0\n"
        "for k in range(8):\n"
        "    try:\n"
        "        s.append_fingerprints([(f'b{k}_{i}', random_fp(rng, 256, 20), 'C' * 200) for i in range(200)])\n"
        "        n += 200\n"
        "    except (RuntimeError, ValueError):\n"
        "        break\n"
        "try:\n"
        "    s.close()\n"
        "except RuntimeError:\n"
        "    pass\n"
        "print(n)\n")


def build(path, rng, n=200):
    store = korvaneLib.FingerprintStore(str(path), mode="w", fpSize=256)
    store.append_fingerprints([(f"m{i}", random_fp(rng, 256, 20), "C") for i in range(n)])
    store.perform_clustering_write()
    store.close()


def killed_add(path, rng):
    env = dict(os.environ, KORVANE_FAULT_AFTER_WRITES=str(rng.randint(2, 60)))
    done = subprocess.run([sys.executable, "-c", ADD, str(path), str(ROOT / "tests" / "python")],
                          capture_output=True, env=env)
    return done.returncode == -9 and Path(f"{path}-journal").exists()


def state(path):
    store = korvaneLib.FingerprintStore(str(path), mode="r")
    try:
        return store.num_mols, store.check_integrity()
    finally:
        store.close()


def trial_stale(tmp, rng):
    path, backup = tmp / "db.h5", tmp / "backup.h5"
    build(path, rng)
    shutil.copy(path, backup)
    if not killed_add(path, rng):
        return "no journal left"
    if rng.random() < 0.5:
        build(tmp / "new.h5", rng, 50)
        os.replace(tmp / "new.h5", path)
        expected = (50, [])
    else:
        os.replace(backup, path)
        expected = (200, [])
    first = state(path)
    korvaneLib.FingerprintStore(str(path), mode="a").close()
    return "ok" if first == expected == state(path) else f"FAILED: {first} / {state(path)}, expected {expected}"


def trial_flip(tmp, rng):
    path = tmp / "db.h5"
    build(path, rng)
    before = snapshot(path)
    if not killed_add(path, rng):
        return "no journal left"
    journal = Path(f"{path}-journal")
    data = bytearray(journal.read_bytes())
    data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    journal.write_bytes(bytes(data))
    try:
        korvaneLib.FingerprintStore(str(path), mode="a").close()
    except RuntimeError as e:
        if "undo journal" in str(e) and "damaged" in str(e) and journal.read_bytes() == bytes(data):
            return "refused"
        return f"FAILED: unclear refusal {e}"
    # Accepted: the flip hit bytes no check covers (a record cut short by the
    # kill); the file must be exactly as before the add.
    return "rolled back" if snapshot(path) == before else "FAILED: rolled back to another state"


def trial_full(tmp, rng):
    path = tmp / "db.h5"
    build(path, rng)
    limit = path.stat().st_size + rng.randint(1, 1_500_000)
    done = subprocess.run([sys.executable, "-c", FULL, str(path), str(limit), str(ROOT / "tests" / "python")],
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        return f"FAILED: exit {done.returncode} at limit {limit}"
    stored = int(done.stdout.split()[-1])
    store = korvaneLib.FingerprintStore(str(path), mode="a")
    store.perform_clustering_write()  # the core's append leaves clustering to a call of its own
    store.close()
    found = state(path)
    return "ok" if found == (200 + stored, []) else f"FAILED: {found} after {stored} returned at limit {limit}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    failed = False
    for name, trial in (("stale", trial_stale), ("flip", trial_flip), ("full", trial_full)):
        outcomes = {}
        for _ in range(args.trials):
            with tempfile.TemporaryDirectory() as tmp:
                outcome = trial(Path(tmp), rng)
            if outcome.startswith("FAILED"):
                failed = True
                print(f"{name}: {outcome}", flush=True)
                outcome = "FAILED"
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        print(f"{name}: {args.trials} trials: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())),
              flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
