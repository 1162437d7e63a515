"""The similarity metrics a server offers, by name.

Each metric knows how to search an engine with packed query fingerprints.
Another metric is one more :class:`Metric` in :data:`METRICS`, which the
API's checks, ``/api/info`` and the page's metric selector all read.

>>> metric("dice").label
'Dice'
>>> metric("jaccard")                                           # doctest: +IGNORE_EXCEPTION_DETAIL
Traceback (most recent call last):
LookupError: unknown metric 'jaccard'; this server supports: tanimoto, dice, cosine, tversky
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Dict, List

import numpy as np

from ..search import Hit, SearchEngine

__all__ = ["METRICS", "DEFAULT_METRIC", "Metric", "metric"]

#: (engine, packed query rows, threshold, k, alpha, beta) -> one list of hits per row.
Searcher = Callable[[Any, np.ndarray, float, int, float, float], List[List[Hit]]]


@dataclass(frozen=True)
class Metric:
    """A similarity metric: its name in requests, a label for people, and
    the search that scores with it."""

    name: str
    label: str
    description: str
    search: Searcher

    def describe(self) -> Dict[str, str]:
        return {"name": self.name, "label": self.label, "description": self.description}


def _searcher(name: str) -> Searcher:
    def search(engine: Any, rows: np.ndarray, threshold: float, k: int, alpha: float,
               beta: float) -> List[List[Hit]]:
        options: Dict[str, Any] = {"metric": name, "alpha": alpha, "beta": beta}
        if isinstance(engine, SearchEngine):
            options["threads"] = 1  # the server's pool runs the requests side by side
        # One query takes the single search (its falling thresholds stop a
        # top-k early); several take one batch. Both give the same hits.
        if len(rows) == 1:
            return [engine.search(rows[0], threshold, k, **options)]
        return engine.batch_search(rows, threshold, k, **options)

    return search


METRICS: Dict[str, Metric] = {
    m.name: m
    for m in [
        Metric("tanimoto", "Tanimoto", "shared bits / bits set in either fingerprint (0 to 1)",
               _searcher("tanimoto")),
        Metric("dice", "Dice", "2 x shared bits / (bits of one + bits of the other)", _searcher("dice")),
        Metric("cosine", "Cosine", "shared bits / square root of (bits of one x bits of the other)",
               _searcher("cosine")),
        Metric("tversky", "Tversky", "shared bits / (alpha x query bits + beta x molecule bits + "
               "(1 - alpha - beta) x shared bits); alpha and beta 0 to 1, default 0.5", _searcher("tversky")),
    ]
}
DEFAULT_METRIC = "tanimoto"


def metric(name: str) -> Metric:
    """The metric called ``name``; LookupError naming the supported ones."""
    try:
        return METRICS[name]
    except KeyError:
        raise LookupError(f"unknown metric {name!r}; this server supports: {', '.join(METRICS)}") from None
