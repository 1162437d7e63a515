"""Similarity search by SMILES, RDKit molecule or fingerprint text.

>>> with SearchEngine("molecules.h5") as engine:                # doctest: +SKIP
...     for hit in engine.search("CC(=O)Oc1ccccc1C(=O)O", threshold=0.6):
...         print(hit.id, round(hit.score, 3), hit.smiles)
...     best = engine.top_k("c1ccccc1O", k=10)

Queries given as SMILES or molecules are fingerprinted with the database's
own fingerprint type (stored in the file when it was built). Hits come best
first; a hit is a :class:`Hit` (id, score, SMILES).
"""

from __future__ import annotations

import logging
import os
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence

import korvaneLib
import numpy as np

from ._types import PathLike
from .atomic import file_stamp
from .fingerprints import FingerprintType, check_rdkit_version
from .library import Library, read_library
from .queries import ALL, Query, QueryEncoder, SearchRequest, check_top_k
from .substructure import SubstructureHit, SubstructureSearch
from .hits import Hit, HitArrays, hits_of
from .kept import decode_properties, property_names

__all__ = ["SearchEngine"]


class SearchEngine(korvaneLib.FPSearchEngineBase):
    """Searches a korvane database file. Use it as a context manager, or
    call [`close`][korvane.SearchEngine.close] when done.

    One engine may be searched from several threads at once. It keeps the
    protocol [`korvane.Engine`][korvane.Engine], as the sharded engine does.

    Parameters
    ----------
    path
        The database file.
    mode
        "memory" (default) loads every fingerprint into memory: fastest.
        "disk" loads only the cluster fingerprints and reads the members of
        the clusters a query needs from the file: little memory.
    follow
        True (default): when the file is changed while the engine is open
        (korvane add, update, delete, ... move a new file into place), the
        next search opens it again and answers from the new state; the
        searches under way finish on the old one, never a mixture. The file
        is looked at at most once a second. False keeps the state opened.

    Attributes
    ----------
    path : pathlib.Path
        The database file.
    mode : str
        "memory" or "disk".
    follow : bool
        Whether the engine follows changes of the file.
    fingerprint_type : FingerprintType or None
        The database's fingerprint type; None when it holds fingerprint
        texts that korvane did not make (then only texts can be queries).
    encoder : korvane.queries.QueryEncoder
        Turns queries into this database's packed fingerprints.
    property_names : list of str
        The names of the properties the database keeps beside its molecules
        (``keep``), in the order kept.
    num_mols : int
        The number of molecules (also ``len(engine)``); from the core's
        ``FPSearchEngineBase``.
    fp_store : korvaneLib.FingerprintStore or None
        The core's store of the open file; None once closed.
    sharded : bool
        False: a file engine searches one file.

    Raises
    ------
    FileNotFoundError
        For a missing file.
    ValueError
        For a mode other than "memory" and "disk".
    korvane.DamagedFileError
        For a damaged file.
    RuntimeError
        For a file that is not a korvane database.

    Examples
    --------
    >>> with korvane.SearchEngine("molecules.h5") as engine:      # doctest: +SKIP
    ...     for hit in engine.search("CC(=O)Oc1ccccc1C(=O)O", threshold=0.6):
    ...         print(hit.id, round(hit.score, 3), hit.smiles)
    ...     best = engine.top_k("c1ccccc1O", k=10)
    """

    sharded = False
    #: The fingerprints that library() read, kept for the next caller.
    _library: Optional[Library] = None
    _substructure: Optional[SubstructureSearch] = None

    RECHECK_SECONDS = 1.0
    """Seconds between two looks at whether the file was changed."""

    def __init__(self, path: PathLike, mode: str = "memory", *, follow: bool = True) -> None:
        if mode not in ("memory", "disk"):
            raise ValueError(f'mode must be "memory" or "disk", not {mode!r}')
        self.path = Path(path)
        self.mode = mode
        self.follow = follow
        self._real = os.path.realpath(path)
        self._stamp = file_stamp(self._real)
        self._next_look = time.monotonic() + self.RECHECK_SECONDS
        self._looking = threading.Lock()
        super().__init__(os.fspath(path), mode)
        self._take_state()

    def _take_state(self) -> None:
        """Reads what the engine keeps of the file it opened."""
        store = self.fp_store
        assert store is not None
        #: The database's fingerprint type; None when it holds fingerprint
        #: texts that korvane did not make (then only texts can be queries).
        self.fingerprint_type: Optional[FingerprintType] = FingerprintType.from_json(store.fp_params_json)
        check_rdkit_version(store.fp_params_json, self.path)
        pending = store.bins_needing_clustering()
        if pending:
            logging.getLogger("korvane").warning(
                "%s: %d bins hold molecules that are not clustered, which no search finds; korvane.repair "
                "(korvane repair) clusters them", self.path, len(pending))
        #: Turns queries into this database's packed fingerprints.
        self.encoder = QueryEncoder(self.fingerprint_type, store.fp_bits_size, self.path)
        #: The names of the properties the database keeps beside its
        #: molecules (``korvane build --keep``), in the order kept.
        self.property_names: List[str] = property_names(store)
        if self._substructure is not None:
            self._substructure.close()
        self._library = None
        self._substructure = SubstructureSearch(self.path, self.fingerprint_type, self.library, self.smiles_of,
                                                 self._containing)

    def _follow_file(self) -> None:
        """Opens the file again when it is another than the one open (looked
        at most once every RECHECK_SECONDS, by one thread at a time)."""
        if not self.follow or time.monotonic() < self._next_look or not self._looking.acquire(blocking=False):
            return
        try:
            self._next_look = time.monotonic() + self.RECHECK_SECONDS
            stamp = file_stamp(self._real)
            if stamp is None or stamp == self._stamp or self.fp_store is None:
                return
            try:
                self._reopen()
            except Exception as e:  # noqa: BLE001 - the state opened before keeps answering
                logging.getLogger("korvane").warning(
                    "%s changed, but could not be opened again (%s): still answering from the state opened before",
                    self.path, e)
            else:
                self._take_state()
            self._stamp = stamp
        finally:
            self._looking.release()

    def __enter__(self) -> "SearchEngine":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __len__(self) -> int:
        return self.num_mols

    @property
    def closed(self) -> bool:
        """Whether the engine is closed."""
        return self.fp_store is None

    def __repr__(self) -> str:
        state = "closed" if self.fp_store is None else f"{self.num_mols} molecules"
        return f"<korvane.SearchEngine {str(self.path)!r} mode={self.mode!r} {state}>"

    # ------------------------------------------------------------ queries --

    def fingerprint(self, query: Query, position: Optional[int] = None) -> str:
        """The fingerprint text that ``query`` is searched with.

        Parameters
        ----------
        query : str, rdkit.Chem.Mol, ExplicitBitVect, bytes or numpy.ndarray
            A SMILES, an RDKit molecule, an RDKit bit vector, a fingerprint
            text of "0" and "1" of the database's length (or of its
            fingerprint type's unpadded length), FPS bytes or a packed uint8
            row (see [`QueryEncoder.encode`][korvane.queries.QueryEncoder.encode]).
        position
            Names the query in the messages as "query N" (from 1).

        Returns
        -------
        str
            The fingerprint as "0" and "1", of the database's stored length.

        Raises
        ------
        ValueError
            A SMILES that RDKit cannot parse, or a fingerprint of another
            length.
        TypeError
            A query of another type.
        """
        return self.encoder.encode(query, position)

    # ------------------------------------------------------------- search --

    def search(self, query: Query, threshold: float = 0.7, k: Optional[int] = None, *,
               smiles: bool = True, properties: bool = True, threads: int = 0, metric: str = "tanimoto",
               alpha: float = 0.5, beta: float = 0.5) -> List[Hit]:
        """Molecules whose similarity to ``query`` is at least ``threshold``,
        best first, at most ``k`` of them (all for None).

        Every score equals RDKit's ``DataStructs`` function of the metric
        rounded to single precision, and the search is exact for each: a
        molecule scoring exactly the threshold is a hit. Hits of equal score
        come in id order, and a limit keeps the smallest ids among hits tied
        at its cut: the answer does not depend on how the database is stored.

        Parameters
        ----------
        query : str, rdkit.Chem.Mol, ExplicitBitVect, bytes or numpy.ndarray
            A SMILES, an RDKit molecule or bit vector, a fingerprint text,
            FPS bytes or a packed uint8 row; see
            [`fingerprint`][korvane.SearchEngine.fingerprint]. A SMILES or
            molecule is fingerprinted with the database's own fingerprint type.
        threshold
            The lowest score of a hit, between 0 and 1.
        k
            The most hits, at least 1; None for every hit.
        smiles
            Read each hit's SMILES (next to its fingerprint); False leaves
            them out (``Hit.smiles`` is None).
        properties
            Read the hits' kept properties
            ([`Hit.properties`][korvane.Hit]), when the database keeps any,
            for the hits alone; False leaves them out.
        threads
            In memory mode, the threads to search on (0: one per core; the
            answer is the same for every count); disk mode uses one.
        metric
            "tanimoto" (default), "dice", "cosine" or "tversky".
        alpha, beta
            Tversky's weights: ``alpha`` of the query's own bits, ``beta`` of
            the molecule's, both between 0 and 1, as RDKit's
            ``TverskySimilarity(query, molecule, alpha, beta)``. The other
            metrics take only the defaults.

        Returns
        -------
        list of Hit
            The hits, best first.

        Raises
        ------
        ValueError
            A query that is not one (a SMILES RDKit cannot parse, a
            fingerprint of another length), or an option out of range.
        TypeError
            A query or option of the wrong type.
        RuntimeError
            The engine is closed.

        Examples
        --------
        >>> engine.search("c1ccccc1O", 0.5, metric="tversky", alpha=0.9, beta=0.1)   # doctest: +SKIP
        """
        self._follow_file()  # before the query is encoded for the file's fingerprints
        packed = self.encoder.encode_packed(query)
        request = SearchRequest.check(threshold, k, metric, alpha, beta, threads)
        return self.search_packed(packed[None, :], request, smiles=smiles, properties=properties)[0]

    def search_arrays(self, query: Query, threshold: float = 0.7, k: Optional[int] = None, *, threads: int = 0,
                      metric: str = "tanimoto", alpha: float = 0.5, beta: float = 0.5) -> HitArrays:
        """[`search`][korvane.SearchEngine.search] answered as two arrays,
        with no Python object made per hit and no SMILES.

        For answers of many thousands of hits (a loose threshold, a large
        ``k``), which it hands over several times faster. Same hits, in the
        same order, as `search`.

        Parameters
        ----------
        query, threshold, k, threads, metric, alpha, beta
            As for [`search`][korvane.SearchEngine.search].

        Returns
        -------
        HitArrays
            The ids and the scores, best first.

        Raises
        ------
        ValueError
            As for `search`.
        TypeError
            As for `search`.
        RuntimeError
            The engine is closed.

        Examples
        --------
        >>> ids, scores = engine.search_arrays("c1ccccc1O", 0.3)      # doctest: +SKIP
        """
        self._follow_file()
        packed = self.encoder.encode_packed(query)
        request = SearchRequest.check(threshold, k, metric, alpha, beta, threads)
        ids, scores = self._search_packed_arrays(packed, request.threshold, request.limit, ties_by_id=True,
                                                 threads=request.threads, **request.metric_options())
        return HitArrays(ids, scores)

    def top_k(self, query: Query, k: int, threshold: float = 0.0, *, smiles: bool = True,
              properties: bool = True, threads: int = 0, metric: str = "tanimoto", alpha: float = 0.5,
              beta: float = 0.5) -> List[Hit]:
        """The ``k`` molecules most similar to ``query`` (among those reaching
        ``threshold``), best first.

        Parameters
        ----------
        query
            As for [`search`][korvane.SearchEngine.search].
        k
            The number of hits, at least 1.
        threshold, smiles, properties, threads, metric, alpha, beta
            As for [`search`][korvane.SearchEngine.search].

        Returns
        -------
        list of Hit
            At most ``k`` hits, best first.

        Raises
        ------
        TypeError
            ``k`` is None (use `search` for every hit), or as for `search`.
        ValueError
            As for `search`.
        RuntimeError
            The engine is closed.

        Examples
        --------
        >>> [hit.id for hit in engine.top_k("c1ccccc1O", k=3)]      # doctest: +SKIP
        ['MOSES_TR0000192', 'MOSES_TR0000077', 'MOSES_TR0000310']
        """
        check_top_k(k)
        return self.search(query, threshold, k, smiles=smiles, properties=properties, threads=threads,
                           metric=metric, alpha=alpha, beta=beta)

    def batch_search(self, queries: Sequence[Query], threshold: float = 0.7, k: Optional[int] = None, *,
                     smiles: bool = True, properties: bool = True, errors: str = "raise", threads: int = 0,
                     metric: str = "tanimoto", alpha: float = 0.5, beta: float = 0.5) -> List[List[Hit]]:
        """[`search`][korvane.SearchEngine.search] for many queries at once.

        Parameters
        ----------
        queries
            The queries, each as for `search`, or a 2-D uint8 array of
            packed fingerprints, a row each.
        threshold, k, smiles, properties, metric, alpha, beta
            As for [`search`][korvane.SearchEngine.search].
        errors
            "raise" (default): a query that is not one raises ValueError
            naming it (counted from 1). "skip": it gets an empty list and a
            `UserWarning` naming it and why
            (``warnings.catch_warnings(record=True)`` collects them).
        threads
            The queries are shared out to this many threads (0, the default:
            one per core).

        Returns
        -------
        list of list of Hit
            One list of hits per query, in query order, each best first and
            cut to ``k``.

        Raises
        ------
        ValueError
            A query that is not one (with ``errors="raise"``), an option out
            of range, or ``errors`` neither "raise" nor "skip".
        TypeError
            ``queries`` given as a single str, or a query or option of the
            wrong type (with ``errors="raise"`` for a query).
        RuntimeError
            The engine is closed.

        Examples
        --------
        >>> per_query = engine.batch_search(["CCO", "c1ccccc1"], 0.5, k=10)   # doctest: +SKIP
        """
        self._follow_file()
        request = SearchRequest.check(threshold, k, metric, alpha, beta, threads)
        packed, good = self.encoder.encode_batch_packed(queries, errors)
        found = self.search_packed(packed, request, smiles=smiles, properties=properties) if good else []
        results: List[List[Hit]] = [[] for _ in range(len(queries))]
        for position, hits in zip(good, found):
            results[position] = hits
        return results

    def search_packed(self, rows: np.ndarray, request: SearchRequest, *, smiles: bool = True,
                      properties: bool = True) -> List[List[Hit]]:
        """The hits of each packed fingerprint of ``rows``, for a request
        already checked.

        Parameters
        ----------
        rows
            A 2-D uint8 array, one packed fingerprint a row, as
            [`encoder`][korvane.queries.QueryEncoder.encode_packed] gives them.
        request
            The options, made by
            [`SearchRequest.check`][korvane.SearchRequest.check].
        smiles, properties
            As for [`search`][korvane.SearchEngine.search].

        Returns
        -------
        list of list of Hit
            One list of hits per row, in order.

        Raises
        ------
        RuntimeError
            The engine is closed.
        """
        return hits_of(self.search_rows(rows, request, smiles=smiles),
                       self.properties_of if properties and self.property_names else None)

    def search_rows(self, rows: np.ndarray, request: SearchRequest, *, smiles: bool = False,
                    ties_by_id: bool = True) -> List[list]:
        """[`search_packed`][korvane.SearchEngine.search_packed] as the core
        answers, for callers that keep millions of hits.

        Parameters
        ----------
        rows
            A 2-D uint8 array of packed fingerprints, or the store's rows of
            uint64 words.
        request
            The options, made by
            [`SearchRequest.check`][korvane.SearchRequest.check].
        smiles
            Bring each hit's SMILES, third in its tuple.
        ties_by_id
            Order equal scores by id (the default); False lets a search
            without a limit order them as it finds them.

        Returns
        -------
        list of list of tuple
            One list per row, of (id, score) tuples, or (id, score, SMILES)
            with ``smiles``, best first.

        Raises
        ------
        RuntimeError
            The engine is closed.
        """
        self._follow_file()
        options = request.metric_options()
        # One query takes the single search, whose falling thresholds stop a
        # top-k early; several take one batch. Both give the same hits.
        if len(rows) == 1 and rows.dtype == np.uint8:
            return [self._search_packed(rows[0], request.threshold, request.limit, ties_by_id=ties_by_id,
                                        smiles=smiles, threads=request.threads, **options)]
        return self._batch_search_packed(rows, request.threshold, request.limit, request.threads,
                                         ties_by_id=ties_by_id, smiles=smiles, **options)

    # ------------------------------------------------------- substructure --

    def substructure(self, query: Query, *, k: Optional[int] = None, query_format: str = "smarts",
                     smarts: Optional[bool] = None, workers: int = 0,
                     keep_molecules: bool = False) -> List[SubstructureHit]:
        """The molecules that hold ``query`` as a substructure, by id, at
        most ``k`` of them (the smallest ids): exactly those in which RDKit's
        ``HasSubstructMatch`` finds the query, each parsed from its stored
        SMILES.

        On a database of RDKit pattern fingerprints (``korvane build ...
        --fingerprint pattern``) only the molecules whose fingerprints hold
        every bit of the query's are matched, found cluster by cluster by
        the core. On a database of any other fingerprint kind every molecule
        is matched: expect about 0.1 ms per molecule per core the first
        time (parsing its SMILES) and about a third of that later. The
        molecules parsed are kept as RDKit binary molecules (about 300 bytes
        each, up to 1 GiB), which later searches read faster than they parse
        the SMILES.

        Parameters
        ----------
        query : str or rdkit.Chem.Mol
            An RDKit molecule, or a text read as ``query_format`` says.
        k
            The most hits (the smallest ids), at least 1; None for all.
        query_format
            "smarts" (the default: ``[OH]`` is an oxygen with one hydrogen,
            ``C`` an aliphatic carbon) or "smiles" (a molecule, whose atoms
            match by element only).
        smarts
            The older spelling of the two formats: True for "smarts", False
            for "smiles"; None to go by ``query_format``.
        workers
            The candidates of a search without ``k`` are matched in this many
            processes (0, the default: one per core; 1: this process),
            started on first use and kept until
            [`close`][korvane.SearchEngine.close].
        keep_molecules
            Match in this process and keep every molecule parsed as a whole
            RDKit molecule until `close`: faster still for repeated searches,
            at about 30 kB of memory each for drug-sized ones (6 GB for
            200,000).

        Returns
        -------
        list of SubstructureHit
            The hits, by id.

        Raises
        ------
        ValueError
            A query RDKit cannot read (or an empty one), an unknown
            ``query_format`` or one that ``smarts`` contradicts, ``k`` below
            1, ``workers`` below 0, or a closed engine.
        TypeError
            A query that is neither a text nor an RDKit molecule, ``k`` that
            is not an int, or ``smarts`` that is not a bool or None.

        Examples
        --------
        >>> engine.substructure("c1ccncc1", k=2)                  # doctest: +SKIP
        [SubstructureHit(id='MOSES_TR0000004', smiles='Cc1ccncc1C(=O)NC1CC1'), ...]
        """
        self._follow_file()
        assert self._substructure is not None
        from .substructure import query_format as chosen_format

        return self._substructure.search(query, k=k, query_format=chosen_format(query_format, smarts),
                                         workers=workers, keep_molecules=keep_molecules)

    def _containing(self, packed: np.ndarray) -> List[str]:
        """The ids of the molecules whose fingerprints hold every bit of
        ``packed``: the containment score (Tversky, alpha 1, beta 0) at 1."""
        ids, _ = self._search_packed_arrays(packed, 1.0, ALL, threads=0, metric="tversky", alpha=1.0, beta=0.0)
        return [mol_id.decode("utf-8") for mol_id in ids.tolist()]

    def library(self) -> Library:
        """Every molecule's id and fingerprint, in database order, read on
        first use and kept until [`close`][korvane.SearchEngine.close] (the
        analyses share them).

        Returns
        -------
        korvane.library.Library
            The ids, fingerprint words and popcounts, in database order.

        Raises
        ------
        ValueError
            The engine is closed.
        """
        if self._library is None:
            store = self.fp_store
            if store is None:
                raise ValueError(f"{self.path} is closed")
            self._library = read_library(store)
        return self._library

    def close(self) -> None:
        """Closes the database and stops the workers of
        [`substructure`][korvane.SearchEngine.substructure]. Safe to call
        twice; searching afterwards raises `RuntimeError`."""
        if self._substructure is not None:
            self._substructure.close()
        self._library = None
        super().close()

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
        RuntimeError
            The engine is closed.
        """
        found = self.smiles_of([mol_id])[0]
        if found is None:
            raise KeyError(mol_id)
        return found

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
        return self._smiles_for_ids(list(mol_ids))

    def properties_of(self, mol_ids: Sequence[str]) -> List[Optional[Dict[str, str]]]:
        """The kept properties of each id.

        Parameters
        ----------
        mol_ids
            Molecule ids.

        Returns
        -------
        list of dict or None
            One per id, in order: a dict of name to value, or None for an id
            without any, or not in the database.

        Raises
        ------
        ValueError
            The engine is closed, or the stored properties are damaged.
        """
        store = self.fp_store
        if store is None:
            raise ValueError(f"{self.path} is closed")
        if not self.property_names:
            return [None] * len(mol_ids)
        return [decode_properties(text) for text in store.get_properties(list(mol_ids))]
