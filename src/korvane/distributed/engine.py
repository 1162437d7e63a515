"""Searching a sharded database: the engine on the client. What runs on the
workers (the loaded shards, their tasks and actors) is in shards.py."""

from __future__ import annotations

import dataclasses
import heapq
import itertools
import os
import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
from distributed import Client, Future, as_completed, wait

from .._types import PathLike
from ..errors import ClusterLostError, ShardError
from ..fingerprints import FingerprintType, cpu_count
from ..queries import Query, QueryEncoder, SearchRequest, check_top_k
from ..hits import Hit, hits_of
from .client import connect
from .line import LineClient, LineRefused
from .manifest import check_shard, read_manifest, shard_error, shard_of
from .shards import (  # noqa: F401 - _search_shard and the others are named by tests and benchmarks
    _describe_shard,
    _FileState,
    _load_shard,
    _release_shard,
    _search_shard,
    _ShardActor,
    _properties_in_shard,
    _smiles_in_shard,
)


#: A search of at most this many queries runs on the shard's worker's event
#: loop (_ShardActor.do_now): a few milliseconds at most.
_SHORT_BATCH = 4


def _order(hit: tuple) -> Tuple[float, str]:
    return (-hit[1], hit[0])


class ShardedSearchEngine:
    """Searches a sharded database on a Dask cluster. Use it as a context
    manager, or call [`close`][korvane.distributed.ShardedSearchEngine.close]
    when done.

    It keeps the protocol [`korvane.Engine`][korvane.Engine]: its searches
    take the queries and options of
    [`korvane.SearchEngine`][korvane.SearchEngine]'s and refuse the same ones
    with the same messages.

    Each shard is loaded once, on one worker (spread by molecule count), and
    stays there until `close`. A search sends the query's fingerprint to
    every shard, asks each for its best hits, and merges them best first with
    ties by id: the same answer as one file holding every molecule. The
    client asks the shards through an actor on each worker, directly and in
    one call for all of the worker's shards; a search of a few queries goes
    over the actor's own socket (the direct line of
    `korvane.distributed.line`: a fraction of a millisecond instead of
    Dask's few), a batch through Dask. A shard whose actor is lost (its
    worker died) is asked by a task instead, for
    which Dask loads the shard again on another worker, and the search still
    returns the whole answer. When a shard cannot be loaded or searched
    anywhere, [`ShardError`][korvane.ShardError] names it.

    Opening checks every shard against the manifest. Do not add to or update
    the database while an engine has it open: the shards are open read-only
    on the workers, the engine answers from the shard files it loaded, and a
    shard opened again must be the file first loaded (another raises
    [`ShardError`][korvane.ShardError] naming it).

    Parameters
    ----------
    folder
        The sharded database's folder.
    client : distributed.Client, str or None
        A ``distributed.Client``, a scheduler address, or None: a local cluster
        of worker processes (one per core, at most one per shard), closed with
        the engine.
    mode
        "memory" or "disk", as for [`korvane.SearchEngine`][korvane.SearchEngine],
        for every shard.

    Attributes
    ----------
    path : pathlib.Path
        The folder.
    manifest : Manifest
        Its manifest.
    mode : str
        "memory" or "disk".
    fingerprint_type : FingerprintType
        The shards' fingerprint type.
    encoder : korvane.queries.QueryEncoder
        Turns queries into the shards' packed fingerprints; the file engine's
        kind of encoder.
    property_names : list of str
        The names of the properties kept beside the molecules (those of
        every shard, in the order first met).
    client : distributed.Client or None
        The Dask client; None once closed.
    sharded : bool
        True: it searches the shards of a folder.

    Raises
    ------
    FileNotFoundError
        There is no manifest in ``folder``, or a shard file is missing.
    ValueError
        ``mode`` is neither "memory" nor "disk", a manifest this version does
        not understand, or a shard whose count or fingerprint type differs
        from the manifest's.
    korvane.ShardError
        A shard that cannot be read or loaded, naming it.
    RuntimeError
        The Dask cluster has no workers.
    TypeError
        A ``client`` of another type.

    Examples
    --------
    >>> with ShardedSearchEngine("library.shards", client="tcp://head:8786") as engine:   # doctest: +SKIP
    ...     hits = engine.top_k("CC(=O)Oc1ccccc1C(=O)O", k=10)
    """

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
        self.property_names: List[str] = []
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
        names: Dict[str, None] = {}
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
            names.update(dict.fromkeys(found.get("property_names", ())))
        #: The names of the properties kept beside the molecules (those of
        #: every shard, in the order first met).
        self.property_names = list(names)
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
        cluster if the engine started one (or the connection it opened to a
        scheduler address). Safe to call twice."""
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
        """The number of molecules of all shards (also ``len(engine)``)."""
        return self.manifest.molecules

    def __len__(self) -> int:
        return self.manifest.molecules

    @property
    def closed(self) -> bool:
        """Whether the engine is closed."""
        return self.client is None

    @property
    def shards(self) -> int:
        """The number of shards."""
        return len(self.manifest.shards)

    def __repr__(self) -> str:
        state = "closed" if self.client is None else f"{self.num_mols} molecules in {self.shards} shards"
        return f"<korvane.distributed.ShardedSearchEngine {str(self.path)!r} mode={self.mode!r} {state}>"

    def fingerprint(self, query: Query, position: Optional[int] = None) -> str:
        """The fingerprint text that ``query`` is searched with.

        Parameters
        ----------
        query, position
            As for [`korvane.SearchEngine.fingerprint`][korvane.SearchEngine.fingerprint].

        Returns
        -------
        str
            The fingerprint as "0" and "1", of the shards' stored length.

        Raises
        ------
        ValueError
            A SMILES that RDKit cannot parse, or a fingerprint of another
            length.
        TypeError
            A query of another type.
        """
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
               smiles: bool = True, properties: bool = True, metric: str = "tanimoto", alpha: float = 0.5,
               beta: float = 0.5) -> List[Hit]:
        """Molecules scoring at least ``threshold``, best first (equal scores
        in id order), at most ``k``: as
        [`korvane.SearchEngine.search`][korvane.SearchEngine.search].

        Each shard is asked for its own best hits, and the answers are merged:
        the same answer as one file holding every molecule.

        Parameters
        ----------
        query, threshold, k, smiles, properties, metric, alpha, beta
            As for [`korvane.SearchEngine.search`][korvane.SearchEngine.search].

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
        korvane.ShardError
            A shard could not be searched anywhere, naming it.
        korvane.distributed.ClusterLostError
            The cluster no longer holds the loaded shards.
        RuntimeError
            The engine is closed.
        """
        packed = self.encoder.encode_packed(query)
        request = SearchRequest.check(threshold, k, metric, alpha, beta)
        return self.search_packed(packed[None, :], request, smiles=smiles, properties=properties)[0]

    def top_k(self, query: Query, k: int, threshold: float = 0.0, *, smiles: bool = True,
              properties: bool = True, metric: str = "tanimoto", alpha: float = 0.5,
              beta: float = 0.5) -> List[Hit]:
        """The ``k`` molecules most similar to ``query`` (among those reaching
        ``threshold``), best first.

        Parameters
        ----------
        query
            As for [`search`][korvane.distributed.ShardedSearchEngine.search].
        k
            The number of hits, at least 1.
        threshold, smiles, properties, metric, alpha, beta
            As for [`search`][korvane.distributed.ShardedSearchEngine.search].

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
        korvane.ShardError
            As for `search`.
        korvane.distributed.ClusterLostError
            As for `search`.
        """
        check_top_k(k)
        return self.search(query, threshold, k, smiles=smiles, properties=properties, metric=metric, alpha=alpha,
                           beta=beta)

    def batch_search(self, queries: Sequence[Query], threshold: float = 0.7, k: Optional[int] = None, *,
                     smiles: bool = True, properties: bool = True, errors: str = "raise",
                     metric: str = "tanimoto", alpha: float = 0.5, beta: float = 0.5) -> List[List[Hit]]:
        """[`search`][korvane.distributed.ShardedSearchEngine.search] for many
        queries at once, as
        [`korvane.SearchEngine.batch_search`][korvane.SearchEngine.batch_search];
        one call to each worker's shards for the whole batch.

        Parameters
        ----------
        queries, threshold, k, smiles, properties, errors, metric, alpha, beta
            As for [`korvane.SearchEngine.batch_search`][korvane.SearchEngine.batch_search].

        Returns
        -------
        list of list of Hit
            One list of hits per query, in query order.

        Raises
        ------
        ValueError
            A query that is not one (with ``errors="raise"``), an option out
            of range, or ``errors`` neither "raise" nor "skip".
        TypeError
            ``queries`` given as a single str, or a query or option of the
            wrong type.
        korvane.ShardError
            A shard could not be searched anywhere, naming it.
        korvane.distributed.ClusterLostError
            The cluster no longer holds the loaded shards.
        """
        request = SearchRequest.check(threshold, k, metric, alpha, beta)
        packed, good = self.encoder.encode_batch_packed(queries, errors)
        results: List[List[Hit]] = [[] for _ in range(len(queries))]
        for position, hits in zip(good, self.search_packed(packed, request, smiles=smiles, properties=properties)):
            results[position] = hits
        return results

    def search_packed(self, rows: np.ndarray, request: SearchRequest, *, smiles: bool = True,
                      properties: bool = True) -> List[List[Hit]]:
        """The hits of each packed fingerprint of ``rows``, for a request
        already checked; one call to each worker's shards for the whole
        batch.

        Parameters
        ----------
        rows
            A 2-D uint8 array, one packed fingerprint a row, as ``encoder``
            gives them.
        request
            The options, made by
            [`SearchRequest.check`][korvane.SearchRequest.check]. Its
            ``threads`` do not apply: each shard searches on one of its
            worker's threads.
        smiles, properties
            As for [`search`][korvane.distributed.ShardedSearchEngine.search].

        Returns
        -------
        list of list of Hit
            One list of hits per row, in order.

        Raises
        ------
        korvane.ShardError
            A shard could not be searched anywhere, naming it.
        korvane.distributed.ClusterLostError
            The cluster no longer holds the loaded shards.
        RuntimeError
            The engine is closed.
        """
        self._check_cluster()
        if not len(rows):
            return []
        limit = request.limit
        # The queries go with each task, packed to a bit each: a task whose
        # only dependency is its loaded shard runs where the shard is.
        answers: Dict[int, List[List[tuple]]] = {}

        def keep(shard: int, answer: List[List[tuple]]) -> None:
            answers[shard] = answer

        self._each_shard(_search_shard, "searched", {i: (rows, request, smiles) for i in range(self.shards)}, keep,
                         short=len(rows) <= _SHORT_BATCH)
        # Each shard's list is best first with ties by id and holds its own
        # best `limit`; so the best `limit` of all of them, in the same order,
        # are the single file's answer. One merge of all the lists per query,
        # read only as far as the limit: about k log(shards) steps, where
        # merging shard by shard took shards times k (27 ms for top-1000 of
        # 57 shards). Each hit brings its SMILES from its shard.
        merged = [list(itertools.islice(heapq.merge(*(a[q] for a in answers.values()), key=_order), limit))
                  for q in range(len(rows))]
        return hits_of(merged, self.properties_of if properties and self.property_names else None)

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
        """The SMILES stored for ``mol_id``, asked of the one shard that can
        hold it.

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
        korvane.ShardError
            The shard could not be asked, naming it.
        korvane.distributed.ClusterLostError
            The cluster no longer holds the loaded shards.
        """
        if self.client is None:
            raise RuntimeError("the search engine is closed")
        found: List[Optional[str]] = []
        self._each_shard(_smiles_in_shard, "asked for SMILES", {shard_of(mol_id, self.shards): ([mol_id],)},
                         lambda _, answer: found.extend(answer), short=True)
        if found[0] is None:
            raise KeyError(mol_id)
        return found[0]

    def smiles_of(self, mol_ids: Sequence[str]) -> List[Optional[str]]:
        """The SMILES stored for each id, each asked of the one shard that
        can hold it.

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
        korvane.ShardError
            A shard could not be asked, naming it.
        korvane.distributed.ClusterLostError
            The cluster no longer holds the loaded shards.
        """
        return self._by_id(_smiles_in_shard, "asked for SMILES", mol_ids)

    def properties_of(self, mol_ids: Sequence[str]) -> List[Optional[Dict[str, str]]]:
        """The kept properties of each id, each asked of the one shard that
        can hold it.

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
        RuntimeError
            The engine is closed.
        korvane.ShardError
            A shard could not be asked, naming it.
        korvane.distributed.ClusterLostError
            The cluster no longer holds the loaded shards.
        """
        if not self.property_names:
            return [None] * len(mol_ids)
        return self._by_id(_properties_in_shard, "asked for properties", mol_ids)

    def _by_id(self, task: Any, action: str, mol_ids: Sequence[str]) -> List[Any]:
        """``task``'s answer for each id, asked of the shard that can hold it."""
        if self.client is None:
            raise RuntimeError("the search engine is closed")
        mol_ids = list(mol_ids)
        by_shard: Dict[int, List[int]] = {}
        for position, mol_id in enumerate(mol_ids):
            by_shard.setdefault(shard_of(mol_id, self.shards), []).append(position)
        found: List[Any] = [None] * len(mol_ids)

        def merge(shard: int, answer: List[Any]) -> None:
            for position, value in zip(by_shard[shard], answer):
                found[position] = value

        self._each_shard(task, action, {i: ([mol_ids[p] for p in positions],) for i, positions in by_shard.items()},
                         merge, short=len(mol_ids) <= 1000)
        return found
