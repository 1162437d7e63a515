"""The JSON API: search, batch search, molecules, drawings, and what the
server holds. Every handler checks its input against the server's limits
and hands the work to the engine holder's thread pool.

>>> # GET /api/search?q=c1ccccc1O&threshold=0.7&k=10&metric=tanimoto
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from fastapi import APIRouter, Path, Query, Request
from fastapi.responses import Response
from pydantic import BaseModel

from ..limits import MAX_ID_BYTES
from ..queries import SearchRequest
from ..scores import shortest
from ..search import Hit
from .database import EngineHolder
from .scoring import DEFAULT_METRIC, metric
from .models import (BatchRequest, BatchResponse, BatchResult, ErrorResponse, InfoResponse, MoleculeResponse,
                     SearchHit, SearchResponse)
from .errors import Refused

__all__ = ["router"]

router = APIRouter(prefix="/api")

_REFUSALS: Dict[Any, Dict[str, Any]] = {
    status: {"model": ErrorResponse, "description": text}
    for status, text in [(400, "a bad query, threshold, k or metric"), (404, "an unknown molecule id"),
                         (413, "a request over the server's limits"), (422, "a parameter of the wrong type")]
}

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


def _hits(hits: List[Hit]) -> List[SearchHit]:
    return [SearchHit(rank=r, id=h.id, score=shortest(h.score), smiles=h.smiles) for r, h in enumerate(hits, start=1)]


async def _search(holder: EngineHolder, queries: List[str], request: SearchRequest):
    try:
        return await holder.run(holder.search, queries, request)
    except ValueError as e:
        raise Refused(400, str(e)) from None


@router.get("/search", response_model=SearchResponse, responses=_REFUSALS, summary="Search with one query")
async def search(request: Request, q: str = _Q, threshold: float = _THRESHOLD, k: Optional[int] = _K,
                 metric: str = _METRIC, alpha: float = _ALPHA, beta: float = _BETA) -> Response:
    """The molecules whose similarity to `q` is at least `threshold`, best
    first (equal scores in id order), at most `k` of them."""
    holder = _holder(request)
    checked = _check(holder, threshold, k, metric, alpha, beta)
    answer = await _search(holder, [q], checked)
    return _json(SearchResponse(query=q, threshold=threshold, k=checked.limit, metric=metric, hits=_hits(answer.hits[0]),
                                ms=round(answer.ms, 3)))


@router.post("/batch", response_model=BatchResponse, responses=_REFUSALS, summary="Search with several queries")
async def batch(request: Request, body: BatchRequest) -> Response:
    """Each query's hits, in the order of the queries; one bad query refuses
    the batch, naming it by position (from 1)."""
    holder = _holder(request)
    checked = _check(holder, body.threshold, body.k, body.metric, body.alpha, body.beta)
    if len(body.queries) > holder.limits.max_batch:
        raise Refused(413, f"{len(body.queries)} queries; this server takes at most {holder.limits.max_batch} "
                           f"in one batch")
    answer = await _search(holder, body.queries, checked)
    results = [BatchResult(query=q, hits=_hits(h)) for q, h in zip(body.queries, answer.hits)]
    return _json(BatchResponse(threshold=body.threshold, k=checked.limit, metric=body.metric, results=results,
                               ms=round(answer.ms, 3)))


@router.get("/molecules/{mol_id:path}", response_model=MoleculeResponse, responses=_REFUSALS,
            summary="One molecule by id")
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


@router.get("/info", response_model=InfoResponse, summary="The database and the server's limits")
async def info(request: Request) -> Dict[str, Any]:
    """The database being served, the metrics on offer and the limits on a
    request."""
    return _holder(request).describe()


_SVG: Dict[Any, Dict[str, Any]] = {200: {"content": {"image/svg+xml": {}}, "description": "the drawing"}}


@router.get("/depict.svg", response_class=Response, responses={**_SVG, **_REFUSALS},
            summary="A structure drawing")
async def depict(request: Request,
                 smiles: Optional[str] = Query(None, description="the SMILES to draw (or give id)"),
                 id: Optional[str] = Query(None, description="the id of a molecule of the database to draw"),
                 highlight: Optional[str] = Query(None, description="a query SMILES: mark the atoms it shares"),
                 width: int = Query(300, description="pixels"), height: int = Query(220, description="pixels"),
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
    try:
        svg = await holder.run(request.app.state.depicter.svg, drawn, width, height, highlight)
    except ValueError as e:
        raise Refused(400, str(e)) from None
    return Response(svg, media_type="image/svg+xml", headers={"Cache-Control": "max-age=300"})
