"""The typed bodies of the JSON API, as the OpenAPI description at
``/docs`` shows them.

>>> SearchHit(rank=1, id="MOL1", score=1.0, smiles="CCO").rank
1
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from pydantic import BaseModel, Field

from ..limits import DEFAULT_METRIC

__all__ = ["BatchRequest", "BatchResponse", "BatchResult", "ErrorResponse", "InfoResponse", "MetricInfo",
           "MoleculeResponse", "RequestLimits", "SearchHit", "SearchResponse"]


class SearchHit(BaseModel):
    """One hit: its rank (1 is the best), id, score and SMILES, and the
    properties the database keeps for it."""

    rank: int = Field(description="1 for the best hit")
    id: str = Field(description="the molecule's id in the database")
    score: float = Field(description="similarity to the query, 0 to 1")
    smiles: Optional[str] = Field(description="the SMILES stored for the molecule (null when the database holds "
                                              "none for it)")
    properties: Optional[Dict[str, str]] = Field(
        None, description="the values kept beside the molecule (korvane build --keep); absent when none are kept")


class SearchResponse(BaseModel):
    """The hits of one query, best first (equal scores in id order): at most
    k of them, and ``truncated`` says whether there were more."""

    query: str = Field(description="the query, as sent")
    threshold: float = Field(description="the lowest score of a hit, as sent")
    k: int = Field(description="the most hits the query could get: the k sent, or the server's default k")
    metric: str = Field(description="the similarity metric the scores are of")
    hits: List[SearchHit] = Field(description="the hits, best first")
    truncated: bool = Field(description="true when more molecules reach the threshold than the k hits sent: "
                                        "raise the threshold, or ask for a larger k (at most max_k, /api/info)")
    ms: float = Field(description="time the search took on the server, fingerprinting included, in ms")


class BatchRequest(BaseModel):
    """Several queries searched together, with one threshold and limit."""

    queries: List[str] = Field(description="SMILES (or fingerprint texts of 0 and 1)",
                               examples=[["CC(=O)Oc1ccccc1C(=O)O", "c1ccccc1O"]])
    threshold: float = Field(0.7, description="lowest score of a hit, 0 to 1")
    k: Optional[int] = Field(None, description="most hits per query (default: the server's default k); the "
                                               "queries times k may be at most max_batch_hits (/api/info)")
    metric: str = Field(DEFAULT_METRIC, description="similarity metric; /api/info lists them")
    alpha: float = Field(0.5, description="Tversky: weight of the query's own bits, 0 to 1")
    beta: float = Field(0.5, description="Tversky: weight of the molecule's own bits, 0 to 1")


class BatchResult(BaseModel):
    """The hits of one query of a batch, best first (equal scores in id
    order)."""

    query: str = Field(description="the query, as sent")
    hits: List[SearchHit] = Field(description="the hits, best first")
    truncated: bool = Field(description="true when more molecules reach the threshold than the k hits sent: "
                                        "raise the threshold, or ask for a larger k (at most max_k, /api/info)")


class BatchResponse(BaseModel):
    """One result per query, in the order of the request."""

    threshold: float = Field(description="the lowest score of a hit, as sent")
    k: int = Field(description="the most hits each query could get: the k sent, or the server's default k")
    metric: str = Field(description="the similarity metric the scores are of")
    results: List[BatchResult] = Field(description="one result per query, in the order of the queries sent")
    ms: float = Field(description="time the whole batch took on the server, in ms")


class MoleculeResponse(BaseModel):
    """A molecule of the database."""

    id: str = Field(description="the molecule's id, as asked for")
    smiles: str = Field(description="the SMILES stored for the molecule")


class MetricInfo(BaseModel):
    """A similarity metric the server offers."""

    name: str = Field(description="the metric's name in requests (the metric parameter)")
    label: str = Field(description="the metric's name for people")
    description: str = Field(description="how the score is computed from the fingerprints' bits")


class RequestLimits(BaseModel):
    """What one request may ask for (korvane serve's --max options set
    them); a request over a limit is refused with a 4xx answer naming it."""

    max_k: int = Field(description="the most hits a query may ask for (its k)")
    default_k: int = Field(description="the k of a search that names none: 10, or max_k when smaller")
    max_batch: int = Field(description="the most queries in one batch")
    max_batch_hits: int = Field(description="the most hits one batch may ask for: its queries times k")
    max_query_chars: int = Field(description="the longest query (SMILES or fingerprint text), in characters")
    max_body_bytes: int = Field(description="the largest request body, in bytes")
    max_depict_pixels: int = Field(description="the largest width or height of a drawing, in pixels")
    max_depict_atoms: int = Field(description="the most atoms of a molecule drawn")


class InfoResponse(BaseModel):
    """The database being served, the metrics and the server's limits."""

    name: str = Field(description="the database's file or folder name")
    molecules: int = Field(description="how many molecules the database holds")
    sharded: bool = Field(description="true for a sharded folder, searched on a Dask cluster")
    shards: int = Field(description="how many files the database is made of: 1 for a single file")
    mode: str = Field(description='"memory" or "disk"')
    fingerprint: Optional[Dict[str, Any]] = Field(
        description="fingerprint type and parameters (null for a database of fingerprint texts)")
    metrics: List[MetricInfo] = Field(description="the similarity metrics on offer")
    limits: RequestLimits = Field(description="what one request may ask for")
    search_threads: int = Field(description="threads that run searches at once")
    example: Optional[str] = Field(description="a SMILES from the database to try")
    properties: List[str] = Field(description="the names of the properties kept beside the molecules, in order")
    version: str = Field(description="the korvane version of the server")


class ErrorResponse(BaseModel):
    """Why a request was refused."""

    detail: str = Field(description="what was wrong with the request")
