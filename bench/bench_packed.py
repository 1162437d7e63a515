"""Packed fingerprints against fingerprint texts across the core boundary, on
real molecules, in one run.

Run by hand:  .venv/bin/python bench/bench_packed.py [--molecules 500000] [--queries 1000] [--repeats 3]

Fingerprints: RDKit Morgan, radius 2, 1024 bits of the MOSES molecules
(bench/moses_fps.py, cached), as the package's fingerprinting workers deliver
them: rows of packed bytes. Two ways into korvaneLib, timed alternately:

- appending: the text path turns each batch of packed rows into "0"/"1"
  texts and calls append_fingerprints with (id, text, SMILES) triples (what
  the package did); the packed path hands the rows to append_packed as they
  are. Batches of 50,000 into a fresh file each, best of --repeats.
- querying, memory mode, one thread, a file clustered at 0.15: held-out
  queries searched one by one with _search(text) against
  _search_packed(row) (threshold 0.7, and top-10), and as one batch with
  _batch_search(texts) against _batch_search_packed(rows) (0.7). The package's
  old top-10 path is timed too: the text query for one hit more, sorted by id,
  searched again whenever the extra hit tied the last (the core could not
  order ties by id), against one packed search with ties_by_id.

Every answer pair is checked equal (as sets where only the tie order may
differ). Prints ms and the ratio text / packed.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import moses_fps  # noqa: E402

BATCH = 50_000
SMILES = "CC(C)Cc1ccc(cc1)[C@@H](C)C(=O)O"  # a typical length; the row is fixed-size anyway


def texts_of(rows: np.ndarray) -> list:
    raw = (np.unpackbits(rows, axis=1) + ord("0")).astype(np.uint8)
    blob = raw.tobytes().decode("ascii")
    width = raw.shape[1]
    return [blob[i : i + width] for i in range(0, len(blob), width)]


def append(path: str, ids, rows, packed: bool) -> float:
    import korvaneLib

    store = korvaneLib.FingerprintStore(path, mode="w")
    start = time.perf_counter()
    for b in range(0, len(ids), BATCH):
        batch_ids, batch_rows = ids[b : b + BATCH], rows[b : b + BATCH]
        smiles = [SMILES] * len(batch_ids)
        if packed:
            assert store.append_packed(batch_ids, batch_rows, smiles) == []
        else:
            store.append_fingerprints(list(zip(batch_ids, texts_of(batch_rows), smiles)))
    seconds = time.perf_counter() - start
    store.close()
    return seconds


def old_top_k(engine, text: str, k: int) -> list:
    """The package's former top-k: one hit more, sorted by id, searched again at a tie."""
    hits = sorted(engine._search(text, 0.0, k + 1), key=lambda h: (-h[1], h[0]))
    if len(hits) > k and hits[k][1] == hits[k - 1][1]:
        last = hits[k - 1][1]
        below = float(np.nextafter(np.float32(last), np.float32(0)))
        hits = sorted((h for h in engine._search(text, below, 2**31 - 1) if h[1] >= last), key=lambda h: (-h[1], h[0]))
    return hits[:k]


def per_query_ms(call, items) -> float:
    times = []
    for item in items:
        start = time.perf_counter()
        call(item)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--molecules", type=int, default=500_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    import korvaneLib

    data = moses_fps.load()
    ids = [str(i) for i in data["db_ids"][: args.molecules]]
    rows = np.ascontiguousarray(data["db_bits"][: args.molecules])
    rng = np.random.default_rng(3)
    q_rows = np.ascontiguousarray(data["q_bits"][rng.choice(len(data["q_bits"]), args.queries, replace=False)])
    q_texts = texts_of(q_rows)
    print(f"{len(ids):,} MOSES molecules, {len(q_rows):,} held-out queries, kernel "
          f"{korvaneLib.FPSearchEngineBase._simd_kernel()}", flush=True)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db.h5")
        text_s, packed_s = [], []
        for _ in range(args.repeats):
            text_s.append(append(path, ids, rows, packed=False))
            packed_s.append(append(path, ids, rows, packed=True))
        print(f"| append {len(ids):,} molecules (s) | text {min(text_s):.2f} | packed {min(packed_s):.2f} "
              f"| ratio {min(text_s) / min(packed_s):.2f} |", flush=True)

        store = korvaneLib.FingerprintStore(path, mode="a", cluster_parallel=True)
        store.perform_clustering_write()
        store.close()
        engine = korvaneLib.FPSearchEngineBase(path, "memory")
        for t, r in zip(q_texts[:50], q_rows[:50]):
            assert engine._search(t, 0.7, 2**31 - 1) == engine._search_packed(r, 0.7, 2**31 - 1)
            assert old_top_k(engine, t, 10) == engine._search_packed(r, 0.0, 10, ties_by_id=True)
        rows_out = []
        for name, text_call, packed_call in [
            ("threshold 0.7", lambda t: engine._search(t, 0.7, 2**31 - 1),
             lambda r: engine._search_packed(r, 0.7, 2**31 - 1)),
            ("top-10", lambda t: engine._search(t, 0.0, 10), lambda r: engine._search_packed(r, 0.0, 10)),
            ("top-10, ties by id (package)", lambda t: old_top_k(engine, t, 10),
             lambda r: engine._search_packed(r, 0.0, 10, ties_by_id=True)),
        ]:
            text_ms, packed_ms = [], []
            for _ in range(args.repeats):
                text_ms.append(per_query_ms(text_call, q_texts))
                packed_ms.append(per_query_ms(packed_call, q_rows))
            rows_out.append((name, min(text_ms), min(packed_ms)))
        assert [sorted(h) for h in engine._batch_search(q_texts, 0.7, 2**31 - 1, 1)] == \
            [sorted(h) for h in engine._batch_search_packed(q_rows, 0.7, 2**31 - 1, 1)]
        text_b, packed_b = [], []
        for _ in range(args.repeats):
            start = time.perf_counter()
            engine._batch_search(q_texts, 0.7, 2**31 - 1, 1)
            text_b.append((time.perf_counter() - start) * 1000 / len(q_texts))
            start = time.perf_counter()
            engine._batch_search_packed(q_rows, 0.7, 2**31 - 1, 1)
            packed_b.append((time.perf_counter() - start) * 1000 / len(q_rows))
        rows_out.append((f"batch of {len(q_rows):,} at 0.7", min(text_b), min(packed_b)))
        engine.close()
        print("| query (median ms per query, one thread) | text | packed | ratio |")
        print("|---|---|---|---|")
        for name, t, p in rows_out:
            print(f"| {name} | {t:.3f} | {p:.3f} | {t / p:.2f} |")


if __name__ == "__main__":
    main()
