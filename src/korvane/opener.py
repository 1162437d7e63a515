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
    by the sharded engine, whose message says what is missing."""
    return os.path.isdir(path)


def open(path: PathLike, mode: str = "memory", *, scheduler: Any = None, **kw: Any) -> Engine:  # noqa: A001
    """The search engine of the database at ``path``: a
    :class:`korvane.SearchEngine` for a file, a
    :class:`korvane.distributed.ShardedSearchEngine` for a sharded folder
    (on the Dask cluster ``scheduler``: a ``distributed.Client``, a scheduler
    address, or None for a local cluster; needs ``korvane[distributed]``;
    a file ignores it).
    ``mode`` is "memory" or "disk"; other keywords go to the engine."""
    if is_sharded(path):
        from .distributed import ShardedSearchEngine

        return ShardedSearchEngine(path, client=scheduler, mode=mode, **kw)
    from .search import SearchEngine

    return SearchEngine(path, mode=mode, **kw)

