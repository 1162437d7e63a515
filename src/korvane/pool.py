"""Fingerprinting on all cores, from any kind of program.

Worker processes are started with "spawn": forking a process that runs
threads (OpenMP, progress bars) is unsafe. A spawned process normally imports
the program's main module again, which fails for a script without an
``if __name__ == "__main__":`` guard (it would start a pool of its own) and
for a program read from standard input. The workers need nothing from the
main module (their code is in this package), so while a :class:`Pool` is in
use the main module shows no file or module name to the processes it starts:
no guard is needed, in a script, with ``python -c``, from standard input or in
a notebook. Where processes cannot be started at all, the work is done in this
process, with one warning on the logger "korvane".
"""

from __future__ import annotations

import logging
import signal
import sys
import threading
import weakref
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Iterable, List, Optional

from ._signals import STOPPING, stopping_signals_held

log = logging.getLogger("korvane")

_MISSING = object()


class _HiddenMain:
    """Hides the main module's ``__file__`` and ``__spec__`` while the block
    runs (processes started then do not import it); restores them after."""

    def __enter__(self) -> "_HiddenMain":
        self.main = sys.modules.get("__main__")
        self.saved = {}
        if self.main is not None:
            for name in ("__file__", "__spec__"):
                self.saved[name] = self.main.__dict__.get(name, _MISSING)
            self.main.__dict__.pop("__file__", None)
            self.main.__dict__["__spec__"] = None
        return self

    def __exit__(self, *exc: object) -> None:
        if self.main is None:
            return
        for name, value in self.saved.items():
            if value is _MISSING:
                self.main.__dict__.pop(name, None)
            else:
                self.main.__dict__[name] = value


def _start_worker(initializer: Callable[..., None], *initargs: Any) -> None:
    """A worker ignores Ctrl-C and SIGTERM: sent to the whole process group,
    they are for the main process, which stops the workers itself (a worker
    whose main process is gone ends when its task pipe closes)."""
    for s in STOPPING:
        signal.signal(s, signal.SIG_IGN)
    initializer(*initargs)


#: The executor threads of pools stopped at once, whose failures are expected.
_STOPPED_THREADS: "weakref.WeakSet[threading.Thread]" = weakref.WeakSet()
_HOOK_LOCK = threading.Lock()
_previous_excepthook: Optional[Callable[[Any], object]] = None


def _quiet_stopped_threads(args: Any) -> None:
    """threading.excepthook: nothing for a thread of a pool stopped at once
    (its manager finds half a message or a cancelled future, its feeder a
    closed pipe: tracebacks after the line that says what a command kept,
    about nothing anyone can act on); the usual report for any other."""
    if args.thread is not None and args.thread in _STOPPED_THREADS:
        return
    assert _previous_excepthook is not None
    _previous_excepthook(args)


def _silence(*threads: Optional[threading.Thread]) -> None:
    global _previous_excepthook
    with _HOOK_LOCK:
        if _previous_excepthook is None:
            _previous_excepthook = threading.excepthook
            threading.excepthook = _quiet_stopped_threads
        for thread in threads:
            if thread is not None:
                _STOPPED_THREADS.add(thread)


def _stop_now(executor: ProcessPoolExecutor) -> None:
    """Ends the workers at once, without waiting for their work or for the
    queue that feeds them (a wait that a dead worker can make endless)."""
    processes = list((getattr(executor, "_processes", None) or {}).values())
    queue = getattr(executor, "_call_queue", None)
    _silence(getattr(executor, "_executor_manager_thread", None), getattr(queue, "_thread", None))
    if queue is not None:
        # Its feeder thread may be stuck writing to a full pipe whose readers
        # are dead: with this process's own read end closed, the write fails
        # once the workers are gone, instead of waiting for good.
        queue.cancel_join_thread()
        reader = getattr(queue, "_reader", None)
        if reader is not None:
            reader.close()
    # Futures left pending, not cancelled: the manager thread fails them
    # once it finds the workers gone, and failing a cancelled future raises
    # in that thread (a traceback on the way out).
    executor.shutdown(wait=False)
    for p in processes:
        p.kill()
    for p in processes:
        p.join(timeout=5)
    # A worker killed while it sent a result leaves half a message, which the
    # executor's manager thread would wait to read for good: with the
    # workers gone and this process's own write end closed, it reads the end
    # of the pipe instead.
    results = getattr(executor, "_result_queue", None)
    writer = getattr(results, "_writer", None)
    if writer is not None:
        writer.close()
    # The manager thread closes the executor's pipes as it ends: waited for
    # here, so that the interpreter's exit does not write to a pipe that the
    # thread is closing at the same moment (a traceback on the way out).
    manager = getattr(executor, "_executor_manager_thread", None)
    if manager is not None:
        manager.join(timeout=5)


def _quiet_resource_tracker() -> None:
    """Starts multiprocessing's resource tracker (once per process) with its
    standard error on the null device. Workers stopped at once (Ctrl-C,
    SIGTERM) leave the pool's semaphores to it, and it names each as it
    removes them when this process ends: lines after the one that says what
    an interrupted command kept, about nothing a user can act on."""
    import os
    from multiprocessing import resource_tracker

    try:
        sys.stderr.flush()
        saved, devnull = os.dup(2), os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    try:
        os.dup2(devnull, 2)
        resource_tracker.ensure_running()
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)


class Pool:
    """``workers`` processes, each set up by ``initializer(*initargs)``; or,
    for one worker or where processes cannot start, this process. Use it as
    a context manager; :meth:`map` returns a list."""

    def __init__(self, workers: int, initializer: Callable[..., None], initargs: tuple = ()) -> None:
        if workers < 1:
            raise ValueError(f"workers must be at least 1, not {workers}")
        self.workers = workers
        self._initializer, self._initargs = initializer, initargs
        self._executor: Optional[ProcessPoolExecutor] = None
        self._hidden: Optional[_HiddenMain] = None
        self._local_ready = False

    def __enter__(self) -> "Pool":
        if self.workers > 1:
            import multiprocessing

            self._hidden = _HiddenMain().__enter__()
            try:
                _quiet_resource_tracker()
                self._executor = ProcessPoolExecutor(max_workers=self.workers,
                                                     mp_context=multiprocessing.get_context("spawn"),
                                                     initializer=_start_worker,
                                                     initargs=(self._initializer, *self._initargs))
            except (OSError, ImportError, NotImplementedError) as e:
                self._fall_back(e)
        return self

    def __exit__(self, exc_type: object = None, *exc: object) -> None:
        try:
            if self._executor is not None:
                if exc_type is None:
                    self._executor.shutdown(wait=True, cancel_futures=True)
                else:
                    _stop_now(self._executor)
        finally:
            self._executor = None
            if self._hidden is not None:
                self._hidden.__exit__()
                self._hidden = None

    @property
    def parallel(self) -> bool:
        return self._executor is not None

    def map(self, fn: Callable[[Any], Any], items: Iterable[Any],
            on_result: Optional[Callable[[Any], None]] = None) -> List[Any]:
        """``fn`` of every item, in order; ``on_result`` hears of each result
        as it comes (in order)."""
        items = list(items)
        results: List[Any] = []
        if self._executor is not None:
            try:
                # Workers start on the first task; they start with Ctrl-C
                # and SIGTERM held (as this process holds them meanwhile), so
                # that one arriving before they ignore it cannot kill them.
                with stopping_signals_held():
                    futures = [self._executor.submit(fn, item) for item in items]
                # Not Executor.map: on Ctrl-C its iterator cancels the futures
                # still pending, and the executor's manager thread, failing
                # them once the workers are stopped, then raises in its thread
                # (a traceback after the command's last line).
                for future in futures:
                    result = future.result()
                    results.append(result)
                    if on_result is not None:
                        on_result(result)
                return results
            except (BrokenProcessPool, OSError) as e:
                self._fall_back(e)
        if not self._local_ready:
            self._initializer(*self._initargs)
            self._local_ready = True
        for item in items[len(results):]:
            results.append(fn(item))
            if on_result is not None:
                on_result(results[-1])
        return results

    def _fall_back(self, error: BaseException) -> None:
        log.warning("fingerprinting in one process: worker processes could not start (%s)", error)
        if self._executor is not None:
            self._executor.shutdown(wait=False, cancel_futures=True)
        self._executor = None
