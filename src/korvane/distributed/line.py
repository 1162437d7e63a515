"""The direct line to a worker's loaded shards, for searches of a few queries.

A call through Dask, even to an actor, costs a few milliseconds (the
client's event loop, the worker's, their messages); a single query's search
takes a fraction of one. So each shard actor also listens on a socket of its
own, on its worker's address, and the client sends short searches there.

The line admits only the engine that opened it: a connection first sends
the 32 random bytes the actor drew (handed to the client over Dask's own
connection, never written anywhere) and is closed unless they match. What
goes over it is data, never code: a request is a JSON header (the shards
and their expected files, the search's options) and the packed query rows;
an answer is JSON. Anything the line cannot answer (a refused shard, an
error, a lost connection) is asked again through Dask, which says what
went wrong.
"""

from __future__ import annotations

import hmac
import json
import secrets
import socket
import struct
import threading
import weakref
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

from ..queries import ALL, SearchRequest

__all__ = ["LineServer", "LineClient", "LineRefused"]


class LineRefused(Exception):
    """The worker answered, but not with hits: the search is to be asked
    through Dask, which reports why."""

_LENGTH = struct.Struct("!I")
#: The largest frame either side takes (a request of a few queries, an
#: answer of their hits with SMILES).
MAX_FRAME = 256 << 20
TOKEN_BYTES = 32
#: Seconds a line waits for an answer before the call goes through Dask.
ANSWER_TIMEOUT = 120.0

#: answer(shard, expected file state, packed rows, request, smiles) -> hits per query
Answer = Callable[[int, List[Any], np.ndarray, SearchRequest, bool], List[list]]


def _send(sock: socket.socket, payload: bytes) -> None:
    sock.sendall(_LENGTH.pack(len(payload)) + payload)


def _receive_exactly(sock: socket.socket, n: int) -> bytes:
    parts, left = [], n
    while left:
        part = sock.recv(min(left, 1 << 20))
        if not part:
            raise ConnectionError("the line was closed")
        parts.append(part)
        left -= len(part)
    return b"".join(parts)


def _receive(sock: socket.socket) -> bytes:
    (length,) = _LENGTH.unpack(_receive_exactly(sock, _LENGTH.size))
    if length > MAX_FRAME:
        raise ConnectionError(f"a frame of {length} bytes is over the line's {MAX_FRAME}")
    return _receive_exactly(sock, length)


class LineServer:
    """The worker's end: listens on ``host`` (a free port) and answers the
    requests of connections that show its token through ``answer``, for as
    long as ``owner`` (the actor) lives and :meth:`close` was not called."""

    def __init__(self, host: str, owner: Any, answer_name: str) -> None:
        self.token = secrets.token_bytes(TOKEN_BYTES)
        self._owner = weakref.ref(owner)
        self._answer_name = answer_name
        self._closed = threading.Event()
        self._sock = socket.create_server((host, 0))
        self._sock.settimeout(1.0)  # wakes to see whether its owner is gone
        self.address: Tuple[str, int] = self._sock.getsockname()[:2]
        threading.Thread(target=self._accept, name="korvane-line", daemon=True).start()

    def _answer(self) -> Optional[Answer]:
        owner = self._owner()
        return None if owner is None or self._closed.is_set() else getattr(owner, self._answer_name)

    def _accept(self) -> None:
        with self._sock:
            while self._answer() is not None:
                try:
                    conn, _ = self._sock.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return
                threading.Thread(target=self._serve, args=(conn,), name="korvane-line-call", daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        with conn:
            try:
                conn.settimeout(10.0)
                if not hmac.compare_digest(_receive_exactly(conn, TOKEN_BYTES), self.token):
                    return
                conn.settimeout(None)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                while True:
                    frame = _receive(conn)
                    answer = self._answer()
                    if answer is None:
                        return
                    _send(conn, _answered(answer, frame))
            except (OSError, ConnectionError):
                return

    def close(self) -> None:
        """Stops answering; the listening socket closes within a second."""
        self._closed.set()


def _answered(answer: Answer, frame: bytes) -> bytes:
    """The JSON answer to one request frame: {"hits": {shard: hits per
    query}} or {"error": why}."""
    try:
        head, _, rows = frame.partition(b"\n")
        request = json.loads(head)
        limit = int(request["limit"])
        checked = SearchRequest.check(float(request["threshold"]), None if limit == ALL else limit,
                                      str(request["metric"]), float(request["alpha"]), float(request["beta"]))
        shape = (int(request["rows"]), int(request["width"]))
        packed = np.frombuffer(rows, dtype=np.uint8).reshape(shape)
        smiles = bool(request["smiles"])
        hits = {shard: answer(int(shard), state, packed, checked, smiles)
                for shard, state in request["shards"].items()}
        return json.dumps({"hits": hits}).encode()
    except Exception as e:  # noqa: BLE001 - asked again through Dask, which reports it
        return json.dumps({"error": f"{type(e).__name__}: {e}"}).encode()


class LineClient:
    """The client's end of one worker's line: a connection per thread, made
    on first use."""

    def __init__(self, host: str, port: int, token: bytes) -> None:
        self.host, self.port, self._token = host, port, token
        self._local = threading.local()
        self._all: List[socket.socket] = []
        self._lock = threading.Lock()

    def _connection(self) -> socket.socket:
        sock = getattr(self._local, "sock", None)
        if sock is None:
            sock = socket.create_connection((self.host, self.port), timeout=10.0)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(self._token)
            sock.settimeout(ANSWER_TIMEOUT)
            self._local.sock = sock
            with self._lock:
                self._all.append(sock)
        return sock

    def send(self, shards: Dict[int, List[Any]], rows: np.ndarray, request: SearchRequest, smiles: bool) -> None:
        """Sends a search of ``rows`` (packed uint8 fingerprints) to these
        shards, each with the state of the file it must still read."""
        head = {"shards": {str(k): v for k, v in shards.items()}, "threshold": request.threshold,
                "limit": request.limit, "metric": request.metric, "alpha": request.alpha, "beta": request.beta,
                "smiles": smiles, "rows": int(rows.shape[0]), "width": int(rows.shape[1])}
        try:
            _send(self._connection(), json.dumps(head).encode() + b"\n" + rows.tobytes())
        except OSError:
            self._drop()
            raise

    def receive(self) -> Dict[int, List[List[tuple]]]:
        """The answer to the last :meth:`send` of this thread: hits per query
        of each shard. ConnectionError when the line failed (it is closed),
        LineRefused when the worker could not answer (it stays open)."""
        try:
            answer = json.loads(_receive(self._connection()))
        except (OSError, ValueError) as e:
            self._drop()
            raise ConnectionError(f"the line to {self.host}:{self.port} failed: {e}") from e
        if "error" in answer:
            raise LineRefused(answer["error"])
        return {int(k): [[tuple(h) for h in hits] for hits in per_query] for k, per_query in answer["hits"].items()}

    def _drop(self) -> None:
        sock = getattr(self._local, "sock", None)
        self._local.sock = None
        if sock is not None:
            sock.close()

    def close(self) -> None:
        with self._lock:
            for sock in self._all:
                sock.close()
            self._all.clear()
