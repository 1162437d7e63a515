"""The open database behind a server, and the threads its searches run on.

A :class:`EngineHolder` owns one engine, a :class:`korvane.SearchEngine` for
a file or a :class:`korvane.distributed.ShardedSearchEngine` for a sharded
folder, and a pool of threads. A database file changed while it is served
(by korvane add, update, delete, ...: each moves a new file into place) is
opened again in the background within about a second, and answers come
from the new state once it is open, never from a mixture. The engines search with the interpreter lock
released and take concurrent searches, so the pool's threads search at once;
the event loop only parses requests and writes answers.

Turning SMILES into fingerprints is the one step that is not safe to share
between threads (RDKit's generators keep state), so each pool thread has an
encoder of its own and hands the engine packed fingerprints.

>>> holder = EngineHolder.open("molecules.h5", threads=4)       # doctest: +SKIP
>>> answer = holder.search(["c1ccccc1O"], holder.request(0.7, 10))   # doctest: +SKIP
>>> holder.close()                                              # doctest: +SKIP
"""

from __future__ import annotations

import asyncio
import dataclasses
import functools
import logging
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, ContextManager, Dict, Iterator, List, Optional, Sequence, TypeVar

import numpy as np

from .._version import __version__
from .._types import PathLike
from ..atomic import file_stamp
from ..engine import Engine
from ..fingerprints import cpu_count
from ..limits import DEFAULT_METRIC
from ..opener import open as open_engine
from ..queries import ALL, QueryEncoder, SearchRequest
from ..hits import Hit
from .scoring import METRICS
from .settings import ServerLimits

__all__ = ["EngineHolder", "Answer"]

log = logging.getLogger("korvane.server")
T = TypeVar("T")

#: Queries tried, in order, for the example the page offers: the database's
#: own molecule nearest to the first one that the database can fingerprint.
_EXAMPLE_SEEDS = ("c1ccccc1C(=O)N", "c1ccccc1", "C")


@dataclass(frozen=True)
class Answer:
    """The hits of each query of a search, in query order; for each query
    whether more molecules reach the threshold than the hits it got (k of
    them); and the time the search took (fingerprinting included) in
    milliseconds."""

    hits: List[List[Hit]]
    truncated: List[bool]
    ms: float


class EngineHolder:
    """An open engine and the pool of ``threads`` threads that search it.

    Use :meth:`open`; :meth:`close` closes the pool, then the engine.
    """

    #: Seconds between two looks at whether the database file was changed.
    RECHECK_SECONDS = 1.0

    def __init__(self, engine: Engine, threads: int, limits: ServerLimits) -> None:
        if threads < 1:
            raise ValueError(f"threads must be at least 1, not {threads}")
        self.engine, self.threads, self.limits = engine, threads, limits
        self._keep_state(engine)
        self.pool = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="korvane-search")
        self._local = threading.local()
        # A changed database file (korvane add, update, ... move a new file
        # into place) is opened beside the old one and takes its place; the
        # old engine is closed once the searches under way on it are done.
        self._file = None if engine.sharded else os.path.realpath(engine.path)
        self._stamp = None if self._file is None else file_stamp(self._file)
        self._next_check = time.monotonic() + self.RECHECK_SECONDS
        self._lock = threading.Lock()
        self._users: Dict[int, int] = {}
        self._reloading = False
        # Messages name the database by its file name only: a client has no
        # business knowing where the server keeps it.
        self.name = Path(engine.path).name
        self.example: Optional[str] = None
        #: The server processes sharing this database (set by serve()).
        self.processes = 1

    @classmethod
    def open(cls, database: PathLike, mode: str = "memory", threads: Optional[int] = None,
             scheduler: Optional[str] = None, limits: Optional[ServerLimits] = None) -> "EngineHolder":
        """Opens a database file, or a sharded folder on a Dask cluster
        (``scheduler``: its address; None starts a local one), with a pool of
        ``threads`` search threads (default: one per core)."""
        engine = open_engine(database, mode=mode, scheduler=scheduler)
        try:
            holder = cls(engine, threads if threads is not None else cpu_count(), limits or ServerLimits())
            holder.warm_up()
        except BaseException:
            engine.close()
            raise
        return holder

    def close(self) -> None:
        """Waits for the searches under way, then closes the engine."""
        self.pool.shutdown(wait=True, cancel_futures=True)
        with self._lock:
            self._file = None  # no reload from here on
        self.engine.close()

    # --------------------------------------------------- a changed file --

    @staticmethod
    def _keep_state(engine: Engine) -> None:
        """The holder follows the file itself (opening the new state beside
        the old): the engine keeps the state it opened."""
        if hasattr(engine, "follow"):
            engine.follow = False  # type: ignore[attr-defined]

    def _look_for_change(self) -> None:
        """Starts opening the database again, in the background, when its
        file is another than the one open (checked at most once a second)."""
        now = time.monotonic()
        if self._file is None or now < self._next_check:
            return
        with self._lock:
            if self._reloading or self._file is None or now < self._next_check:  # closed meanwhile
                return
            self._next_check = now + self.RECHECK_SECONDS
            stamp = file_stamp(self._file)
            if stamp is None or stamp == self._stamp:
                return
            self._reloading = True
        threading.Thread(target=self._reload, args=(stamp,), name="korvane-reload", daemon=True).start()

    def _reload(self, stamp: tuple) -> None:
        try:
            new = None
            try:
                file = self._file
                if file is None:  # closed meanwhile
                    return
                new = open_engine(file, mode=self.engine.mode)
                self._keep_state(new)
                try:
                    new.smiles("")  # makes its id map before it answers
                except KeyError:
                    pass
            except Exception as e:  # the old state keeps answering
                if new is not None:
                    new.close()
                log.warning("%s changed, but could not be opened again (%s): still answering from the state "
                            "opened before", self.name, e)
                with self._lock:
                    self._stamp = stamp
                return
            with self._lock:
                if self._file is None:  # closed meanwhile
                    old, retire = new, True
                else:
                    old, self.engine, self._stamp = self.engine, new, stamp
                    retire = self._users.get(id(old), 0) == 0
            if retire:
                old.close()
            log.info("%s changed: now answering from its new state (%d molecules)", self.name, new.num_mols)
        finally:
            self._reloading = False

    def using(self) -> ContextManager[Engine]:
        """The engine to answer from, kept open while the block runs: a batch
        searched in parts holds one, so that all its queries are answered
        from the same state of the database."""
        return self._using()

    @contextmanager
    def _using(self) -> Iterator[Engine]:
        """The engine to answer from, kept open while the block runs."""
        self._look_for_change()
        with self._lock:
            engine = self.engine
            self._users[id(engine)] = self._users.get(id(engine), 0) + 1
        try:
            yield engine
        finally:
            with self._lock:
                self._users[id(engine)] -= 1
                retire = engine is not self.engine and self._users[id(engine)] == 0
                if self._users[id(engine)] == 0:
                    del self._users[id(engine)]
            if retire:
                engine.close()

    async def run(self, fn: Callable[..., T], *args: Any) -> T:
        """``fn(*args)`` on a pool thread, awaited without blocking the loop."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self.pool, functools.partial(fn, *args))

    # ------------------------------------------------------------ queries --

    @property
    def sharded(self) -> bool:
        return self.engine.sharded

    def _encoder(self) -> QueryEncoder:
        encoder = getattr(self._local, "encoder", None)
        if encoder is None:
            encoder = self._local.encoder = self.engine.encoder.renamed(Path(self.name))
        return encoder

    def request(self, threshold: float, k: int, metric_name: str = DEFAULT_METRIC, alpha: float = 0.5,
                beta: float = 0.5) -> SearchRequest:
        """The checked request of a search; ValueError or TypeError for a bad
        option. A file engine searches on one thread: the pool runs the
        requests side by side."""
        return SearchRequest.check(threshold, k, metric_name, alpha, beta, threads=0 if self.sharded else 1)

    def check_query(self, query: str, position: Optional[int] = None) -> None:
        """ValueError for a query longer than the server takes."""
        if len(query) > self.limits.max_smiles_chars:
            where = "query" if position is None else f"query {position}"
            raise ValueError(f"{where}: {len(query)} characters; this server takes queries of at most "
                             f"{self.limits.max_smiles_chars}")

    def encode(self, queries: Sequence[str], first: Optional[int] = None) -> np.ndarray:
        """Packed fingerprints of the queries (SMILES or fingerprint texts),
        one row each. ValueError names a query that is not one, by position
        (from 1) when there are several; ``first``: the position of the first
        of these queries in a longer batch, which names each by position."""
        encoder = self._encoder()
        rows = np.zeros((len(queries), encoder.bits // 8), dtype=np.uint8)
        for i, q in enumerate(queries):
            position = None if first is None and len(queries) == 1 else (first or 1) + i
            self.check_query(q, position)
            rows[i] = encoder.encode_packed(q, position)
        return rows

    # ------------------------------------------------------------- search --

    def search(self, queries: Sequence[str], request: SearchRequest, first: Optional[int] = None,
               engine: Optional[Engine] = None) -> Answer:
        """Hits of each query for ``request`` (see :meth:`request`); ``first``
        as :meth:`encode` takes it, ``engine`` as :meth:`search_rows`. Run it
        on the pool (:meth:`run`)."""
        t0 = time.perf_counter()
        return self.search_rows(self.encode(queries, first), request, since=t0, engine=engine)

    def search_rows(self, rows: np.ndarray, request: SearchRequest, since: Optional[float] = None,
                    engine: Optional[Engine] = None) -> Answer:
        """Hits of each packed fingerprint of ``rows`` (what :meth:`encode`
        gives), from ``engine`` (one that :meth:`using` holds; default: the
        current one); the answer's time counts from the
        ``time.perf_counter()`` value ``since`` (default: now). One hit more
        than k is asked for, which tells whether the k hits are all there
        are."""
        t0 = time.perf_counter() if since is None else since
        k = request.limit
        with (self._using() if engine is None else nullcontext(engine)) as used:
            found = used.search_packed(rows, dataclasses.replace(request, limit=min(k + 1, ALL)), smiles=True)
        return Answer([h[:k] for h in found], [len(h) > k for h in found], (time.perf_counter() - t0) * 1000)

    def smiles(self, mol_id: str) -> Optional[str]:
        """The SMILES stored for ``mol_id``; None for an unknown id."""
        try:
            with self._using() as engine:
                return engine.smiles(mol_id)
        except KeyError:
            return None

    def warm_up(self) -> None:
        """Loads the engine's map of ids, which the first id look-up would
        otherwise make (for millions of molecules seconds and a few hundred
        MB: better before the first request than during it), and finds the
        page's example."""
        self.smiles("")
        if self.engine.fingerprint_type is None:
            return
        for seed in _EXAMPLE_SEEDS:
            try:
                # One thread: no search helper thread may run before the server forks.
                hits = self.engine.search_packed(self.encode([seed]), SearchRequest.check(0.0, 1, threads=1))[0]
            except ValueError:
                continue
            if hits:
                self.example = hits[0].smiles
                return

    def describe(self) -> Dict[str, Any]:
        """What ``/api/info`` tells: the database, the metrics, the limits."""
        fp = self.engine.fingerprint_type
        limits = self.limits
        with self._using() as engine:
            molecules = int(engine.num_mols)
            kept = list(engine.property_names)
        return {
            "name": self.name,
            "molecules": molecules,
            "sharded": self.sharded,
            "shards": int(getattr(self.engine, "shards", 1)),
            "mode": self.engine.mode,
            "fingerprint": None if fp is None else fp.parameters(),
            "metrics": [m.describe() for m in METRICS.values()],
            "limits": {"max_k": limits.max_k, "default_k": limits.default_k, "max_batch": limits.max_batch,
                       "max_batch_hits": limits.max_batch_hits, "max_query_chars": limits.max_smiles_chars,
                       "max_body_bytes": limits.max_body_bytes, "max_depict_pixels": limits.max_depict_pixels,
                       "max_depict_atoms": limits.max_depict_atoms},
            "search_threads": self.threads,
            "example": self.example,
            "properties": kept,
            "version": __version__,
        }
