"""Opening a database, whatever it is: a file or a sharded folder.

>>> with korvane.open("molecules.h5") as engine:               # doctest: +SKIP
...     hits = engine.top_k("c1ccccc1O", k=5)
>>> with korvane.open("library.shards", scheduler="tcp://head:8786") as engine:   # doctest: +SKIP
...     hits = engine.top_k("c1ccccc1O", k=5)
"""

from __future__ import annotations

import os
from typing import Any, Optional

from ._types import PathLike
from .engine import Engine

__all__ = ["is_sharded", "open"]


def is_sharded(path: PathLike) -> bool:
    """True when ``path`` is to be opened as a sharded database: a folder.
    A database file is never one, and a folder without a manifest is refused
    by the sharded engine, whose message says what is missing.

    Parameters
    ----------
    path
        A database file or folder.

    Returns
    -------
    bool
        Whether ``path`` is a folder.
    """
    return os.path.isdir(path)


def open(path: PathLike, mode: str = "memory", *, scheduler: Any = None, **kw: Any) -> Engine:  # noqa: A001
    """The search engine of the database at ``path``, whatever it is.

    A [`korvane.SearchEngine`][korvane.SearchEngine] for a file, a
    [`korvane.distributed.ShardedSearchEngine`][korvane.distributed.ShardedSearchEngine]
    for a sharded folder. Both keep the protocol
    [`korvane.Engine`][korvane.Engine]; use the engine as a context manager,
    or close it when done.

    Parameters
    ----------
    path
        A database file or a sharded database's folder.
    mode
        "memory" (load every fingerprint: fastest) or "disk" (read the
        members of the clusters a query needs from the file: little memory).
    scheduler : distributed.Client, str or None
        For a sharded folder, the Dask cluster to search on: a
        ``distributed.Client``, a scheduler address such as
        "tcp://10.0.0.5:8786", or None for a local cluster started for the
        engine (needs ``korvane[distributed]``). A file ignores it.
    **kw
        Other keywords of the engine (``follow`` for a file).

    Returns
    -------
    Engine
        The open engine.

    Raises
    ------
    FileNotFoundError
        There is no file or folder at ``path``, a folder holds no manifest,
        or a shard file is missing.
    ValueError
        ``mode`` is neither "memory" nor "disk", or a sharded database's
        manifest or shards do not agree.
    korvane.DamagedFileError
        The file is damaged.
    RuntimeError
        The file is not a korvane database.
    korvane.ShardError
        A shard of a sharded database cannot be read or loaded.
    ImportError
        ``path`` is a folder and Dask's distributed scheduler is not installed.
    TypeError
        A keyword that the engine does not take.

    Examples
    --------
    >>> with korvane.open("molecules.h5") as engine:               # doctest: +SKIP
    ...     hits = engine.top_k("c1ccccc1O", k=5)
    >>> with korvane.open("library.shards", scheduler="tcp://head:8786") as engine:   # doctest: +SKIP
    ...     hits = engine.top_k("c1ccccc1O", k=5)
    """
    if is_sharded(path):
        from .distributed import ShardedSearchEngine

        return ShardedSearchEngine(path, client=scheduler, mode=mode, **kw)
    from .search import SearchEngine

    return SearchEngine(path, mode=mode, **kw)

