"""Similarity matrices: every molecule of a database against every other
(NxN), or a set of queries against a database (NxM), as a sparse matrix of
the scores that reach a threshold.

>>> m = similarity_matrix("molecules.h5", 0.7)                  # doctest: +SKIP
>>> m.matrix.shape, m.matrix.nnz
((400, 400), 312)
>>> m.save("neighbours.npz")                                    # doctest: +SKIP

Rows are searched a chunk at a time with the batch kernel on all cores; each
chunk's hits become a piece of the compressed sparse rows as they come, so
memory grows with the hits, not with N x M. Scores are the search's: the
single-precision Tanimoto coefficient, kept when it is at least the threshold.
"""

from __future__ import annotations

import logging
import os
from dataclasses import dataclass, field
from itertools import chain
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from .._types import PathLike
from ..library import Library
from ..queries import ALL, SearchRequest, check_k, check_threshold
from ..search import SearchEngine
from .database import Database, open_database

if TYPE_CHECKING:
    import scipy.sparse  # type: ignore[import-untyped]

__all__ = ["SimilarityMatrix", "similarity_matrix"]

log = logging.getLogger("korvane")

#: Hits kept as Python objects at a time: a chunk of rows is cut to about this.
_HITS_PER_CHUNK = 1_000_000
_MAX_ROWS_PER_CHUNK = 4096
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


@dataclass
class SimilarityMatrix:
    """Scores of rows (``ids``) against columns (``column_ids``): what
    [`similarity_matrix`][korvane.similarity_matrix] returns.

    ``matrix[i, j]`` is the similarity of ``ids[i]`` to ``column_ids[j]``
    where it reaches the threshold, and absent (zero) otherwise. Save it with
    [`save`][korvane.SimilarityMatrix.save] (.npz or .tsv), read an .npz back
    with [`load`][korvane.SimilarityMatrix.load].

    Attributes
    ----------
    ids : list of str
        The rows' ids.
    column_ids : list of str
        The columns' ids.
    matrix : scipy.sparse.csr_matrix
        The scores, float32, with sorted column indices.
    left_out : list of (str, str)
        The queries left out of the rows, as (name, reason): those that could
        not be read. Empty for a database's own matrix and for one loaded
        from a file.
    """

    ids: List[str]
    column_ids: List[str]
    matrix: "scipy.sparse.csr_matrix"
    left_out: List[Tuple[str, str]] = field(default_factory=list)

    def __repr__(self) -> str:
        rows, cols = self.matrix.shape
        return f"<korvane.SimilarityMatrix {rows} x {cols}, {self.matrix.nnz} scores>"

    def entries(self) -> Iterator[Tuple[str, str, float]]:
        """Every stored score, row by row.

        Yields
        ------
        tuple of (str, str, float)
            (row id, column id, score), each row's columns in index order.
        """
        m = self.matrix
        for i, row_id in enumerate(self.ids):
            lo, hi = m.indptr[i], m.indptr[i + 1]
            for j, score in zip(m.indices[lo:hi].tolist(), m.data[lo:hi].tolist()):
                yield row_id, self.column_ids[j], score

    def save(self, path: PathLike) -> None:
        """Writes the matrix to ``path``, whole or not at all (a partial file
        is renamed into place when complete).

        Parameters
        ----------
        path
            The file to write: ".npz" (numpy arrays; the sparse matrix in the
            layout of ``scipy.sparse.save_npz``, which
            ``scipy.sparse.load_npz`` reads, plus the arrays "ids" and
            "column_ids") or ".tsv" (a header, then "query", "id", "score" a
            line: row id, column id and the score's shortest text).

        Raises
        ------
        ValueError
            A suffix other than ".npz" and ".tsv".
        OSError
            The file cannot be written.
        """
        path = Path(path)
        suffix = path.suffix.lower()
        if suffix not in (".npz", ".tsv"):
            raise ValueError(f"a similarity matrix is saved as .npz or .tsv, not {path.name!r}")
        partial = path.with_name(path.name + ".partial")
        if suffix == ".npz":
            m = self.matrix
            with open(partial, "wb") as f:
                np.savez_compressed(f, format=np.array(b"csr"), shape=np.array(m.shape), data=m.data,
                                    indices=m.indices, indptr=m.indptr, ids=np.array(self.ids, dtype=str),
                                    column_ids=np.array(self.column_ids, dtype=str))
        else:
            with open(partial, "w", encoding="utf-8") as out:
                self.write_tsv(out)
        os.replace(partial, path)

    def write_tsv(self, out: IO[str]) -> int:
        """Writes the scores as .tsv text to ``out``.

        Parameters
        ----------
        out
            A text stream.

        Returns
        -------
        int
            How many scores were written.
        """
        from ..output import score_text

        out.write("query\tid\tscore\n")
        n = 0
        for row_id, col_id, score in self.entries():
            out.write(f"{row_id}\t{col_id}\t{score_text(score)}\n")
            n += 1
        return n

    @classmethod
    def load(cls, path: PathLike) -> "SimilarityMatrix":
        """A matrix written by [`save`][korvane.SimilarityMatrix.save] as
        .npz.

        Parameters
        ----------
        path
            The .npz file.

        Returns
        -------
        SimilarityMatrix
            The matrix, as saved.

        Raises
        ------
        FileNotFoundError
            There is no file at ``path``.
        KeyError
            The file lacks one of the arrays that `save` writes.
        ValueError
            The file is not one that numpy reads.
        """
        import scipy.sparse  # type: ignore[import-untyped]

        with np.load(Path(path), allow_pickle=False) as f:
            matrix = scipy.sparse.csr_matrix((f["data"], f["indices"], f["indptr"]), shape=tuple(f["shape"]))
            return cls(f["ids"].tolist(), f["column_ids"].tolist(), matrix)


def similarity_matrix(db: Database, threshold: float = 0.7, *, queries: Any = None, k: Optional[int] = None,
                      threads: int = 0, progress: bool = False) -> SimilarityMatrix:
    """The similarities that reach ``threshold`` between the molecules of
    ``db``, as a sparse matrix.

    Without ``queries``: the symmetric N x N matrix of the database, rows and
    columns in database order (see `korvane.library`), without the diagonal:
    a molecule is not its own neighbour, but a molecule of the same
    fingerprint is (score 1). With ``queries``: an N x M matrix of queries
    (rows) against the database (columns). Scores are the search's: the
    single-precision Tanimoto coefficient, kept when it is at least the
    threshold. Memory grows with the hits, not with N x M.

    Parameters
    ----------
    db : str, os.PathLike or SearchEngine
        A database file or an open [`SearchEngine`][korvane.SearchEngine]
        (whose fingerprints are then read once and kept for the next
        analysis).
    threshold
        The lowest score kept, between 0 and 1.
    queries : str, os.PathLike, iterable or None
        None for the N x N matrix; or a second database file (of the same
        fingerprint type), or a molecule source as [`korvane.build`][korvane.build]
        takes (a SMILES, CSV, TSV or SD file, or (id, SMILES) pairs) whose
        molecules are fingerprinted as the database's; molecules RDKit
        cannot read are left out with a warning on the logger "korvane".
    k
        Keep each row's ``k`` best scores (ties by id, the smaller first);
        None keeps all.
    threads
        0 for every core.
    progress
        Show a progress bar on standard error.

    Returns
    -------
    SimilarityMatrix
        The ids of the rows and columns, and the scores.

    Raises
    ------
    ValueError
        ``threshold``, ``k`` or ``threads`` out of range; a closed engine; a
        ``queries`` database of other fingerprints; or ``queries`` that
        cannot be read (as for [`korvane.build`][korvane.build]).
    TypeError
        ``threshold`` or ``k`` of the wrong type.
    FileNotFoundError
        There is no database file ``db`` (or ``queries`` file).
    IsADirectoryError
        ``db`` is a folder: the analyses read every fingerprint in one
        process, so a sharded database is not one they take.
    korvane.DamagedFileError
        The database file is damaged.

    Examples
    --------
    >>> m = similarity_matrix("molecules.h5", 0.8, k=5)           # doctest: +SKIP
    >>> m.ids[0], m.matrix[0].nnz <= 5                            # doctest: +SKIP
    ('MOSES_TR0000009', True)
    >>> m.save("neighbours.npz")                                  # doctest: +SKIP
    """
    threshold = check_threshold(threshold)
    limit = check_k(k)
    check_threads(threads)
    with open_database(db) as engine:
        library = engine.library()
        if queries is None:
            matrix = search_rows(engine, library.words, threshold, limit, threads=threads, progress=progress,
                                 columns=library, self_rows=True)
            return SimilarityMatrix(list(library.ids), list(library.ids), matrix)
        row_ids, rows, left_out = _query_rows(engine, queries)
        matrix = search_rows(engine, rows, threshold, limit, threads=threads, progress=progress, columns=library)
        return SimilarityMatrix(row_ids, list(library.ids), matrix, left_out)


def check_threads(threads: int) -> None:
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 0:
        raise ValueError(f"threads must be an int of at least 0 (0: every core), not {threads!r}")


def search_rows(engine: SearchEngine, rows: np.ndarray, threshold: float, limit: int = ALL, *, threads: int = 0,
                progress: bool = False, columns: Library, self_rows: bool = False) -> "scipy.sparse.csr_matrix":
    """The CSR matrix of the hits of each fingerprint of ``rows`` (uint64
    store words or packed uint8 rows) in ``engine``'s database, at most
    ``limit`` a row. With ``self_rows``, row i is the database's molecule i:
    its own hit is left out."""
    import scipy.sparse  # type: ignore[import-untyped]
    from tqdm.auto import tqdm

    n = len(rows)
    counts = np.zeros(n, dtype=np.int64)
    cols: List[np.ndarray] = []
    vals: List[np.ndarray] = []
    ask = limit if not self_rows or limit == ALL else limit + 1
    chunk = min(_MAX_ROWS_PER_CHUNK, max(n, 1))
    request = SearchRequest(threshold, ask, threads=threads)
    start = 0
    with tqdm(total=n, disable=not progress, unit=" rows", desc="similarity matrix", dynamic_ncols=True) as bar:
        while start < n:
            stop = min(n, start + chunk)
            hits = engine.search_rows(rows[start:stop], request, ties_by_id=limit != ALL)
            piece_counts, piece_cols, piece_vals = _piece(hits, columns, start if self_rows else None, limit)
            counts[start:stop] = piece_counts
            cols.append(piece_cols.astype(np.int32) if len(columns) < 2**31 else piece_cols)
            vals.append(piece_vals)
            bar.update(stop - start)
            per_row = max(1.0, len(piece_cols) / (stop - start))
            chunk = int(min(_MAX_ROWS_PER_CHUNK, max(16, _HITS_PER_CHUNK / per_row)))
            start = stop
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=indptr[1:])
    indices = np.concatenate(cols) if cols else np.zeros(0, dtype=np.int32)
    data = np.concatenate(vals) if vals else np.zeros(0, dtype=np.float32)
    del cols, vals
    if indptr[-1] < 2**31 and len(columns) < 2**31:
        indptr = indptr.astype(np.int32)
    else:
        indices = indices.astype(np.int64)
    matrix = scipy.sparse.csr_matrix((data, indices, indptr), shape=(n, len(columns)))
    matrix.sort_indices()
    return matrix


def _piece(hits: Sequence[Sequence[Any]], columns: Library, first_row: Optional[int],
           limit: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """One chunk's hits as (hits per row, column indices, scores), each
    row's own hit left out when the rows start at database row ``first_row``,
    at most ``limit`` a row (the hits come best first)."""
    lengths = np.fromiter(map(len, hits), dtype=np.int64, count=len(hits))
    total = int(lengths.sum())
    if total == 0:
        return lengths, np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.float32)
    hit_ids, scores = zip(*chain.from_iterable(hits))
    cols = np.fromiter(map(columns.rows.__getitem__, hit_ids), dtype=np.int64, count=total)
    vals = np.fromiter(scores, dtype=np.float32, count=total)
    if first_row is None and limit == ALL:
        return lengths, cols, vals
    row_of = np.repeat(np.arange(len(hits), dtype=np.int64), lengths)
    keep = np.ones(total, dtype=bool)
    if first_row is not None:
        keep = cols != row_of + first_row
    if limit != ALL:
        # Place of each kept hit within its row: keep the first `limit`.
        kept_before = np.cumsum(keep) - keep
        row_start = np.repeat(np.concatenate(([0], np.cumsum(np.bincount(row_of[keep], minlength=len(hits)))[:-1])),
                              lengths)
        keep &= (kept_before - row_start) < limit
    lengths = np.bincount(row_of[keep], minlength=len(hits)).astype(np.int64)
    return lengths, cols[keep], vals[keep]


def _is_database(path: Path) -> bool:
    if not path.is_file():
        return False
    with open(path, "rb") as f:
        return f.read(8) == _HDF5_SIGNATURE


def _query_rows(engine: SearchEngine, queries: Any) -> Tuple[List[str], np.ndarray, List[Tuple[str, str]]]:
    """The ids and fingerprints of the queries of an NxM matrix, and the
    queries left out (name, reason)."""
    if isinstance(queries, (str, os.PathLike)) and _is_database(Path(queries)):
        return (*_database_rows(engine, Path(queries)), [])
    from ..sources import read_molecules

    ids: List[str] = []
    rows: List[np.ndarray] = []
    left_out: List[Tuple[str, str]] = []
    for m in read_molecules(queries, auto_ids=False):
        # A query without an id is shown as what it is: its SMILES.
        name = m.id if m.id else (m.smiles or f"line {m.line}")
        problem = m.problem
        if problem is None:
            try:
                rows.append(engine.encoder.encode_packed(m.smiles, m.line))
            except ValueError as e:
                problem = str(e)
        if problem is not None:
            log.warning("left out query %s: %s", name, problem)
            left_out.append((name, problem))
            continue
        ids.append(name)
    width = engine.fp_store.fp_bits_size // 8  # type: ignore[union-attr]
    return ids, np.stack(rows) if rows else np.zeros((0, width), dtype=np.uint8), left_out


def _database_rows(engine: SearchEngine, path: Path) -> Tuple[List[str], np.ndarray]:
    with open_database(path) as other:
        if other.fp_store.fp_bits_size != engine.fp_store.fp_bits_size or (  # type: ignore[union-attr]
                other.fingerprint_type != engine.fingerprint_type):
            raise ValueError(f"{path} holds other fingerprints ({other.fingerprint_type}) than {engine.path} "
                             f"({engine.fingerprint_type}): their scores would mean nothing")
        library = other.library()
        return list(library.ids), library.words
