"""korvane's analyses of a whole database side by side with their peers, on
real MOSES molecules, in one run.

    python bench/bench_analysis.py                   # 200,000 molecules: every part
    python bench/bench_analysis.py --parts matrix butina
    python bench/bench_analysis.py --full-matrix     # N x N of the full MOSES database at 0.7

Parts (``--parts``):

- ``matrix``: ``korvane.similarity_matrix(db, 0.7, threads=W)`` (opening the
  file and reading its fingerprints included) against FPSim2's
  ``symmetric_distance_matrix(0.7, n_workers=W)``; the two matrices are
  compared pair by pair.
- ``butina``: ``korvane.butina(db, 0.7)`` against RDKit's
  ``Butina.ClusterData`` fed with FPSim2's matrix. ClusterData turns its input
  into a dense N x N matrix of doubles (320 GB at 200,000 molecules), so it is
  run on the first ``--check`` molecules, fed with RDKit's bulk similarities
  in database order, its clusters compared with korvane's on the same
  molecules, and its time scaled by (N / check)^2 (each of its steps is a pass
  over the dense matrix). The baseline at N is FPSim2's matrix time plus that.
- ``sphere`` and ``pick``: korvane's times (no peer in the comparison).
- ``substructure``: 50 queries (ring systems, functional groups as SMILES and
  SMARTS, and Murcko scaffolds of MOSES molecules) on a pattern-fingerprint
  database, against RDKit brute force (every molecule parsed once,
  ``HasSubstructMatch`` for each) and RDKit's ``SubstructLibrary`` with a
  ``PatternHolder`` and three molecule holders: ``CachedSmilesMolHolder``
  (SMILES parsed on each check as korvane does: the like-for-like baseline),
  ``CachedTrustedSmilesMolHolder`` (SMILES parsed without sanitizing: exact
  only for SMILES RDKit wrote) and ``MolHolder`` (every molecule kept parsed in
  memory). Same number of threads / worker processes (W) on each side;
  korvane also with ``keep_molecules=True`` (one process, the molecules it
  parses kept for the next queries), in the order of the queries.

The subset databases are built once into ``--work`` (default /tmp): korvane
(Morgan radius 2, 1024 bits, and pattern, 2048 bits) and FPSim2. Needs
``pip install FPSim2``.
"""

from __future__ import annotations

import argparse
import json
import random
import resource
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from common import RssSampler, read_smi  # noqa: E402

MOSES = ROOT / "build" / "bench" / "moses_1760888.smi"
FULL_DB = ROOT / "build" / "bench" / "moses_1760888.korvane.h5"

RING_AND_GROUP_QUERIES = [
    # rings and ring systems (SMILES)
    "c1ccccc1", "c1ccncc1", "c1ccoc1", "c1ccsc1", "c1cn[nH]c1", "c1ncncn1", "c1ccc2ccccc2c1", "c1ccc2[nH]ccc2c1",
    "c1ccc2ncccc2c1", "C1CCNCC1", "C1COCCN1", "C1CNCCN1", "C1CCCC1", "C1CC1", "O=C1CCCN1", "c1nc2ccccc2s1",
    "c1ccc(cc1)-c1ccccc1", "c1ccc2c(c1)OCO2",
    # functional groups (SMILES)
    "C(=O)N", "S(=O)(=O)N", "C(=O)O", "C#N", "c1ccc(F)cc1", "CC(=O)C", "C(F)(F)F", "NC(=O)N", "OC(=O)N",
    # functional groups (SMARTS)
    "[CX3](=O)[OX2H1]", "[#7]C(=O)[OX2]", "[NX3;H2][c]", "[F,Cl,Br,I]", "[r5]", "[OX2H][CX4]", "[#16X2][#6]",
    "[nH]",
]


def timed(fn, *args, **kwargs):
    t = time.perf_counter()
    result = fn(*args, **kwargs)
    return result, time.perf_counter() - t


def prepare(args):
    """The subset SMILES file and its three databases."""
    import korvane
    from FPSim2.io import create_db_file

    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    n = args.molecules
    smi = work / f"moses_{n}.smi"
    if not smi.exists():
        smi.write_text("".join(f"{s} {i}\n" for i, s in read_smi(args.source, n)))
    molecules = read_smi(smi)
    paths = {"korvane": work / f"moses_{n}.korvane.h5", "pattern": work / f"moses_{n}.pattern.h5",
             "fpsim2": work / f"moses_{n}.fpsim2.h5"}
    if not paths["korvane"].exists():
        korvane.build(smi, paths["korvane"], workers=args.workers)
    if not paths["pattern"].exists():
        korvane.build(smi, paths["pattern"], workers=args.workers,
                      fingerprint=korvane.FingerprintType("pattern", fp_size=2048))
    if not paths["fpsim2"].exists():
        create_db_file([(s, k + 1) for k, (_, s) in enumerate(molecules)], str(paths["fpsim2"]), "smiles",
                       "Morgan", {"radius": 2, "fpSize": 1024})
    return molecules, paths


def fpsim2_pairs(matrix, fe, molecules):
    """{(id, id): similarity} of FPSim2's distance matrix; its rows follow
    the order of its fingerprints (sorted by popcount), named by the ids
    given at creation (positions from 1)."""
    coo = matrix.tocoo()
    names = [molecules[int(k) - 1][0] for k in fe.fps[:, 0]]
    return {(names[r], names[c]): 1.0 - float(d) for r, c, d in zip(coo.row, coo.col, coo.data)}


def bench_matrix(args, molecules, paths, results):
    import korvane
    from FPSim2 import FPSim2Engine

    with RssSampler() as rss:
        m, seconds = timed(korvane.similarity_matrix, paths["korvane"], args.threshold, threads=args.workers)
    fe = FPSim2Engine(str(paths["fpsim2"]))
    theirs, their_seconds = timed(fe.symmetric_distance_matrix, args.threshold, n_workers=args.workers)
    ours = {(a, b): s for a, b, s in m.entries()}
    mine = fpsim2_pairs(theirs, fe, molecules)
    same = ours.keys() == mine.keys() and all(abs(ours[p] - mine[p]) < 1e-6 for p in ours)
    results["matrix"] = {"korvane_s": seconds, "fpsim2_s": their_seconds, "ratio": their_seconds / seconds,
                         "scores": m.matrix.nnz, "fpsim2_scores": theirs.nnz, "same_pairs": same,
                         "korvane_extra_rss_mb": rss.extra_mb}
    print(f"matrix {args.threshold}: korvane {seconds:.1f} s, FPSim2 {their_seconds:.1f} s "
          f"({their_seconds / seconds:.1f}x), {m.matrix.nnz} scores, same pairs: {same}", flush=True)


def rdkit_cluster_data(smiles, threshold):
    """RDKit's Butina clusters of molecules given in order, fed with its own
    bulk similarities: (clusters, seconds of ClusterData alone)."""
    from rdkit import Chem, DataStructs
    from rdkit.Chem import rdFingerprintGenerator
    from rdkit.ML.Cluster import Butina

    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    fps = [gen.GetFingerprint(Chem.MolFromSmiles(s)) for s in smiles]
    n = len(fps)
    dists = np.zeros((n, n))
    for i in range(1, n):
        row = 1.0 - np.array(DataStructs.BulkTanimotoSimilarity(fps[i], fps[:i]))
        dists[i, :i] = row
        dists[:i, i] = row
    clusters, seconds = timed(Butina.ClusterData, dists, n, 1.0 - threshold, isDistData=True)
    return clusters, seconds


def bench_butina(args, molecules, paths, results):
    import korvane

    clusters, seconds = timed(korvane.butina, paths["korvane"], args.threshold, threads=args.workers)
    check = min(args.check, len(molecules))
    small = Path(args.work) / f"moses_{check}.korvane.h5"
    if not small.exists():
        korvane.build(molecules[:check], small, workers=args.workers)
    smiles_of = dict(molecules)
    ids = korvane.similarity_matrix(small, 1.0).ids
    theirs, their_seconds = rdkit_cluster_data([smiles_of[i] for i in ids], args.threshold)
    same = [[ids[j] for j in c] for c in theirs] == korvane.butina(small, args.threshold)
    scaled = their_seconds * (len(molecules) / check) ** 2
    fpsim2_s = results.get("matrix", {}).get("fpsim2_s")
    baseline = None if fpsim2_s is None else fpsim2_s + scaled
    results["butina"] = {"korvane_s": seconds, "clusters": len(clusters), "check_molecules": check,
                         "rdkit_cluster_data_s_at_check": their_seconds, "rdkit_cluster_data_s_scaled": scaled,
                         "baseline_s": baseline, "ratio": None if baseline is None else baseline / seconds,
                         "ratio_to_fpsim2_matrix_alone": None if fpsim2_s is None else fpsim2_s / seconds,
                         "same_clusters_at_check": same}
    print(f"butina {args.threshold}: korvane {seconds:.1f} s ({len(clusters)} clusters); ClusterData "
          f"{their_seconds:.1f} s on {check} molecules (scaled: {scaled:.0f} s), same clusters: {same}"
          + ("" if baseline is None else f"; baseline {baseline:.0f} s ({baseline / seconds:.1f}x)"), flush=True)


def bench_sphere_and_pick(args, paths, results):
    import korvane

    with korvane.SearchEngine(paths["korvane"]) as engine:
        clusters, sphere_s = timed(korvane.sphere_exclusion, engine, args.threshold, threads=args.workers)
        picks, pick_s = timed(korvane.pick_diverse, engine, args.picks)
    results["sphere"] = {"korvane_s": sphere_s, "clusters": len(clusters)}
    results["pick"] = {"korvane_s": pick_s, "n": args.picks, "last_distance": picks[-1].distance}
    print(f"sphere exclusion {args.threshold}: {sphere_s:.1f} s ({len(clusters)} clusters); "
          f"{args.picks} MaxMin picks: {pick_s:.1f} s", flush=True)


def substructure_queries(molecules, seed=7):
    from rdkit import Chem
    from rdkit.Chem.Scaffolds import MurckoScaffold

    rng = random.Random(seed)
    scaffolds = []
    for _, s in rng.sample(molecules, 200):
        scaffold = MurckoScaffold.MurckoScaffoldSmiles(s)
        if scaffold and scaffold not in scaffolds and Chem.MolFromSmiles(scaffold).GetNumAtoms() >= 9:
            scaffolds.append(scaffold)
        if len(scaffolds) == 50 - len(RING_AND_GROUP_QUERIES):
            break
    return RING_AND_GROUP_QUERIES + scaffolds


def bench_substructure(args, molecules, paths, results):
    import korvane
    from korvane.substructure import query_molecule

    queries = substructure_queries(molecules)
    wanted, rows, totals, agree, start_s = _substructure_peers(args, molecules, paths, queries)
    # Second, with the peers' molecules freed: korvane keeping what it parses.
    with korvane.SearchEngine(paths["pattern"]) as engine:
        engine.substructure("[Si]C", keep_molecules=True)
        totals["korvane_kept"], agree["korvane_kept"] = 0.0, 0
        for q, want, row in zip(queries, wanted, rows):
            hits, row["korvane_kept_s"] = timed(engine.substructure, query_molecule(q)[0], keep_molecules=True)
            totals["korvane_kept"] += row["korvane_kept_s"]
            agree["korvane_kept"] += {h.id for h in hits} == want
        kept = len(engine._substructure.molecules or {})
    results["substructure"] = {"queries": len(queries), "totals_s": totals, "agree_with_brute_force": agree,
                               "kept_molecules": kept,
                               "korvane_first_call_s": start_s, "per_query": rows}
    print(f"substructure, {len(queries)} queries: total seconds {json.dumps(totals)}; answers equal to brute "
          f"force: {json.dumps(agree)}; korvane's first call (fingerprints read, workers started) "
          f"{start_s:.1f} s; keep_molecules: {kept} molecules kept", flush=True)


def _substructure_peers(args, molecules, paths, queries):
    """Brute force, the SubstructLibrary variants and korvane (workers)."""
    import korvane
    from korvane.substructure import query_molecule
    from rdkit import Chem
    from rdkit.Chem import rdSubstructLibrary as SL

    mols = [Chem.MolFromSmiles(s) for _, s in molecules]
    fp_holder = SL.PatternHolder(2048)
    holders = {"smiles": SL.CachedSmilesMolHolder(), "trusted": SL.CachedTrustedSmilesMolHolder(),
               "mols": SL.MolHolder()}
    for (_, s), mol in zip(molecules, mols):
        fp_holder.AddFingerprint(fp_holder.MakeFingerprint(mol))
        holders["smiles"].AddSmiles(s)
        holders["trusted"].AddSmiles(Chem.MolToSmiles(mol))
        holders["mols"].AddMol(mol)
    libraries = {name: SL.SubstructLibrary(h, fp_holder) for name, h in holders.items()}
    totals = {"korvane": 0.0, "brute": 0.0, **{name: 0.0 for name in libraries}}
    agree = {name: 0 for name in ["korvane", *libraries]}
    wanted, rows = [], []
    with korvane.SearchEngine(paths["pattern"]) as engine:
        _, start_s = timed(engine.substructure, "[Si]C", workers=args.workers)  # reads fingerprints, starts workers
        for q in queries:
            qmol = query_molecule(q)[0]
            want, brute_s = timed(lambda: {molecules[i][0] for i, m in enumerate(mols) if m.HasSubstructMatch(qmol)})
            hits, ours = timed(engine.substructure, qmol, workers=args.workers)
            row = {"query": q, "matches": len(want), "brute_s": brute_s, "korvane_s": ours}
            totals["brute"] += brute_s
            totals["korvane"] += ours
            agree["korvane"] += {h.id for h in hits} == want
            for name, lib in libraries.items():
                found, row[f"{name}_s"] = timed(lib.GetMatches, qmol, useChirality=False, numThreads=args.workers,
                                                maxResults=10**9)
                totals[name] += row[f"{name}_s"]
                agree[name] += {molecules[i][0] for i in found} == want
            wanted.append(want)
            rows.append(row)
            print(f"  {q:40s} {len(want):7d} matches  korvane {ours:6.2f} s  SubstructLibrary smiles "
                  f"{row['smiles_s']:6.2f} trusted {row['trusted_s']:6.2f} mols {row['mols_s']:6.2f}", flush=True)
    return wanted, rows, totals, agree, start_s


def full_matrix(args):
    import korvane

    path = Path(args.full_db)
    m, seconds = timed(korvane.similarity_matrix, path, args.threshold, threads=args.workers, progress=True)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3
    print(json.dumps({"full_matrix": {"molecules": len(m.ids), "threshold": args.threshold, "seconds": seconds,
                                      "scores": int(m.matrix.nnz), "peak_rss_mb": peak,
                                      "workers": args.workers}}), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--molecules", type=int, default=200_000)
    ap.add_argument("--source", default=str(MOSES), help="MOSES SMILES file (the first N are taken)")
    ap.add_argument("--work", default="/tmp/korvane_analysis_bench")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--threshold", type=float, default=0.7)
    ap.add_argument("--check", type=int, default=10_000, help="molecules for RDKit's ClusterData")
    ap.add_argument("--picks", type=int, default=1000)
    ap.add_argument("--parts", nargs="+", default=["matrix", "butina", "sphere", "substructure"],
                    choices=["matrix", "butina", "sphere", "substructure"])
    ap.add_argument("--full-matrix", action="store_true", help="only the N x N of --full-db")
    ap.add_argument("--full-db", default=str(FULL_DB))
    ap.add_argument("--json", metavar="FILE", help="write the results here too")
    args = ap.parse_args()
    if args.full_matrix:
        full_matrix(args)
        return
    molecules, paths = prepare(args)
    results: dict = {"molecules": len(molecules), "workers": args.workers}
    if "matrix" in args.parts:
        bench_matrix(args, molecules, paths, results)
    if "butina" in args.parts:
        bench_butina(args, molecules, paths, results)
    if "sphere" in args.parts:
        bench_sphere_and_pick(args, paths, results)
    if "substructure" in args.parts:
        bench_substructure(args, molecules, paths, results)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
