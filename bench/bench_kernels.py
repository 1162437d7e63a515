"""Search kernels on real molecules, side by side with FPSim2, in one run.

Run by hand:  .venv/bin/python bench/bench_kernels.py [--quick] [--queries 200] [--rebuild]
(needs rdkit and FPSim2 from PyPI in the venv: .venv/bin/pip install rdkit FPSim2)

Fingerprints: RDKit Morgan, radius 2, 1024 bits (rdFingerprintGenerator) of
the MOSES molecules; database = train.smi + test_scaffolds.smi (1,760,888
molecules), held-out queries drawn from test.smi. They are computed once and
cached in ~/.cache/korvane/ (bench/moses_fps.py), as are the two databases
built from them: a korvaneLib file clustered at korvane's default threshold
(--cluster-threshold; the clustering time is measured when it is built, on
all cores) and an FPSim2 file holding the very
same fingerprint words. Fingerprints are checked bit for bit: FPSim2's own
fingerprint code on a sample of molecules, and the words FPSim2 loads, against
the cached ones.

Measured on one thread unless said (and again with two threads against FPSim2's
n_workers=2), korvane and FPSim2 on the same queries in the same run: thresholds 0.3 / 0.5 / 0.7 / 0.9 returning all hits, top-k 10, 100 and 1000
(FPSim2 top_k(query, k, 0.0); korvane _search(query, 0.0, k)), a batch of
1,000 queries at 0.7 (1 and 2 threads) against the same queries searched one
by one, disk mode at 0.7 with a warm cache, the default thread count
against one thread (quiet, then beside --busy processes that keep a core busy each), and the memory engine's resident
memory against the raw fingerprint bytes. Median and 95th-percentile ms per
query (wall clock) and the median CPU time per query (process time, robust to
a busy machine), the ratios FPSim2 / korvane, and per query (median) the clusters
tested, clusters opened and members scored. Every korvane answer is checked
against FPSim2's (same ids, same scores; top-k: same scores, and the same ids
apart from ties at the cut).

FPSim2 is timed without its query parsing: its load_query step is given the
query words directly (korvane's timings include parsing its query text).
--quick uses 200,000 molecules and 50 queries, for iterating.
"""

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import moses_fps  # noqa: E402
from korvane.options import DEFAULT_CLUSTER_THRESHOLD  # noqa: E402

BIG = 2**31 - 1
CACHE = moses_fps.CACHE
SEED = 11


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def texts_of(bits_packed: np.ndarray) -> list:
    raw = (np.unpackbits(bits_packed, axis=1) + ord("0")).astype(np.uint8)
    width = raw.shape[1]
    blob = raw.tobytes()
    return [blob[i * width : (i + 1) * width].decode("ascii") for i in range(raw.shape[0])]


def words_of(bits_packed: np.ndarray) -> np.ndarray:
    """(n, 16) uint64 words, the first bit the top bit of word 0 (korvane's and FPSim2's order)."""
    return np.ascontiguousarray(bits_packed).view(">u8").astype(np.uint64)


def engine_memory(path: Path):
    """Load time and resident memory of a memory engine, in a fresh process."""
    import subprocess

    code = (
        "import os, time, korvaneLib\n"
        "def rss():\n"
        "    return int(open('/proc/self/statm').read().split()[1]) * os.sysconf('SC_PAGE_SIZE')\n"
        "r0 = rss(); t0 = time.perf_counter()\n"
        f"e = korvaneLib.FPSearchEngineBase({str(path)!r}, 'memory')\n"
        "print(time.perf_counter() - t0, rss() - r0)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout.split()
    return float(out[-2]), int(out[-1])


def count_clusters(path: Path) -> int:
    import h5py

    with h5py.File(path, "r") as f:
        cfp = int(f.attrs["CFPSize"])
        total = 0
        for name, group in f["popCountBins"].items():
            if "clusters" in group and "clusterFP" in group["clusters"]:
                total += group["clusters/clusterFP"].shape[0] // cfp
        return total


def build_korvane(path: Path, ids, bits, threshold: float) -> dict:
    import korvaneLib

    tmp = path.with_suffix(".tmp.h5")
    store = korvaneLib.FingerprintStore(str(tmp), mode="w", cluster_threshold=threshold, cluster_parallel=True)
    t0 = time.perf_counter()
    for start in range(0, len(ids), 100_000):
        texts = texts_of(bits[start : start + 100_000])
        store.append_fingerprints([(i, t, "C") for i, t in zip(ids[start : start + 100_000], texts)])
    append_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)  # the clustering prints a line per bin
    try:
        store.perform_clustering_write()
    finally:
        os.dup2(saved, 1)
        os.close(devnull)
    cluster_s = time.perf_counter() - t0
    store.close()
    os.replace(tmp, path)
    info = {"append_s": append_s, "cluster_s": cluster_s, "n": len(ids)}
    path.with_suffix(".json").write_text(json.dumps(info))
    return info


def build_fpsim2(path: Path, words: np.ndarray) -> None:
    import FPSim2
    import rdkit
    import tables as tb
    from FPSim2.io.backends.pytables import create_schema, sort_db_file

    tmp = str(path) + ".tmp"
    with tb.open_file(tmp, mode="w") as f:
        table = f.create_table(f.root, "fps", create_schema(1024), "Table storing fps",
                               filters=tb.Filters(complib="blosc2", complevel=9, fletcher32=False))
        config = f.create_vlarray(f.root, "config", atom=tb.ObjectAtom())
        config.append("Morgan")
        config.append({"radius": 2, "fpSize": 1024})
        config.append(rdkit.__version__)
        config.append(FPSim2.__version__)
        pop = np.bitwise_count(words).sum(axis=1)
        for start in range(0, len(words), 200_000):
            w = words[start : start + 200_000]
            rows = np.zeros(len(w), dtype=table.dtype)
            rows["fp_id"] = np.arange(start, start + len(w))
            for k in range(16):
                rows[f"f{k + 1}"] = w[:, k]
            rows["popcnt"] = pop[start : start + len(w)]
            table.append(rows)
        table.cols.popcnt.create_index(kind="full")
    sort_db_file(tmp)
    os.replace(tmp, path)


def check_fpsim2_fingerprints(fpe, words, smiles_sample, sample_words) -> str:
    """FPSim2's own fingerprint code on sample molecules, and the words it loaded, against ours."""
    from FPSim2.io.chem import build_fp, load_molecule

    for smi, w in zip(smiles_sample, sample_words):
        row = build_fp(load_molecule(smi), "Morgan", {"radius": 2, "fpSize": 1024}, 0)
        assert np.array_equal(np.array(row[1:17], dtype=np.uint64), w), smi
    loaded = fpe.fps
    order = loaded[:, 0].astype(np.int64)
    assert np.array_equal(loaded[:, 1:17], words[order]), "FPSim2 holds other fingerprint words"
    assert np.array_equal(loaded[:, 17], np.bitwise_count(words[order]).sum(axis=1))
    return f"{len(smiles_sample)} molecules fingerprinted by FPSim2 and all {len(order):,} loaded words equal ours"


def busy_processes(count: int):
    """`count` processes that keep a core busy each, until killed."""
    import subprocess

    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def default_threads(mem, q_texts, timed, busy) -> list:
    """The default thread count (threads=0) against one thread, on a quiet
    machine and then beside `busy` processes that each keep a core busy:
    each query's fastest of 3 runs, the two alternating; the median of the
    per-query ratios default / one thread (below 1: the default is faster)."""
    busy = 2 * (os.cpu_count() or 1) if busy is None else busy
    out = []
    for load in (0, busy):
        procs = busy_processes(load)
        try:
            time.sleep(0.5 if load else 0.0)
            for label, t, k in (("threshold 0.5", 0.5, BIG), ("threshold 0.7", 0.7, BIG), ("top-10", 0.0, 10),
                                ("top-100", 0.0, 100)):
                ratios, ones, defaults = [], [], []
                for qi in timed:
                    best = {1: float("inf"), 0: float("inf")}
                    for _ in range(3):
                        for threads in (1, 0):
                            t0 = time.perf_counter()
                            mem._search(q_texts[qi], t, k, threads=threads)
                            best[threads] = min(best[threads], time.perf_counter() - t0)
                    ratios.append(best[0] / best[1])
                    ones.append(best[1])
                    defaults.append(best[0])
                row = {"threads": "default / one", "busy_processes": load, "search": label,
                       "one_thread_median_ms": ms_stats(ones)[0], "default_median_ms": ms_stats(defaults)[0],
                       "median_ratio": statistics.median(ratios)}
                out.append(row)
                print(json.dumps(row), flush=True)
        finally:
            for p in procs:
                p.kill()
                p.wait()
    return out


def ms_stats(times):
    ms = sorted(t * 1000 for t in times)
    return statistics.median(ms), ms[min(len(ms) - 1, int(round(0.95 * (len(ms) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="200,000 molecules and 50 queries")
    ap.add_argument("--queries", type=int, default=None, help="timed queries (default 200; 50 with --quick)")
    ap.add_argument("--batch", type=int, default=None, help="queries of the batch (default 1000; 200 with --quick)")
    ap.add_argument("--rebuild", action="store_true", help="build and cluster the korvane file again")
    ap.add_argument("--cluster-threshold", type=float, default=DEFAULT_CLUSTER_THRESHOLD,
                    help="clustering threshold of the korvane file (default: korvane's, %(default)s)")
    ap.add_argument("--busy", type=int, default=None,
                    help="busy processes beside the default-thread rows' second round (default: twice the cores)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs of each query per engine, alternating, of which the fastest counts (default 1)")
    args = ap.parse_args()

    import korvaneLib
    from FPSim2 import FPSim2Engine

    data = moses_fps.load()
    n = 200_000 if args.quick else len(data["db_ids"])
    n_queries = args.queries or (50 if args.quick else 200)
    n_batch = args.batch or (200 if args.quick else 1000)
    db_bits, db_ids = data["db_bits"][:n], data["db_ids"][:n]
    words = words_of(db_bits)
    rng = np.random.default_rng(SEED)
    pick = rng.choice(len(data["q_ids"]), n_batch, replace=False)
    q_bits = data["q_bits"][pick]
    q_texts = texts_of(q_bits)
    q_words = words_of(q_bits)
    timed = list(range(n_queries))
    print(f"database {n:,} molecules, {n_queries} timed queries, batch of {n_batch}; "
          f"kernel {korvaneLib.FPSearchEngineBase._simd_kernel()}", flush=True)

    kpath = CACHE / f"bench_kernels_{n}_c{args.cluster_threshold:g}.h5"
    if args.rebuild or not kpath.exists():
        print(f"building and clustering the korvane file at {args.cluster_threshold:g} ...", flush=True)
        build_korvane(kpath, db_ids.tolist(), db_bits, args.cluster_threshold)
    build = json.loads(kpath.with_suffix(".json").read_text())
    fpath = CACHE / f"bench_kernels_{n}.fpsim2.h5"
    if not fpath.exists():
        print("building the FPSim2 file ...", flush=True)
        build_fpsim2(fpath, words)

    fpe = FPSim2Engine(str(fpath))
    fpe.load_query = lambda query, full_sanitization=True: query  # time the search only
    smiles = [line.split()[0] for line in (moses_fps.moses_dir() / "train.smi").read_text().splitlines()[:300]]
    fp_check = check_fpsim2_fingerprints(fpe, words, smiles, words[:300])
    print("fingerprints:", fp_check, flush=True)
    fq = []
    for w in q_words:  # FPSim2's query layout: id, words, popcount (all uint64: no float round trip)
        row = np.zeros(18, dtype=np.uint64)
        row[1:17] = w
        row[17] = np.bitwise_count(w).sum()
        fq.append(row)

    load_s, mem_rss = engine_memory(kpath)
    mem = korvaneLib.FPSearchEngineBase(str(kpath), "memory")
    disk = korvaneLib.FPSearchEngineBase(str(kpath), "disk")
    raw_bytes = n * 128

    rows, checks = [], []

    def compare_all(k_hits, f_res, label):
        f = {db_ids[int(i)]: float(c) for i, c in zip(f_res["mol_id"], f_res["coeff"])}
        k = dict(k_hits)
        if k != f:
            checks.append(f"{label}: korvane {len(k)} hits, FPSim2 {len(f)}, differing {len(set(k.items()) ^ set(f.items()))}")
        return k == f

    def compare_topk(k_hits, f_res, label):
        ks = [s for _, s in k_hits]
        fs = [float(c) for c in f_res["coeff"]]
        same = ks == fs
        if same:
            last = ks[-1] if ks else None
            kid = {i for i, s in k_hits if s != last}
            fid = {db_ids[int(i)] for i, c in zip(f_res["mol_id"], f_res["coeff"]) if float(c) != last}
            same = kid == fid
        if not same:
            checks.append(f"{label}: top-k lists differ")
        return same

    def run(label, k_call, f_call, compare, stats_call=None):
        kt, ft, kc, fc, ok = [], [], [], [], 0
        for qi in timed:  # the two engines alternate, run by run; each query's fastest run counts
            best = [float("inf")] * 4
            for _ in range(args.repeat):
                c0, t0 = time.process_time(), time.perf_counter()
                k_hits = k_call(qi)
                best[0] = min(best[0], time.perf_counter() - t0)
                best[1] = min(best[1], time.process_time() - c0)
                if f_call is not None:
                    c0, t0 = time.process_time(), time.perf_counter()
                    f_res = f_call(qi)
                    best[2] = min(best[2], time.perf_counter() - t0)
                    best[3] = min(best[3], time.process_time() - c0)
            kt.append(best[0])
            kc.append(best[1])
            if f_call is not None:
                ft.append(best[2])
                fc.append(best[3])
                ok += compare(k_hits, f_res, f"{label} query {qi}")
        counts = {}
        if stats_call is not None:
            per = [stats_call(qi)[1] for qi in timed]
            counts = {key: statistics.median(p[key] for p in per) for key in per[0]}
        km, kp = ms_stats(kt)
        row = {"search": label, "korvane_median_ms": km, "korvane_p95_ms": kp, **counts}
        row["korvane_cpu_median_ms"] = ms_stats(kc)[0]
        if ft:
            fm, fp = ms_stats(ft)
            row.update(fpsim2_median_ms=fm, fpsim2_p95_ms=fp, ratio=fm / km, fpsim2_cpu_median_ms=ms_stats(fc)[0],
                       cpu_ratio=ms_stats(fc)[0] / row["korvane_cpu_median_ms"], agree=f"{ok}/{len(timed)}")
        rows.append(row)
        print(json.dumps(row), flush=True)

    for t in (0.3, 0.5, 0.7, 0.9):
        run(f"threshold {t}, all hits",
            lambda qi, t=t: mem._search(q_texts[qi], t, BIG),
            lambda qi, t=t: fpe.similarity(fq[qi], t, n_workers=1),
            compare_all,
            lambda qi, t=t: mem._search_stats(q_texts[qi], t, BIG))
    for k in (10, 100, 1000):
        run(f"top-k {k}",
            lambda qi, k=k: mem._search(q_texts[qi], 0.0, k),
            lambda qi, k=k: fpe.top_k(fq[qi], k, 0.0, n_workers=1),
            compare_topk,
            lambda qi, k=k: mem._search_stats(q_texts[qi], 0.0, k))
    # Answers of thousands of hits handed over as two arrays (search_arrays),
    # as FPSim2 hands over its numpy array.
    def as_pairs(compare):
        return lambda arrays, f_res, label: compare(
            [(i.decode(), float(c)) for i, c in zip(*arrays)], f_res, label)

    run("threshold 0.3, all hits, as arrays",
        lambda qi: mem._search_packed_arrays(q_bits[qi], 0.3, BIG),
        lambda qi: fpe.similarity(fq[qi], 0.3, n_workers=1),
        as_pairs(compare_all))
    run("top-k 1000, as arrays",
        lambda qi: mem._search_packed_arrays(q_bits[qi], 0.0, 1000),
        lambda qi: fpe.top_k(fq[qi], 1000, 0.0, n_workers=1),
        as_pairs(compare_topk))
    # One query on both cores: korvane's single search shares its clusters
    # out to two threads, FPSim2 searches with two workers.
    for t in (0.5, 0.7):
        run(f"threshold {t}, all hits, 2 threads",
            lambda qi, t=t: mem._search(q_texts[qi], t, BIG, threads=2),
            lambda qi, t=t: fpe.similarity(fq[qi], t, n_workers=2),
            compare_all)
    for k in (10, 100):
        run(f"top-k {k}, 2 threads",
            lambda qi, k=k: mem._search(q_texts[qi], 0.0, k, threads=2),
            lambda qi, k=k: fpe.top_k(fq[qi], k, 0.0, n_workers=2),
            compare_topk)
    thread_rows = default_threads(mem, q_texts, timed, args.busy)
    for qi in timed[:20]:  # warm the page cache
        disk._search(q_texts[qi], 0.7, BIG)
    run("disk mode, threshold 0.7 (warm cache)",
        lambda qi: disk._search(q_texts[qi], 0.7, BIG),
        lambda qi: fpe.similarity(fq[qi], 0.7, n_workers=1),
        compare_all,
        lambda qi: disk._search_stats(q_texts[qi], 0.7, BIG))

    # Kernels: the same searches with each popcount kernel.
    kernel_rows = []
    best = korvaneLib.FPSearchEngineBase._simd_kernel()
    for name in korvaneLib.FPSearchEngineBase._supported_simd_kernels():
        korvaneLib.FPSearchEngineBase._select_simd_kernel(name)
        row = {"kernel": name}
        for t, k in ((0.5, BIG), (0.7, BIG), (0.0, 10)):
            ts = []
            for qi in timed:  # CPU time: robust to the machine's other load
                c0 = time.process_time()
                mem._search(q_texts[qi], t, k)
                ts.append(time.process_time() - c0)
            row[f"{'top-10' if k == 10 else t} cpu ms"] = ms_stats(ts)[0]
        kernel_rows.append(row)
        print(json.dumps(row), flush=True)
    korvaneLib.FPSearchEngineBase._select_simd_kernel(best)

    # Batches: the same queries one by one, then as batches. Process CPU time
    # is given beside wall time: on a busy machine a second thread may find
    # no free core, and CPU per query still shows the work done.
    batch_rows = []

    def timed_call(how, call, expected=None):
        c0, t0 = time.process_time(), time.perf_counter()
        got = call()
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        row = {"how": how, "ms_per_query": wall * 1000 / n_batch, "cpu_ms_per_query": cpu * 1000 / n_batch}
        if expected is not None:
            row["same_as_single"] = got == expected
        batch_rows.append(row)
        print(json.dumps(row), flush=True)
        return got

    for t, k, name in ((0.7, BIG, "0.7 all hits"), (0.0, 10, "top-10")):
        singles = timed_call(f"korvane _search in a loop, {name}", lambda: [mem._search(q, t, k) for q in q_texts])
        for threads in (1, 2):
            timed_call(f"korvane _batch_search, {name}, {threads} thread(s)",
                       lambda: mem._batch_search(q_texts, t, k, threads), singles)
    timed_call("FPSim2 similarity in a loop, 0.7", lambda: [fpe.similarity(w, 0.7, n_workers=1) for w in fq])

    summary = {
        "molecules": n,
        "clusters": count_clusters(kpath),
        "clustering_s": build["cluster_s"],
        "clustering_s_per_million": build["cluster_s"] / n * 1e6,
        "memory_engine_load_s": load_s,
        "memory_engine_rss_mb": mem_rss / 2**20,
        "raw_fingerprint_mb": raw_bytes / 2**20,
        "rss_over_raw": mem_rss / raw_bytes,
        "run_index_mb": mem._index_bytes / 2**20,
        "fingerprint_check": fp_check,
        "mismatches": checks[:20],
    }
    print(json.dumps(summary, indent=1), flush=True)
    out = CACHE / f"bench_kernels_{n}_last.json"
    out.write_text(json.dumps({"rows": rows, "threads": thread_rows, "kernels": kernel_rows, "batch": batch_rows,
                               "summary": summary}, indent=1))
    mem.close()
    disk.close()


if __name__ == "__main__":
    main()
