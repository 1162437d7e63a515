"""``korvane serve``: a search page and a JSON API over one database.

Needs the optional dependencies of ``pip install '.[server]'`` (from a checkout)
(FastAPI, uvicorn). The modules: :mod:`.database` holds the open database and
the thread pool that searches it, :mod:`.routes` the JSON API, :mod:`.models`
its typed bodies, :mod:`.scoring` the similarity metrics on offer,
:mod:`.depict` the structure drawings, :mod:`.static` the page, :mod:`.errors`
the refusals, :mod:`.app` puts them together and :mod:`.run` serves them.

>>> from korvane.server import serve
>>> serve("molecules.h5", host="127.0.0.1", port=8765)         # doctest: +SKIP
"""

from __future__ import annotations

from .app import create_app
from .database import EngineHolder
from .run import serve
from .settings import ServerLimits

__all__ = ["EngineHolder", "ServerLimits", "create_app", "serve"]
