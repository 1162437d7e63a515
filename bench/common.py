"""Shared helpers of the benchmark scripts: seeded molecule generators."""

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
