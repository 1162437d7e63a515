"""What every search engine offers, whether it searches one database file
(:class:`korvane.SearchEngine`) or a sharded folder
(:class:`korvane.distributed.ShardedSearchEngine`). :func:`korvane.open`
returns one; the command line and the server need nothing more.
"""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence

from .fingerprints import FingerprintType
from .queries import Query, QueryEncoder, SearchRequest

if TYPE_CHECKING:
    import numpy as np

    from .hits import Hit

try:
    from typing import Protocol, runtime_checkable
except ImportError:  # pragma: no cover - Python 3.7
    from typing_extensions import Protocol, runtime_checkable  # type: ignore[assignment]

__all__ = ["Engine"]


@runtime_checkable
class Engine(Protocol):
    """An open database that answers similarity searches: what
    [`korvane.open`][korvane.open] returns, kept by
    [`korvane.SearchEngine`][korvane.SearchEngine] and
    [`korvane.distributed.ShardedSearchEngine`][korvane.distributed.ShardedSearchEngine].

    ``encoder`` turns queries into the database's packed fingerprints and
    [`search_packed`][korvane.Engine.search_packed] searches those with a
    checked [`SearchRequest`][korvane.SearchRequest]: a caller that reports
    each bad query on its own (the command line, the server) encodes them one
    by one and searches the good ones together.

    Both engines accept and refuse the same queries and options, with the
    same messages: a query is a SMILES, an RDKit molecule, an RDKit bit
    vector, a fingerprint text of "0" and "1", FPS bytes or a packed uint8
    row (see [`fingerprint`][korvane.Engine.fingerprint]).

    Attributes
    ----------
    path : pathlib.Path
        The database file or folder.
    mode : str
        "memory" or "disk".
    fingerprint_type : FingerprintType or None
        The database's fingerprint type; None when it holds fingerprint
        texts that korvane did not make (then only texts can be queries).
    encoder : korvane.queries.QueryEncoder
        Turns queries into the database's packed fingerprints.
    property_names : list of str
        The names of the properties kept beside the molecules, in order.
    """

    path: Path
    mode: str
    fingerprint_type: Optional[FingerprintType]
    encoder: QueryEncoder
    property_names: List[str]

    @property
    def num_mols(self) -> int:
        """The number of molecules in the database (also ``len(engine)``)."""
        ...

    @property
    def sharded(self) -> bool:
        """Whether the engine searches a sharded folder."""
        ...

    def __len__(self) -> int: ...

    def __enter__(self) -> "Engine": ...

    def __exit__(self, *exc: object) -> None: ...

    def close(self) -> None:
        """Closes the database and frees what the engine holds. Safe to call
        twice; searching afterwards raises `RuntimeError`."""
        ...

    def fingerprint(self, query: Query, position: Optional[int] = None) -> str:
        """The fingerprint text that ``query`` is searched with.

        Parameters
        ----------
        query : str, rdkit.Chem.Mol, ExplicitBitVect, bytes or numpy.ndarray
            A SMILES, an RDKit molecule, an RDKit bit vector, a fingerprint
            text of "0" and "1" of the database's length (or of its
            fingerprint type's unpadded length), FPS bytes, or a packed uint8
            row of the database's length in bytes.
        position
            Names the query in the messages as "query N" (from 1).

        Returns
        -------
        str
            The fingerprint as "0" and "1", of the database's stored length.

        Raises
        ------
        ValueError
            A SMILES that RDKit cannot parse, a fingerprint of another
            length, or a SMILES for a database without a fingerprint type.
        TypeError
            A query of another type.
        """
        ...

    def search(self, query: Query, threshold: float = 0.7, k: Optional[int] = None, *, smiles: bool = True,
               properties: bool = True, metric: str = "tanimoto", alpha: float = 0.5,
               beta: float = 0.5) -> List["Hit"]:
        """Molecules whose similarity to ``query`` is at least ``threshold``,
        best first (equal scores in id order), at most ``k`` of them.

        Parameters
        ----------
        query
            As for [`fingerprint`][korvane.Engine.fingerprint].
        threshold
            The lowest score of a hit, between 0 and 1.
        k
            The most hits; None for all of them.
        smiles
            Bring each hit's SMILES.
        properties
            Bring each hit's kept properties.
        metric
            One of [`METRICS`][korvane.METRICS].
        alpha, beta
            Tversky's weights of the query's and the molecule's own bits,
            between 0 and 1; other metrics take only the defaults.

        Returns
        -------
        list of Hit
            The hits, best first.

        Raises
        ------
        ValueError
            A query that is not one, or an option out of range.
        TypeError
            A query or option of the wrong type.
        """
        ...

    def top_k(self, query: Query, k: int, threshold: float = 0.0, *, smiles: bool = True,
              properties: bool = True, metric: str = "tanimoto", alpha: float = 0.5,
              beta: float = 0.5) -> List["Hit"]:
        """The ``k`` molecules most similar to ``query`` (among those reaching
        ``threshold``), best first.

        Parameters
        ----------
        query, threshold, smiles, properties, metric, alpha, beta
            As for [`search`][korvane.Engine.search].
        k
            The number of hits, at least 1.

        Returns
        -------
        list of Hit
            At most ``k`` hits, best first.

        Raises
        ------
        TypeError
            ``k`` is None (use `search` for every hit), or as for `search`.
        ValueError
            As for [`search`][korvane.Engine.search].
        """
        ...

    def batch_search(self, queries: Sequence[Query], threshold: float = 0.7, k: Optional[int] = None, *,
                     smiles: bool = True, properties: bool = True, errors: str = "raise", metric: str = "tanimoto",
                     alpha: float = 0.5, beta: float = 0.5) -> List[List["Hit"]]:
        """[`search`][korvane.Engine.search] for many queries at once.

        Parameters
        ----------
        queries
            The queries, each as for `search`; or a 2-D uint8 array of
            packed fingerprints, a row each.
        threshold, k, smiles, properties, metric, alpha, beta
            As for [`search`][korvane.Engine.search].
        errors
            "raise": a query that is not one raises; "skip": it gets no hits
            and a `UserWarning` naming it (from 1) and why.

        Returns
        -------
        list of list of Hit
            One list of hits per query, in query order.

        Raises
        ------
        ValueError
            A query that is not one (with ``errors="raise"``, naming it), an
            option out of range, or ``errors`` neither "raise" nor "skip".
        TypeError
            ``queries`` given as a single str, or an option of the wrong
            type.
        """
        ...

    def search_packed(self, rows: "np.ndarray", request: SearchRequest, *, smiles: bool = True,
                      properties: bool = True) -> List[List["Hit"]]:
        """The hits of each packed fingerprint of ``rows``, for a request
        already checked.

        Parameters
        ----------
        rows
            A 2-D uint8 array, one packed fingerprint a row, as ``encoder``
            gives them.
        request
            The options, made by
            [`SearchRequest.check`][korvane.SearchRequest.check].
        smiles, properties
            As for [`search`][korvane.Engine.search].

        Returns
        -------
        list of list of Hit
            One list of hits per row, in order.

        Raises
        ------
        RuntimeError
            The engine is closed.
        """
        ...

    def smiles(self, mol_id: str) -> str:
        """The SMILES stored for ``mol_id``.

        Parameters
        ----------
        mol_id
            A molecule id.

        Returns
        -------
        str
            Its SMILES.

        Raises
        ------
        KeyError
            The database holds no molecule ``mol_id``.
        """
        ...

    def smiles_of(self, mol_ids: Sequence[str]) -> List[Optional[str]]:
        """The SMILES stored for each id.

        Parameters
        ----------
        mol_ids
            Molecule ids.

        Returns
        -------
        list of str or None
            One per id, in order; None for an id that is not in the database.

        Raises
        ------
        RuntimeError
            The engine is closed.
        """
        ...

    def properties_of(self, mol_ids: Sequence[str]) -> List[Optional[Dict[str, str]]]:
        """The kept properties of each id.

        Parameters
        ----------
        mol_ids
            Molecule ids.

        Returns
        -------
        list of dict or None
            One per id, in order: its kept properties (name to value), or
            None for an id without any, or not in the database.

        Raises
        ------
        RuntimeError
            The engine is closed (a file engine raises `ValueError`).
        """
        ...
