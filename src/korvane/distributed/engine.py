"""Searching a sharded database: the engine on the client, and the tasks
that load and search the shards on the workers."""

from __future__ import annotations

import dataclasses
import heapq
import os
import threading
import uuid
from dataclasses import dataclass
from urllib.parse import urlsplit
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
from distributed import Client, Future, as_completed, get_worker, wait

from .._types import PathLike
from ..errors import ClusterLostError, ShardError
from ..fingerprints import FingerprintType, cpu_count
from ..queries import Query, QueryEncoder, SearchRequest, check_top_k
from ..search import Hit, SearchEngine
from .client import connect
from .line import LineClient, LineRefused, LineServer
from .manifest import check_shard, read_manifest, shard_error, shard_of


@dataclass(frozen=True)
class _FileState:
    """Which file a loaded shard reads: the database in it (its id and
    molecule count) and the file's size and modification time, which every
    change of a korvane file moves (a change is a new file renamed over the
    old one)."""

    database_id: str
    molecules: int
    size: int
    mtime_ns: int

    def change_to(self, now: "_FileState") -> str:
        """What differs in ``now``, the state of the file opened again."""
        if now.database_id != self.database_id:
            return (f"it holds another database (id {now.database_id or 'none'}; the engine loaded "
                    f"{self.database_id or 'one without an id'})")
        if now.molecules != self.molecules:
            return f"it holds {now.molecules} molecules, the engine loaded {self.molecules}"
        return "it was written again since (its size or modification time differ)"


#: How a refusal of a changed shard ends: what the caller can do.
_REOPEN = "the database changed under the open engine: close it and open it again"


class _LoadedShard:
    """A shard file opened by a search engine inside a worker process.

    It is the result of the shard's load task, so Dask keeps it in the
    worker's memory for as long as the client holds that task's future, and
    runs the tasks that take it as an argument on that worker. Should Dask
    ever move it (a worker retiring, memory spilled to disk), only its name
    travels, and the receiving process opens the file again on first use.

    It holds a descriptor of the file it opened besides the engine's: a file
    renamed over the shard's name leaves the loaded one readable, and one
    written over in place shows in that descriptor's size and modification
    time (:meth:`run` refuses it). Its :attr:`state` tells which file it
    opened, so that a shard opened again elsewhere (its worker died) can be
    told from the one first loaded.
    """

    def __init__(self, path: str, mode: str, shard: int):
        self.path, self.mode, self.shard = path, mode, shard
        self._engine: Optional[SearchEngine] = None
        self._fd: Optional[int] = None
        self.state: Optional[_FileState] = None
        self._bytes = 0
        self._lock = threading.Lock()  # an engine serves one thread at a time

    def __reduce__(self):
        return (_LoadedShard, (self.path, self.mode, self.shard))

    def __sizeof__(self) -> int:
        # What Dask counts for the worker's memory, and weighs before moving
        # it: in memory mode about the file's size.
        return 256 + self._bytes

    def __del__(self) -> None:
        if self._fd is not None:
            os.close(self._fd)

    def _name(self) -> str:
        return f"shard {self.shard} ({self.path})"

    def engine(self) -> SearchEngine:
        """The open engine; the file is opened on first use. FileNotFoundError
        for a missing file."""
        if self._engine is None:
            self._open()
        assert self._engine is not None
        return self._engine

    def _open(self) -> None:
        for _ in range(3):
            try:
                fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
            except FileNotFoundError:
                raise FileNotFoundError(f"{self._name()}: no file {self.path}") from None
            try:
                engine = SearchEngine(self.path, mode=self.mode)
            except BaseException:
                os.close(fd)
                raise
            seen = os.fstat(fd)
            try:
                same = os.path.samestat(seen, os.stat(self.path))
            except FileNotFoundError:
                same = False
            if same:
                store = engine.fp_store
                assert store is not None
                self.state = _FileState(store.database_id, engine.num_mols, seen.st_size, seen.st_mtime_ns)
                self._engine, self._fd = engine, fd
                self._bytes = seen.st_size if self.mode == "memory" else 0
                return
            # Renamed over between the two opens: the engine may read either file.
            engine.close()
            os.close(fd)
        raise ShardError(f"{self._name()} kept being replaced while it was opened", self.shard, self.path)

    def _check(self, expected: Optional[_FileState]) -> None:
        """ShardError unless the open file is the one ``expected`` (the one
        the engine loaded first) and unchanged since it was opened."""
        state = self.state
        assert state is not None and self._fd is not None
        if expected is not None and state != expected:
            raise ShardError(f"{self._name()} is not the file this engine loaded: {expected.change_to(state)}; "
                             f"{_REOPEN}", self.shard, self.path)
        now = os.fstat(self._fd)
        if (now.st_size, now.st_mtime_ns) != (state.size, state.mtime_ns):
            raise ShardError(f"{self._name()} was written over in place while this engine had it open: it no "
                             f"longer holds the database the engine loaded; {_REOPEN}", self.shard, self.path)

    def run(self, expected: Optional[_FileState], method: str, *args: Any, **kwargs: Any) -> Any:
        """``method(*args, **kwargs)`` of the shard's engine, when the file
        is the ``expected`` one and was not written over during the call."""
        with self._lock:
            engine = self.engine()
            self._check(expected)
            answer = getattr(engine, method)(*args, **kwargs)
            self._check(expected)
            return answer

    def release(self) -> None:
        with self._lock:
            if self._engine is not None:
                self._engine.close()
                self._engine = None
            if self._fd is not None:
                os.close(self._fd)
                self._fd = None


def _load_shard(path: str, mode: str, shard: int) -> _LoadedShard:
    loaded = _LoadedShard(path, mode, shard)
    with loaded._lock:
        loaded.engine()
    return loaded


def _describe_shard(loaded: _LoadedShard) -> Dict[str, Any]:
    with loaded._lock:
        engine = loaded.engine()
        store = engine.fp_store
        assert store is not None
        return {"molecules": engine.num_mols, "fp_params_json": store.fp_params_json, "fp_bits": store.fp_bits_size,
                "mol_id_max_chars": store.mol_id_max_chars, "database_id": store.database_id,
                "state": loaded.state, "worker": get_worker().address}


def _search_shard(loaded: _LoadedShard, expected: _FileState, packed: np.ndarray, request: SearchRequest,
                  smiles: bool = False) -> List[list]:
    """One shard's answer to a batch: per query its best ``request.limit``
    hits as (id, score) or, with ``smiles``, (id, score, SMILES), best first
    with ties by id, exactly as a file engine gives them."""
    # A worker thread is one core of the cluster: one thread per search.
    one_thread = dataclasses.replace(request, threads=1)
    answer = loaded.run(expected, "search_rows", packed, one_thread, smiles=smiles)
    return [[tuple(h) if smiles else tuple(h)[:2] for h in hits] for hits in answer]


def _release_shard(loaded: _LoadedShard) -> None:
    """Closes a loaded shard's engine, so that its file is free when the
    engine's close() returns (dropping the shard's key frees it only later)."""
    loaded.release()


class _ShardActor:
    """The direct line to the loaded shards of one worker: a Dask actor on
    that worker, which the client calls without a task through the scheduler
    (a millisecond or more a query), once for all of the worker's shards. It
    holds the very objects of the load tasks' results, so each shard is open
    once on its worker."""

    def __init__(self, shards: Dict[int, _LoadedShard]):
        self.shards = shards
        self._line: Optional[LineServer] = None

    def open_line(self) -> Tuple[str, int, bytes]:
        """Listens for the client's short searches on this worker's address
        (line.py); the address and the token a connection must show."""
        if self._line is None:
            host = urlsplit(get_worker().address).hostname or "127.0.0.1"
            self._line = LineServer(host, self, "answer_line")
        return (*self._line.address, self._line.token)

    def close_line(self) -> None:
        if self._line is not None:
            self._line.close()
            self._line = None

    def answer_line(self, shard: int, state: List[Any], packed: np.ndarray, request: SearchRequest,
                    smiles: bool) -> List[list]:
        """A search asked over the line: as the actor's own call would run it."""
        return _search_shard(self.shards[shard], _FileState(*state), packed, request, smiles)

    def do(self, task: Any, calls: Dict[int, tuple]) -> Dict[int, Any]:
        """``task(shard i, *calls[i])`` for each shard i of ``calls``."""
        return {i: task(self.shards[i], *args) for i, args in calls.items()}

    async def do_now(self, task: Any, calls: Dict[int, tuple]) -> Dict[int, Any]:
        """:meth:`do` for a short call (one query, a few ids): run on the
        worker's event loop itself, which spares the hops to the actor's
        thread and back (about a millisecond on a busy machine); on that
        thread after all when one of the shards is busy with another call,
        so that the loop never waits for it."""
        if any(self.shards[i]._lock.locked() for i in calls):
            import asyncio

            return await asyncio.get_running_loop().run_in_executor(None, self.do, task, calls)
        return self.do(task, calls)


def _smiles_in_shard(loaded: _LoadedShard, expected: _FileState, mol_ids: List[str]) -> List[Optional[str]]:
    return loaded.run(expected, "smiles_of", mol_ids)


#: A search of at most this many queries runs on the shard's worker's event
#: loop (_ShardActor.do_now): a few milliseconds at most.
_SHORT_BATCH = 4


def _order(hit: tuple) -> Tuple[float, str]:
    return (-hit[1], hit[0])


class ShardedSearchEngine:
    """Searches a sharded database on a Dask cluster.

    Parameters
    ----------
    folder:
        The sharded database's folder.
    client:
        A ``distributed.Client``, a scheduler address, or None: a local cluster
        of worker processes (one per core, at most one per shard), closed with
        the engine.
    mode:
        "memory" or "disk", as for :class:`korvane.SearchEngine`, for every
        shard.

    Each shard is loaded once, on one worker (spread by molecule count), and
    stays there until :meth:`close`. A search sends the query's fingerprint to
    every shard, asks each for its best hits, and merges them best first with
    ties by id: the same answer as one file holding every molecule. The
    client asks the shards through an actor on each worker, directly and in
    one call for all of the worker's shards; a search of a few queries goes
    over the actor's own socket (the direct line of
    :mod:`korvane.distributed.line`: a fraction of a millisecond instead of
    Dask's few), a batch through Dask. A shard whose actor is lost (its
    worker died) is asked by a task instead, for
    which Dask loads the shard again on another worker, and the search still
    returns the whole answer. When a shard cannot be loaded or searched
    anywhere, :class:`ShardError` names it.

    Opening checks every shard against the manifest (FileNotFoundError for a
    missing file, ShardError for an unreadable one, ValueError for a count or
    fingerprint type that differs). Do not add to or update the database while
    an engine has it open: the shards are open read-only on the workers.
    """

    #: It searches the shards of a folder.
    sharded = True

    def __init__(self, folder: PathLike, client: Union["Client", str, None] = None, mode: str = "memory") -> None:
        if mode not in ("memory", "disk"):
            raise ValueError(f'mode must be "memory" or "disk", not {mode!r}')
        self.manifest = read_manifest(folder)
        self.path = self.manifest.folder
        self.mode = mode
        self.fingerprint_type: Optional[FingerprintType] = self.manifest.fingerprint
        #: Turns queries into the shards' packed fingerprints; the file
        #: engine's kind of encoder, so both accept and refuse the same queries.
        self.encoder = QueryEncoder(self.fingerprint_type, self.manifest.fp_bits, self.path)
        self._token = uuid.uuid4().hex
        self._loaded: List["Future"] = []
        self._states: List[_FileState] = []  # per shard: the file its load opened
        self._actors: List[Optional[Any]] = []  # per shard: its actor, None once lost
        self._actor_futures: List[Optional["Future"]] = []  # held: an actor lives as long as its future
        self._lines: Dict[int, LineClient] = {}  # by id(actor): the direct line to its worker's shards
        self._connection = connect(client, n_workers=min(cpu_count(), len(self.manifest.shards)))
        self.client: Optional["Client"] = self._connection.__enter__()
        try:
            self._load()
        except BaseException:
            self.close()
            raise

    def _load(self) -> None:
        client = self.client
        assert client is not None
        workers = sorted(client.scheduler_info(n_workers=-1)["workers"])
        if not workers:
            raise RuntimeError("the Dask cluster has no workers")
        # Largest shards first, each to the least loaded worker. The placement
        # is a preference: a shard whose worker is gone loads elsewhere.
        load = {w: 0 for w in workers}
        where: Dict[int, str] = {}
        for entry in sorted(self.manifest.shards, key=lambda s: -s.molecules):
            w = min(workers, key=lambda x: (load[x], x))
            where[entry.index] = w
            load[w] += entry.molecules + 1
        self._loaded = [
            client.submit(_load_shard, os.fspath(self.manifest.path(k)), self.mode, k, workers=[where[k]],
                          allow_other_workers=True, pure=False, key=f"korvane-shard-{k}-{self._token}")
            for k in range(len(self.manifest.shards))
        ]
        facts = [client.submit(_describe_shard, f, pure=False) for f in self._loaded]
        # Every shard is described before any is judged: a description still
        # running when a refusal closes the engine would open its shard again
        # after the release, and keep the file locked.
        wait(facts)
        counts = []
        self._states = []
        for k, fut in enumerate(facts):
            try:
                found = fut.result()
            except FileNotFoundError as e:
                raise FileNotFoundError(f"{self.manifest.describe(k)}: the shard file is missing") from e
            except Exception as e:
                raise shard_error(self.manifest, k, "loaded", e) from e
            check_shard(self.manifest, k, found)
            counts.append(found["molecules"])
            self._states.append(found["state"])
        if self.manifest.pending is not None:  # an add or update under way: the shards' own counts
            self.manifest = self.manifest.with_counts(counts)
        self.manifest.check_total()
        self._actors = [None] * len(self._loaded)
        self._actor_futures = []
        held = client.who_has(self._loaded)
        by_worker: Dict[str, List[int]] = {}
        for k, fut in enumerate(self._loaded):
            by_worker.setdefault(min(held.get(fut.key, ()), default=""), []).append(k)
        for worker, shards in sorted(by_worker.items()):
            self._start_actor(shards, worker or None)

    def _start_actor(self, shards: List[int], worker: Optional[str]) -> None:
        """An actor for these loaded shards, on the worker that holds them;
        their calls go to it from now on. The engine holds its future, which
        keeps it alive."""
        client = self.client
        assert client is not None
        future = client.submit(_ShardActor, {k: self._loaded[k] for k in shards}, actor=True,
                               workers=[worker] if worker else None, allow_other_workers=worker is None,
                               key=f"korvane-actor-{shards[0]}-{uuid.uuid4().hex}")
        actor = future.result(timeout=60)
        self._actor_futures.append(future)
        for k in shards:
            self._actors[k] = actor
        try:
            opened: Any = actor.open_line()  # an actor's call: its future
            host, port, token = opened.result(timeout=60)
            self._lines[id(actor)] = LineClient(host, port, token)
        except Exception:  # noqa: BLE001 - no line: its shards are asked through Dask
            pass

    # ------------------------------------------------------------ basics --

    def __enter__(self) -> "ShardedSearchEngine":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Releases the loaded shards on the workers, and closes the local
        cluster if the engine started one. Safe to call twice."""
        self._close_lines()
        if self._loaded and self.client is not None and self._cluster_lost() is None:
            try:
                # Every copy of a loaded shard may hold its file open: a task
                # that ran on another worker took one there. Each is released
                # where it is, so that the files are free when close() returns.
                held = self.client.who_has(self._loaded)
                released = [self.client.submit(_release_shard, f, pure=False, workers=[w], allow_other_workers=False)
                            for f in self._loaded for w in held.get(f.key, ())]
                released += [self.client.submit(_release_shard, f, pure=False)
                             for f in self._loaded if not held.get(f.key)]
                wait(released, timeout=60)
                actors = [f for f in self._actor_futures if f is not None]
                self.client.cancel(released + actors + self._loaded)
            except Exception:  # noqa: BLE001 - a lost connection has released them already
                pass
        self._loaded = []
        self._actors, self._actor_futures = [], []
        if self.client is not None:
            self.client = None
            self._connection.__exit__(None, None, None)

    def _close_lines(self) -> None:
        """Stops the workers' lines before their shards are released (a line
        would open a released shard again), and drops the connections."""
        lines, self._lines = self._lines, {}
        if not lines:
            return
        asked = []
        for actor in {id(a): a for a in self._actors if a is not None}.values():
            if id(actor) in lines:
                try:
                    asked.append(actor.close_line())
                except Exception:  # noqa: BLE001 - its worker is gone, and its line with it
                    pass
        for call in asked:
            try:
                call.result()
            except Exception:  # noqa: BLE001 - as above
                pass
        for line in lines.values():
            line.close()

    @property
    def num_mols(self) -> int:
        return self.manifest.molecules

    def __len__(self) -> int:
        return self.manifest.molecules

    @property
    def closed(self) -> bool:
        return self.client is None

    @property
    def shards(self) -> int:
        return len(self.manifest.shards)

    def __repr__(self) -> str:
        state = "closed" if self.client is None else f"{self.num_mols} molecules in {self.shards} shards"
        return f"<korvane.distributed.ShardedSearchEngine {str(self.path)!r} mode={self.mode!r} {state}>"

    def fingerprint(self, query: Query, position: Optional[int] = None) -> str:
        """The fingerprint text that ``query`` is searched with; as
        :meth:`korvane.SearchEngine.fingerprint`."""
        return self.encoder.encode(query, position)

    def _cluster_lost(self) -> Optional[str]:
        """Why the cluster no longer holds the loaded shards, or None while
        it does. The client cancels every future it holds when it loses its
        scheduler (and so does ``client.restart()``); a scheduler started
        again knows none of them, so the shards cannot be found or loaded
        again through them."""
        client = self.client
        if client is None:
            return None
        if client.status != "running":
            return f"the client's connection to its scheduler is {client.status}"
        if any(f.cancelled() for f in self._loaded):
            return "the scheduler was restarted or the client lost its connection to it"
        return None

    def _check_cluster(self) -> "Client":
        """The client, while the engine is open and its cluster holds the
        loaded shards; else RuntimeError, or ClusterLostError."""
        client = self.client
        if client is None:
            raise RuntimeError("the search engine is closed")
        why = self._cluster_lost()
        if why is not None:
            raise ClusterLostError(f"{self.path}: the Dask cluster no longer holds the shards this engine loaded "
                                   f"({why}); close the engine and open a new one")
        return client

    # ------------------------------------------------------------ search --

    def search(self, query: Query, threshold: float = 0.7, k: Optional[int] = None, *,
               smiles: bool = True, metric: str = "tanimoto", alpha: float = 0.5, beta: float = 0.5) -> List[Hit]:
        """As :meth:`korvane.SearchEngine.search`: molecules scoring at least
        ``threshold``, best first (equal scores in id order), at most ``k``."""
        packed = self.encoder.encode_packed(query)
        request = SearchRequest.check(threshold, k, metric, alpha, beta)
        return self.search_packed(packed[None, :], request, smiles=smiles)[0]

    def top_k(self, query: Query, k: int, threshold: float = 0.0, *, smiles: bool = True,
              metric: str = "tanimoto", alpha: float = 0.5, beta: float = 0.5) -> List[Hit]:
        """The ``k`` molecules most similar to ``query``, best first."""
        check_top_k(k)
        return self.search(query, threshold, k, smiles=smiles, metric=metric, alpha=alpha, beta=beta)

    def batch_search(self, queries: Sequence[Query], threshold: float = 0.7, k: Optional[int] = None, *,
                     smiles: bool = True, errors: str = "raise", metric: str = "tanimoto", alpha: float = 0.5,
                     beta: float = 0.5) -> List[List[Hit]]:
        """As :meth:`korvane.SearchEngine.batch_search`; one task per shard
        for the whole batch."""
        request = SearchRequest.check(threshold, k, metric, alpha, beta)
        packed, good = self.encoder.encode_batch_packed(queries, errors)
        results: List[List[Hit]] = [[] for _ in range(len(queries))]
        for position, hits in zip(good, self.search_packed(packed, request, smiles=smiles)):
            results[position] = hits
        return results

    def search_packed(self, rows: np.ndarray, request: SearchRequest, *, smiles: bool = True) -> List[List[Hit]]:
        """The hits of each packed fingerprint of ``rows`` (what
        :attr:`encoder` gives), for a request already checked; one call to
        each worker's shards for the whole batch. The request's threads do
        not apply: each shard searches on one of its worker's threads."""
        self._check_cluster()
        if not len(rows):
            return []
        limit = request.limit
        # The queries go with each task, packed to a bit each: a task whose
        # only dependency is its loaded shard runs where the shard is.
        merged: List[List[tuple]] = [[] for _ in rows]

        def merge(shard: int, answer: List[List[tuple]]) -> None:
            # Each shard's list is best first with ties by id and holds its
            # own best `limit`; so the best `limit` of all of them, in the
            # same order, are the single file's answer. Each hit brings its
            # SMILES from its shard, read next to its fingerprint.
            for q, hits in enumerate(answer):
                merged[q] = list(heapq.merge(merged[q], hits, key=_order))[:limit]

        self._each_shard(_search_shard, "searched", {i: (rows, request, smiles) for i in range(self.shards)}, merge,
                         short=len(rows) <= _SHORT_BATCH)
        return [[Hit(*h) for h in hits] for hits in merged]

    def _each_shard(self, task: Any, action: str, args: Dict[int, tuple], merge: Any, short: bool = False) -> None:
        """Runs ``task(loaded shard i, *args[i])`` for each shard i of
        ``args`` and hands each answer to ``merge(i, answer)``: through the
        shard's actor (on its worker's event loop when ``short``: a call of
        a millisecond or so), or, where it has none or its call fails, one
        Dask task each. A shard's failure in a task raises :class:`ShardError` naming
        it, once the other tasks are cancelled: never a partial answer. Each
        task also gets the state of the file that the shard's first load
        opened, and refuses another (see :class:`_LoadedShard`)."""
        client = self._check_cluster()
        args = {i: (self._states[i], *a) for i, a in args.items()}
        calls: Dict[int, Tuple[Any, Dict[int, tuple]]] = {}  # per actor: it and its shards' arguments
        for i, a in args.items():
            actor = self._actors[i] if self._actors else None
            if actor is not None:
                calls.setdefault(id(actor), (actor, {}))[1][i] = a
        if short and task is _search_shard:
            self._ask_lines(calls, merge)
        pending = []
        for actor, shard_args in calls.values():
            try:  # an actor whose worker is known to be gone refuses the call at once
                call = actor.do_now if short else actor.do
                pending.append((call(task, shard_args), shard_args))
            except Exception:  # noqa: BLE001 - asked again by tasks
                for i in shard_args:
                    self._actors[i] = None
        for call, shard_args in pending:
            try:
                answers = call.result()
            except Exception:  # noqa: BLE001 - asked again by tasks, which name a shard that fails too
                for i in shard_args:
                    self._actors[i] = None
                continue
            for i, answer in answers.items():
                merge(i, answer)
        # Left: the shards without an actor, and those whose actor failed.
        args = {i: a for i, a in args.items() if not self._actors or self._actors[i] is None}
        if not args:
            return
        self._each_shard_by_task(task, action, args, merge)
        for i in args:  # a shard asked by a task has been loaded again: a new actor for it
            if self._actors and self._actors[i] is None:
                try:
                    fut = self._loaded[i]
                    where = sorted(client.who_has([fut]).get(fut.key, ()))
                    self._start_actor([i], where[0] if where else None)
                except Exception:  # noqa: BLE001 - the shard is asked by tasks until an actor starts
                    self._actors[i] = None

    def _ask_lines(self, calls: Dict[int, Tuple[Any, Dict[int, tuple]]], merge: Any) -> None:
        """Asks each worker with a line for its shards' answers to a short
        search (all at once, then the answers), merges them, and takes
        those workers out of ``calls``; a line that fails is dropped and its
        worker left in ``calls``, to be asked through Dask."""
        sent = []
        for key, (actor, shard_args) in calls.items():
            line = self._lines.get(id(actor))
            if line is None:
                continue
            states, (rows, request, smiles) = {}, next(iter(shard_args.values()))[1:]
            if not isinstance(rows, np.ndarray) or rows.dtype != np.uint8 or rows.ndim != 2:
                return
            for i, a in shard_args.items():
                states[i] = list(dataclasses.astuple(a[0]))
            try:
                line.send(states, rows, request, smiles)
            except OSError:
                self._lines.pop(id(actor), None)
                continue
            sent.append((key, actor, line))
        for key, actor, line in sent:
            try:
                answers = line.receive()
            except LineRefused:
                continue
            except ConnectionError:
                self._lines.pop(id(actor), None)
                continue
            for i, answer in answers.items():
                merge(i, answer)
            del calls[key]

    def _each_shard_by_task(self, task: Any, action: str, args: Dict[int, tuple], merge: Any) -> None:
        client = self._check_cluster()  # a lost scheduler, not a shard, is why actors failed
        name = task.__name__.strip("_").replace("_", "-")
        futures = {client.submit(task, self._loaded[i], *a, pure=False, key=f"korvane-{name}-{i}-{uuid.uuid4().hex}"): i
                   for i, a in args.items()}
        try:
            for fut in as_completed(futures):
                i = futures[fut]
                try:
                    answer = fut.result()
                except ShardError:
                    raise  # it names the shard and says why
                except FileNotFoundError as e:  # loaded again, after its worker died
                    raise ShardError(f"{self.manifest.describe(i)} could not be {action}: its file is gone since "
                                     "the engine loaded it", i, self.manifest.path(i)) from e
                except Exception as e:
                    self._check_cluster()
                    raise shard_error(self.manifest, i, action, e) from e
                merge(i, answer)
        except BaseException:
            client.cancel(list(futures))
            raise

    def smiles(self, mol_id: str) -> str:
        """The SMILES stored for ``mol_id`` (asked of the one shard that can
        hold it); KeyError if there is none."""
        if self.client is None:
            raise RuntimeError("the search engine is closed")
        found: List[Optional[str]] = []
        self._each_shard(_smiles_in_shard, "asked for SMILES", {shard_of(mol_id, self.shards): ([mol_id],)},
                         lambda _, answer: found.extend(answer), short=True)
        if found[0] is None:
            raise KeyError(mol_id)
        return found[0]

    def smiles_of(self, mol_ids: Sequence[str]) -> List[Optional[str]]:
        """The SMILES stored for each id, in order; None for an unknown id.
        Each id is asked of the one shard that can hold it."""
        if self.client is None:
            raise RuntimeError("the search engine is closed")
        mol_ids = list(mol_ids)
        by_shard: Dict[int, List[int]] = {}
        for position, mol_id in enumerate(mol_ids):
            by_shard.setdefault(shard_of(mol_id, self.shards), []).append(position)
        found: List[Optional[str]] = [None] * len(mol_ids)

        def merge(shard: int, answer: List[Optional[str]]) -> None:
            for position, smiles in zip(by_shard[shard], answer):
                found[position] = smiles

        self._each_shard(_smiles_in_shard, "asked for SMILES",
                         {i: ([mol_ids[p] for p in positions],) for i, positions in by_shard.items()}, merge)
        return found
