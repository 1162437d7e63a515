"""Sphere-exclusion (leader) clustering of a whole database.

>>> clusters = sphere_exclusion("molecules.h5", 0.6)            # doctest: +SKIP
>>> clusters[0][0]                          # the first leader
'MOSES_TR0000102'

The molecules are taken in database order (see
:mod:`korvane.library`: by increasing popcount, then as stored). A
molecule that is in no cluster yet leads a new one, which takes every
molecule of no cluster yet whose Tanimoto coefficient to the leader reaches
the threshold (the search's single-precision score). No two leaders reach the
threshold together, and every molecule reaches its own leader.
"""

from __future__ import annotations

from typing import List

import numpy as np

from ..queries import check_threshold
from .database import Database, open_database
from .matrix import check_threads, search_rows

__all__ = ["sphere_exclusion"]

_ROWS_PER_STEP = 2048


def sphere_exclusion(db: Database, threshold: float = 0.6, *, threads: int = 0,
                     progress: bool = False) -> List[List[str]]:
    """The sphere-exclusion (leader) clusters of ``db`` at Tanimoto
    ``threshold``.

    The molecules are taken in database order (see `korvane.library`: by
    increasing popcount, then as stored). A molecule that is in no cluster yet
    leads a new one, which takes every molecule of no cluster yet whose
    Tanimoto coefficient to the leader reaches the threshold (the search's
    single-precision score). No two leaders reach the threshold together, and
    every molecule reaches its own leader.

    Parameters
    ----------
    db : str, os.PathLike or SearchEngine
        A database file or an open [`SearchEngine`][korvane.SearchEngine]
        (whose fingerprints are then read once and kept for the next
        analysis).
    threshold
        The score a member reaches with its leader, between 0 and 1.
    threads
        0 for every core.
    progress
        Show a progress bar on standard error.

    Returns
    -------
    list of list of str
        The clusters as lists of ids, the leader first and then its members
        in database order, the clusters in the order of their leaders.

    Raises
    ------
    ValueError
        ``threshold`` or ``threads`` out of range, or a closed engine.
    TypeError
        ``threshold`` that is not a number.
    FileNotFoundError
        There is no database file ``db``.
    IsADirectoryError
        ``db`` is a folder (a sharded database is not analysed).
    korvane.DamagedFileError
        The database file is damaged.

    Examples
    --------
    >>> [len(c) for c in sphere_exclusion("molecules.h5", 0.7)][:3]  # doctest: +SKIP
    [1, 4, 1]
    """
    from tqdm.auto import tqdm

    threshold = check_threshold(threshold)
    check_threads(threads)
    with open_database(db) as engine:
        library = engine.library()
        n = len(library)
        cluster_of = np.full(n, -1, dtype=np.int64)
        leaders: List[int] = []
        with tqdm(total=n, disable=not progress, unit=" molecules", desc="sphere exclusion",
                  dynamic_ncols=True) as bar:
            for start in range(0, n, _ROWS_PER_STEP):
                rows = np.arange(start, min(n, start + _ROWS_PER_STEP))
                rows = rows[cluster_of[rows] < 0]
                hits = search_rows(engine, library.words[rows], threshold, threads=threads, columns=library)
                for j, row in enumerate(rows.tolist()):
                    if cluster_of[row] >= 0:
                        continue
                    cluster_of[row] = len(leaders)
                    members = hits.indices[hits.indptr[j] : hits.indptr[j + 1]]
                    cluster_of[members[cluster_of[members] < 0]] = len(leaders)
                    leaders.append(row)
                bar.update(min(n, start + _ROWS_PER_STEP) - start)
    by_cluster = np.argsort(cluster_of, kind="stable")
    bounds = np.searchsorted(cluster_of[by_cluster], np.arange(len(leaders) + 1))
    clusters: List[List[str]] = []
    for c, leader in enumerate(leaders):
        members = by_cluster[bounds[c] : bounds[c + 1]].tolist()
        clusters.append([library.ids[leader]] + [library.ids[m] for m in members if m != leader])
    return clusters
