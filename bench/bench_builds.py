"""Search speed of this build of korvaneLib against another build, on real
molecules, in one run: for checking that a change made no search slower.

Run by hand:
    .venv/bin/python bench/bench_builds.py --other DIR [--molecules 1760888] [--queries 200] [--rounds 3]

DIR holds the other build's korvaneLib extension module (for example a
checkout of an earlier commit built with CMake: cmake -S old -B old/build
-DKORVANE_BUILD_PYTHON=ON ...; cmake --build old/build --target korvaneLib).
Both builds search the same file (MOSES, RDKit Morgan radius 2, 1024 bits,
clustered at 0.15 by this build; bench/moses_fps.py) with the same held-out
queries through the text entry points that both have: memory mode, one
thread, thresholds 0.5 / 0.7 / 0.9 (all hits), top-10 and top-100, and a
batch of the queries at 0.7; disk mode at 0.7. Each build runs in its own
process, alternately, --rounds times; the table gives each build's best
median ms per query and the ratio other / this (above 1: this build is faster).
The answers of the two builds are checked equal. First each build builds a
file of its own from the same fingerprint texts (append, then clustering, on
all cores), timed.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import moses_fps  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = [("threshold 0.5", 0.5, 2**31 - 1), ("threshold 0.7", 0.7, 2**31 - 1), ("threshold 0.9", 0.9, 2**31 - 1),
         ("top-10", 0.0, 10), ("top-100", 0.0, 100)]

# Builds a file (append in batches of 100,000 texts, then cluster) in a child
# process with the build under test first on sys.path; prints the seconds.
BUILD_CHILD = r"""
import json, sys, time
import numpy as np
import korvaneLib
path, fps_file = sys.argv[1:3]
data = np.load(fps_file)
rows, ids = data["rows"], [str(i) for i in data["ids"]]
raw = (np.unpackbits(rows, axis=1) + ord("0")).astype(np.uint8)
blob = raw.tobytes().decode("ascii")
width = raw.shape[1]
texts = [blob[i : i + width] for i in range(0, len(blob), width)]
smiles = "CC(C)Cc1ccc(cc1)[C@@H](C)C(=O)O"
start = time.perf_counter()
store = korvaneLib.FingerprintStore(path, mode="w")
for b in range(0, len(ids), 100_000):
    store.append_fingerprints(list(zip(ids[b : b + 100_000], texts[b : b + 100_000], [smiles] * len(ids[b : b + 100_000]))))
appended = time.perf_counter()
store.perform_clustering_write()
store.close()
print(json.dumps({"append": appended - start, "cluster": time.perf_counter() - appended}))
"""

# Runs in a child process with the build under test first on sys.path.
CHILD = r"""
import json, statistics, sys, time
import korvaneLib
path, queries_file, out_file = sys.argv[1:4]
queries = open(queries_file).read().split()
cases = json.loads(sys.argv[4])
result = {"module": korvaneLib.__file__, "ms": {}, "answers": {}}
def timed(call, items):
    times = []
    for item in items:
        start = time.perf_counter(); call(item); times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)
engine = korvaneLib.FPSearchEngineBase(path, "memory")
for name, threshold, k in cases:
    result["ms"][name] = timed(lambda q: engine._search(q, threshold, k), queries)
    result["answers"][name] = [sorted(engine._search(q, threshold, k)) for q in queries[:20]]
start = time.perf_counter()
batch = engine._batch_search(queries, 0.7, 2**31 - 1, 1)
result["ms"]["batch at 0.7"] = (time.perf_counter() - start) * 1000 / len(queries)
result["answers"]["batch at 0.7"] = [sorted(h) for h in batch[:20]]
engine.close()
disk = korvaneLib.FPSearchEngineBase(path, "disk")
disk._search(queries[0], 0.7, 2**31 - 1)
result["ms"]["disk, threshold 0.7"] = timed(lambda q: disk._search(q, 0.7, 2**31 - 1), queries)
disk.close()
json.dump(result, open(out_file, "w"))
"""


def texts_of(rows: np.ndarray) -> list:
    raw = (np.unpackbits(rows, axis=1) + ord("0")).astype(np.uint8)
    blob = raw.tobytes().decode("ascii")
    width = raw.shape[1]
    return [blob[i : i + width] for i in range(0, len(blob), width)]


def build_file(path: str, ids, rows) -> None:
    import korvaneLib

    store = korvaneLib.FingerprintStore(path, mode="w", cluster_parallel=True)
    for b in range(0, len(ids), 100_000):
        store.append_fingerprints(list(zip(ids[b : b + 100_000], texts_of(rows[b : b + 100_000]),
                                           ["C"] * len(ids[b : b + 100_000]))))
    store.perform_clustering_write()
    store.close()


def time_build(build_dir: str, path: str, fps_file: str) -> dict:
    env = dict(os.environ, PYTHONPATH=build_dir)
    done = subprocess.run([sys.executable, "-c", BUILD_CHILD, path, fps_file], env=env, check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def run(build_dir: str, path: str, queries_file: str, tmp: str) -> dict:
    out = os.path.join(tmp, "result.json")
    env = dict(os.environ, PYTHONPATH=build_dir)
    subprocess.run([sys.executable, "-c", CHILD, path, queries_file, out, json.dumps(CASES)], env=env, check=True)
    with open(out) as f:
        return json.load(f)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--other", required=True, help="folder of the other build's korvaneLib module")
    ap.add_argument("--molecules", type=int, default=1_760_888)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build-rounds", type=int, default=None, help="rounds of the build timing (default: --rounds)")
    args = ap.parse_args()
    import korvaneLib

    this_dir = os.path.dirname(korvaneLib.__file__)
    data = moses_fps.load()
    ids = [str(i) for i in data["db_ids"][: args.molecules]]
    rows = data["db_bits"][: args.molecules]
    rng = np.random.default_rng(5)
    queries = texts_of(data["q_bits"][rng.choice(len(data["q_bits"]), args.queries, replace=False)])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db.h5")
        fps_file = os.path.join(tmp, "fps.npz")
        np.savez(fps_file, rows=rows, ids=np.array(ids))
        builds = {}
        for _ in range(args.rounds if args.build_rounds is None else args.build_rounds):
            for who, where in (("other", os.path.abspath(args.other)), ("this", this_dir)):
                scratch = os.path.join(tmp, f"build-{who}.h5")
                seconds = time_build(where, scratch, fps_file)
                os.unlink(scratch)
                for step, value in seconds.items():
                    builds.setdefault(who, {})[step] = min(value, builds.get(who, {}).get(step, value))
        build_file(path, ids, rows)
        queries_file = os.path.join(tmp, "queries.txt")
        with open(queries_file, "w") as f:
            f.write("\n".join(queries))
        best = {"this": {}, "other": {}}
        answers = {}
        for _ in range(args.rounds):
            for who, where in (("other", os.path.abspath(args.other)), ("this", this_dir)):
                result = run(where, path, queries_file, tmp)
                answers[who] = result["answers"]
                for name, ms in result["ms"].items():
                    best[who][name] = min(ms, best[who].get(name, ms))
                print(f"  {who}: {result['module']}", flush=True)
        assert answers["this"] == answers["other"], "the builds answer differently"
    print(f"\n{len(ids):,} molecules; build from fingerprint texts in batches of 100,000, best of rounds:\n")
    print("| build step | other build s | this build s | ratio other / this |")
    print("|---|---|---|---|")
    for step in ("append", "cluster"):
        o, t = builds["other"][step], builds["this"][step]
        print(f"| {step} | {o:.1f} | {t:.1f} | {o / t:.2f} |")
    print(f"\n{len(ids):,} molecules, {len(queries)} queries, memory mode unless said, one thread\n")
    print("| search | other build ms | this build ms | ratio other / this |")
    print("|---|---|---|---|")
    for name in best["this"]:
        o, t = best["other"][name], best["this"][name]
        print(f"| {name} | {o:.3f} | {t:.3f} | {o / t:.2f} |")


if __name__ == "__main__":
    main()
