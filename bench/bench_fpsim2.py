"""korvane side by side with FPSim2 on the MOSES molecules, in one run.

Both engines get the same molecules with identical fingerprints (RDKit
Morgan radius 2, 1024 bits; checked bit for bit on a sample) and the same
queries, one thread each. Reported per search kind: median and 95th
percentile milliseconds per query, and the ratio FPSim2 / korvane (above 1:
korvane is faster), of wall-clock time and of CPU time (the fairer figure on a
busy machine). Hits are compared query by query.

    python bench/bench_fpsim2.py                    # 200,000 molecules, quick
    python bench/bench_fpsim2.py --full             # 1,760,888 molecules (train + scaffold test set)
    python bench/bench_fpsim2.py --full --queries 200 --batch 1000

Queries: "held-out" are drawn from MOSES test.smi (not in the database),
"in-db" from the database itself. korvane is timed through its public
Python API (``SearchEngine.search`` with a precomputed fingerprint text and
``smiles=False``, which is what FPSim2 returns: ids and scores); FPSim2 with
a precomputed RDKit bit vector, ``n_workers=1``. A column "+smiles" adds
korvane's look-up of the hits' SMILES. Needs ``pip install fpsim2``.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "bench"))
from common import read_smi  # noqa: E402

FP_PARAMS = {"radius": 2, "fpSize": 1024}


def ms_stats(times):
    ms = sorted(t * 1000 for t in times)
    return statistics.median(ms), ms[min(len(ms) - 1, int(round(0.95 * (len(ms) - 1))))]


def child_load(kind, path, mode):
    """Runs in a fresh process: load time and resident memory of one engine."""
    code = f"""
import json, time, sys
def rss():
    for line in open('/proc/self/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1]) * 1024
import numpy, rdkit.Chem
if {kind!r} == 'korvane':
    import korvane
    before = rss(); t = time.perf_counter()
    e = korvane.SearchEngine({str(path)!r}, mode={mode!r})
else:
    from FPSim2 import FPSim2Engine
    before = rss(); t = time.perf_counter()
    e = FPSim2Engine({str(path)!r}, in_memory_fps={mode == 'memory'})
load = time.perf_counter() - t
print(json.dumps({{"load_s": load, "rss_mb": (rss() - before) / 1e6}}))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--molecules", type=int, default=200_000, help="database size (first N of train + scaffolds)")
    ap.add_argument("--full", action="store_true", help="all 1,760,888 molecules")
    ap.add_argument("--queries", type=int, default=100, help="queries per query set")
    ap.add_argument("--batch", type=int, default=1000, help="queries in the batch test")
    ap.add_argument("--disk-queries", type=int, default=20,
                    help="queries per set in disk mode, batch included (FPSim2 reads the whole file per query)")
    ap.add_argument("--workers", type=int, default=1, help="korvane fingerprinting processes when building")
    ap.add_argument("--work", default=str(ROOT / "build" / "bench"), help="folder for the databases")
    ap.add_argument("--rebuild", action="store_true", help="build the databases even if they exist")
    ap.add_argument("--json", help="also write the results here")
    args = ap.parse_args()

    import korvane
    from FPSim2 import FPSim2Engine
    from FPSim2.io import create_db_file
    from FPSim2.io.chem import FP_FUNCS
    from rdkit import Chem
    from get_moses import fetch

    data = fetch()
    molecules = read_smi(data / "train.smi") + read_smi(data / "test_scaffolds.smi")
    if not args.full:
        molecules = molecules[: args.molecules]
    n = len(molecules)
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    smi = work / f"moses_{n}.smi"
    if not smi.exists() or args.rebuild:
        smi.write_text("".join(f"{s} {i}\n" for i, s in molecules))
    kdb, fdb = work / f"moses_{n}.korvane.h5", work / f"moses_{n}.fpsim2.h5"
    results = {"molecules": n, "rows": []}
    print(f"# {n} molecules; korvane {korvane.__version__}; machine: {os.cpu_count()} cores, one thread per search")

    # ---- build
    build = {}
    if args.rebuild or not kdb.exists():
        t = time.perf_counter()
        report = korvane.build(smi, kdb, workers=args.workers, overwrite=True)
        build["korvane"] = time.perf_counter() - t
        assert report.skipped_count == 0, report.skipped_summary()
    if args.rebuild or not fdb.exists():
        t = time.perf_counter()
        create_db_file([(s, k + 1) for k, (_, s) in enumerate(molecules)], str(fdb), "smiles", "Morgan", FP_PARAMS)
        build["fpsim2"] = time.perf_counter() - t
    sizes = {"korvane": kdb.stat().st_size, "fpsim2": fdb.stat().st_size}
    print("\n| step | korvane | FPSim2 | FPSim2 / korvane |\n|---|---|---|---|")
    if len(build) == 2:
        print(f"| build ({args.workers} process(es) / 1) | {build['korvane']:.1f} s | {build['fpsim2']:.1f} s | "
              f"{build['fpsim2'] / build['korvane']:.2f} |")
    print(f"| file size | {sizes['korvane'] / 1e6:.1f} MB | {sizes['fpsim2'] / 1e6:.1f} MB | "
          f"{sizes['fpsim2'] / sizes['korvane']:.2f} |")
    results.update(build=build, sizes=sizes)
    for mode in ("memory", "disk"):
        k, f = child_load("korvane", kdb, mode), child_load("fpsim2", fdb, mode)
        print(f"| load, {mode} mode | {k['load_s'] * 1000:.0f} ms | {f['load_s'] * 1000:.0f} ms | "
              f"{f['load_s'] / k['load_s']:.2f} |")
        print(f"| resident memory, {mode} mode | {k['rss_mb']:.0f} MB | {f['rss_mb']:.0f} MB | "
              f"{f['rss_mb'] / max(k['rss_mb'], 1e-9):.2f} |")
        results[f"load_{mode}"] = {"korvane": k, "fpsim2": f}
    raw_mb = n * 128 / 1e6
    print(f"\n(raw fingerprint bytes: {raw_mb:.0f} MB)")

    # ---- queries: identical fingerprints for both engines
    rng = random.Random(11)
    held = rng.sample(read_smi(data / "test.smi"), max(args.queries, args.batch))
    indb = rng.sample(molecules, args.queries)
    fingerprinter = korvane.Fingerprinter(korvane.FingerprintType())
    for _, s in rng.sample(molecules, 200) + held[:50]:
        mol = Chem.MolFromSmiles(s)
        assert FP_FUNCS["Morgan"](mol, **FP_PARAMS).ToBitString() == fingerprinter.from_mol(mol), s
    print("fingerprints: FPSim2's Morgan and korvane's are identical on 250 sampled molecules")

    def prepare(pairs):
        out = []
        for _, s in pairs:
            mol = Chem.MolFromSmiles(s)
            bv = FP_FUNCS["Morgan"](mol, **FP_PARAMS)
            out.append((bv, bv.ToBitString()))
        return out

    sets = {"held-out": prepare(held[: args.queries]), "in-db": prepare(indb)}
    index = {mol_id: k + 1 for k, (mol_id, _) in enumerate(molecules)}

    kinds = [("t=0.5", 0.5, None), ("t=0.7", 0.7, None), ("t=0.9", 0.9, None),
             ("t=0.7, limit 10", 0.7, 10), ("top-10", 0.0, 10), ("top-100", 0.0, 100)]
    for mode in ("memory", "disk"):
        engine = korvane.SearchEngine(kdb, mode=mode)
        fengine = FPSim2Engine(str(fdb), in_memory_fps=(mode == "memory"))
        print(f"\n### {mode} mode\n")
        print("| queries | search | korvane median / p95 ms | +smiles median ms | FPSim2 median / p95 ms "
              "| ratio (median) | CPU ms korvane / FPSim2 | ratio (CPU) | queries with other hits |")
        print("|---|---|---|---|---|---|---|---|---|")
        engine.search(sets["held-out"][0][1], 0.7)  # a first search, with SMILES
        for set_name, queries in sets.items():
            if mode == "disk":
                queries = queries[: args.disk_queries]
            for label, t, k in kinds:
                kt, ks, ft, kc, fc, differ = [], [], [], [], [], 0
                for n, (bv, text) in enumerate(queries):
                    # With and without SMILES in turns: the second search of
                    # a query finds its data in the processor's caches.
                    if n % 2:
                        t0 = time.perf_counter()
                        engine.search(text, t, k, smiles=True)
                        ks.append(time.perf_counter() - t0)
                    c0, t0 = time.process_time(), time.perf_counter()
                    hits = engine.search(text, t, k, smiles=False)
                    kt.append(time.perf_counter() - t0)
                    kc.append(time.process_time() - c0)
                    if not n % 2:
                        t0 = time.perf_counter()
                        engine.search(text, t, k, smiles=True)
                        ks.append(time.perf_counter() - t0)
                    c0, t0 = time.process_time(), time.perf_counter()
                    if mode == "memory":
                        res = fengine.top_k(bv, k, t) if k and t == 0.0 else fengine.similarity(bv, t)
                    else:
                        res = (fengine.on_disk_top_k(bv, k, t) if k and t == 0.0
                               else fengine.on_disk_similarity(bv, t))
                    if k and t > 0.0:
                        res = res[:k]
                    ft.append(time.perf_counter() - t0)
                    fc.append(time.process_time() - c0)
                    differ += not same_hits(hits, res, index, k)
                km, kp = ms_stats(kt)
                fm, fp = ms_stats(ft)
                kcm, fcm = ms_stats(kc)[0], ms_stats(fc)[0]
                row = {"mode": mode, "queries": set_name, "search": label, "korvane_ms": [km, kp],
                       "korvane_smiles_ms": ms_stats(ks)[0], "fpsim2_ms": [fm, fp], "ratio": fm / km,
                       "cpu_ms": [kcm, fcm], "differ": differ}
                results["rows"].append(row)
                print(f"| {set_name} | {label} | {km:.2f} / {kp:.2f} | {row['korvane_smiles_ms']:.2f} | "
                      f"{fm:.2f} / {fp:.2f} | {fm / km:.2f} | {kcm:.2f} / {fcm:.2f} | {fcm / max(kcm, 1e-6):.2f} | "
                      f"{differ} of {len(queries)} |")
        # A batch of held-out queries at 0.7: korvane's batch call against FPSim2 one by one.
        texts = prepare(held[: args.batch if mode == "memory" else args.disk_queries])
        t0 = time.perf_counter()
        engine.batch_search([x for _, x in texts], 0.7, smiles=False)
        kb = (time.perf_counter() - t0) / len(texts)
        t0 = time.perf_counter()
        for _, x in texts:
            engine.search(x, 0.7, smiles=False)
        ksingle = (time.perf_counter() - t0) / len(texts)
        t0 = time.perf_counter()
        for bv, _ in texts:
            fengine.similarity(bv, 0.7) if mode == "memory" else fengine.on_disk_similarity(bv, 0.7)
        fb = (time.perf_counter() - t0) / len(texts)
        print(f"\nbatch of {len(texts)} held-out queries at 0.7: korvane batch {kb * 1000:.2f} ms a query, "
              f"korvane one by one {ksingle * 1000:.2f} ms, FPSim2 one by one {fb * 1000:.2f} ms; "
              f"ratio FPSim2 / korvane batch {fb / kb:.2f}")
        results[f"batch_{mode}"] = {"korvane_batch_ms": kb * 1000, "korvane_single_ms": ksingle * 1000,
                                    "fpsim2_ms": fb * 1000}
        engine.close()
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


def same_hits(hits, res, index, k, tol=1e-6):
    """korvane's hits and FPSim2's result name the same molecules with the same
    scores; at a limit, ties at the cut may name other molecules."""
    mine = {index[h.id]: h.score for h in hits}
    theirs = {int(m): float(c) for m, c in zip(res["mol_id"], res["coeff"])}
    if len(mine) != len(theirs):
        return False
    if k is None:
        return mine.keys() == theirs.keys() and all(abs(mine[m] - theirs[m]) <= tol for m in mine)
    a = sorted(mine.values(), reverse=True)
    b = sorted(theirs.values(), reverse=True)
    return all(abs(x - y) <= tol for x, y in zip(a, b))


if __name__ == "__main__":
    main()
