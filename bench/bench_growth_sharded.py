"""The growth set (bench/growth_set.py, 17.6 million molecules) in 2, 4 and 8
shards on a Dask cluster of separate processes, started with Dask's own
commands: ``dask scheduler`` and ``dask worker`` (one thread each), on this
machine as they would run on several.

The shard files are written here, each as korvane writes a shard (the
store's packed append, ids routed by korvane.distributed.shard_of, clustered
at 0.3 on every core), with the manifest korvane.distributed writes. Then,
per shard count:
- load: opening korvane.distributed.ShardedSearchEngine (every shard loaded
  on a worker);
- single queries: p50 and p95 of 100 held-out queries at threshold 0.7 and
  top-10, asked one at a time; beside them the slowest shard's own search of
  each query (each shard file searched in this process, one thread), whose
  median the sharded search is compared with (the overhead);
- batch throughput: 1,000 queries at 0.7 in one batch_search;
- a worker killed (SIGKILL) 0.1 s into a batch of 3,000 queries: the answer
  must not change, and the killed worker's shards load elsewhere (the
  batch's time with and without the kill tells that it was inside).
Every answer is checked against the shards' own answers merged here.

    python bench/bench_growth_sharded.py [--molecules 17608880] [--shards 2 4 8] [--workers 2]
"""

from __future__ import annotations

import argparse
import heapq
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import growth_set  # noqa: E402
import moses_fps  # noqa: E402

DASK = str(Path(sys.executable).with_name("dask"))


def build_shards(n: int, shards: int) -> Path:
    import korvaneLib
    from korvane.distributed.manifest import MANIFEST, Manifest, ShardEntry, shard_of
    from korvane.fingerprints import FingerprintType

    folder = moses_fps.CACHE / f"growth_{n}_s{shards}.shards"
    if (folder / MANIFEST).exists():
        return folder
    folder.mkdir(parents=True, exist_ok=True)
    rows, ids = growth_set.load(n)
    which = np.fromiter((shard_of(i, shards) for i in ids), dtype=np.int32, count=n)
    fp = FingerprintType()
    entries, counts, database_ids = [], [], []
    t0 = time.perf_counter()
    for k in range(shards):
        name = f"shard-{k:04d}.h5"
        store = korvaneLib.FingerprintStore(str(folder / name), mol_id_max_chars=23, mode="w",
                                            fpSize=fp.store_bits, fp_params=fp.to_json(), cluster_threshold=0.3,
                                            cluster_parallel=True)
        mine = np.flatnonzero(which == k)
        t1 = time.perf_counter()
        for start in range(0, len(mine), 200_000):
            part = mine[start : start + 200_000]
            store.append_packed([ids[i] for i in part], np.ascontiguousarray(rows[part]), ["C"] * len(part))
        saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        t2 = time.perf_counter()
        try:
            store.perform_clustering_write()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(devnull)
        t3 = time.perf_counter()
        store.build_mol_id_index_table()
        print(f"  shard {k}: {len(mine):,} molecules, append {t2 - t1:.1f} s, clustering {t3 - t2:.1f} s",
              flush=True)
        database_ids.append(store.database_id)
        store.close()
        entries.append(ShardEntry(k, name, len(mine)))
        counts.append(len(mine))
    manifest = Manifest(folder, tuple(entries), fp, fp.to_json(), fp.store_bits, 23, 0.3, "")
    manifest.with_counts(counts).with_ids(database_ids).write()
    print(f"  built {shards} shards of {n:,} molecules in {time.perf_counter() - t0:.0f} s", flush=True)
    return folder


def start_cluster(workers: int, logs: Path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    address = f"tcp://127.0.0.1:{port}"
    commands = [[DASK, "scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"]]
    commands += [[DASK, "worker", address, "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard",
                  "--memory-limit", "0", "--name", f"w{i}"] for i in range(workers)]
    procs = []
    for i, command in enumerate(commands):
        with open(logs / f"dask{i}.log", "w") as log:
            procs.append(subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=log))
    return address, procs


def stop_cluster(procs) -> None:
    for p in procs:
        p.terminate()
    for p in procs:
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()


def own_answers(folder: Path, shards: int, queries: np.ndarray, requests) -> dict:
    """Per request, each query's merged answer of the shard files searched
    here, and the slowest shard's time of each query."""
    import korvane

    answers = {name: [[] for _ in queries] for name, _ in requests}
    slowest = {name: np.zeros(len(queries)) for name, _ in requests}
    for k in range(shards):
        with korvane.SearchEngine(folder / f"shard-{k:04d}.h5", follow=False) as engine:
            for name, request in requests:
                for q, row in enumerate(queries):
                    t = time.perf_counter()
                    hits = engine.search_rows(row[None, :], request)[0]
                    slowest[name][q] = max(slowest[name][q], time.perf_counter() - t)
                    answers[name][q] = list(heapq.merge(answers[name][q], [tuple(h[:2]) for h in hits],
                                                        key=lambda h: (-h[1], h[0])))[: request.limit]
    return {"answers": answers, "slowest_ms": {name: slowest[name] * 1e3 for name in slowest}}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--molecules", type=int, default=10 * 1_760_888)
    ap.add_argument("--shards", type=int, nargs="+", default=[2, 4, 8])
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--kill-only", action="store_true", help="only the killed worker, on shards built before")
    args = ap.parse_args()
    import korvane.distributed as kd
    import korvaneLib
    from distributed import Client
    from korvane.queries import SearchRequest

    cpu = next(line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name"))
    print(f"{cpu}, kernel {korvaneLib.FPSearchEngineBase._simd_kernel()}, {os.cpu_count()} cores; "
          f"{args.molecules:,} molecules, {args.workers} dask worker processes", flush=True)
    data = moses_fps.load()
    rng = np.random.default_rng(9)
    picked = rng.choice(len(data["q_bits"]), args.queries + args.batch, replace=False)
    single, batch = data["q_bits"][picked[: args.queries]], data["q_bits"][picked[args.queries :]]
    requests = [("t=0.7", SearchRequest.check(0.7, None, threads=1)), ("top-10", SearchRequest.check(0.0, 10, threads=1))]
    results = {}
    for shards in args.shards:
        folder = build_shards(args.molecules, shards)
        own = None if args.kill_only else own_answers(folder, shards, single, requests)
        logs = folder / "logs"
        logs.mkdir(exist_ok=True)
        address, procs = start_cluster(args.workers, logs)
        try:
            client = Client(address, timeout=60)
            client.wait_for_workers(args.workers, timeout=60)
            t0 = time.perf_counter()
            engine = kd.ShardedSearchEngine(folder, client)
            entry = {"load_s": time.perf_counter() - t0}
            for name, request in requests if own is not None else []:
                times, wrong = [], 0
                for q, row in enumerate(single):
                    t = time.perf_counter()
                    hits = engine.search_packed(row[None, :], request, smiles=False, properties=False)[0]
                    times.append((time.perf_counter() - t) * 1e3)
                    wrong += [(h.id, h.score) for h in hits] != own["answers"][name][q]
                p50, p95 = np.percentile(times, [50, 95])
                slow = float(np.median(own["slowest_ms"][name]))
                entry[name] = {"p50_ms": p50, "p95_ms": p95, "slowest_shard_median_ms": slow,
                               "overhead_ms": p50 - slow, "wrong": wrong}
            request = SearchRequest.check(0.7, None)
            t = time.perf_counter()
            expected = engine.search_packed(batch, request, smiles=False, properties=False)
            entry["batch_queries_per_s"] = len(batch) / (time.perf_counter() - t)
            entry["batch_kill"] = kill_during(client, engine, batch, request, expected)
            engine.close()
            client.close()
        finally:
            stop_cluster(procs)
        results[shards] = entry
        print(f"{shards} shards: {json.dumps(entry)}", flush=True)
    out = moses_fps.CACHE / f"growth_sharded_{args.molecules}{'_kill' if args.kill_only else ''}.json"
    out.write_text(json.dumps(results, indent=1))
    print(f"wrote {out}")


def kill_during(client, engine, batch, request, expected) -> dict:
    """Kills one worker process 0.1 s into a batch of three times the
    queries (well inside it: its shards must then load on the other worker);
    the answer must not change. Also the batch's time without a kill."""
    batch = np.concatenate([batch] * 3)
    expected = expected * 3
    t = time.perf_counter()
    engine.search_packed(batch, request, smiles=False, properties=False)
    unharmed_s = time.perf_counter() - t
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    outcome = {}

    def run():
        try:
            t = time.perf_counter()
            outcome["answer"] = engine.search_packed(batch, request, smiles=False, properties=False)
            outcome["s"] = time.perf_counter() - t
        except Exception as e:  # noqa: BLE001 - reported
            outcome["error"] = repr(e)

    thread = threading.Thread(target=run)
    thread.start()
    time.sleep(0.1)
    os.kill(pids[victim], signal.SIGKILL)
    thread.join(600)
    same = "answer" in outcome and [[(h.id, h.score) for h in hits] for hits in outcome["answer"]] == \
        [[(h.id, h.score) for h in hits] for hits in expected]
    client.wait_for_workers(len(pids), timeout=120)
    return {"same_answer": same, "seconds": outcome.get("s"), "unharmed_seconds": unharmed_s,
            "error": outcome.get("error")}


if __name__ == "__main__":
    main()
