"""The exceptions korvane raises for its own reasons, each a subclass of what
callers caught before it had a name of its own.

The core raises :class:`DamagedFileError` and :class:`InterruptedOperationError`
itself; they are korvaneLib's classes, so that ``except
korvane.DamagedFileError`` catches what the core raises as well as what the
package raises.
"""

from __future__ import annotations

import os
from typing import Union

import korvaneLib

__all__ = ["ClusterLostError", "DamagedFileError", "InterruptedOperationError", "ShardError", "damaged_file",
           "no_database_file"]

DamagedFileError = korvaneLib.DamagedFileError
"""A database file whose contents contradict themselves, raised when the file
is opened or checked; a subclass of `RuntimeError`.

Its message is ``damaged database file '<file>': <what>``, naming the first
damaged place. The core raises it (`korvaneLib.DamagedFileError` is this very
class) when a store or an engine opens a file or reads a damaged place, and
[`korvane.info`][korvane.info.info] with `check=True` raises it for any problem
that `FingerprintStore.check_integrity()` finds.

Examples
--------
>>> try:                                                        # doctest: +SKIP
...     korvane.info("molecules.h5", check=True)
... except korvane.DamagedFileError as e:
...     print(e)
"""

InterruptedOperationError = korvaneLib.InterruptedOperationError
"""A database file that a killed or failed writer left half-written; a
subclass of `RuntimeError`.

Its message is ``database file '<file>' was left half-written by <what>;
<remedy>``. The package's commands change a copy of the file and never leave
one half-written; this comes from the core's `FingerprintStore` used
directly, whose writing calls refuse to go on after one of them failed
part-way (`close()` rolls it back) and whose `commit_operation()` refuses an
operation in which a call failed.
"""


def no_database_file(path: Union[str, "os.PathLike[str]"]) -> OSError:
    """The error for a ``path`` that is not a database file: a folder (a
    sharded database is one) is named as such, since what reads one file
    cannot read it; anything else is missing.

    Parameters
    ----------
    path
        Where a database file was looked for.

    Returns
    -------
    OSError
        An `IsADirectoryError` for a folder, else a `FileNotFoundError`, to
        be raised by the caller.
    """
    if os.path.isdir(path):
        return IsADirectoryError(f"{os.fspath(path)} is a folder, as a sharded database is, and this reads one "
                                 f"database file: give one of its shard files (korvane.open and the commands "
                                 f"search, add, update, info and repair take the folder)")
    return FileNotFoundError(f"no database at {os.fspath(path)}")


def damaged_file(path: Union[str, "os.PathLike[str]"], what: str) -> DamagedFileError:
    """The `DamagedFileError` for ``path``, in the core's words.

    Parameters
    ----------
    path
        The damaged database file.
    what
        The damage, as the message says it.

    Returns
    -------
    DamagedFileError
        The error, to be raised by the caller.
    """
    return DamagedFileError(f"damaged database file {os.fspath(path)!r}: {what}")


class ShardError(RuntimeError):
    """A shard of a sharded database could not be built, changed, loaded,
    read or searched; a subclass of `RuntimeError`.

    Raised by `korvane.distributed` and by
    [`korvane.open`][korvane.open] on a sharded folder. Its message names the
    shard and its file, and says why; the exception it comes from is its
    ``__cause__``. It survives pickling (a Dask worker raises it on the
    client).

    Parameters
    ----------
    message : str
        The message.
    shard : int
        The shard's index in the manifest, from 0.
    path : str or os.PathLike
        The shard's file.

    Attributes
    ----------
    shard : int
        The shard's index in the manifest, from 0.
    path : str or os.PathLike
        The shard's file.
    """

    def __init__(self, message: str, shard: int, path: Union[str, "os.PathLike[str]"]) -> None:
        super().__init__(message)
        self.shard, self.path = shard, path

    def __reduce__(self):
        return (ShardError, (str(self), self.shard, self.path))


class ClusterLostError(RuntimeError):
    """The Dask cluster no longer holds the shards that a sharded search
    engine loaded there: its scheduler was restarted, or the client lost its
    connection to it. The engine cannot answer any more; a new one, opened on
    the cluster as it is now, can.

    A subclass of `RuntimeError`, raised by the searches and look-ups of
    [`korvane.distributed.ShardedSearchEngine`][korvane.distributed.ShardedSearchEngine].
    """
