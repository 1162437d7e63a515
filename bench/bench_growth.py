"""How korvane's costs grow with the number of molecules, beside FPSim2 in
the same run: 1.76, 5, 10 and 17.6 million molecules of the growth set
(bench/growth_set.py: real MOSES fingerprints and perturbed copies), one
file, one thread.

Per size:
- build: append seconds (packed fingerprints, store.append_packed, each
  molecule with a one-atom SMILES as bench_kernels.py stores them) and
  clustering seconds (on every core, as korvane build does; also the
  clustering alone on one thread when --one-thread-clustering), file size;
- per engine (korvane memory mode, korvane disk mode with the file in the
  page cache, FPSim2 0.7.3 in memory), in a fresh process each: load
  seconds, resident memory after loading, and the per-query median of 100
  held-out MOSES queries (not in the set) for thresholds 0.5, 0.7, 0.9 and
  top-10, 100, 1000, one thread, the faster of two runs of each. korvane's answers are checked against
  FPSim2's (same scores).

Then, per cost, its value per million molecules and its exponent x in
cost ~ N^x (least squares on the logarithms), and a plot (bench/growth.png).
Results accumulate in ~/.cache/korvane/growth_results.json (a size already
measured is not measured again; --again measures it anew).

    python bench/bench_growth.py [--sizes 1760888 5000000 10000000 17608880] [--queries 100]
    python bench/bench_growth.py --bits 2048      # the real set's 2048-bit fingerprints, 1.76 million

Needs FPSim2 and, for the plot, matplotlib (pip install fpsim2 matplotlib).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import growth_set  # noqa: E402
import moses_fps  # noqa: E402

CACHE = moses_fps.CACHE
#: Fingerprint bits: 1024 (the growth set), or 2048 (the real set alone, --bits 2048).
BITS = 1024


def results_path() -> Path:
    return CACHE / ("growth_results.json" if BITS == 1024 else f"growth_results_{BITS}.json")


def rows_and_ids(n: int) -> tuple:
    """The first ``n`` molecules: the growth set, or the real set at BITS bits."""
    if BITS == 1024:
        return growth_set.load(n)
    data = moses_fps.load(BITS)
    return data["db_bits"][:n], [str(i) for i in data["db_ids"][:n]]
SEARCHES = [("t=0.5", 0.5, None), ("t=0.7", 0.7, None), ("t=0.9", 0.9, None),
            ("top-10", 0.0, 10), ("top-100", 0.0, 100), ("top-1000", 0.0, 1000)]
BIG = 2**31 - 1


def korvane_path(n: int) -> Path:
    return CACHE / (f"growth_{n}.h5" if BITS == 1024 else f"growth_{n}_{BITS}.h5")


def fpsim2_path(n: int) -> Path:
    return CACHE / (f"growth_{n}.fpsim2.h5" if BITS == 1024 else f"growth_{n}_{BITS}.fpsim2.h5")


def quiet_stdout():
    """The clustering prints a line per bin: to /dev/null while it runs."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)
    os.close(devnull)
    return saved


def build_korvane(n: int, one_thread: bool) -> dict:
    import korvaneLib

    rows, ids = rows_and_ids(n)
    path = korvane_path(n)
    tmp = path.with_suffix(".partial")
    tmp.unlink(missing_ok=True)
    store = korvaneLib.FingerprintStore(str(tmp), mol_id_max_chars=23, mode="w", fpSize=BITS,
                                        cluster_threshold=0.3, cluster_parallel=True)
    t0 = time.perf_counter()
    for start in range(0, n, 200_000):
        part = np.ascontiguousarray(rows[start : start + 200_000])
        refused = store.append_packed(ids[start : start + 200_000], part, ["C"] * len(part))
        assert not refused, refused[:3]
    append_s = time.perf_counter() - t0
    saved = quiet_stdout()
    try:
        t0 = time.perf_counter()
        store.perform_clustering_write()
        cluster_s = time.perf_counter() - t0
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    store.close()
    os.replace(tmp, path)
    out = {"append_s": append_s, "cluster_s": cluster_s, "file_bytes": path.stat().st_size}
    if one_thread:
        out["cluster_one_thread_s"] = recluster_one_thread(path)
    return out


def recluster_one_thread(path: Path) -> float:
    """The clustering of the whole file again, on one thread (a copy)."""
    import korvaneLib

    copy = path.with_suffix(".recluster.h5")
    subprocess.run(["cp", "--reflink=auto", str(path), str(copy)], check=True)
    try:
        store = korvaneLib.FingerprintStore(str(copy), mode="a", cluster_parallel=False)
        saved = quiet_stdout()
        try:
            t0 = time.perf_counter()
            store.redo_clustering_write(0.3)
            return time.perf_counter() - t0
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            store.close()
    finally:
        copy.unlink(missing_ok=True)


def build_fpsim2(n: int) -> None:
    """An FPSim2 file of the very same fingerprint words (as bench_kernels.py builds one)."""
    import FPSim2
    import rdkit
    import tables as tb
    from FPSim2.io.backends.pytables import create_schema, sort_db_file

    rows, _ = rows_and_ids(n)
    path = fpsim2_path(n)
    tmp = str(path) + ".tmp"
    nwords = BITS // 64
    with tb.open_file(tmp, mode="w") as f:
        table = f.create_table(f.root, "fps", create_schema(BITS), "Table storing fps",
                               filters=tb.Filters(complib="blosc2", complevel=9, fletcher32=False))
        config = f.create_vlarray(f.root, "config", atom=tb.ObjectAtom())
        config.append("Morgan")
        config.append({"radius": 2, "fpSize": BITS})
        config.append(rdkit.__version__)
        config.append(FPSim2.__version__)
        for start in range(0, n, 200_000):
            w = np.ascontiguousarray(rows[start : start + 200_000]).view(">u8").astype(np.uint64)
            block = np.zeros(len(w), dtype=table.dtype)
            block["fp_id"] = np.arange(start, start + len(w))
            for k in range(nwords):
                block[f"f{k + 1}"] = w[:, k]
            block["popcnt"] = np.bitwise_count(w).sum(axis=1)
            table.append(block)
        table.cols.popcnt.create_index(kind="full")
    sort_db_file(tmp)
    os.replace(tmp, path)


# ------------------------------------------------------ measured in a child --

def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def measure(engine_kind: str, n: int, queries: int) -> dict:
    """Runs in a fresh process: load and searches of one engine."""
    data = moses_fps.load(BITS)
    q_bits = data["q_bits"][np.random.default_rng(5).choice(len(data["q_bits"]), queries, replace=False)]
    nwords = BITS // 64
    before = rss_mb()
    t0 = time.perf_counter()
    if engine_kind == "fpsim2":
        from FPSim2 import FPSim2Engine

        engine = FPSim2Engine(str(fpsim2_path(n)))
        load_s = time.perf_counter() - t0
        words = []
        for q in q_bits:  # FPSim2's query layout: id, words, popcount (all uint64: no float round trip)
            row = np.zeros(nwords + 2, dtype=np.uint64)
            row[1 : nwords + 1] = q.view(">u8").astype(np.uint64)
            row[nwords + 1] = np.bitwise_count(row[1 : nwords + 1]).sum()
            words.append(row)

        def search(k, threshold, limit):
            if limit is None:
                return [float(s) for s in engine.similarity(words[k], threshold, n_workers=1)["coeff"]]
            return [float(s) for s in engine.top_k(words[k], limit, threshold, n_workers=1)["coeff"]]

        engine.load_query = lambda query, full_sanitization=True: query  # words given: no parsing timed
    else:
        import korvaneLib

        engine = korvaneLib.FPSearchEngineBase(str(korvane_path(n)), "memory" if engine_kind == "memory" else "disk")
        load_s = time.perf_counter() - t0

        def search(k, threshold, limit):
            _, scores = engine._search_packed_arrays(q_bits[k], threshold, BIG if limit is None else limit,
                                                     ties_by_id=True, threads=1)
            return [float(s) for s in scores]

    loaded_mb = rss_mb() - before
    out = {"load_s": load_s, "memory_mb": loaded_mb, "ms": {}, "scores": {}}
    for name, threshold, limit in SEARCHES:
        times, scores = [], []
        for k in range(queries):
            best = float("inf")
            for _ in range(2):  # the faster of two runs: the second finds the disk file in the page cache
                t = time.perf_counter()
                found = search(k, threshold, limit)
                best = min(best, time.perf_counter() - t)
            times.append(best)
            scores.append([round(s, 5) for s in found[:50]] + [len(found)])
        out["ms"][name] = float(np.median(times) * 1e3)
        out["scores"][name] = scores
    return out


def in_child(engine_kind: str, n: int, queries: int) -> dict:
    code = (f"import sys, json; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
            f"import bench_growth; bench_growth.BITS = {BITS}; "
            f"print(json.dumps(bench_growth.measure({engine_kind!r}, {n}, {queries})))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- report --

def exponent(sizes, values) -> float:
    return float(np.polyfit(np.log(sizes), np.log(values), 1)[0])


def report(results: dict) -> None:
    sizes = sorted(int(n) for n in results)
    if not sizes:
        return
    rows = [("append s", lambda r: r["build"]["append_s"]), ("clustering s", lambda r: r["build"]["cluster_s"]),
            ("file MB", lambda r: r["build"]["file_bytes"] / 1e6)]
    for engine in ("memory", "disk", "fpsim2"):
        rows += [(f"{engine} load s", lambda r, e=engine: r[e]["load_s"]),
                 (f"{engine} memory MB", lambda r, e=engine: r[e]["memory_mb"])]
        rows += [(f"{engine} {name} ms", lambda r, e=engine, s=name: r[e]["ms"][s]) for name, _, _ in SEARCHES]
    rows += [(f"ratio FPSim2/memory {name}", lambda r, s=name: r["fpsim2"]["ms"][s] / r["memory"]["ms"][s])
             for name, _, _ in SEARCHES]
    print("| cost | " + " | ".join(f"{n / 1e6:.2f} M" for n in sizes) + " | per million at the largest | exponent |")
    print("|---|" + "---|" * (len(sizes) + 2))
    for label, get in rows:
        try:
            values = [get(results[str(n)]) for n in sizes]
        except KeyError:
            continue
        per_million = values[-1] / (sizes[-1] / 1e6)
        x = exponent(sizes, values) if len(sizes) > 1 and min(values) > 0 else float("nan")
        shown = " | ".join(f"{v:.3f}" if v < 10 else f"{v:.1f}" for v in values)
        print(f"| {label} | {shown} | {per_million:.4g} | {x:.2f} |")


def plot(results: dict, out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted(int(n) for n in results)
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    colours = plt.get_cmap("tab10").colors
    for k, (name, _, _) in enumerate(SEARCHES):
        for engine, style in (("memory", "-o"), ("fpsim2", "--x")):
            values = [results[str(n)][engine]["ms"][name] for n in sizes]
            axes[0].plot(np.array(sizes) / 1e6, values, style, color=colours[k],
                         label=f"{'korvane' if engine == 'memory' else 'FPSim2'} {name}")
    axes[0].set(xscale="log", yscale="log", xlabel="molecules (millions)", ylabel="ms per query (median, 1 thread)",
                title="Search time: korvane (solid), FPSim2 (dashed)")
    axes[0].legend(fontsize=6, ncol=2, loc="center left")
    for label, get in (("append", lambda r: r["build"]["append_s"]), ("clustering", lambda r: r["build"]["cluster_s"]),
                       ("load (memory)", lambda r: r["memory"]["load_s"])):
        axes[1].plot(np.array(sizes) / 1e6, [get(results[str(n)]) for n in sizes], "-o", label=label)
    axes[1].set(xscale="log", yscale="log", xlabel="molecules (millions)", ylabel="seconds", title="Build and load")
    axes[1].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    print(f"wrote {out}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[1_760_888, 5_000_000, 10_000_000, 17_608_880])
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--again", action="store_true")
    ap.add_argument("--one-thread-clustering", action="store_true")
    ap.add_argument("--keep-files", action="store_true", help="keep each size's database files")
    ap.add_argument("--bits", type=int, default=1024, choices=[1024, 2048],
                    help="2048: the real set's 2048-bit fingerprints (at most 1,760,888 molecules)")
    args = ap.parse_args()
    global BITS
    BITS = args.bits
    if BITS != 1024:
        args.sizes = [min(n, 1_760_888) for n in args.sizes if n <= 1_760_888] or [1_760_888]
    results = json.loads(results_path().read_text()) if results_path().exists() else {}
    cpu = next(line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name"))
    import korvaneLib

    print(f"{cpu}, kernel {korvaneLib.FPSearchEngineBase._simd_kernel()}, {os.cpu_count()} cores", flush=True)
    for n in args.sizes:
        if str(n) in results and not args.again:
            continue
        print(f"{n:,} molecules: building ...", flush=True)
        entry = {"build": build_korvane(n, args.one_thread_clustering)}
        print(f"  {entry['build']}", flush=True)
        build_fpsim2(n)
        for kind in ("memory", "disk", "fpsim2"):
            entry[kind] = in_child(kind, n, args.queries)
            print(f"  {kind}: load {entry[kind]['load_s']:.1f} s, {entry[kind]['memory_mb']:.0f} MB, "
                  + ", ".join(f"{k} {v:.3f}" for k, v in entry[kind]["ms"].items()), flush=True)
        for name, _, _ in SEARCHES:  # same scores as FPSim2, query by query
            for kind in ("memory", "disk"):
                assert entry[kind]["scores"][name] == entry["fpsim2"]["scores"][name], (n, kind, name)
        for kind in ("memory", "disk", "fpsim2"):
            del entry[kind]["scores"]
        results[str(n)] = entry
        results_path().write_text(json.dumps(results, indent=1))
        if not args.keep_files:
            korvane_path(n).unlink(missing_ok=True)
            fpsim2_path(n).unlink(missing_ok=True)
    report(results)
    if BITS == 1024 and len(results) > 1:
        plot(results, Path(__file__).with_name("growth.png"))


if __name__ == "__main__":
    main()
