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
           "MoleculeResponse", "SearchHit", "SearchResponse"]


class SearchHit(BaseModel):
    """One hit: its rank (1 is the best), id, score and SMILES, and the
    properties the database keeps for it."""

    rank: int = Field(description="1 for the best hit")
    id: str
    score: float = Field(description="similarity to the query, 0 to 1")
    smiles: Optional[str] = Field(description="the SMILES stored for the molecule")
    properties: Optional[Dict[str, str]] = Field(
        None, description="the values kept beside the molecule (korvane build --keep); absent when none are kept")


class SearchResponse(BaseModel):
    """The hits of one query, best first (equal scores in id order): at most
    k of them, and ``truncated`` says whether there were more."""

    query: str
    threshold: float
    k: int
    metric: str
    hits: List[SearchHit]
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
    query: str
    hits: List[SearchHit]
    truncated: bool = Field(description="true when more molecules reach the threshold than the k hits sent: "
                                        "raise the threshold, or ask for a larger k (at most max_k, /api/info)")


class BatchResponse(BaseModel):
    """One result per query, in the order of the request."""

    threshold: float
    k: int
    metric: str
    results: List[BatchResult]
    ms: float = Field(description="time the whole batch took on the server, in ms")


class MoleculeResponse(BaseModel):
    id: str
    smiles: str


class MetricInfo(BaseModel):
    name: str
    label: str
    description: str


class InfoResponse(BaseModel):
    """The database being served, the metrics and the server's limits."""

    name: str = Field(description="the database's file or folder name")
    molecules: int
    sharded: bool
    shards: int
    mode: str = Field(description='"memory" or "disk"')
    fingerprint: Optional[Dict[str, Any]] = Field(description="fingerprint type and parameters (None: texts only)")
    metrics: List[MetricInfo]
    limits: Dict[str, int]
    search_threads: int = Field(description="threads that run searches at once")
    example: Optional[str] = Field(description="a SMILES from the database to try")
    properties: List[str] = Field(description="the names of the properties kept beside the molecules, in order")
    version: str


class ErrorResponse(BaseModel):
    """Why a request was refused."""

    detail: str = Field(description="what was wrong with the request")
