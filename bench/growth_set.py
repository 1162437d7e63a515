"""The 17.6-million-molecule set of the growth benchmark: the 1,760,888 real
MOSES fingerprints (Morgan radius 2, 1024 bits; bench/moses_fps.py) and nine
perturbed copies of them, made without fingerprinting 17.6 million SMILES.

Copy c (1 to 9) moves a share (--fraction) of each fingerprint's set bits
to bits of a donor, its c-th nearest neighbour in the real set (found with
korvane's batch top-k search; bench/growth_perturb.cpp, seeded with c). Each
copy is so a hybrid of two similar real molecules, as a larger library holds
more molecules near each one, not a molecule with random bits (which lowers
every query's scores and flatters the pruning); the popcount of every
fingerprint stays, and the bits' frequencies stay close to the real set's. Its ids are
the real ids with "~c" after them. The set is one raw file of packed rows
(numpy.packbits order) in ~/.cache/korvane/, real molecules first, then copy
1, 2, ...: its first N rows are the set of N molecules.

The check that the pruning is not flattered, written beside the set as JSON
and printed: per copy, the popcount histogram against the real one, and the
nearest-neighbour scores of 500 held-out MOSES queries against the copy
(1,760,888 molecules) against those against the real set (quantiles), by
brute force in numpy; also each copy's similarity to its own source.

    python bench/growth_set.py [--fraction 0.03] [--tune]

--tune prints the check for several fractions on 200,000 molecules, to
choose one; nothing is written. On this set (18 December 2026) any move
lowers the queries' scores: 5 % of the bits, -6 % on the nearest
neighbours' mean score; 20 %, -22 % (a neighbour's bits or bits drawn by
frequency alike). The default, 3 % (one or two bits of each fingerprint),
keeps them within 3.3 % (largest quantile 4.5 %), at the price that each
copy scores about 0.95 with its source: the copies are near-duplicates,
which makes the clustering's job easier than ten times as many real
molecules would (they join their source's clusters), and the top-k of a
query is filled by a molecule's versions.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import moses_fps  # noqa: E402

COPIES = 9
QUANTILES = (0.1, 0.25, 0.5, 0.75, 0.9)


def set_path(fraction: float = 0.03) -> Path:
    return moses_fps.CACHE / f"growth_{10 * 1_760_888}_f{fraction:g}.u8"


def tool() -> str:
    exe = moses_fps.CACHE / "growth_perturb"
    src = Path(__file__).with_name("growth_perturb.cpp")
    if not exe.exists() or exe.stat().st_mtime < src.stat().st_mtime:
        subprocess.run(["g++", "-O2", "-std=c++17", "-o", str(exe), str(src)], check=True)
    return str(exe)


def bit_frequencies(bits: np.ndarray) -> np.ndarray:
    counts = np.zeros(bits.shape[1] * 8)
    for start in range(0, len(bits), 200_000):
        counts += np.unpackbits(bits[start : start + 200_000], axis=1).sum(axis=0)
    return counts / len(bits)


def neighbours(data: dict) -> np.ndarray:
    """Per real row, the rows of its 9 nearest neighbours in the real set, best
    first (itself left out), found with korvane's own batch top-k search of
    the bench_kernels.py database; cached."""
    path = moses_fps.CACHE / "growth_neighbours_1760888.u32"
    n = len(data["db_ids"])
    if path.exists():
        return np.fromfile(path, dtype=np.uint32).reshape(n, COPIES)
    import korvaneLib

    db = moses_fps.CACHE / "bench_kernels_1760888_c0.3.h5"
    if not db.exists():
        sys.exit(f"{db} is missing: run bench/bench_kernels.py first")
    engine = korvaneLib.FPSearchEngineBase(str(db), "memory")
    row_of = {str(mol_id): k for k, mol_id in enumerate(data["db_ids"])}
    out = np.empty((n, COPIES), dtype=np.uint32)
    bits = data["db_bits"]
    for start in range(0, n, 20_000):
        found = engine._batch_search_packed(bits[start : start + 20_000], 0.0, COPIES + 1, 0, ties_by_id=True)
        for k, hits in enumerate(found):
            rows = [row_of[h[0]] for h in hits if row_of[h[0]] != start + k][:COPIES]
            rows += [start + k] * (COPIES - len(rows))
            out[start + k] = rows
        print(f"  neighbours: {start + len(found):,} of {n:,}", end="\r", flush=True)
    engine.close()
    out.tofile(path.with_suffix(".partial"))
    os.replace(path.with_suffix(".partial"), path)
    return out


def perturbed(bits: np.ndarray, freq: np.ndarray, fraction: float, seed: int, donor_bits: np.ndarray) -> np.ndarray:
    """A copy of ``bits``, row k taking bits of ``donor_bits[k]``."""
    with tempfile.TemporaryDirectory() as tmp:
        src, out, fq, dn = (os.path.join(tmp, n) for n in ("in.u8", "out.u8", "freq.f64", "donors.u32"))
        np.concatenate([bits, donor_bits]).tofile(src)
        freq.astype(np.float64).tofile(fq)
        np.concatenate([np.arange(len(bits), 2 * len(bits)), np.arange(len(bits))]).astype(np.uint32).tofile(dn)
        subprocess.run([tool(), src, out, str(bits.shape[1]), fq, repr(fraction), str(seed), dn], check=True)
        return np.fromfile(out, dtype=np.uint8).reshape(-1, bits.shape[1])[: len(bits)]


def words(bits: np.ndarray) -> np.ndarray:
    return bits.view(">u8").astype(np.uint64)


def popcounts(bits: np.ndarray) -> np.ndarray:
    return np.bitwise_count(words(bits)).sum(axis=1)


def nearest_scores(db: np.ndarray, queries: np.ndarray) -> np.ndarray:
    """Each query's best Tanimoto score in ``db`` (brute force)."""
    w, pc = words(db), popcounts(db)
    out = np.empty(len(queries))
    for i, q in enumerate(words(queries)):
        common = np.bitwise_count(w & q).sum(axis=1)
        union = pc + int(np.bitwise_count(q).sum()) - common
        out[i] = np.max(np.where(union > 0, common / np.maximum(union, 1), 1.0))
    return out


def own_scores(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Row by row Tanimoto score of ``a`` and ``b``."""
    wa, wb = words(a), words(b)
    common = np.bitwise_count(wa & wb).sum(axis=1)
    union = np.bitwise_count(wa | wb).sum(axis=1)
    return common / np.maximum(union, 1)


def compare(real: np.ndarray, copy: np.ndarray, queries: np.ndarray, real_nn: np.ndarray) -> dict:
    """How close ``copy`` is to ``real`` in what the pruning feels."""
    bins = np.arange(0, real.shape[1] * 8 + 2)
    h_real = np.histogram(popcounts(real), bins)[0] / len(real)
    h_copy = np.histogram(popcounts(copy), bins)[0] / len(copy)
    nn = nearest_scores(copy, queries)
    q_real, q_copy = np.quantile(real_nn, QUANTILES), np.quantile(nn, QUANTILES)
    return {
        "popcount_histogram_l1": float(np.abs(h_real - h_copy).sum()),
        "nn_quantiles_real": [round(float(x), 4) for x in q_real],
        "nn_quantiles_copy": [round(float(x), 4) for x in q_copy],
        "nn_mean_real": round(float(real_nn.mean()), 4),
        "nn_mean_copy": round(float(nn.mean()), 4),
        "nn_mean_relative_difference": round(float(nn.mean() / real_nn.mean() - 1), 4),
        "nn_largest_quantile_relative_difference": round(float(np.max(np.abs(q_copy / q_real - 1))), 4),
        "copy_to_source_median": round(float(np.median(own_scores(real, copy))), 4),
    }


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--fraction", type=float, default=0.03)
    ap.add_argument("--tune", action="store_true")
    args = ap.parse_args()
    data = moses_fps.load()
    real = data["db_bits"]
    rng = np.random.default_rng(3)
    queries = data["q_bits"][rng.choice(len(data["q_bits"]), 500, replace=False)]
    freq = bit_frequencies(real)
    if args.tune:
        near = neighbours(data)
        picked = rng.choice(len(real), 200_000, replace=False)
        sample = real[picked]
        real_nn = nearest_scores(sample, queries)
        for fraction in (0.01, 0.02, 0.03, 0.05, 0.2):
            copy = perturbed(sample, freq, fraction, 1, real[near[picked, 0]])
            print(f"fraction {fraction}: {json.dumps(compare(sample, copy, queries, real_nn))}", flush=True)
        return
    path = set_path(args.fraction)
    if path.exists():
        print(f"{path} exists")
        return
    real_nn = nearest_scores(real, queries)
    near = neighbours(data)
    checks = {}
    partial = path.with_suffix(".partial")
    with open(partial, "wb") as out:
        out.write(np.ascontiguousarray(real).tobytes())
        for c in range(1, COPIES + 1):
            copy = perturbed(real, freq, args.fraction, c, real[near[:, c - 1]])
            out.write(copy.tobytes())
            if c in (1, COPIES):  # two copies checked in full: a brute-force pass each
                checks[f"copy {c}"] = compare(real, copy, queries, real_nn)
                print(f"copy {c}: {json.dumps(checks[f'copy {c}'])}", flush=True)
            else:
                checks[f"copy {c}"] = {"popcounts_equal_real": bool(np.array_equal(popcounts(copy), popcounts(real)))}
        all_freq = bit_frequencies(copy)
        checks["largest bit frequency difference, last copy"] = round(float(np.abs(all_freq - freq).max()), 5)
    os.replace(partial, path)
    path.with_suffix(".json").write_text(json.dumps({"fraction": args.fraction, "checks": checks}, indent=1))
    print(f"wrote {path}")


def load(n: int, fraction: float = 0.03) -> tuple:
    """The first ``n`` molecules of the set: packed rows (a memory map) and ids."""
    data = moses_fps.load()
    real_ids = [str(i) for i in data["db_ids"]]
    rows = np.memmap(set_path(fraction), dtype=np.uint8, mode="r").reshape(-1, data["db_bits"].shape[1])[:n]
    ids = [mol_id if c == 0 else f"{mol_id}~{c}" for c in range(COPIES + 1) for mol_id in real_ids][:n]
    return rows, ids


if __name__ == "__main__":
    main()
