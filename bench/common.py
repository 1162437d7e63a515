"""Shared helpers of the benchmark scripts: seeded molecule generators."""

import os

import numpy as np

BITS = 1024


def fingerprint_texts(bits: np.ndarray) -> list:
    """Rows of a 0/1 uint8 matrix as fingerprint texts."""
    raw = (bits + ord("0")).astype(np.uint8).tobytes()
    width = bits.shape[1]
    return [raw[i * width : (i + 1) * width].decode("ascii") for i in range(bits.shape[0])]


def random_bits(rng: np.random.Generator, n: int, lo: int = 20, hi: int = 80, width: int = BITS) -> np.ndarray:
    """n random fingerprints with lo to hi set bits each (uniform positions)."""
    counts = rng.integers(lo, hi + 1, n)
    cols = rng.integers(0, width, (n, hi))
    keep = np.arange(hi)[None, :] < counts[:, None]
    bits = np.zeros((n, width), dtype=np.uint8)
    rows = np.broadcast_to(np.arange(n)[:, None], cols.shape)
    bits[rows[keep], cols[keep]] = 1
    return bits


def molecule_batch(rng: np.random.Generator, start: int, n: int) -> list:
    """(id, fingerprint text, SMILES) triples with ChEMBL-like ids."""
    texts = fingerprint_texts(random_bits(rng, n))
    smiles = ["CCO", "c1ccccc1", "CC(=O)O", "CCN(CC)CC", "OC1CCCCC1"]
    return [(f"CHEMBL{start + i:07d}", t, smiles[i % 5]) for i, t in enumerate(texts)]


class CentroidModel:
    """Fingerprints with realistic similarity structure: each molecule is one
    of `centroids` random centroids (20 to 80 set bits) with about 15% of its
    bits dropped and a few random bits added. Seeded and reproducible."""

    def __init__(self, seed: int = 7, centroids: int = 3000, width: int = BITS, drop: float = 0.15, add: int = 4):
        self.rng = np.random.default_rng(seed)
        self.width, self.drop, self.add = width, drop, add
        self.centres = random_bits(self.rng, centroids, 20, 80, width)

    def bits(self, n: int) -> np.ndarray:
        rng = self.rng
        bits = self.centres[rng.integers(0, len(self.centres), n)].copy()
        bits &= (rng.random(bits.shape) >= self.drop).astype(np.uint8)
        cols = rng.integers(0, self.width, (n, self.add))
        bits[np.arange(n)[:, None], cols] = 1
        return bits

    def batch(self, start: int, n: int) -> list:
        texts = fingerprint_texts(self.bits(n))
        return [(f"CHEMBL{start + i:07d}", t, "CCO") for i, t in enumerate(texts)]


def build_database(path: str, n: int, seed: int = 7, batch: int = 100_000, **store_kwargs) -> None:
    """A database of n molecules from a CentroidModel (not clustered)."""
    import korvaneLib

    model = CentroidModel(seed)
    store = korvaneLib.FingerprintStore(path, mode="w", **store_kwargs)
    for start in range(0, n, batch):
        store.append_fingerprints(model.batch(start, min(batch, n - start)))
    store.close()


class RssSampler:
    """Peak resident memory of this process while a block runs (sampled
    every 5 ms from /proc; the code under test must release the GIL)."""

    def __enter__(self):
        import threading

        self.page = os.sysconf("SC_PAGE_SIZE")
        self.start = self.peak = self._rss()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _rss(self) -> int:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * self.page

    def _run(self):
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, self._rss())

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self._rss())
        self.extra_mb = (self.peak - self.start) / 1e6
        self.peak_mb = self.peak / 1e6


def read_smi(path, limit=None) -> list:
    """(id, SMILES) pairs of a "SMILES id" file, at most `limit` of them."""
    out = []
    with open(path) as f:
        for line in f:
            smiles, mol_id = line.split()[:2]
            out.append((mol_id, smiles))
            if limit is not None and len(out) == limit:
                break
    return out
