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

The picks are found lazily (korvaneLib's MaxMinPicker): each molecule keeps
the largest similarity it has been compared for, in a heap, and only the
molecule on top is compared with the picks made since (in one call of the
popcount kernel), until one is up to date on top. The picks are those of
comparing every molecule with every pick, at a small part of the cost (and
RDKit's LazyBitVectorPick's for the same first pick); O(N) memory beside the
fingerprints. Ctrl-C is seen between batches of picks.
"""

from __future__ import annotations

from typing import List, NamedTuple, Optional, Sequence

import korvaneLib
import numpy as np

from ..library import Library, popcounts
from .database import Database, open_database

__all__ = ["Pick", "pick_diverse"]

_ROWS_PER_STEP = 8192
# Picks asked of the picker per call: Ctrl-C is seen between calls.
_PICKS_PER_CALL = 64


class Pick(NamedTuple):
    """A molecule picked by [`pick_diverse`][korvane.pick_diverse].

    Attributes
    ----------
    id : str
        The molecule's id.
    distance : float or None
        Its smallest distance (1 - Tanimoto, in double precision) to the
        molecules picked before it; None for the first pick and for seeds.
    """

    id: str
    distance: Optional[float]


def pick_diverse(db: Database, n: int, *, seed_ids: Optional[Sequence[str]] = None) -> List[Pick]:
    """``n`` diverse molecules of ``db`` by MaxMin, in the order picked.

    Each pick after the first is a molecule whose smallest distance (1 -
    Tanimoto, from exact bit counts) to the molecules picked before it is the
    largest; a tie goes to the smaller id. Without seeds the first pick is
    the molecule farthest from the database's mean fingerprint. The picks are
    those of comparing every molecule with every pick, found lazily at a
    small part of the cost.

    Parameters
    ----------
    db : str, os.PathLike or SearchEngine
        A database file or an open [`SearchEngine`][korvane.SearchEngine]
        (whose fingerprints are then read once and kept for the next
        analysis).
    n
        How many molecules to pick, seeds included.
    seed_ids
        Ids picked first, in this order (they count towards ``n``).

    Returns
    -------
    list of Pick
        The picks, in the order picked.

    Raises
    ------
    ValueError
        ``n`` below 1, below the number of seeds or above the number of
        molecules; a seed given twice; or a closed engine.
    KeyError
        A seed that is not in the database.
    TypeError
        ``n`` that is not an int, or ``seed_ids`` given as a single str.
    FileNotFoundError
        There is no database file ``db``.
    IsADirectoryError
        ``db`` is a folder (a sharded database is not analysed).
    korvane.DamagedFileError
        The database file is damaged.

    Examples
    --------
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
    ranks = np.ascontiguousarray(library.id_ranks(), dtype=np.int64)
    first = seed_rows if seed_rows else [_smallest(_centre_similarities(library), ranks)]
    picks = [Pick(library.ids[row], None) for row in first]
    if n > len(picks):
        picker = korvaneLib.MaxMinPicker(np.ascontiguousarray(library.words, dtype=np.uint64),
                                         np.ascontiguousarray(library.popcounts, dtype=np.int32), ranks, first)
        while len(picks) < n:
            for row, distance in picker.pick(min(_PICKS_PER_CALL, n - len(picks))):
                picks.append(Pick(library.ids[row], distance))
    return picks


def _smallest(values: np.ndarray, ranks: np.ndarray) -> int:
    """The row of the smallest value, a tie to the smallest id."""
    tied = np.flatnonzero(values == values.min())
    return int(tied[np.argmin(ranks[tied])])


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
