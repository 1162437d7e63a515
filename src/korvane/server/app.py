"""The server's application: the JSON API, the page, and the API's
description at ``/docs`` (served from local files: the server needs no
internet access).

>>> app = create_app(EngineHolder.open("molecules.h5"))        # doctest: +SKIP
"""

from __future__ import annotations

import asyncio
import logging

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse
from fastapi_offline import FastAPIOffline

from .._version import __version__
from . import routes, static
from .depict import Depicter
from .database import EngineHolder
from .errors import BodyLimit, install_handlers

__all__ = ["create_app"]

log = logging.getLogger("korvane.server")

DESCRIPTION = """\
Similarity search of one korvane database. Queries are SMILES (or fingerprint
texts of 0 and 1); hits come best first with their id, score and SMILES.
Refused requests get a 4xx answer `{"detail": "..."}` naming the problem.

Every answer is bounded by the limits that `/api/info` lists. A query gets at
most `k` hits (default 10, at most `max_k`), the best ones: a threshold of 0
without k gives the 10 most similar molecules of the whole database, not all
of them. `truncated: true` says that more molecules reach the threshold than
were sent. A batch may ask for at most `max_batch_hits` hits (its queries
times k; more: 413) and stops when its client disconnects. A request body
over `max_body_bytes` is refused (413) on its Content-Length, or once a body
sent in chunks passes the limit, without reading the rest. A request that is
not HTTP, or whose request line and headers run over 16 KB, gets a 400.
Drawings are of molecules of at most `max_depict_atoms` atoms (400 for
larger ones).
"""


def create_app(holder: EngineHolder) -> FastAPI:
    """The application serving ``holder``'s database; the caller closes the
    holder after the server stops."""
    app = FastAPIOffline(title="korvane", version=__version__, description=DESCRIPTION, redoc_url=None,
                         static_url="/docs-assets", favicon_url="/static/favicon.svg")
    app.state.holder = holder
    app.state.depicter = Depicter(holder.engine.fingerprint_type, max_atoms=holder.limits.max_depict_atoms)
    app.state.heavy_slots = asyncio.Semaphore(max(1, holder.threads // 2))
    install_handlers(app)

    @app.exception_handler(Exception)
    async def failed(request: Request, exc: Exception) -> JSONResponse:
        log.error("%s %s failed: %r", request.method, request.url.path, exc)
        return JSONResponse({"detail": "the server failed to answer; its log tells why"}, status_code=500)

    app.include_router(routes.router)
    app.include_router(static.router)
    app.add_middleware(BodyLimit, max_bytes=holder.limits.max_body_bytes)
    return app
