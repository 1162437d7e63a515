#!/usr/bin/env python
"""Interrupts the commands that change a database, many times over, with
readers searching it all the while, and checks every outcome against a model.

Each trial copies a database of real molecules (MOSES, from
scripts/get_moses.py), starts one command on it through the real command
line (add, update, delete, upgrade, repair or build --overwrite) in a
process group of its own, and at a random moment within its usual run time
sends the group SIGINT (a terminal's Ctrl-C), SIGTERM or SIGKILL. Meanwhile
a reader process opens the database again and again and searches it. Then:

- the command must end within --grace seconds of the signal (else: a hang);
  after SIGINT or SIGTERM its last line must say what was kept;
- the database, read back with h5py (ids, fingerprints, SMILES), must equal
  the state before the command or the state after it run to the end (the
  "after" made by the same command run without interruption);
- `korvane info --check` must pass on it without any repair;
- every read must succeed, and each answer must equal the brute-force
  answer (numpy) on the state before or the state after.

    .venv/bin/python scripts/attack_writes.py --trials 200 --molecules 20000

A short run is part of the test suite (tests/python/test_sharing.py).

Prints the counts (interruptions made, databases left as before / after /
other, hangs, reads checked / refused / wrong) and exits 1 on any failure.
Bounded in time: --max-minutes stops starting new trials.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

import numpy as np

from crash_test import logical_state  # noqa: E402 - this folder, as the script's own

ROOT = Path(__file__).resolve().parents[1]
KORVANE = [sys.executable, "-m", "korvane"]
COMMANDS = ("add", "update", "delete", "upgrade", "repair", "build")
QUERIES = 3
THRESHOLD = 0.6

READER = r"""
import json, os, sys, time, korvane
path, queries, threshold, until, out = sys.argv[1], json.loads(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
with open(out, "w") as f:
    while time.time() < until and not os.path.exists(out + ".stop"):
        try:
            with korvane.SearchEngine(path) as engine:
                answer = [sorted(h.id for h in engine.search(q, threshold)) for q in queries]
            f.write(json.dumps({"ok": answer}) + "\n")
        except Exception as e:
            f.write(json.dumps({"error": f"{type(e).__name__}: {e}"}) + "\n")
"""


def moses(n: int, skip: int = 0, smiles_file: Optional[Path] = None) -> list:
    """``n`` molecules as (id, SMILES), after the first ``skip``: of
    ``smiles_file``, or of the MOSES training set."""
    if smiles_file is None:
        done = subprocess.run([sys.executable, str(ROOT / "scripts" / "get_moses.py")], capture_output=True,
                              text=True, check=True)
        smiles_file = Path(done.stdout.strip().splitlines()[-1]) / "train.smi"
    pairs = []
    with open(smiles_file) as f:
        for n_line, line in enumerate(f):
            if n_line < skip:
                continue
            smiles, mol_id = line.split()
            pairs.append((mol_id, smiles))
            if len(pairs) == n:
                break
    return pairs


def write_smi(path: Path, pairs) -> Path:
    path.write_text("".join(f"{s} {i}\n" for i, s in pairs))
    return path


def state(path: Path) -> dict:
    """id -> (stored record words after the id, SMILES) of every molecule,
    read with h5py."""
    return logical_state(os.fspath(path))[0]


def _fingerprint(words: tuple) -> np.ndarray:
    """The fingerprint words of a record's words after the id (the last one
    is the stored count, not fingerprint bits)."""
    return np.array(words[:-1], dtype=np.uint64)


def brute_force(molecules: dict, query_fps: list) -> list:
    """Sorted ids at Tanimoto >= THRESHOLD to each query, in numpy."""
    ids = sorted(molecules)
    words = np.array([_fingerprint(molecules[i][0]) for i in ids])
    bits = np.unpackbits(words.view(np.uint8), axis=1).astype(np.int32)
    answers = []
    for q in query_fps:
        qb = np.unpackbits(_fingerprint(q).view(np.uint8)).astype(np.int32)
        both = bits @ qb
        either = bits.sum(axis=1) + qb.sum() - both
        score = np.where(either > 0, both.astype(np.float32) / np.maximum(either, 1).astype(np.float32),
                         np.float32(0))
        answers.append(sorted(i for i, s in zip(ids, score) if s >= np.float32(THRESHOLD)))
    return answers


class Setup:
    """The base database, the inputs of each command and the state after it."""

    def __init__(self, work: Path, n: int, rng: random.Random, smiles_file: Optional[Path] = None):
        self.work = work
        base = moses(n, 0, smiles_file)
        extra = moses(n, n, smiles_file)
        self.base = work / "base.h5"
        run(["build", write_smi(work / "base.smi", base), self.base, "-q"])
        self.add_smi = write_smi(work / "add.smi", extra)
        changed = [(i, s) for (i, _), (_, s) in zip(base[: n // 2], reversed(base))]
        self.update_smi = write_smi(work / "update.smi", changed)
        self.delete_ids = work / "delete.txt"
        self.delete_ids.write_text("".join(i + "\n" for i, _ in rng.sample(base, max(1, n // 10))))
        self.build_smi = write_smi(work / "build.smi", extra[: n // 2])
        self.before = state(self.base)
        sample = rng.sample(base, QUERIES)
        self.queries = [s for _, s in sample]
        self.query_fps = [self.before[i][0] for i, _ in sample]
        self.after, self.seconds = {}, {}
        for command in COMMANDS:
            path = work / f"after_{command}.h5"
            shutil.copy(self.base, path)
            start = time.monotonic()
            run(self.args(command, path))
            self.seconds[command] = time.monotonic() - start
            self.after[command] = state(path)
        self.answers = {"before": brute_force(self.before, self.query_fps)}
        for command, molecules in self.after.items():
            self.answers[command] = brute_force(molecules, self.query_fps)

    def args(self, command: str, path: Path) -> list:
        return {"add": ["add", self.add_smi, path, "-q"], "update": ["update", self.update_smi, path, "-q"],
                "delete": ["delete", path, "--ids", self.delete_ids], "upgrade": ["upgrade", path],
                "repair": ["repair", path], "build": ["build", self.build_smi, path, "--overwrite", "-q"]}[command]


def run(args, **kwargs):
    return subprocess.run(KORVANE + [str(a) for a in args], check=True, capture_output=True, text=True, **kwargs)


def _stacks(pid: int) -> str:
    """The Python stacks of a hanging process, where py-spy is installed."""
    spy = shutil.which("py-spy") or str(Path(sys.executable).with_name("py-spy"))
    if not os.path.exists(spy):
        return ""
    done = subprocess.run([spy, "dump", "--pid", str(pid)], capture_output=True, text=True)
    return "\n" + done.stdout[-4000:]


def trial(setup: Setup, command: str, sig: int, rng: random.Random, grace: float, counts: dict) -> list:
    path = setup.work / "trial.h5"
    for leftover in setup.work.glob(".trial.h5*"):
        leftover.unlink()
    shutil.copy(setup.base, path)
    pause = rng.uniform(0.0, setup.seconds[command])
    reads = setup.work / "reads.jsonl"
    until = time.time() + pause + grace + 1.0
    reader = subprocess.Popen([sys.executable, "-c", READER, str(path), json.dumps(setup.queries), str(THRESHOLD),
                               str(until), str(reads)])
    child = subprocess.Popen(KORVANE + [str(a) for a in setup.args(command, path)], start_new_session=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(pause)
    problems = []
    name = f"{command}, {signal.Signals(sig).name} at {pause:.2f} s"
    try:
        os.killpg(child.pid, sig)
        counts["interruptions"] += 1
    except ProcessLookupError:
        counts["finished before the signal"] += 1
    try:
        _, err = child.communicate(timeout=grace)
    except subprocess.TimeoutExpired:
        counts["hangs"] += 1
        problems.append(f"{name}: still running {grace:g} s after the signal{_stacks(child.pid)}")
        os.killpg(child.pid, signal.SIGKILL)
        _, err = child.communicate()
    last = err.strip().splitlines()[-1] if err.strip() else ""
    if sig != signal.SIGKILL and child.returncode in (130, 143) and "was" not in last and "holds it" not in last:
        problems.append(f"{name}: its last line does not say what was kept: {last!r}")
    time.sleep(0.5)  # a few reads of the state the command left
    Path(f"{reads}.stop").touch()
    reader.wait()
    Path(f"{reads}.stop").unlink()
    now = state(path)
    outcome = "before" if now == setup.before else "after" if now == setup.after[command] else "other"
    counts[outcome] += 1
    if outcome == "other":
        problems.append(f"{name}: the database is neither as before nor as after the command")
    check = subprocess.run(KORVANE + ["info", str(path), "--check"], capture_output=True, text=True)
    if check.returncode != 0:
        problems.append(f"{name}: info --check fails: {check.stderr.strip()[-300:]}")
    allowed = (setup.answers["before"], setup.answers[command])
    for line in reads.read_text().splitlines():
        read = json.loads(line)
        counts["reads"] += 1
        if "error" in read:
            counts["reads refused"] += 1
            problems.append(f"{name}: a reader failed: {read['error'][:300]}")
        elif read["ok"] not in allowed:
            counts["reads wrong"] += 1
            problems.append(f"{name}: a reader's answer equals neither the state before nor after")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=60)
    parser.add_argument("--molecules", type=int, default=5000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--grace", type=float, default=10.0, help="seconds a command may take to end after a signal")
    parser.add_argument("--max-minutes", type=float, default=30.0)
    parser.add_argument("--commands", default=",".join(COMMANDS), help="the commands to interrupt, by name")
    parser.add_argument("--signals", default="INT,TERM,KILL", help="the signals to send, in turn")
    parser.add_argument("--smiles", type=Path, help="take the molecules from this SMILES file instead of MOSES")
    args = parser.parse_args()
    commands = args.commands.split(",")
    signals = [signal.Signals["SIG" + name] for name in args.signals.split(",")]
    rng = random.Random(args.seed)
    start = time.monotonic()
    counts = dict.fromkeys(["interruptions", "finished before the signal", "hangs", "before", "after", "other",
                            "reads", "reads refused", "reads wrong"], 0)
    failures = []
    with tempfile.TemporaryDirectory(prefix="korvane-attack-") as tmp:
        setup = Setup(Path(tmp), args.molecules, rng, args.smiles)
        print("uninterrupted seconds: " + ", ".join(f"{c} {s:.1f}" for c, s in setup.seconds.items()), flush=True)
        for t in range(args.trials):
            if time.monotonic() - start > args.max_minutes * 60:
                print(f"stopped after {t} trials: --max-minutes reached")
                break
            command, sig = commands[t % len(commands)], signals[(t // len(commands)) % len(signals)]
            for p in trial(setup, command, sig, rng, args.grace, counts):
                failures.append(p)
                print("FAIL", p, flush=True)
    print(", ".join(f"{k} {v}" for k, v in counts.items()) + f"; failures {len(failures)}; "
          f"{time.monotonic() - start:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
