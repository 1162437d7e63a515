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

#: The core's limit when every hit is wanted.
ALL = 2**31 - 1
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
    """A search's options, checked: the lowest score, the most hits a query
    gets (:data:`ALL` for every hit), the metric with Tversky's weights, and
    the threads of a file engine's search (0: one per core).

    Make one with :meth:`check`; the engines trust one they are given.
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
        """The request for these options: TypeError for one of the wrong
        type, ValueError for one out of range or an unknown metric."""
        threshold, limit, threads = check_threshold(threshold), check_k(k), check_threads(threads)
        chosen = check_metric(metric, alpha, beta)
        return cls(threshold, limit, chosen["metric"], chosen["alpha"], chosen["beta"], threads)

    @property
    def k(self) -> Optional[int]:
        """The limit as a caller gives it: None for every hit."""
        return None if self.limit == ALL else self.limit

    def metric_options(self) -> Dict[str, Any]:
        """The metric keywords of the core's searches."""
        return {"metric": self.metric, "alpha": self.alpha, "beta": self.beta}


class QueryEncoder:
    """Turns queries into the fingerprint texts of one database.

    ``fingerprint_type`` is the database's (None when it holds fingerprint
    texts that korvane did not make: then only texts can be queries),
    ``bits`` the length of its stored fingerprints and ``path`` its file or
    folder, which the messages name. The RDKit fingerprinter is made on the
    first query that needs it, one per thread (RDKit's generators keep state),
    so that one engine can be searched from several threads at once.
    """

    def __init__(self, fingerprint_type: Optional[FingerprintType], bits: int, path: Path) -> None:
        self.fingerprint_type, self.bits, self.path = fingerprint_type, bits, path
        self._local = threading.local()

    def renamed(self, path: Path) -> "QueryEncoder":
        """A new encoder of the same database whose messages name it
        ``path``."""
        return QueryEncoder(self.fingerprint_type, self.bits, path)

    def encode(self, query: Query, position: Optional[int] = None) -> str:
        """The fingerprint text that ``query`` is searched with.

        ``query`` is a SMILES, an RDKit molecule, an RDKit bit vector, a
        fingerprint text of "0" and "1" of the database's length (or of its
        fingerprint type's unpadded length), a packed fingerprint (a uint8
        row of bits / 8 bytes, ``numpy.packbits`` order), or the fingerprint
        as FPS bytes (``bytes``: bit j in byte j // 8 at bit j % 8, as
        ``bytes.fromhex`` of an FPS line's hex and chemfp give it). ValueError
        for a SMILES that RDKit cannot parse or a fingerprint of another
        length; TypeError for other objects. ``position`` names the query in a batch in the messages
        (counted from 1).
        """
        if isinstance(query, (np.ndarray, bytes, bytearray, memoryview)):
            row = self.encode_packed(query, position)
            return (np.unpackbits(row) + ord("0")).astype(np.uint8).tobytes().decode("ascii")
        text, mol = self._text_or_mol(query, position)
        return text if text is not None else self._fp().from_mol(mol)

    def encode_packed(self, query: Query, position: Optional[int] = None) -> np.ndarray:
        """:meth:`encode` as a packed fingerprint: bits / 8 bytes in
        ``numpy.packbits`` order, what the engines search with. A query may
        also be given packed, as such a row of uint8."""
        if isinstance(query, np.ndarray):
            return self._packed_rows(query, 1, "query" if position is None else f"query {position}")
        if isinstance(query, (bytes, bytearray, memoryview)):
            return self._from_fps_bytes(bytes(query), "query" if position is None else f"query {position}")
        text, mol = self._text_or_mol(query, position)
        return pack_texts([text])[0] if text is not None else self._fp().packed_mol(mol)

    def encode_batch(self, queries: Sequence[Query]) -> List[str]:
        """The fingerprint texts of a batch of queries, in order; messages
        name a query by its position, counted from 1."""
        return [self.encode(q, i) for i, q in enumerate(self._sequence(queries), start=1)]

    def encode_batch_packed(self, queries: Sequence[Query], errors: str = "raise") -> Tuple[np.ndarray, List[int]]:
        """The packed fingerprints of a batch of queries, one row each, in
        order, and the positions (from 0) of the queries they are. With
        ``errors="skip"`` a query that is not one is left out with a
        :class:`UserWarning` naming it (from 1) and why, seen without any
        logging set up; with "raise" it raises."""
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
