"""Running the server: the engine opened first, then uvicorn on a socket
bound here, so that the address (and a port chosen by the system for port
0) is known before the first request.

>>> serve("molecules.h5", port=8765)                            # doctest: +SKIP
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import signal
import socket
import sys
import threading
import time
import traceback
from typing import Any, Callable, Iterator, List, Optional

from .._types import PathLike
from .database import EngineHolder
from .settings import ServerLimits

__all__ = ["PortInUseError", "serve", "bind"]


class PortInUseError(OSError):
    """The port asked for is taken: one line that says so and what to do,
    not the system's "[Errno 98] Address already in use"."""

    def __init__(self, host: str, port: int) -> None:
        self.message = f"port {port} on {host} is in use; pick another with --port"
        super().__init__(errno.EADDRINUSE, self.message)
        self.host, self.port = host, port

    def __str__(self) -> str:
        return self.message


def bind(host: str, port: int) -> socket.socket:
    """A TCP socket bound to ``host``:``port`` (0: a free port). OSError when
    the address is taken or not this machine's."""
    if not 0 <= port <= 65535:
        raise ValueError(f"port must be between 0 and 65535, not {port}")
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
    except OSError as e:
        sock.close()
        if e.errno == errno.EADDRINUSE:
            raise PortInUseError(host, port) from None
        raise
    return sock


def url_of(sock: socket.socket) -> str:
    host, port = sock.getsockname()[:2]
    return f"http://[{host}]:{port}/" if ":" in host else f"http://{host}:{port}/"


def _server_class() -> Any:
    import uvicorn

    class Server(uvicorn.Server):
        """uvicorn's server, returning from run() after SIGINT or SIGTERM
        (uvicorn's own raises the signal again once stopped, which would end
        the process before the database is closed)."""

        @contextlib.contextmanager
        def capture_signals(self) -> Iterator[None]:
            if threading.current_thread() is not threading.main_thread():
                yield
                return
            previous = {s: signal.signal(s, self.handle_exit) for s in (signal.SIGINT, signal.SIGTERM)}
            try:
                yield
            finally:
                for s, handler in previous.items():
                    signal.signal(s, handler)

    return Server


#: The answer to a request that is not HTTP/1.1: one whose request line
#: and headers run over uvicorn's 16 KB, a malformed one, or not HTTP.
BAD_HTTP = "the request is not valid HTTP/1.1, or its request line and headers are over 16 KB"


def _http_protocol() -> Any:
    """uvicorn's HTTP/1.1 protocol, refusing a request that is not valid
    HTTP with the JSON answer of every other refusal instead of plain
    text."""
    import h11
    from uvicorn.protocols.http.h11_impl import H11Protocol

    class Protocol(H11Protocol):
        def send_400_response(self, msg: str) -> None:
            body = json.dumps({"detail": BAD_HTTP}).encode()
            headers = [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
                       (b"connection", b"close")]
            try:
                for event in (h11.Response(status_code=400, headers=headers, reason=b"Bad Request"),
                              h11.Data(data=body), h11.EndOfMessage()):
                    self.transport.write(self.conn.send(event))
            except h11.LocalProtocolError:
                pass  # an answer had begun: the connection just closes
            self.transport.close()

    return Protocol


def serve(database: PathLike, host: str = "127.0.0.1", port: int = 8765, mode: str = "memory",
          threads: Optional[int] = None, scheduler: Optional[str] = None, limits: Optional[ServerLimits] = None,
          log_level: str = "warning", ready: Optional[Callable[[str, EngineHolder], None]] = None,
          processes: Optional[int] = None) -> None:
    """Serves ``database`` (a file, or a sharded folder on the Dask cluster
    at ``scheduler``) until interrupted (SIGINT or SIGTERM), with searches on
    ``threads`` threads (default: one per core) in each of ``processes``
    server processes (default: one per core for a file, one for a sharded
    folder). ``ready(url, holder)`` is called once the socket listens;
    requests sent from then on are answered.

    The processes are forked from this one once the database is open and
    listening, so they share the loaded engine's memory (the pages nothing
    writes stay shared) and the socket (the system hands each connection
    to one of them): each takes requests on its own interpreter lock, so
    the HTTP and JSON work of requests at once runs on several cores. A
    process that sees the file change opens it again on its own."""
    import uvicorn

    from .app import create_app

    holder = EngineHolder.open(database, mode=mode, threads=threads, scheduler=scheduler, limits=limits)
    try:
        sock = bind(host, port)
        with sock:
            config = uvicorn.Config(create_app(holder), http=_http_protocol(), log_level=log_level, access_log=False,
                                    server_header=False, timeout_graceful_shutdown=10)
            # Listening now: a client that connects before uvicorn has
            # started waits in the backlog instead of being refused.
            sock.listen(config.backlog)
            holder.processes = server_processes(processes, holder)
            children = _fork_servers(holder.processes - 1, config, sock, holder)
            try:
                if ready is not None:
                    ready(url_of(sock), holder)
                _server_class()(config).run(sockets=[sock])
            finally:
                _stop(children)
    finally:
        holder.close()


def server_processes(processes: Optional[int], holder: EngineHolder) -> int:
    """How many processes serve: ``processes``, or one per core; one for a
    sharded folder (its Dask client is not shared across a fork) or where
    this process cannot fork safely (not on the main thread, or with other
    threads running)."""
    if processes is not None and processes < 1:
        raise ValueError(f"processes must be at least 1, not {processes}")
    if holder.sharded or not hasattr(os, "fork"):
        return 1
    if threading.current_thread() is not threading.main_thread() or threading.active_count() > 1:
        return 1
    if processes is not None:
        return processes
    from ..fingerprints import cpu_count

    return cpu_count()


def _fork_servers(count: int, config: Any, sock: socket.socket, holder: EngineHolder) -> List[int]:
    """Forks ``count`` processes that serve ``sock`` as this one does; their ids."""
    children: List[int] = []
    parent = os.getpid()
    for _ in range(count):
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child ends in os._exit
            code = 0
            try:
                _end_with(parent)
                _server_class()(config).run(sockets=[sock])
                holder.close()
            except BaseException:
                traceback.print_exc()
                code = 1
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(code)
        children.append(pid)
    return children


def _end_with(parent: int) -> None:
    """Has the system send this process SIGTERM when ``parent`` ends, so
    that no server is left listening after it (Linux); ends it now if the
    parent is already gone."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        libc.prctl(pr_set_pdeathsig, int(signal.SIGTERM), 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(0)


def _stop(children: List[int], grace: float = 15.0) -> None:
    """Asks the forked servers to stop (SIGTERM), waits for them (killing
    those still there after ``grace`` seconds) and reaps them."""
    for pid in children:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    left = list(children)
    while left and time.monotonic() < deadline:
        left = [pid for pid in left if not _reaped(pid)]
        if left:
            time.sleep(0.05)
    for pid in left:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            os.waitpid(pid, 0)


def _reaped(pid: int) -> bool:
    """Whether child ``pid`` has ended (and is reaped now)."""
    try:
        return os.waitpid(pid, os.WNOHANG)[0] != 0
    except ChildProcessError:
        return True
