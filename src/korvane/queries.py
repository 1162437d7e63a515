"""Where a query comes in: what a caller gives becomes a fingerprint and a
checked :class:`SearchRequest`, and nothing behind this module checks again.

Both search engines, of one file and of a sharded database, turn queries into
packed fingerprints with a :class:`QueryEncoder` and their options into a
:class:`SearchRequest` here, so that they accept and refuse the same queries
with the same messages. The command line and the server hand the engines the
same two values.

>>> request = SearchRequest.check(0.6, k=10, metric="dice")
>>> request.limit, request.metric_options()
(10, {'metric': 'dice', 'alpha': 0.5, 'beta': 0.5})
"""

from __future__ import annotations

import threading
import warnings
from pathlib import Path
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .fingerprints import FingerprintType, Fingerprinter, pack_texts
from .fps import packed_from_fps_bytes
from .limits import DEFAULT_METRIC, METRICS


Query = Any  # str (SMILES or fingerprint text), rdkit.Chem.Mol, rdkit ExplicitBitVect, FPS bytes or a packed uint8 row

ALL = 2**31 - 1
"""The core's limit when every hit is wanted."""
_BITS = frozenset("01")


def check_threshold(threshold: float) -> float:
    if isinstance(threshold, bool) or not isinstance(threshold, (int, float)):
        raise TypeError(f"threshold must be a number, not {type(threshold).__name__}")
    if not 0.0 <= threshold <= 1.0:
        raise ValueError(f"threshold must be between 0 and 1, not {threshold}")
    return float(threshold)


def check_k(k: Optional[int]) -> int:
    """The limit of hits for ``k``: :data:`ALL` for None."""
    if k is None:
        return ALL
    if isinstance(k, bool) or not isinstance(k, int):
        raise TypeError(f"k must be an int or None, not {type(k).__name__}")
    if k < 1:
        raise ValueError(f"k must be at least 1 (or None for every hit), not {k}")
    return min(k, ALL)


def check_threads(threads: int) -> int:
    """``threads`` checked: 0 (one per core) or more."""
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"threads must be 0 (one per core) or more, not {threads}")
    return threads


def check_weights(alpha: float, beta: float) -> None:
    """Tversky's weights checked: TypeError for one that is not a number,
    ValueError for one outside [0, 1] (RDKit's range) or NaN."""
    for name, value in (("alpha", alpha), ("beta", beta)):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{name} must be a number, not {type(value).__name__}")
        if not 0.0 <= value <= 1.0:
            raise ValueError(f"{name} must be between 0 and 1, not {value}")


#: Tversky's weights when none are given; other metrics take only these.
DEFAULT_WEIGHTS = (0.5, 0.5)


def check_metric(metric: str, alpha: float = 0.5, beta: float = 0.5) -> Dict[str, Any]:
    """The metric keywords of the core's searches, checked: ValueError for an
    unknown metric, Tversky weights outside [0, 1] (RDKit's range), or
    weights other than the defaults with a metric that has none (they would
    change nothing, and a caller who sets them expects them to)."""
    if metric not in METRICS:
        raise ValueError(f"unknown metric {metric!r}; choose one of {', '.join(METRICS)}")
    check_weights(alpha, beta)
    if metric != "tversky":
        for name, value, default in (("alpha", alpha, DEFAULT_WEIGHTS[0]), ("beta", beta, DEFAULT_WEIGHTS[1])):
            if value != default:
                raise ValueError(f"{name} weighs Tversky's score only; the {metric} metric takes no {name} "
                                 f"(give metric='tversky', or leave {name} out)")
    return {"metric": metric, "alpha": float(alpha), "beta": float(beta)}


def check_top_k(k: Optional[int]) -> None:
    if k is None:
        raise TypeError("top_k needs k; use search() for every hit")


@dataclass(frozen=True)
class SearchRequest:
    """A search's options, checked.

    Make one with [`check`][korvane.SearchRequest.check]; the engines trust
    one they are given (in [`search_packed`][korvane.Engine.search_packed]).

    Attributes
    ----------
    threshold : float
        The lowest score of a hit, between 0 and 1.
    limit : int
        The most hits a query gets: `ALL` (2**31 - 1) for every hit.
    metric : str
        One of [`METRICS`][korvane.METRICS].
    alpha : float
        Tversky's weight of the query's own bits (0.5 for the other metrics).
    beta : float
        Tversky's weight of the molecule's own bits (0.5 for the other
        metrics).
    threads : int
        The threads of a file engine's search (0: one per core); a sharded
        engine searches each shard on one thread.

    Examples
    --------
    >>> request = SearchRequest.check(0.6, k=10, metric="dice")
    >>> request.limit, request.metric_options()
    (10, {'metric': 'dice', 'alpha': 0.5, 'beta': 0.5})
    """

    threshold: float = 0.7
    limit: int = ALL
    metric: str = DEFAULT_METRIC
    alpha: float = 0.5
    beta: float = 0.5
    threads: int = 0

    @classmethod
    def check(cls, threshold: float = 0.7, k: Optional[int] = None, metric: str = DEFAULT_METRIC,
              alpha: float = 0.5, beta: float = 0.5, threads: int = 0) -> "SearchRequest":
        """The request for these options, checked.

        Parameters
        ----------
        threshold
            The lowest score of a hit, between 0 and 1.
        k
            The most hits a query gets, at least 1; None for every hit.
        metric
            One of [`METRICS`][korvane.METRICS].
        alpha, beta
            Tversky's weights, between 0 and 1; the other metrics take only
            the defaults (0.5), since other values would change nothing.
        threads
            0 (one per core) or more.

        Returns
        -------
        SearchRequest
            The checked request.

        Raises
        ------
        TypeError
            An option of the wrong type (a threshold that is not a number, a
            ``k`` that is not an int or None, ...).
        ValueError
            An option out of range, an unknown metric, or weights other than
            the defaults with a metric other than "tversky".
        """
        threshold, limit, threads = check_threshold(threshold), check_k(k), check_threads(threads)
        chosen = check_metric(metric, alpha, beta)
        return cls(threshold, limit, chosen["metric"], chosen["alpha"], chosen["beta"], threads)

    @property
    def k(self) -> Optional[int]:
        """The limit as a caller gives it (``k``): None for every hit."""
        return None if self.limit == ALL else self.limit

    def metric_options(self) -> Dict[str, Any]:
        """The metric keywords of the core's searches.

        Returns
        -------
        dict
            ``{"metric": ..., "alpha": ..., "beta": ...}``.
        """
        return {"metric": self.metric, "alpha": self.alpha, "beta": self.beta}


class QueryEncoder:
    """Turns queries into the fingerprints of one database: an engine's
    ``encoder``.

    The RDKit fingerprinter is made on the first query that needs it, one per
    thread (RDKit's generators keep state), so that one engine can be
    searched from several threads at once.

    Parameters
    ----------
    fingerprint_type
        The database's fingerprint type; None when it holds fingerprint
        texts that korvane did not make (then only texts can be queries).
    bits
        The length of its stored fingerprints.
    path
        Its file or folder, which the messages name.

    Examples
    --------
    >>> with korvane.open("molecules.h5") as engine:               # doctest: +SKIP
    ...     rows = np.stack([engine.encoder.encode_packed(q) for q in ("CCO", "c1ccccc1")])
    ...     hits = engine.search_packed(rows, SearchRequest.check(0.5, k=10))
    """

    def __init__(self, fingerprint_type: Optional[FingerprintType], bits: int, path: Path) -> None:
        self.fingerprint_type, self.bits, self.path = fingerprint_type, bits, path
        self._local = threading.local()

    def renamed(self, path: Path) -> "QueryEncoder":
        """A new encoder of the same database whose messages name it
        ``path``.

        Parameters
        ----------
        path
            The name the messages give the database.

        Returns
        -------
        QueryEncoder
            The new encoder.
        """
        return QueryEncoder(self.fingerprint_type, self.bits, path)

    def encode(self, query: Query, position: Optional[int] = None) -> str:
        """The fingerprint text that ``query`` is searched with.

        Parameters
        ----------
        query : str, rdkit.Chem.Mol, ExplicitBitVect, bytes or numpy.ndarray
            A SMILES, an RDKit molecule, an RDKit bit vector, a fingerprint
            text of "0" and "1" of the database's length (or of its
            fingerprint type's unpadded length), a packed fingerprint (a uint8
            row of bits / 8 bytes, ``numpy.packbits`` order), or the
            fingerprint as FPS bytes (``bytes``: bit j in byte j // 8 at bit
            j % 8, as ``bytes.fromhex`` of an FPS line's hex and chemfp give
            it).
        position
            Names the query in a batch in the messages (counted from 1).

        Returns
        -------
        str
            The fingerprint as "0" and "1", ``bits`` long.

        Raises
        ------
        ValueError
            A SMILES that is empty or that RDKit cannot parse, a fingerprint
            of another length (or one setting bits beyond the fingerprint
            type's), or a SMILES or molecule for a database without a
            fingerprint type.
        TypeError
            A query of another type.
        """
        if isinstance(query, (np.ndarray, bytes, bytearray, memoryview)):
            row = self.encode_packed(query, position)
            return (np.unpackbits(row) + ord("0")).astype(np.uint8).tobytes().decode("ascii")
        text, mol = self._text_or_mol(query, position)
        return text if text is not None else self._fp().from_mol(mol)

    def encode_packed(self, query: Query, position: Optional[int] = None) -> np.ndarray:
        """[`encode`][korvane.queries.QueryEncoder.encode] as a packed
        fingerprint, what the engines search with.

        Parameters
        ----------
        query, position
            As for `encode`; a query may also be given packed, as a row of
            uint8.

        Returns
        -------
        numpy.ndarray
            A uint8 row of bits / 8 bytes in ``numpy.packbits`` order.

        Raises
        ------
        ValueError
            As for `encode`, and a packed row of another type or length.
        TypeError
            A query of another type.
        """
        if isinstance(query, np.ndarray):
            return self._packed_rows(query, 1, "query" if position is None else f"query {position}")
        if isinstance(query, (bytes, bytearray, memoryview)):
            return self._from_fps_bytes(bytes(query), "query" if position is None else f"query {position}")
        text, mol = self._text_or_mol(query, position)
        return pack_texts([text])[0] if text is not None else self._fp().packed_mol(mol)

    def encode_batch(self, queries: Sequence[Query]) -> List[str]:
        """The fingerprint texts of a batch of queries.

        Parameters
        ----------
        queries
            The queries, each as for
            [`encode`][korvane.queries.QueryEncoder.encode].

        Returns
        -------
        list of str
            One text per query, in order.

        Raises
        ------
        ValueError
            As for `encode`, the message naming the query by its position,
            counted from 1.
        TypeError
            ``queries`` given as a single str or bytes, or a query of another
            type.
        """
        return [self.encode(q, i) for i, q in enumerate(self._sequence(queries), start=1)]

    def encode_batch_packed(self, queries: Sequence[Query], errors: str = "raise") -> Tuple[np.ndarray, List[int]]:
        """The packed fingerprints of a batch of queries.

        Parameters
        ----------
        queries
            The queries, each as for
            [`encode_packed`][korvane.queries.QueryEncoder.encode_packed], or
            a 2-D uint8 array of packed rows.
        errors
            "raise": a query that is not one raises. "skip": it is left out
            with a `UserWarning` naming it (from 1) and why, seen without any
            logging set up.

        Returns
        -------
        rows : numpy.ndarray
            One packed row per query kept, in order.
        positions : list of int
            The positions (from 0) of the queries the rows are.

        Raises
        ------
        ValueError
            ``errors`` neither "raise" nor "skip"; with "raise", a query that
            is not one, as for `encode`.
        TypeError
            ``queries`` given as a single str or bytes; with "raise", a query
            of another type.
        """
        if errors not in ("raise", "skip"):
            raise ValueError(f'errors must be "raise" or "skip", not {errors!r}')
        if isinstance(queries, np.ndarray) and queries.ndim == 2:
            return self._packed_rows(queries, 2, "queries"), list(range(len(queries)))
        queries = self._sequence(queries)
        packed = np.zeros((len(queries), self.bits // 8), dtype=np.uint8)
        good: List[int] = []
        for i, q in enumerate(queries):
            try:
                packed[len(good)] = self.encode_packed(q, i + 1)
            except (ValueError, TypeError) as e:
                if errors == "raise":
                    raise
                warnings.warn(f"skipped {e}", UserWarning, stacklevel=3)
                continue
            good.append(i)
        return packed[: len(good)], good

    def _packed_rows(self, array: np.ndarray, ndim: int, where: str) -> np.ndarray:
        """``array`` checked as ``ndim``-dimensional packed fingerprints of
        this database: uint8 rows of bits / 8 bytes."""
        if array.dtype != np.uint8 or array.ndim != ndim or array.shape[-1] != self.bits // 8:
            shape = "a row" if ndim == 1 else "rows"
            raise ValueError(f"{where}: packed fingerprints must be {shape} of {self.bits // 8} uint8 bytes "
                             f"(numpy.packbits of {self.bits} bits), not an array of {array.dtype} "
                             f"with shape {array.shape}")
        return np.ascontiguousarray(array)

    def _from_fps_bytes(self, raw: bytes, where: str) -> np.ndarray:
        """FPS bytes (bit j in byte j // 8 at bit j % 8) of the database's
        fingerprint length, or of its type's unpadded one, as a packed row."""
        bits = self.fingerprint_type.bits if self.fingerprint_type is not None else self.bits
        lengths = sorted({-(-bits // 8), self.bits // 8})
        if len(raw) not in lengths:
            raise ValueError(f"{where}: the fingerprint has {len(raw)} bytes; this database's {bits}-bit "
                             f"fingerprints take {' or '.join(map(str, lengths))} bytes (FPS order)")
        row = packed_from_fps_bytes(raw, bits, self.bits // 8)
        if row is None:
            raise ValueError(f"{where}: the fingerprint sets bits beyond the database's {bits}")
        return row

    @staticmethod
    def _sequence(queries: Sequence[Query]) -> Sequence[Query]:
        if isinstance(queries, (str, bytes)):
            raise TypeError(f"queries must be a sequence of queries, not a single {type(queries).__name__}")
        return queries

    def _text_or_mol(self, query: Query, position: Optional[int]) -> Tuple[Optional[str], Any]:
        """(the fitted fingerprint text, None) for a query given as bits,
        (None, the RDKit molecule) for one given as a molecule or SMILES."""
        where = "query" if position is None else f"query {position}"
        if isinstance(query, str):
            if query and set(query) <= _BITS:
                return self._fit(query, where), None
            return None, self._rdkit_mol(query, where)
        if hasattr(query, "GetNumAtoms"):
            self._fp()
            return None, query
        if hasattr(query, "GetNumBits") and hasattr(query, "GetOnBits"):
            from rdkit import DataStructs

            return self._fit(DataStructs.BitVectToText(query), where), None
        raise TypeError(f"{where}: expected a SMILES, an RDKit molecule or bit vector, a fingerprint text, FPS "
                        f"bytes or a packed uint8 row, not {type(query).__name__}")

    def _fit(self, text: str, where: str) -> str:
        if len(text) == self.bits:
            return text
        if self.fingerprint_type is not None and len(text) == self.fingerprint_type.bits:
            return text + "0" * (self.bits - len(text))
        raise ValueError(f"{where}: the fingerprint has {len(text)} bits; the database holds "
                         f"{self.bits}-bit fingerprints")

    def _fp(self) -> Fingerprinter:
        if self.fingerprint_type is None:
            raise ValueError(f"{self.path} records no fingerprint parameters: give queries as fingerprint texts")
        fingerprinter: Optional[Fingerprinter] = getattr(self._local, "fingerprinter", None)
        if fingerprinter is None:
            fingerprinter = self._local.fingerprinter = Fingerprinter(self.fingerprint_type)
        return fingerprinter

    def _rdkit_mol(self, smiles: str, where: str):
        self._fp()  # refuses before parsing when the database cannot fingerprint
        from rdkit import Chem

        if not smiles.strip():
            raise ValueError(f"{where}: the SMILES is empty")
        mol = Chem.MolFromSmiles(smiles)
        if mol is None:
            raise ValueError(f"{where}: RDKit cannot parse the SMILES {smiles!r}")
        return mol
