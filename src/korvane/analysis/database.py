"""The database an analysis works on: a file name or an open engine."""

from __future__ import annotations

from pathlib import Path
from typing import Optional, Union

from .._types import PathLike
from ..errors import no_database_file
from ..opener import open as open_engine
from ..search import SearchEngine

__all__ = ["Database", "open_database"]

#: A database given to an analysis: a file name or an open engine.
Database = Union[PathLike, SearchEngine]


class open_database:
    """A context manager giving an open :class:`~korvane.SearchEngine`: the
    one passed in (left open), or one opened on a file name (closed after).

    FileNotFoundError for a missing file. The analyses read every
    fingerprint in one process, so a sharded folder is not one.
    """

    def __init__(self, db: Database) -> None:
        self.db = db
        self.engine: Optional[SearchEngine] = None
        self.owned = False

    def __enter__(self) -> SearchEngine:
        if isinstance(self.db, SearchEngine):
            if self.db.closed:
                raise ValueError(f"{self.db.path} is closed")
            self.engine = self.db
        else:
            path = Path(self.db)
            if not path.is_file():
                raise no_database_file(path)
            engine = open_engine(path)
            assert isinstance(engine, SearchEngine)
            self.engine = engine
            self.owned = True
        return self.engine

    def __exit__(self, *exc: object) -> None:
        if self.owned and self.engine is not None:
            self.engine.close()
