"""Taylor-Butina clustering of a whole database.

>>> clusters = butina("molecules.h5", threshold=0.6)             # doctest: +SKIP
>>> clusters[0][:3]                         # the largest cluster, centroid first
['MOSES_TR0000412', 'MOSES_TR0000007', 'MOSES_TR0000093']

The clusters are those of RDKit's ``rdkit.ML.Cluster.Butina.ClusterData``
run on the molecules in database order (see :mod:`korvane.library`)
with the distances 1 - Tanimoto and the cutoff 1 - threshold, each in double
precision, and ``reordering=False``:

- two molecules are neighbours when 1 - s <= 1 - threshold, s being their
  Tanimoto coefficient c / (a + b - c) as a double;
- molecules are taken by decreasing number of neighbours, a tie by
  decreasing place in database order;
- each molecule not yet in a cluster starts one: itself (the centroid), then
  its neighbours that are in no cluster yet, in database order.

Neighbours come from the similarity matrix searched a little below the
threshold; the pairs whose single-precision score lies near it are decided
again from their exact common-bit counts, so that no pair is decided
otherwise than by the double-precision test.
"""

from __future__ import annotations

from typing import List

import numpy as np

from ..queries import check_threshold
from ..library import Library, popcounts
from .database import Database, open_database
from .matrix import check_threads, search_rows

__all__ = ["butina"]

#: The search runs this far below the threshold; scores within it of the
#: threshold are decided again from exact counts. A single-precision score is
#: within 1e-7 of the exact quotient, far inside this margin.
_MARGIN = 1e-5


def butina(db: Database, threshold: float = 0.6, *, threads: int = 0, progress: bool = False) -> List[List[str]]:
    """The Taylor-Butina clusters of ``db`` at Tanimoto ``threshold``.

    Equal to RDKit's ``Butina.ClusterData(dists, n, 1 - threshold,
    isDistData=True)`` with ``dists`` the distances 1 - Tanimoto of the
    molecules in database order (see `korvane.library`), in double precision,
    ids in place of positions. Every molecule is in exactly one cluster; a
    molecule without neighbours is a cluster of its own.

    Parameters
    ----------
    db : str, os.PathLike or SearchEngine
        A database file or an open [`SearchEngine`][korvane.SearchEngine]
        (whose fingerprints are then read once and kept for the next
        analysis).
    threshold
        Two molecules are neighbours when their Tanimoto coefficient reaches
        it; between 0 and 1.
    threads
        0 for every core.
    progress
        Show a progress bar on standard error.

    Returns
    -------
    list of list of str
        The clusters as lists of ids, the centroid first, in the order they
        are formed (the largest first).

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
    >>> for cluster in butina("molecules.h5", 0.7)[:2]:           # doctest: +SKIP
    ...     print(cluster[0], len(cluster))
    MOSES_TR0000412 14
    MOSES_TR0000019 11
    """
    threshold = check_threshold(threshold)
    check_threads(threads)
    with open_database(db) as engine:
        library = engine.library()
        neighbours = neighbour_matrix(engine, library, threshold, threads=threads, progress=progress)
    return [[library.ids[i] for i in cluster] for cluster in cluster_rows(neighbours.indptr, neighbours.indices)]


def neighbour_matrix(engine, library: Library, threshold: float, *, threads: int = 0, progress: bool = False):
    """The CSR matrix of the neighbour pairs of the database (1 - s <= 1 -
    threshold in double precision), without the diagonal, sorted indices."""
    import scipy.sparse  # type: ignore[import-untyped]

    search_at = max(0.0, threshold - _MARGIN)
    matrix = search_rows(engine, library.words, search_at, threads=threads, progress=progress, columns=library,
                         self_rows=True)
    near = np.flatnonzero(matrix.data < np.float32(min(1.0, threshold + _MARGIN)))
    if len(near) == 0:
        return matrix
    row_of = np.repeat(np.arange(matrix.shape[0]), np.diff(matrix.indptr))
    keep = np.ones(matrix.nnz, dtype=bool)
    keep[near] = _neighbours_exactly(library, row_of[near], matrix.indices[near], threshold)
    counts = np.bincount(row_of[keep], minlength=matrix.shape[0])
    indptr = np.zeros(matrix.shape[0] + 1, dtype=matrix.indptr.dtype)
    np.cumsum(counts, out=indptr[1:])
    return scipy.sparse.csr_matrix((matrix.data[keep], matrix.indices[keep], indptr), shape=matrix.shape)


def _neighbours_exactly(library: Library, rows: np.ndarray, cols: np.ndarray, threshold: float) -> np.ndarray:
    """Whether each pair (rows[i], cols[i]) passes 1 - s <= 1 - threshold
    with s the double-precision quotient of its exact counts."""
    out = np.empty(len(rows), dtype=bool)
    cutoff = 1.0 - threshold
    for lo in range(0, len(rows), 65536):
        r, c = rows[lo : lo + 65536], cols[lo : lo + 65536]
        common = popcounts(library.words[r] & library.words[c]).astype(np.float64)
        union = library.popcounts[r].astype(np.float64) + library.popcounts[c] - common
        with np.errstate(invalid="ignore", divide="ignore"):
            similarity = np.where(union == 0, 0.0, common / union)
        out[lo : lo + 65536] = (1.0 - similarity) <= cutoff
    return out


def cluster_rows(indptr: np.ndarray, indices: np.ndarray) -> List[List[int]]:
    """Butina's clusters of rows, from each row's neighbours (CSR, sorted,
    without the row itself)."""
    n = len(indptr) - 1
    counts = np.diff(indptr)
    # Decreasing neighbour count, a tie by decreasing row.
    order = np.lexsort((-np.arange(n), -counts))
    seen = np.zeros(n, dtype=bool)
    clusters: List[List[int]] = []
    for row in order.tolist():
        if seen[row]:
            continue
        seen[row] = True
        nbrs = indices[indptr[row] : indptr[row + 1]]
        if len(nbrs):
            nbrs = nbrs[~seen[nbrs]]
            seen[nbrs] = True
            clusters.append([row] + nbrs.tolist())
        else:
            clusters.append([row])
    return clusters
