"""Smoke test of an installed korvaneLib that needs nothing but the standard
library: create a database, cluster it, search it in memory and disk modes,
append to it and search again, every result checked against a brute-force
Tanimoto computed here in the module's single-precision arithmetic.

    python smoke_test.py [--json FILE]          # all of it in a temporary directory
    python smoke_test.py write DB               # create DB with the first molecules, clustered
    python smoke_test.py check DB [--json FILE] # search DB, append the rest, search again

`write` and `check` may run under different builds (another HDF5 version, a
wheel): the molecules come from a fixed seed, the same under every Python.
--json writes every search result, to compare two builds byte for byte.
Exits 1 with a message on the first wrong result.
"""

import argparse
import hashlib
import json
import os
import random
import struct
import sys
import tempfile

import korvaneLib

BITS = 1024
FIRST = 2000  # molecules that `write` stores
MORE = 500  # molecules that `check` appends
SETTINGS = [(0.5, 20), (0.7, 5), (0.85, 1000)]  # (threshold, limit) of the searches
MODES = ["memory", "disk"]


def f32(x: float) -> float:
    return struct.unpack("f", struct.pack("f", x))[0]


def popcount(x: int) -> int:
    return bin(x).count("1")


def make_data():
    """(molecules, queries): FIRST + MORE triples (id, fingerprint text, SMILES)
    drawn around a few centres, and query fingerprint texts. Uses only
    getrandbits, whose stream no Python version has changed."""
    rng = random.Random(20240917)

    def sparse(ands: int) -> int:  # each bit set with probability 2**-ands
        x = rng.getrandbits(BITS)
        for _ in range(ands - 1):
            x &= rng.getrandbits(BITS)
        return x

    centres = [sparse(3) for _ in range(40)]
    fps = [centres[rng.getrandbits(16) % len(centres)] ^ sparse(7) for _ in range(FIRST + MORE - 3)]
    fps[5:5] = [fps[4], 0]  # a duplicate (score 1) and an empty fingerprint (never a hit)
    fps.append(sparse(4))
    molecules = [(f"SMK{i:06d}", format(fp, f"0{BITS}b"), "C" * (1 + i % 7)) for i, fp in enumerate(fps)]
    queries = [molecules[k][1] for k in (0, 4, 17, 333, 1999, 2001, FIRST + MORE - 1)]
    queries += [format(centres[k] ^ sparse(5), f"0{BITS}b") for k in range(0, 40, 5)]
    queries.append("0" * BITS)
    return molecules, queries


class Oracle:
    """Every Tanimoto score of a query against the stored molecules, as the
    module computes it: the quotient common / union correctly rounded to
    single precision (rounding the double quotient gives the same float)."""

    def __init__(self, molecules):
        self.rows = [(mol_id, int(text, 2)) for mol_id, text, _ in molecules]
        self.rows = [(mol_id, fp, popcount(fp)) for mol_id, fp in self.rows]
        self._cache = {}

    def hits(self, query: str, threshold: float) -> dict:
        if query not in self._cache:
            q = int(query, 2)
            qpop = popcount(q)
            scores = {}
            for mol_id, fp, pop in self.rows:
                common = popcount(fp & q)
                union = pop + qpop - common
                if pop == 0 or union == 0:
                    continue
                scores[mol_id] = f32(common / union)
            self._cache[query] = scores
        t = f32(threshold)
        return {mol_id: s for mol_id, s in self._cache[query].items() if s >= t}


def verify(got, expected: dict, limit: int, what: str, batch: bool = False) -> None:
    """A single search returns the `limit` best hits; a batch list may hold
    more hits than `limit`, best first, the `limit` best among them."""
    scores = [s for _, s in got]
    best = sorted(expected.values(), reverse=True)[:limit]
    problems = []
    if (scores[: len(best)] if batch else scores) != best or scores != sorted(scores, reverse=True):
        problems.append(f"scores {scores[:5]}... but expected {best[:5]}...")
    if len({mol_id for mol_id, _ in got}) != len(got):
        problems.append("a molecule twice")
    problems += [f"{mol_id} scored {s}, expected {expected.get(mol_id)}" for mol_id, s in got
                 if expected.get(mol_id) != s]
    if problems:
        sys.exit(f"FAILED: {what}: " + "; ".join(problems[:3]))


def search_all(path: str, molecules, queries) -> dict:
    """Single and batch searches in both modes, checked; returns the results."""
    oracle = Oracle(molecules)
    results = {}
    for mode in MODES:
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        try:
            if engine.num_mols != len(molecules):
                sys.exit(f"FAILED: {mode} engine sees {engine.num_mols} molecules, expected {len(molecules)}")
            for threshold, limit in SETTINGS:
                key = f"{mode} {threshold} {limit}"
                single = [engine._search(q, threshold, limit) for q in queries]
                batch = engine._batch_search(queries, threshold, limit)
                for k, q in enumerate(queries):
                    expected = oracle.hits(q, threshold)
                    verify(single[k], expected, limit, f"{key}: query {k}")
                    verify(batch[k], expected, limit, f"{key}: query {k} in a batch", batch=True)
                results[key] = {"single": single, "batch": batch}
        finally:
            engine.close()
    return results


def write(path: str) -> None:
    molecules, _ = make_data()
    store = korvaneLib.FingerprintStore(path, mode="w", info="smoke test")
    store.append_fingerprints(molecules[: FIRST // 2])
    store.append_fingerprints(molecules[FIRST // 2 : FIRST])
    store.perform_clustering_write()
    store.build_mol_id_index_table()
    store.close()
    print(f"wrote {path}: {FIRST} molecules, clustered")


def check(path: str) -> dict:
    molecules, queries = make_data()
    reader = korvaneLib.FingerprintStore(path)
    try:
        if reader.num_mols != FIRST or reader.info != "smoke test":
            sys.exit(f"FAILED: {path} holds {reader.num_mols} molecules, info {reader.info!r}")
        for mol_id, _, smiles in (molecules[3], molecules[FIRST - 1]):
            if reader.get_smiles_for_id(mol_id) != smiles:
                sys.exit(f"FAILED: SMILES of {mol_id}")
    finally:
        reader.close()
    results = {"written": search_all(path, molecules[:FIRST], queries)}

    store = korvaneLib.FingerprintStore(path, mode="a")
    store.append_fingerprints(molecules[FIRST:])
    store.perform_clustering_write()
    store.build_mol_id_index_table()
    store.close()
    results["appended"] = search_all(path, molecules, queries)
    reader = korvaneLib.FingerprintStore(path)
    smiles = reader.get_smiles_for_id(molecules[-1][0])
    reader.close()
    if smiles != molecules[-1][2]:
        sys.exit(f"FAILED: SMILES of appended {molecules[-1][0]}")
    print(f"checked {path}: searched {len(queries)} queries x {len(SETTINGS)} settings x {len(MODES)} modes, "
          f"single and batch, before and after appending {MORE} molecules")
    return results


def loaded_libraries() -> list:
    """The HDF5 and OpenMP libraries in this process, to show which copy runs."""
    try:
        with open("/proc/self/maps") as maps:
            paths = {line.split()[-1] for line in maps if "/" in line}
    except OSError:
        return []
    return sorted(p for p in paths if "hdf5" in os.path.basename(p) or "gomp" in os.path.basename(p))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("action", nargs="?", choices=["write", "check"])
    parser.add_argument("db", nargs="?")
    parser.add_argument("--json", help="write every search result to this file")
    args = parser.parse_args()
    if (args.action is None) != (args.db is None):
        parser.error("write and check need a database file")

    print(f"korvaneLib from {korvaneLib.__file__}, Python {sys.version.split()[0]}")
    if args.action == "write":
        write(args.db)
        return
    if args.action == "check":
        results = check(args.db)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "smoke.h5")
            write(path)
            results = check(path)
    print("libraries:", ", ".join(loaded_libraries()) or "unknown")
    text = json.dumps(results, sort_keys=True, separators=(",", ":"))
    if args.json:
        with open(args.json, "w") as out:
            out.write(text)
    print(f"results sha256 {hashlib.sha256(text.encode()).hexdigest()}")
    print("smoke test passed")


if __name__ == "__main__":
    main()
