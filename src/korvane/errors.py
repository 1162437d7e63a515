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

#: A database file whose contents contradict themselves: "damaged database
#: file '<file>': <what>". A RuntimeError.
DamagedFileError = korvaneLib.DamagedFileError
#: A database file that a killed or failed writer left half-written:
#: "database file '<file>' was left half-written by <what>; <remedy>". A
#: RuntimeError.
InterruptedOperationError = korvaneLib.InterruptedOperationError


def no_database_file(path: Union[str, "os.PathLike[str]"]) -> OSError:
    """The error for a ``path`` that is not a database file: a folder (a
    sharded database is one) is named as such, since what reads one file
    cannot read it; anything else is missing."""
    if os.path.isdir(path):
        return IsADirectoryError(f"{os.fspath(path)} is a folder, as a sharded database is, and this reads one "
                                 f"database file: give one of its shard files (korvane.open and the commands "
                                 f"search, add, update, info and repair take the folder)")
    return FileNotFoundError(f"no database at {os.fspath(path)}")


def damaged_file(path: Union[str, "os.PathLike[str]"], what: str) -> DamagedFileError:
    """The :class:`DamagedFileError` for ``path``, in the core's words."""
    return DamagedFileError(f"damaged database file {os.fspath(path)!r}: {what}")


class ShardError(RuntimeError):
    """A shard could not be built, loaded or searched. ``shard`` is its index
    in the manifest and ``path`` its file."""

    def __init__(self, message: str, shard: int, path: Union[str, "os.PathLike[str]"]) -> None:
        super().__init__(message)
        self.shard, self.path = shard, path

    def __reduce__(self):
        return (ShardError, (str(self), self.shard, self.path))


class ClusterLostError(RuntimeError):
    """The Dask cluster no longer holds the shards that a sharded search
    engine loaded there: its scheduler was restarted, or the client lost its
    connection to it. The engine cannot answer any more; a new one, opened on
    the cluster as it is now, can."""
