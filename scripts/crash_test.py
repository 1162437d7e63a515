#!/usr/bin/env python
"""Crash test of the database file: kills a writing process at many moments
and checks what the file holds afterwards.

A child process runs a fixed script of writing calls on a copy of a small
database (appends, an update that moves molecules between bins, clustering,
set_info, re-clustering at another threshold, the id index) and prints a line
after each call returns. It is killed either by the fault switch
KORVANE_FAULT_AFTER_WRITES=N (SIGKILL at its N-th physical write, journal or
file) or by a real SIGKILL from this process at a random moment. After each
kill:

- a read-only open and a search engine work, and read the state after the
  last call that returned or after the interrupted one (through the undo
  journal where a kill left one, which they leave in place);
- an open in mode "a" recovers the file without any other step;
- the molecules (ids, fingerprints, SMILES), info text and threshold, read
  back with h5py, equal the state after the last call that returned or after
  the interrupted one: nothing that returned is lost, no call half-done;
- check_integrity() finds nothing but molecules a kill left unclustered, and
  after clustering it finds nothing at all and searches in memory and disk
  mode equal a brute-force Tanimoto scan in numpy.

    .venv/bin/python scripts/crash_test.py --trials 300 --mode both

The short version runs in the test suite (tests/python/test_crash_safety.py).
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

import korvaneLib

BITS = 256
WORDS = BITS // 64

CHILD = r"""
import sys, pickle
import korvaneLib
path, steps = sys.argv[1], pickle.load(open(sys.argv[2], "rb"))
store = korvaneLib.FingerprintStore(path, mode="a")
print("open", flush=True)
for k, (name, arg) in enumerate(steps):
    if arg is None:
        getattr(store, name)()
    else:
        getattr(store, name)(arg)
    print("done", k, flush=True)
store.close()
print("closed", flush=True)
"""


def fp_text(rng, on):
    chars = ["0"] * BITS
    for i in rng.sample(range(BITS), on):
        chars[i] = "1"
    return "".join(chars)


def make_base(path, rng):
    """A clustered database of 300 molecules plus 80 appended, unclustered."""
    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=BITS, cluster_threshold=0.3)
    store.append_fingerprints([(f"b{i}", fp_text(rng, rng.randint(8, 30)), f"C{i}") for i in range(300)])
    store.perform_clustering_write()
    store.append_fingerprints([(f"u{i}", fp_text(rng, rng.randint(8, 30)), f"N{i}") for i in range(80)])
    store.close()


def make_steps(rng):
    updates = [(f"b{i}", fp_text(rng, rng.randint(8, 30)), f"O{i}") for i in rng.sample(range(300), 40)]
    updates += [(f"new{i}", fp_text(rng, rng.randint(8, 30)), f"W{i}") for i in range(5)]
    return [
        ("append_fingerprints", [(f"a{i}", fp_text(rng, rng.randint(8, 30)), f"A{i}") for i in range(60)]),
        ("update_fingerprints", updates),
        ("perform_clustering_write", None),
        ("set_info", "after the update"),
        ("append_fingerprints", [(f"c{i}", fp_text(rng, rng.randint(8, 30)), f"B{i}") for i in range(40)]),
        ("redo_clustering_write", 0.45),
        ("build_mol_id_index_table", None),
    ]


def logical_state(path):
    """Everything a user stored, read with h5py: id -> (fingerprint words,
    SMILES), plus the info text and the clustering threshold."""
    with h5py.File(path, "r") as f:
        cfp = int(f.attrs["CFPSize"])
        off = int(f.attrs["molIdOffset"])
        molecules = {}
        if "MoleculeDataTable" in f:
            bins = {}
            for row in f["MoleculeDataTable"][:]:
                p, at = int(row["popcount"]), int(row["fpIndex"])
                if p not in bins:
                    bins[p] = f[f"popCountBins/popCountBin_{p}/cfpData"][:]
                words = bins[p][at : at + cfp]
                molecules[row["ID"].decode()] = (tuple(int(w) for w in words[off:]), row["SMILES"].decode())
        info = f.attrs["info"]
        info = info.decode() if isinstance(info, bytes) else str(info)
        return molecules, info, round(float(f.attrs["innerClusteringThreshold"]), 6)


def reference_states(base, steps, workdir):
    """The state after each prefix of the steps, made without any kill."""
    path = os.path.join(workdir, "reference.h5")
    shutil.copy(base, path)
    states = [logical_state(path)]
    store = korvaneLib.FingerprintStore(path, mode="a")
    for name, arg in steps:
        getattr(store, name)() if arg is None else getattr(store, name)(arg)
        store.close()
        states.append(logical_state(path))
        store = korvaneLib.FingerprintStore(path, mode="a")
    store.close()
    return states


def brute_force(molecules, query_words, threshold):
    ids = [k for k, v in molecules.items() if v[0][-1] != 0]
    if not ids:
        return {}
    words = np.array([molecules[k][0][:-1] for k in ids], dtype=np.uint64)
    q = np.array(query_words, dtype=np.uint64)
    table = np.array([bin(i).count("1") for i in range(256)], dtype=np.int64)
    count = lambda a: table[a.view(np.uint8)].reshape(a.shape[0], -1).sum(axis=1)
    common = count(words & q).astype(np.float32)
    a = count(words).astype(np.float32)
    b = np.float32(sum(bin(int(w)).count("1") for w in q))
    scores = common / (a + b - common)
    return {ids[i]: float(scores[i]) for i in range(len(ids)) if scores[i] >= threshold}


def check_searches(path, molecules, rng, workdir):
    """Clusters a copy and compares searches in both modes with brute force."""
    copy = os.path.join(workdir, "search.h5")
    shutil.copy(path, copy)
    store = korvaneLib.FingerprintStore(copy, mode="a")
    store.perform_clustering_write()
    problems = [f"check_integrity after clustering: {p}" for p in store.check_integrity()]
    store.close()
    texts = [fp_text(rng, rng.randint(8, 30)) for _ in range(3)]
    for mode in ("memory", "disk"):
        engine = korvaneLib.FPSearchEngineBase(copy, mode)
        for text in texts:
            q = [int(text[i : i + 64], 2) for i in range(0, BITS, 64)]
            want = brute_force(molecules, q, 0.25)
            got = dict(engine._search(text, 0.25, 1000000))
            if got.keys() != want.keys() or any(abs(got[k] - want[k]) > 1e-6 for k in got):
                problems.append(f"{mode} search differs from brute force")
        engine.close()
    return problems


def reader_molecules(path):
    """id -> (fingerprint words, SMILES) as a reader opening the file with
    korvaneLib sees it (through an undo journal, if one is there)."""
    store = korvaneLib.FingerprintStore(path, mode="r")
    try:
        smiles = dict(store.molecules(0, store.num_mols))
        molecules = {}
        for popcount, _, _ in store.bin_summary():
            ids, words = store.bin_entries(popcount)
            for mol_id, row in zip(ids, words):
                if mol_id in smiles:
                    molecules[mol_id] = (tuple(int(w) for w in row), smiles[mol_id])
        return molecules
    finally:
        store.close()


def verify(path, returned, states, rng, workdir):
    """Checks a killed child's file; returns (problems, whether a reader
    read it through an undo journal)."""
    try:
        return _verify(path, returned, states, rng, workdir)
    except Exception as e:  # a file the checks cannot even read
        return [f"{type(e).__name__}: {e}"], False


def _verify(path, returned, states, rng, workdir):
    problems = []
    journal = os.path.exists(path + "-journal")
    allowed = states[returned : returned + 2]
    # Readers read the last committed state, through the journal if one is
    # there, and leave the file as it is.
    try:
        korvaneLib.FPSearchEngineBase(path, "memory").close()
        seen = reader_molecules(path)
        width = len(next(iter(seen.values()))[0]) if seen else 0
        # The stored records end with a word the reader does not return.
        if seen not in [{i: (w[:width], smi) for i, (w, smi) in s[0].items()} for s in allowed]:
            problems.append(f"a reader saw a state other than the last committed one (journal: {journal})")
    except RuntimeError as e:
        problems.append(f"a reader was refused: {e}")
    if journal and not os.path.exists(path + "-journal"):
        problems.append("a reader removed the undo journal")
    store = korvaneLib.FingerprintStore(path, mode="a")
    store.close()
    if os.path.exists(path + "-journal"):
        problems.append("the journal is still there after an open for writing")
    state = logical_state(path)
    if state not in allowed:
        lost = set(states[returned][0]) - set(state[0])
        problems.append(f"state after {returned} returned calls matches neither it nor the next "
                        f"({len(lost)} returned molecules missing)")
    store = korvaneLib.FingerprintStore(path, mode="r")
    found = store.check_integrity()
    store.close()
    # The core's append leaves its molecules for a later clustering call, so a
    # kill between the two leaves unclustered entries, which the check names;
    # anything else is damage. check_searches clusters and checks again.
    problems += [f"check_integrity: {p}" for p in found if "are not clustered" not in p]
    problems += check_searches(path, state[0], rng, workdir)
    return problems, journal


def run_child(base, steps_file, workdir, fault=None, kill_after=None):
    path = os.path.join(workdir, "trial.h5")
    shutil.copy(base, path)
    for leftover in (path + "-journal",):
        if os.path.exists(leftover):
            os.remove(leftover)
    env = dict(os.environ)
    env.pop("KORVANE_FAULT_AFTER_WRITES", None)
    if fault is not None:
        env["KORVANE_FAULT_AFTER_WRITES"] = str(fault)
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, steps_file], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env, text=True)
    if kill_after is not None:
        time.sleep(kill_after)
        child.send_signal(signal.SIGKILL)
    out, _ = child.communicate()
    returned = sum(1 for line in out.splitlines() if line.startswith("done"))
    killed = child.returncode == -signal.SIGKILL
    if not killed and child.returncode != 0:
        raise RuntimeError(f"the child failed with exit status {child.returncode}")
    return path, returned, killed


def run(trials=20, mode="fault", seed=1, log=print):
    """Runs `trials` killed children (fault switch, real SIGKILLs or both) and
    returns a summary dict; 'failures' lists every problem found."""
    import pickle

    rng = random.Random(seed)
    workdir = tempfile.mkdtemp(prefix="korvane-crash-")
    try:
        base = os.path.join(workdir, "base.h5")
        make_base(base, rng)
        steps = make_steps(rng)
        steps_file = os.path.join(workdir, "steps.pickle")
        with open(steps_file, "wb") as f:
            pickle.dump(steps, f)
        states = reference_states(base, steps, workdir)

        # How many physical writes the whole script makes, and how long it takes.
        start = time.monotonic()
        _, returned, killed = run_child(base, steps_file, workdir)
        duration = time.monotonic() - start
        assert returned == len(steps) and not killed
        total = 1
        while True:
            _, _, killed = run_child(base, steps_file, workdir, fault=total)
            if not killed:
                break
            total *= 2
        summary = dict(trials=0, kills=0, read_through=0, failures=[], writes=total, seconds=duration)
        for t in range(trials):
            use_fault = mode == "fault" or (mode == "both" and t % 2 == 0)
            if use_fault:
                # Evenly over the writes, jittered, so that every call is hit.
                n = max(1, int((t + rng.random()) * total / trials))
                path, returned, killed = run_child(base, steps_file, workdir, fault=n)
                how = f"fault after write {n}"
            else:
                pause = rng.uniform(0.0, duration)
                path, returned, killed = run_child(base, steps_file, workdir, kill_after=pause)
                how = f"SIGKILL after {pause:.3f} s"
            summary["trials"] += 1
            summary["kills"] += int(killed)
            problems, journaled = verify(path, returned, states, rng, workdir)
            summary["read_through"] += int(journaled)
            for p in problems:
                summary["failures"].append(f"trial {t} ({how}, {returned} calls returned): {p}")
                log(summary["failures"][-1])
        return summary
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=300)
    parser.add_argument("--mode", choices=["fault", "kill", "both"], default="both")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    start = time.monotonic()
    # The store's progress lines go to standard output: keep them out of the report.
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        s = run(args.trials, args.mode, args.seed, log=lambda m: print(m, file=sys.stderr))
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
    print(f"trials {s['trials']}, killed {s['kills']}, files readers read through a journal {s['read_through']}, "
          f"writes per script about {s['writes']}, script {s['seconds']:.2f} s, failures {len(s['failures'])}, "
          f"time {time.monotonic() - start:.0f} s")
    sys.exit(1 if s["failures"] else 0)


if __name__ == "__main__":
    main()
