"""The JSON API: search, batch search, molecules, drawings, and what the
server holds. Every handler checks its input against the server's limits
and hands the work to the engine holder's thread pool.

>>> # GET /api/search?q=c1ccccc1O&threshold=0.7&k=10&metric=tanimoto
"""

from __future__ import annotations

import functools
import json
import logging
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar

from fastapi import APIRouter, Path, Query, Request
from fastapi.responses import Response
from pydantic import BaseModel

from ..limits import MAX_ID_BYTES
from ..queries import SearchRequest
from ..engine import Engine
from ..scores import shortest
from ..hits import Hit
from .database import EngineHolder
from .scoring import DEFAULT_METRIC, metric
from .models import BatchRequest, BatchResponse, ErrorResponse, InfoResponse, MoleculeResponse, SearchResponse
from .errors import Refused

__all__ = ["router"]

log = logging.getLogger("korvane.server")
T = TypeVar("T")

router = APIRouter(prefix="/api")

_REFUSED = {400: "a bad query, threshold, k or metric", 404: "an unknown molecule id",
            413: "a request over the server's limits", 422: "a parameter of the wrong type"}


def _refusals(*statuses: int) -> Dict[Any, Dict[str, Any]]:
    """The refusals a route's description lists: a search cannot answer
    404, nor a molecule's lookup 400, and a client should not be told so."""
    return {status: {"model": ErrorResponse, "description": _REFUSED[status]} for status in statuses}

_Q = Query(description="the query: a SMILES (or a fingerprint text of 0 and 1)",
           examples=["CC(=O)Oc1ccccc1C(=O)O"])
_THRESHOLD = Query(0.7, description="lowest score of a hit, 0 to 1")
_K = Query(None, description="most hits, best first (default: the server's default k; /api/info)")
_METRIC = Query(DEFAULT_METRIC, description="similarity metric; /api/info lists the supported ones")
_ALPHA = Query(0.5, description="Tversky: weight of the query's own bits, 0 to 1")
_BETA = Query(0.5, description="Tversky: weight of the molecule's own bits, 0 to 1")


def _holder(request: Request) -> EngineHolder:
    return request.app.state.holder


def _check(holder: EngineHolder, threshold: float, k: Optional[int], metric_name: str, alpha: float = 0.5,
           beta: float = 0.5) -> SearchRequest:
    """The request to search with; Refused naming the first bad parameter.
    The server's own limits and metric names come first, in its words."""
    limit = holder.limits.max_k
    if k is None:
        k = holder.limits.default_k
    if not 1 <= k <= limit:
        raise Refused(400, f"k must be between 1 and {limit} (this server's limit), not {k}")
    try:
        metric(metric_name)
    except LookupError as e:
        raise Refused(400, str(e.args[0])) from None
    try:
        return holder.request(threshold, k, metric_name, alpha, beta)
    except (ValueError, TypeError) as e:
        raise Refused(400, str(e)) from None


def _json(model: BaseModel) -> Response:
    """``model`` as the answer, serialized by pydantic's own encoder:
    FastAPI would otherwise check it against the response model once more
    and encode it in Python, which costs more than the search."""
    return Response(model.model_dump_json(), media_type="application/json")


#: The score of a hit as the API sends it. Scores are ratios of small
#: counts, so a few thousand values recur: remembered, the scores of a
#: batch of 50,000 hits take milliseconds instead of a fifth of a second.
_score = functools.lru_cache(maxsize=1 << 16)(shortest)


def _hits(hits: List[Hit]) -> List[Dict[str, Any]]:
    """Hits as the SearchHit objects of the answer, as plain dicts: the
    models would cost more than the search for a thousand hits."""
    rows: List[Dict[str, Any]] = [{"rank": r, "id": h.id, "score": _score(h.score), "smiles": h.smiles}
                                  for r, h in enumerate(hits, start=1)]
    for row, h in zip(rows, hits):
        if h.properties is not None:
            row["properties"] = h.properties
    return rows


def _encoded(answer: Dict[str, Any]) -> bytes:
    return json.dumps(answer, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode()


def _answer(body: bytes) -> Response:
    return Response(body, media_type="application/json")


async def _on_pool(holder: EngineHolder, fn: Callable[..., T], *args: Any) -> T:
    """``fn(*args)`` on the pool; a ValueError (a bad query) refuses."""
    try:
        return await holder.run(fn, *args)
    except ValueError as e:
        raise Refused(400, str(e)) from None


@router.get("/search", response_model=SearchResponse, responses=_refusals(400, 413, 422),
            summary="Search with one query", response_description="the hits of the query")
async def search(request: Request, q: str = _Q, threshold: float = _THRESHOLD, k: Optional[int] = _K,
                 metric: str = _METRIC, alpha: float = _ALPHA, beta: float = _BETA) -> Response:
    """The molecules whose similarity to `q` is at least `threshold`, best
    first (equal scores in id order), at most `k` of them. `truncated` is
    true when more molecules reach the threshold than the k hits sent (a
    threshold of 0 without k: the 10 best of the whole database)."""
    holder = _holder(request)
    checked = _check(holder, threshold, k, metric, alpha, beta)

    def answer() -> bytes:
        # Searched and encoded on the pool thread: a long answer does not
        # hold up the event loop.
        found = holder.search([q], checked)
        return _encoded({"query": q, "threshold": threshold, "k": checked.limit, "metric": metric,
                         "hits": _hits(found.hits[0]), "truncated": found.truncated[0], "ms": round(found.ms, 3)})

    return _answer(await _on_pool(holder, answer))


#: Queries of a batch fingerprinted and searched at a time (2,000-character
#: queries take up to 50 ms each to fingerprint). Between parts the server
#: checks that the client is still there (a batch it left is not finished)
#: and other requests get their turn.
BATCH_PART = 16

#: The status logged for a request whose client left before its answer; no
#: client sees it.
CLIENT_GONE = 499


async def _heavy(request: Request, fn: Callable[..., T], *args: Any) -> Optional[T]:
    """``fn(*args)`` on the pool once one of the slots of costly work (a part
    of a batch, a drawing) is free: they take at most half the threads, so
    that however many clients send batches and ask for drawings, searches
    have threads of their own. None when the client left while it waited."""
    async with request.app.state.heavy_slots:
        if await request.is_disconnected():
            return None
        return await _on_pool(_holder(request), fn, *args)


@router.post("/batch", response_model=BatchResponse, responses=_refusals(400, 413, 422),
             summary="Search with several queries", response_description="the hits of each query")
async def batch(request: Request, body: BatchRequest) -> Response:
    """Each query's hits, in the order of the queries; one bad query refuses
    the batch, naming it by position (from 1). A batch may ask for at most
    `max_batch_hits` hits (/api/info), its queries times k."""
    holder = _holder(request)
    checked = _check(holder, body.threshold, body.k, body.metric, body.alpha, body.beta)
    n, limits = len(body.queries), holder.limits
    if n > limits.max_batch:
        raise Refused(413, f"{n} queries; this server takes at most {limits.max_batch} in one batch")
    if n * checked.limit > limits.max_batch_hits:
        raise Refused(413, f"{n} queries of k {checked.limit} ask for up to {n * checked.limit} hits; this server "
                           f"answers at most {limits.max_batch_hits} in one batch: lower k or send fewer queries")
    results: List[Dict[str, Any]] = []
    ms = 0.0
    with holder.using() as engine:  # every part from the same state of the database
        for start in range(0, n, BATCH_PART):
            queries = body.queries[start:start + BATCH_PART]
            part = await _heavy(request, _search_part, holder, queries, start + 1, checked, engine)
            if part is None:
                log.info("a batch of %d queries stopped after %d: the client left", n, start)
                return Response(status_code=CLIENT_GONE)
            results += part[0]
            ms += part[1]

    def answer() -> bytes:
        return _encoded({"threshold": body.threshold, "k": checked.limit, "metric": body.metric, "results": results,
                         "ms": round(ms, 3)})

    return _answer(await holder.run(answer))


def _search_part(holder: EngineHolder, queries: List[str], first: int, checked: SearchRequest,
                 engine: Engine) -> Tuple[List[Dict[str, Any]], float]:
    found = holder.search(queries, checked, first=first, engine=engine)
    return ([{"query": q, "hits": _hits(h), "truncated": t} for q, h, t in zip(queries, found.hits, found.truncated)],
            found.ms)


@router.get("/molecules/{mol_id:path}", response_model=MoleculeResponse, responses=_refusals(404, 413, 422),
            summary="One molecule by id", response_description="the molecule")
async def molecule(request: Request, mol_id: str = Path(description="the molecule's id")) -> Response:
    """The SMILES stored for a molecule."""
    holder = _holder(request)
    return _json(MoleculeResponse(id=mol_id, smiles=await _smiles_of(holder, mol_id)))


async def _smiles_of(holder: EngineHolder, mol_id: str) -> str:
    # A longer id than a database stores is unknown without asking.
    found = None if len(mol_id.encode("utf-8", "replace")) > MAX_ID_BYTES else await holder.run(holder.smiles, mol_id)
    if found is None:
        raise Refused(404, f"no molecule with id {mol_id[:100]!r} in {holder.name}")
    return found


@router.get("/info", response_model=InfoResponse, summary="The database and the server's limits",
            response_description="what the server holds and allows")
async def info(request: Request) -> Dict[str, Any]:
    """The database being served, the metrics on offer and the limits on a
    request."""
    return _holder(request).describe()


_SVG: Dict[Any, Dict[str, Any]] = {200: {"content": {"image/svg+xml": {}}, "description": "the drawing"}}


@router.get("/depict.svg", response_class=Response, responses={**_SVG, **_refusals(400, 404, 413, 422)},
            summary="A structure drawing")
async def depict(request: Request,
                 smiles: Optional[str] = Query(None, description="the SMILES to draw (or give id)"),
                 id: Optional[str] = Query(None, description="the id of a molecule of the database to draw"),
                 highlight: Optional[str] = Query(None, description="a query SMILES: mark the atoms it shares"),
                 width: int = Query(300, description="width of the drawing in pixels, 16 to max_depict_pixels"),
                 height: int = Query(220, description="height of the drawing in pixels, 16 to max_depict_pixels"),
                 ) -> Response:
    """An SVG drawing of `smiles` or of the molecule `id`, optionally marking
    the atoms in circular environments that the SMILES `highlight` shares."""
    holder = _holder(request)
    if (smiles is None) == (id is None):
        raise Refused(400, "give either smiles or id")
    most = holder.limits.max_depict_pixels
    for name, value in (("width", width), ("height", height)):
        if not 16 <= value <= most:
            raise Refused(400, f"{name} must be between 16 and {most} pixels, not {value}")
    for name, text in (("smiles", smiles), ("highlight", highlight)):
        if text is not None and len(text) > holder.limits.max_smiles_chars:
            raise Refused(400, f"{name}: {len(text)} characters; this server takes at most "
                               f"{holder.limits.max_smiles_chars}")
    drawn = smiles if smiles is not None else await _smiles_of(holder, id or "")
    svg = await _heavy(request, request.app.state.depicter.svg, drawn, width, height, highlight)
    if svg is None:
        return Response(status_code=CLIENT_GONE)
    return Response(svg, media_type="image/svg+xml", headers={"Cache-Control": "max-age=300"})
