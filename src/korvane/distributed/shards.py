"""The worker side of a sharded database: a shard file opened inside a
worker process, the tasks that load, describe, search and release it, and
the actor through which a client asks a worker's shards directly."""

from __future__ import annotations

import dataclasses
import os
import threading
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple
from urllib.parse import urlsplit

import numpy as np
from distributed import get_worker

from ..errors import ShardError
from ..queries import SearchRequest
from ..search import SearchEngine
from .line import LineServer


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
                # The file it opened, always: a changed file is refused (run), never followed.
                engine = SearchEngine(self.path, mode=self.mode, follow=False)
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
                "state": loaded.state, "worker": get_worker().address, "property_names": engine.property_names}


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


def _properties_in_shard(loaded: _LoadedShard, expected: _FileState,
                         mol_ids: List[str]) -> List[Optional[Dict[str, str]]]:
    return loaded.run(expected, "properties_of", mol_ids)
