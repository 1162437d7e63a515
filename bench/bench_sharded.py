"""Sharded databases on a local Dask cluster against one database file.

Run by hand (needs Dask: pip install 'korvane[distributed]', and the MOSES
molecules: python scripts/get_moses.py):

    .venv/bin/python bench/bench_sharded.py [--molecules 1936962] [--shards 1 2 4 8]
        [--workers 2] [--queries 200] [--threshold 0.7] [--k 10] [--keep DIR]

The database: the first --molecules lines of MOSES train.smi, then test.smi
(all 1,760,737 of them by default; --molecules 0 for every line). Queries:
--queries molecules of MOSES test_scaffolds.smi, which is not in the database.

One file, built by korvane.build with --workers fingerprinting processes and
searched in this process, is the baseline. Each sharded database is built by
korvane.distributed.build on a LocalCluster of --workers worker processes of
one thread each, then searched through ShardedSearchEngine on the same cluster.
Every answer of the sharded engine is checked against the file's.

Figures, for each: build seconds; load seconds (opening the engine: every
shard loaded on its worker); size of the files; per-query latency of search(threshold) and top_k(k), median and 95th
percentile over the queries; batch throughput (all queries in one
batch_search, queries per second); and the merge: the client's time to merge
the shards' answers to one batch, measured apart on the shards' own answers.
Last, the median single query asked over the workers' direct lines (the
default for a search of a few queries) against Dask's actor calls,
alternating query by query.
SMILES are not looked up (smiles=False): the core's SMILES look-up costs about
3 ms a hit and would hide the search.
"""

from __future__ import annotations

import argparse
import heapq
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

MOSES = Path(os.environ.get("KORVANE_DATA", Path.home() / ".cache" / "korvane" / "moses"))


def write_input(path: Path, n: int) -> int:
    """The first n MOSES molecules (train, then test) as one SMILES file."""
    written = 0
    with open(path, "w") as out:
        for name in ("train.smi", "test.smi"):
            with open(MOSES / name) as f:
                for line in f:
                    if n and written >= n:
                        return written
                    out.write(line)
                    written += 1
    return written


def read_queries(n: int) -> list:
    smiles = []
    with open(MOSES / "test_scaffolds.smi") as f:
        for line in f:
            smiles.append(line.split()[0])
            if len(smiles) == n:
                break
    return smiles


def percentiles(ms: list) -> tuple:
    ms = sorted(ms)
    return statistics.median(ms), ms[min(len(ms) - 1, int(0.95 * len(ms)))]


def time_queries(engine, texts, args) -> dict:
    """Latency and throughput figures, and the answers (to compare)."""
    lat_t, lat_k, answers = [], [], []
    for t in texts:
        t0 = time.perf_counter()
        answers.append(engine.search(t, args.threshold, smiles=False))
        lat_t.append((time.perf_counter() - t0) * 1000)
        t0 = time.perf_counter()
        answers.append(engine.top_k(t, args.k, smiles=False))
        lat_k.append((time.perf_counter() - t0) * 1000)
    t0 = time.perf_counter()
    batch = engine.batch_search(texts, args.threshold, smiles=False)
    batch_s = time.perf_counter() - t0
    return {"search": percentiles(lat_t), "top_k": percentiles(lat_k), "qps": len(texts) / batch_s,
            "answers": answers, "batch": batch}


def merge_ms(engine, texts, threshold) -> float:
    """The client's share of a sharded batch: merging the shards' answers,
    timed on answers fetched beforehand."""
    from korvane import SearchRequest
    from korvane.distributed.engine import _order, _search_shard

    packed, _ = engine.encoder.encode_batch_packed(texts)
    request = SearchRequest.check(threshold)
    answers = {}
    engine._each_shard(_search_shard, "searched", {i: (packed, request) for i in range(engine.shards)},
                       lambda i, a: answers.__setitem__(i, a))
    t0 = time.perf_counter()
    merged = [[] for _ in texts]
    for i in sorted(answers):
        for q, hits in enumerate(answers[i]):
            merged[q] = list(heapq.merge(merged[q], hits, key=_order))
    return (time.perf_counter() - t0) * 1000


def line_or_actor(engine, texts, threshold) -> tuple:
    """Median single-query latency (ms) with the shards asked over their
    workers' direct lines (the default for a search of a few queries) and
    through Dask's actor calls, query by query alternately."""
    import korvane.distributed.engine as de

    short = de._SHORT_BATCH
    on_line, on_actor = [], []
    try:
        for t in texts:
            for setting, out in ((short, on_line), (0, on_actor)):
                de._SHORT_BATCH = setting
                t0 = time.perf_counter()
                engine.search(t, threshold, smiles=False)
                out.append((time.perf_counter() - t0) * 1000)
    finally:
        de._SHORT_BATCH = short
    return statistics.median(on_line), statistics.median(on_actor)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--molecules", type=int, default=1_760_737)
    ap.add_argument("--shards", type=int, nargs="+", default=[1, 2, 4, 8])
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--threshold", type=float, default=0.7)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--keep", metavar="DIR", help="build here and keep the databases (default: a temporary folder)")
    args = ap.parse_args()

    from distributed import Client, LocalCluster

    import korvane
    import korvane.distributed as kd

    root = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    root.mkdir(parents=True, exist_ok=True)
    src = root / "moses.smi"
    n = write_input(src, args.molecules)
    queries = read_queries(args.queries)
    print(f"{n} molecules, {len(queries)} queries, threshold {args.threshold}, k {args.k}, "
          f"{args.workers} workers of 1 thread, {os.cpu_count()} cores (shared)", file=sys.stderr)
    rows = []

    one = root / "one.h5"
    t0 = time.perf_counter()
    korvane.build(src, one, workers=args.workers, overwrite=True)
    build_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    engine = korvane.SearchEngine(one)
    load_s = time.perf_counter() - t0
    texts = [engine.fingerprint(q) for q in queries]
    base = time_queries(engine, texts, args)
    engine.close()
    rows.append(("1 file", build_s, load_s, base, 0.0, os.path.getsize(one)))
    print(f"one file: built in {build_s:.1f} s", file=sys.stderr)

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        for shards in args.shards:
            folder = root / f"moses-{shards}.shards"
            t0 = time.perf_counter()
            kd.build(src, folder, shards=shards, client=client, overwrite=True)
            build_s = time.perf_counter() - t0
            t0 = time.perf_counter()
            with kd.ShardedSearchEngine(folder, client) as engine:
                load_s = time.perf_counter() - t0
                got = time_queries(engine, texts, args)
                assert got["answers"] == base["answers"] and got["batch"] == base["batch"], \
                    f"{shards} shards answer differently"
                merge = merge_ms(engine, texts, args.threshold)
                line_ms, actor_ms = line_or_actor(engine, texts, args.threshold)
                print(f"{shards} shards: one query {line_ms:.2f} ms over the workers' lines, "
                      f"{actor_ms:.2f} ms through Dask's actor calls", file=sys.stderr)
            size = sum(f.stat().st_size for f in folder.glob("*.h5"))
            rows.append((f"{shards} shards", build_s, load_s, got, merge, size))
            print(f"{shards} shards: built in {build_s:.1f} s, answers identical", file=sys.stderr)

    print(f"\n{n:,} MOSES molecules; {len(texts)} queries (MOSES test scaffolds); threshold {args.threshold}, "
          f"top-k {args.k}; LocalCluster of {args.workers} worker processes x 1 thread\n")
    print("| database | build s | load s | files MB | search ms p50 / p95 | top-k ms p50 / p95 "
          "| batch q/s | vs file | merge ms / batch |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, build_s, load_s, f, merge, size in rows:
        print(f"| {name} | {build_s:.1f} | {load_s:.2f} | {size / 2**20:.0f} "
              f"| {f['search'][0]:.1f} / {f['search'][1]:.1f} | {f['top_k'][0]:.1f} / {f['top_k'][1]:.1f} "
              f"| {f['qps']:.0f} | {f['qps'] / base['qps']:.2f} | {merge:.1f} |")
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
