"""Diverse subsets by MaxMin picking.

>>> picks = pick_diverse("molecules.h5", 100)                   # doctest: +SKIP
>>> picks[1]
Pick(id='MOSES_TR0001734', distance=0.9545454545454546)

Distances are 1 - Tanimoto, in double precision from exact bit counts (two
empty fingerprints have similarity 0). Each pick after the first is a
molecule whose smallest distance to the molecules picked before it is the
largest; a tie goes to the smaller id. Without seeds the first pick is the
molecule farthest from the database's centre: the mean fingerprint m (each
bit's share of the molecules that set it), the distance of a fingerprint x to
it being 1 - x.m / (|x|^2 + |m|^2 - x.m), the Tanimoto coefficient extended
to real vectors; a tie again goes to the smaller id.

Each pick costs one pass over the fingerprints (numpy popcounts of the
packed words): O(N n) time for n picks, O(N) memory beside them.
"""

from __future__ import annotations

from typing import List, NamedTuple, Optional, Sequence

import numpy as np

from ..library import Library, popcounts
from .database import Database, open_database

__all__ = ["Pick", "pick_diverse"]

_ROWS_PER_STEP = 8192


class Pick(NamedTuple):
    """A picked molecule and its smallest distance to the molecules picked
    before it (None for the first pick and for seeds)."""

    id: str
    distance: Optional[float]


def pick_diverse(db: Database, n: int, *, seed_ids: Optional[Sequence[str]] = None) -> List[Pick]:
    """``n`` diverse molecules of ``db`` (a database file or an open
    :class:`~korvane.SearchEngine`) by MaxMin, in the order picked; the
    ``seed_ids`` first when given (they count towards ``n``).

    ValueError when ``n`` is below 1 (or below the number of seeds) or above
    the number of molecules, or when a seed is given twice; KeyError for a
    seed that is not in the database.

    >>> [p.id for p in pick_diverse("molecules.h5", 3, seed_ids=["MOSES_TR0000001"])]  # doctest: +SKIP
    ['MOSES_TR0000001', 'MOSES_TR0000320', 'MOSES_TR0000017']
    """
    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"n must be an int, not {type(n).__name__}")
    if isinstance(seed_ids, str):
        raise TypeError("seed_ids must be a sequence of ids, not a single str")
    seeds = list(seed_ids) if seed_ids is not None else []
    if len(set(seeds)) != len(seeds):
        raise ValueError("seed_ids names a molecule twice")
    if n < max(1, len(seeds)):
        raise ValueError(f"n must be at least 1 and at least the {len(seeds)} seeds, not {n}")
    with open_database(db) as engine:
        library = engine.library()
        if n > len(library):
            raise ValueError(f"n is {n} but the database holds {len(library)} molecules")
        seed_rows = library.rows_of(seeds, "seed id").tolist()
        return _max_min(library, n, seed_rows)


def _max_min(library: Library, n: int, seed_rows: List[int]) -> List[Pick]:
    ranks = library.id_ranks()
    # The largest similarity of each molecule to the picks so far; +inf once picked.
    nearest = np.full(len(library), -np.inf)
    picks: List[Pick] = []

    def take(row: int, distance: Optional[float]) -> None:
        picks.append(Pick(library.ids[row], distance))
        np.maximum(nearest, _similarities(library, row), out=nearest)
        nearest[row] = np.inf

    if seed_rows:
        for row in seed_rows:
            take(row, None)
    else:
        take(_smallest(_centre_similarities(library), ranks), None)
    while len(picks) < n:
        row = _smallest(nearest, ranks)
        take(row, 1.0 - float(nearest[row]))
    return picks


def _smallest(values: np.ndarray, ranks: np.ndarray) -> int:
    """The row of the smallest value, a tie to the smallest id."""
    tied = np.flatnonzero(values == values.min())
    return int(tied[np.argmin(ranks[tied])])


def _similarities(library: Library, row: int) -> np.ndarray:
    """Tanimoto of every molecule to molecule ``row``, in double precision."""
    common = popcounts(library.words & library.words[row]).astype(np.float64)
    union = library.popcounts.astype(np.float64) + float(library.popcounts[row]) - common
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(union == 0, 0.0, common / union)


def _bits(words: np.ndarray) -> np.ndarray:
    """0/1 uint8 rows of fingerprint words (bit j of the fingerprint at j)."""
    return np.unpackbits(words.astype(">u8").view(np.uint8), axis=1)


def _centre_similarities(library: Library) -> np.ndarray:
    """Each molecule's Tanimoto coefficient to the mean fingerprint, from
    integers: with s_b the molecules setting bit b, N molecules and x.s the
    sum of s over the bits x sets, it is N x.s / (N^2 |x| + sum s^2 - N x.s)."""
    n = len(library)
    counts = np.zeros(library.words.shape[1] * 64, dtype=np.int64)
    for lo in range(0, n, _ROWS_PER_STEP):
        counts += _bits(library.words[lo : lo + _ROWS_PER_STEP]).sum(axis=0, dtype=np.int64)
    dots = np.empty(n, dtype=np.float64)
    for lo in range(0, n, _ROWS_PER_STEP):
        dots[lo : lo + _ROWS_PER_STEP] = _bits(library.words[lo : lo + _ROWS_PER_STEP]).astype(np.int64) @ counts
    squares = float((counts * counts).sum())
    numerator = n * dots
    denominator = float(n) * n * library.popcounts + squares - numerator
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(denominator == 0, 0.0, numerator / denominator)
