"""Molecule fixtures and a brute-force oracle for the korvane package tests.

The oracle fingerprints with RDKit's generators directly (not through
korvane) and scores every pair in numpy: c / (a + b - c) as a correctly
rounded single-precision quotient.
"""

from pathlib import Path

import numpy as np

DATA = Path(__file__).resolve().parent.parent / "data"
SAMPLE = DATA / "moses_400.smi"  # 400 MOSES molecules ("SMILES id" lines)
QUERIES = DATA / "moses_queries.smi"  # 12 held-out MOSES molecules


def read_smi(path=SAMPLE):
    """(id, SMILES) pairs of a SMILES file."""
    pairs = []
    for line in Path(path).read_text().splitlines():
        smiles, mol_id = line.split()[:2]
        pairs.append((mol_id, smiles))
    return pairs


def morgan_bits(smiles_list, radius=2, bits=1024):
    """0/1 uint8 matrix of RDKit Morgan fingerprints."""
    from rdkit import Chem
    from rdkit.Chem import rdFingerprintGenerator

    gen = rdFingerprintGenerator.GetMorganGenerator(radius=radius, fpSize=bits)
    return np.array([gen.GetFingerprintAsNumPy(Chem.MolFromSmiles(s)) for s in smiles_list], dtype=np.uint8)


def tanimoto(db_bits, query_bits):
    """Single-precision Tanimoto of one query against every row."""
    a = db_bits.sum(axis=1).astype(np.int64)
    b = int(query_bits.sum())
    c = (db_bits.astype(np.int64) @ query_bits.astype(np.int64)).astype(np.int64)
    union = a + b - c
    with np.errstate(invalid="ignore", divide="ignore"):
        scores = np.where(union == 0, np.float32(0), c.astype(np.float32) / union.astype(np.float32))
    return scores.astype(np.float32)


def oracle(ids, db_bits, query_bits, threshold, k=None):
    """[(id, score)] reaching threshold, best first (ties by id), at most k."""
    scores = tanimoto(db_bits, query_bits)
    hits = [(ids[i], float(scores[i])) for i in np.nonzero(scores >= np.float32(threshold))[0]]
    hits.sort(key=lambda h: (-h[1], h[0]))
    return hits if k is None else hits[:k]


def assert_same_hits(got, expected, tol=0.0):
    """got (hits with .id and .score) equals the oracle's answer: the same
    number, best first, the same scores (within tol), each id with its own
    score; ids may differ only among hits of equal score at a limit's cut."""
    assert [h.score for h in got] == sorted((h.score for h in got), reverse=True), "hits are not best first"
    assert len(got) == len(expected)
    for h, (_, score) in zip(got, expected):
        assert abs(h.score - score) <= tol
    exp = dict(expected)
    cut = expected[-1][1] if expected else None
    for h in got:
        if h.id in exp:
            assert abs(h.score - exp[h.id]) <= tol, h
        else:
            assert abs(h.score - cut) <= tol, f"{h} is not among the expected hits"
