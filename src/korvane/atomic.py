"""Whole commands as one change: a database is never changed in place.

Every command that changes a database (add, update, delete, upgrade,
repair) works on a private copy beside it and, when it has finished, moves
the copy over the database in one rename. So:

- an interrupted command (Ctrl-C, SIGTERM, SIGKILL, an exception, a full
  disk) leaves the database exactly as it was: the copy is removed, or,
  after a kill, left for the next command to remove; no repair is needed;
- readers in other processes never see a change half-made: a reader that
  has the file open keeps reading the state it opened (the old file lives on
  until it closes it), a reader that opens it later reads the new state;
- a writer never waits for readers, and readers never fail because of a
  writer. Writers take turns: a second one waits for the first, up to
  :data:`LOCK_TIMEOUT` seconds (the environment variable
  ``KORVANE_LOCK_TIMEOUT`` sets another), then fails with
  :class:`DatabaseBusyError`.

>>> with rewriting("molecules.h5") as change:                   # doctest: +SKIP
...     store = korvaneLib.FingerprintStore(os.fspath(change.path), mode="a")
...     ...

The copy costs one pass over the file (a reflink, where the file system
has them); the writer lock is a file ".<name>.lock" beside the database,
removed when the writer is done.
"""

from __future__ import annotations

import errno
import fcntl
import os
import shutil
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator, Optional, Set, Tuple

from ._types import PathLike
from ._signals import stopping_signals_held
from .errors import no_database_file

__all__ = ["LOCK_TIMEOUT", "Change", "DatabaseBusyError", "file_stamp", "flush_to_disk", "move_into_place", "rewriting",
           "was_changed", "writer_lock"]

LOCK_TIMEOUT = 10.0
"""Seconds a writer waits for another writer of the same database, unless
the environment variable ``KORVANE_LOCK_TIMEOUT`` sets another number."""

_FICLONE = 0x40049409  # ioctl: share the blocks of another file (btrfs, XFS)


class DatabaseBusyError(TimeoutError):
    """Another process is changing the database, and did not finish within
    the time a writer waits.

    A subclass of `TimeoutError`, raised by the commands that change a
    database ([`korvane.build`][korvane.build],
    [`korvane.add`][korvane.add], [`korvane.update`][korvane.update],
    [`korvane.delete`][korvane.delete], [`korvane.upgrade`][korvane.upgrade],
    [`korvane.repair`][korvane.repair] and their sharded forms) after waiting
    `LOCK_TIMEOUT` (10) seconds, or as long as the
    environment variable ``KORVANE_LOCK_TIMEOUT`` says. The message names the
    process that holds the database, when it can tell. Nothing was changed:
    run the command again once the other has finished.
    """


def file_stamp(path: PathLike) -> Optional[Tuple[int, int, int, int]]:
    """What tells the file now at ``path`` from another (device, inode,
    modification time, size), None when there is none: a reader that keeps
    it sees when a change has moved a new file into place."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino, st.st_mtime_ns, st.st_size


def _timeout(given: Optional[float]) -> float:
    if given is not None:
        return given
    text = os.environ.get("KORVANE_LOCK_TIMEOUT")
    if text:
        try:
            return max(0.0, float(text))
        except ValueError:
            raise ValueError(f"KORVANE_LOCK_TIMEOUT must be a number of seconds, not {text!r}") from None
    return LOCK_TIMEOUT


def _holder(fd: int) -> str:
    try:
        pid = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
    except OSError:
        pid = ""
    return f" (process {pid})" if pid.isdigit() else ""


@contextmanager
def writer_lock(path: PathLike, timeout: Optional[float] = None) -> Iterator[None]:
    """Holds the writer lock of the database at ``path`` while the block
    runs, waiting up to ``timeout`` seconds (default :data:`LOCK_TIMEOUT`)
    for another writer to finish; :class:`DatabaseBusyError` after that."""
    target = Path(os.path.realpath(path))
    lock_path = target.with_name(f".{target.name}.lock")
    wait = _timeout(timeout)
    deadline = time.monotonic() + wait
    while True:
        try:
            fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
        except PermissionError as e:
            raise PermissionError(f"cannot change {os.fspath(path)}: its folder {target.parent} takes no new file "
                                  f"({e.strerror}), and a change is written beside the database first") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                os.close(fd)
                raise
            holder = _holder(fd)
            os.close(fd)
            if time.monotonic() >= deadline:
                raise DatabaseBusyError(
                    f"{os.fspath(path)} is being changed by another command{holder}; waited {wait:g} s for it to "
                    f"finish. Run this again when it has finished (KORVANE_LOCK_TIMEOUT sets how long to wait)"
                ) from None
            time.sleep(0.05)
            continue
        # The lock file may have been removed by the writer before us after
        # we opened it: then this lock guards nothing, so take the new one.
        try:
            same = os.path.samestat(os.fstat(fd), os.stat(lock_path, follow_symlinks=False))
        except FileNotFoundError:
            same = False
        if same:
            break
        os.close(fd)
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, str(os.getpid()).encode(), 0)
        yield
    finally:
        try:
            os.unlink(lock_path)
        finally:
            os.close(fd)


def _copy(source: Path, copy: Path) -> None:
    """``copy``, a new file with the content and permissions of ``source``:
    a reflink where the file system can, else a copy in the kernel."""
    with open(source, "rb") as src, open(copy, "xb") as dst:
        try:
            fcntl.ioctl(dst.fileno(), _FICLONE, src.fileno())
            cloned = True
        except OSError:
            cloned = False
    if not cloned:
        shutil.copyfile(source, copy)  # the file made above is ours: sendfile, or a plain copy
    shutil.copymode(source, copy)
    st = source.stat()
    if os.geteuid() == 0 and (st.st_uid, st.st_gid) != (0, 0):
        os.chown(copy, st.st_uid, st.st_gid)  # root changing someone's database keeps it theirs


def flush_to_disk(path: Path, directory: bool = False) -> None:
    """fsync of the file, or the folder, at ``path``."""
    fd = os.open(path, (os.O_RDONLY | os.O_DIRECTORY) if directory else os.O_RDONLY)
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno != errno.EINVAL:  # file systems that cannot sync a folder
            raise
    finally:
        os.close(fd)


def _remove(copy: Path) -> None:
    for leftover in (copy, Path(os.fspath(copy) + "-journal"), Path(os.fspath(copy) + "-journal.partial")):
        try:
            leftover.unlink()
        except FileNotFoundError:
            pass


def _settle_journal(target: Path) -> None:
    """Rolls back what a writer killed in the middle of a change in place
    left (only the low-level ``korvaneLib.FingerprintStore`` writes in
    place), so that the copy starts from the last committed state."""
    if not Path(os.fspath(target) + "-journal").exists():
        return
    import korvaneLib

    korvaneLib.FingerprintStore(os.fspath(target), mode="a").close()


class Change:
    """The copy a command changes (``path``); :meth:`discard` drops it at the
    end instead of moving it into place (nothing needed changing)."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.kept = True

    def discard(self) -> None:
        self.kept = False


def _name_the_database(error: BaseException, copy: Path, path: PathLike) -> None:
    """Messages that name the private copy name the database instead."""
    if error.args and isinstance(error.args[0], str) and os.fspath(copy) in error.args[0]:
        error.args = (error.args[0].replace(os.fspath(copy), os.fspath(path)),) + error.args[1:]


@contextmanager
def rewriting(path: PathLike, timeout: Optional[float] = None, keep_as: Optional[Path] = None) -> Iterator[Change]:
    """A private copy of the database at ``path`` to change (the
    :class:`Change`'s ``path``). When the block ends normally, the copy
    (flushed to disk) replaces the database in one rename; when it raises,
    the copy is removed and the database is untouched. Holds the writer lock
    meanwhile (see :func:`writer_lock`).

    With ``keep_as``, the finished copy is renamed to that path instead and
    the database is left as it is: the caller moves it into place later (a
    sharded add puts its shards' copies in place only once every shard's
    copy is made)."""
    if not os.path.isfile(path):
        raise no_database_file(path)
    target = Path(os.path.realpath(path))
    with writer_lock(target, timeout):
        from .maintenance import remove_stale_partials

        remove_stale_partials(target)
        _settle_journal(target)
        copy = target.with_name(f".{target.name}.{os.getpid()}.partial")
        _remove(copy)
        change = Change(copy)
        try:
            _copy(target, copy)
            yield change
            if change.kept and keep_as is not None:
                flush_to_disk(copy)
                os.replace(copy, keep_as)
            elif change.kept:
                move_into_place(copy, target)
            else:
                _remove(copy)
        except BaseException as e:
            _remove(copy)
            _name_the_database(e, copy, path)
            raise


def move_into_place(new: Path, target: Path) -> None:
    """Flushes the file ``new`` to disk and renames it to ``target`` (Ctrl-C
    waits for the rename), then flushes the folder."""
    flush_to_disk(new)
    with stopping_signals_held():
        os.replace(new, target)
        _committed.add(Path(os.path.realpath(target)))
    flush_to_disk(target.parent, directory=True)


#: The databases this process has changed (resolved paths).
_committed: Set[Path] = set()


def was_changed(path: PathLike) -> bool:
    """Whether a change of the database at ``path`` was moved into place by
    this process: a command interrupted after that point has finished."""
    return Path(os.path.realpath(path)) in _committed
