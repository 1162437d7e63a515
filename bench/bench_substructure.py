"""Substructure search on the full MOSES set against RDKit's SubstructLibrary.

Run by hand: .venv/bin/python bench/bench_substructure.py [--n N] [--workers 2] [--smiles-holder]

A fixed table of 40 SMARTS as chemists type them (functional groups, ring
systems, charges and explicit hydrogens, a few that match nearly every
molecule and a few that match none), in this order, on:

- korvane: a database of 2048-bit pattern fingerprints built with
  ``korvane.build(..., fingerprint=FingerprintType("pattern", fp_size=2048))``,
  one ``SearchEngine`` for all queries, ``substructure(query)`` with its
  defaults (one worker process per core). Its first pass parses the SMILES
  of each molecule the first time a query needs it and keeps it as a binary
  molecule; a second pass over the same queries reads the kept ones. With
  ``--keep``, a third engine with ``keep_molecules=True`` (one process, every
  molecule it parses kept whole for the next queries, in the order of the
  queries).
- RDKit's ``SubstructLibrary`` with a ``PatternHolder`` (2048 bits) and
  ``CachedTrustedSmilesMolHolder`` (each molecule's SMILES as RDKit writes it,
  parsed without sanitizing at each check), ``GetMatches(query,
  useChirality=False, numThreads=W, maxResults=all)``; with
  ``--smiles-holder`` also ``CachedSmilesMolHolder`` (the stored SMILES
  parsed and sanitized at each check, as korvane's first pass does); with
  ``--mol-holder`` (only for a few hundred thousand molecules: about 30 kB of
  memory each) ``MolHolder``.
- the answer: every molecule parsed once with ``Chem.MolFromSmiles`` and
  matched with ``HasSubstructMatch`` against every query, in W processes
  (cached in ~/.cache/korvane/). Every engine's hits must equal it.

Per query: matches, seconds of each, the ratio SubstructLibrary / korvane.
The machine's CPU and instruction set are printed first.
"""

import argparse
import hashlib
import json
import os
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import moses_fps  # noqa: E402

QUERIES = [
    "[CX3](=O)[OX2H1]",            # carboxylic acid
    "[CX3](=O)[NX3]",              # amide
    "[NX3;H2,H1;!$(NC=O)]",        # primary or secondary amine, not an amide
    "[OH]c1ccccc1",                # phenol
    "S(=O)(=O)[NX3]",              # sulfonamide
    "[CX3](=O)[OX2][#6]",          # ester
    "[#6][CX3](=O)[#6]",           # ketone
    "[CX3H1](=O)[#6]",             # aldehyde
    "C#N",                         # nitrile
    "[N+](=O)[O-]",                # nitro
    "[F,Cl,Br,I]",                 # any halogen
    "Clc",                         # aryl chloride
    "c1ccccc1",                    # benzene ring
    "c1ccncc1",                    # pyridine
    "c1ccc2[nH]ccc2c1",            # indole
    "c1ccc2ccccc2c1",              # naphthalene
    "C1CCNCC1",                    # piperidine
    "C1COCCN1",                    # morpholine
    "c1nccs1",                     # thiazole
    "O=C1CCCN1",                   # pyrrolidinone
    "[r5]",                        # atom in a five-membered ring
    "[R2]",                        # atom in two rings
    "[x3]",                        # three ring bonds
    "[nH]",                        # aromatic NH
    "[NH2]",                       # primary amino group
    "[+]",                         # a cation
    "[-]",                         # an anion
    "[#7+]",                       # a positive nitrogen
    "[#6]=[#6]",                   # C=C
    "[$([OH]-c),$([OH]-C=O)]",     # acidic OH
    "[a;r5]@[a;r5]",               # bond in an aromatic five-ring
    "C1CC1",                       # cyclopropane
    "[D4]",                        # an atom with four neighbours
    "[#6]!@[#7]",                  # a C-N bond outside rings
    "[#6]",                        # carbon: every molecule
    "*~*",                         # any bond: every molecule
    "[CH3]",                       # methyl: nearly every molecule
    "[Si]",                        # silicon: none in MOSES
    "[Se]",                        # selenium: none
    "[#15]",                       # phosphorus: none
]

CACHE = moses_fps.CACHE


def machine() -> str:
    text = open("/proc/cpuinfo").read()
    cpu = next((line.split(":", 1)[1].strip() for line in text.splitlines() if line.startswith("model name")), "?")
    isa = "AVX-512" if "avx512bw" in text else "AVX2" if "avx2" in text else "SSE"
    return f"{cpu}, {isa}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}"


def molecules(n: int) -> list:
    lines = []
    for name in ("train.smi", "test_scaffolds.smi"):
        lines += (moses_fps.moses_dir() / name).read_text().splitlines()
    pairs = [tuple(line.split()[:2]) for line in lines if line and not line.startswith("SMILES")]
    return [(mol_id, smiles) for smiles, mol_id in pairs][:n]


def _answer_part(task):
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    first, smiles_list = task
    queries = [Chem.MolFromSmarts(q) for q in QUERIES]
    hits = [[] for _ in QUERIES]
    trusted, fps = [], []
    from rdkit.Chem import rdSubstructLibrary as SL

    holder = SL.PatternHolder(2048)
    for row, s in enumerate(smiles_list, start=first):
        mol = Chem.MolFromSmiles(s)
        if mol is None:
            trusted.append("")
            fps.append(None)
            continue
        for q, found in zip(queries, hits):
            if mol.HasSubstructMatch(q):
                found.append(row)
        trusted.append(Chem.MolToSmiles(mol))
        fps.append(holder.MakeFingerprint(mol).ToBinary())
    return hits, trusted, fps


def answers(pairs: list, workers: int) -> dict:
    """Each query's matching rows (RDKit, every molecule), the SMILES RDKit
    writes for each molecule, and SubstructLibrary's pattern fingerprints."""
    key = hashlib.sha1(json.dumps([len(pairs), QUERIES]).encode()).hexdigest()[:12]
    path = CACHE / f"bench_substructure_{len(pairs)}_{key}.npz"
    if not path.exists():
        print(f"matching every molecule with every query in {workers} processes ...", flush=True)
        step = 20000
        tasks = [(lo, [s for _, s in pairs[lo : lo + step]]) for lo in range(0, len(pairs), step)]
        hits = [[] for _ in QUERIES]
        trusted, fps = [], []
        with ProcessPoolExecutor(workers) as pool:
            for part_hits, part_trusted, part_fps in pool.map(_answer_part, tasks):
                for found, more in zip(hits, part_hits):
                    found.extend(more)
                trusted += part_trusted
                fps += [b"" if fp is None else fp for fp in part_fps]
        np.savez(path, **{f"q{i}": np.array(h, dtype=np.int64) for i, h in enumerate(hits)},
                 trusted=np.array(trusted, dtype=object), fps=np.array(fps, dtype=object))
    data = np.load(path, allow_pickle=True)
    return {"hits": [set(data[f"q{i}"].tolist()) for i in range(len(QUERIES))],
            "trusted": data["trusted"].tolist(), "fps": data["fps"].tolist()}


def korvane_database(pairs: list, workers: int) -> Path:
    import korvane

    path = CACHE / f"bench_substructure_{len(pairs)}.pattern.h5"
    if not path.exists():
        print("building the korvane pattern database ...", flush=True)
        t0 = time.perf_counter()
        korvane.build(pairs, path, workers=workers, fingerprint=korvane.FingerprintType("pattern", fp_size=2048))
        print(f"  built in {time.perf_counter() - t0:.0f} s", flush=True)
    return path


def libraries(pairs: list, answer: dict, args) -> dict:
    from rdkit import Chem, DataStructs
    from rdkit.Chem import rdSubstructLibrary as SL

    fp_holder = SL.PatternHolder(2048)
    for binary in answer["fps"]:
        fp_holder.AddFingerprint(DataStructs.ExplicitBitVect(binary) if binary else DataStructs.ExplicitBitVect(2048))
    out = {}
    holder = SL.CachedTrustedSmilesMolHolder()
    for s in answer["trusted"]:
        holder.AddSmiles(s)
    out["trusted"] = SL.SubstructLibrary(holder, fp_holder)
    if args.smiles_holder:
        holder = SL.CachedSmilesMolHolder()
        for _, s in pairs:
            holder.AddSmiles(s)
        out["smiles"] = SL.SubstructLibrary(holder, fp_holder)
    if args.mol_holder:
        holder = SL.MolHolder()
        for _, s in pairs:
            holder.AddMol(Chem.MolFromSmiles(s))
        out["mols"] = SL.SubstructLibrary(holder, fp_holder)
    return out


def timed(call):
    t0 = time.perf_counter()
    result = call()
    return result, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_760_888, help="molecules (the first N of MOSES)")
    ap.add_argument("--workers", type=int, default=2, help="processes / threads on each side (default 2)")
    ap.add_argument("--smiles-holder", action="store_true", help="also SubstructLibrary's CachedSmilesMolHolder")
    ap.add_argument("--mol-holder", action="store_true", help="also MolHolder (every molecule kept parsed)")
    ap.add_argument("--passes", type=int, choices=[1, 2], default=2, help="korvane's passes over the queries")
    ap.add_argument("--keep", action="store_true",
                    help="also korvane with keep_molecules=True (whole molecules kept: about 30 kB each)")
    ap.add_argument("--json", metavar="FILE", help="write the rows here too")
    args = ap.parse_args()

    import korvane
    from rdkit import Chem

    print(machine(), flush=True)
    pairs = molecules(args.n)
    ids = [mol_id for mol_id, _ in pairs]
    answer = answers(pairs, args.workers)
    path = korvane_database(pairs, args.workers)
    libs = libraries(pairs, answer, args)
    print(f"{len(pairs):,} molecules, {len(QUERIES)} queries, {args.workers} workers/threads", flush=True)

    rows = []
    with korvane.SearchEngine(path) as engine:
        _, opened = timed(lambda: engine.substructure("[Si]C", workers=args.workers))
        print(f"korvane's first call (screen, workers started): {opened:.1f} s", flush=True)
        rounds = ["first", "second"][: args.passes]
        for rnd in rounds:
            for i, q in enumerate(QUERIES):
                want = {ids[r] for r in answer["hits"][i]}
                qmol = Chem.MolFromSmarts(q)
                hits, secs = timed(lambda: engine.substructure(q, workers=args.workers))
                row = rows[i] if rnd == "second" else {"query": q, "matches": len(want)}
                row[f"korvane_{rnd}_s"] = secs
                row[f"korvane_{rnd}_ok"] = {h.id for h in hits} == want
                if rnd == "first":
                    for name, lib in libs.items():
                        found, row[f"{name}_s"] = timed(lambda: lib.GetMatches(qmol, useChirality=False,
                                                                               numThreads=args.workers,
                                                                               maxResults=len(ids) + 1))
                        row[f"{name}_ok"] = {ids[r] for r in found} == want
                    rows.append(row)
                print(f"  {rnd:6s} {q:28s} {len(want):9,d} matches  korvane {secs:8.3f} s  "
                      + "  ".join(f"{name} {row[f'{name}_s']:8.3f} s" for name in libs)
                      + ("" if row[f"korvane_{rnd}_ok"] else "  KORVANE DIFFERS"), flush=True)
        kept = len(engine._substructure.binaries)
    print(f"binary molecules kept: {kept:,}")
    if args.keep:
        with korvane.SearchEngine(path) as engine:
            for i, q in enumerate(QUERIES):
                hits, rows[i]["korvane_kept_s"] = timed(lambda: engine.substructure(q, keep_molecules=True))
                rows[i]["korvane_kept_ok"] = {h.id for h in hits} == {ids[r] for r in answer["hits"][i]}
        rounds.append("kept")
    for rnd in rounds:
        for name in libs:
            ratios = [r[f"{name}_s"] / r[f"korvane_{rnd}_s"] for r in rows]
            total_k = sum(r[f"korvane_{rnd}_s"] for r in rows)
            total_p = sum(r[f"{name}_s"] for r in rows)
            print(f"korvane {rnd} pass against {name}: median ratio {statistics.median(ratios):.2f} "
                  f"(worst {min(ratios):.2f}, best {max(ratios):.2f}); totals {total_k:.1f} s against "
                  f"{total_p:.1f} s")
    print("all answers equal RDKit's:", all(v for r in rows for k, v in r.items() if k.endswith("_ok")))
    if args.json:
        Path(args.json).write_text(json.dumps({"machine": machine(), "n": len(pairs), "rows": rows}, indent=1))


if __name__ == "__main__":
    main()
