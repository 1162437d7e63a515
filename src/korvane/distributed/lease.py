"""The lease that keeps shard tasks writing only while their client lives.

A Dask worker goes on with a task it started when the client that asked for
it dies (the scheduler may even have died with it), so a killed ``build`` or
``add`` would go on filling shard files that nobody will put in place. The
client therefore holds a lease: a small file in the folder being written whose
modification time it refreshes every ``REFRESH`` seconds from a thread of its
own. A shard task reads its molecules through :func:`while_leased`, which
stops it with :class:`LeaseLost` once the file is gone or has not been
refreshed for ``STALE_AFTER`` seconds. Workers must see the folder anyway (they
write the shard files there), so the lease needs nothing else of the cluster
but clocks that agree within a good part of ``STALE_AFTER`` (a worker compares
its own clock with the file's modification time).
"""

from __future__ import annotations

import os
import threading
import time
import uuid
from pathlib import Path
from typing import Iterable, Iterator, List, Optional, TypeVar

T = TypeVar("T")

#: Seconds between the client's refreshes of its lease.
REFRESH = 2.0
#: Seconds without a refresh after which a lease counts as lost.
STALE_AFTER = 30.0
#: Seconds between a shard task's looks at the lease.
CHECK_EVERY = 0.5

PREFIX = ".korvane-lease-"


class LeaseLost(RuntimeError):
    """The client that started a shard task is gone: the task stopped."""


class Lease:
    """A lease file in ``folder`` for the length of a ``with`` block.

    >>> with Lease(Path("library.shards")) as lease:       # doctest: +SKIP
    ...     submit_shard_tasks(lease.path, lease.stale_after)
    """

    def __init__(self, folder: Path, refresh: Optional[float] = None, stale_after: Optional[float] = None) -> None:
        self.path = folder / f"{PREFIX}{uuid.uuid4().hex}"
        self.refresh = REFRESH if refresh is None else refresh
        self.stale_after = STALE_AFTER if stale_after is None else stale_after
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._keep, name="korvane-lease", daemon=True)

    def __enter__(self) -> "Lease":
        self.path.touch(exist_ok=False)
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()
        self.path.unlink(missing_ok=True)

    def _keep(self) -> None:
        while not self._stop.wait(self.refresh):
            try:
                os.utime(self.path)
            except OSError:
                return  # the folder went away: the tasks stop on their own


def lease_lost(path: str, stale_after: float) -> Optional[str]:
    """Why the lease at ``path`` no longer holds, or None while it does."""
    try:
        age = time.time() - os.stat(path).st_mtime
    except OSError:
        return f"its client's lease {path} is gone"
    if age > stale_after:
        return f"its client has not renewed its lease for {age:.0f} s"
    return None


def while_leased(items: Iterable[T], path: Optional[str], stale_after: float, what: str) -> Iterator[T]:
    """``items``, one by one, until the lease at ``path`` is lost: then
    LeaseLost naming ``what`` is raised in the reader (a task stops where it
    reads its input, before writing what it has not read). No lease (None)
    lets everything through."""
    if path is None:
        yield from items
        return
    last = float("-inf")
    for item in items:
        now = time.monotonic()
        if now - last >= CHECK_EVERY:
            why = lease_lost(path, stale_after)
            if why is not None:
                raise LeaseLost(f"{what} stopped: {why}")
            last = now
        yield item


def remove_stale_leases(folder: Path, stale_after: Optional[float] = None) -> List[Path]:
    """Removes the lease files in ``folder`` that killed clients left (not
    refreshed for ``stale_after`` seconds); returns what was removed."""
    limit = STALE_AFTER if stale_after is None else stale_after
    removed = []
    for path in folder.glob(f"{PREFIX}*"):
        if lease_lost(str(path), limit) is not None and not path.is_dir():
            path.unlink(missing_ok=True)
            removed.append(path)
    return removed
