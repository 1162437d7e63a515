"""The similarity metrics a server offers, by name.

Each metric knows how to search an engine with packed query fingerprints.
The engines score with the Tanimoto coefficient today; another metric is one
more :class:`Metric` in :data:`METRICS`, which the API's checks, ``/api/info``
and the page's metric selector all read.

>>> metric("tanimoto").label
'Tanimoto'
>>> metric("dice")                                              # doctest: +IGNORE_EXCEPTION_DETAIL
Traceback (most recent call last):
LookupError: unknown metric 'dice'; this server supports: tanimoto
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Dict, List

import numpy as np

from ..search import Hit

__all__ = ["METRICS", "DEFAULT_METRIC", "Metric", "metric"]

#: (engine, packed query rows, threshold, k) -> one list of hits per row.
Searcher = Callable[[Any, np.ndarray, float, int], List[List[Hit]]]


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


def _tanimoto(engine: Any, rows: np.ndarray, threshold: float, k: int) -> List[List[Hit]]:
    # One query takes the single search (its falling thresholds stop a top-k
    # early); several take one batch. Both give the same hits.
    if len(rows) == 1:
        return [engine.search(rows[0], threshold, k)]
    return engine.batch_search(rows, threshold, k)


METRICS: Dict[str, Metric] = {
    m.name: m
    for m in [
        Metric("tanimoto", "Tanimoto", "shared bits / bits set in either fingerprint (0 to 1)", _tanimoto),
    ]
}
DEFAULT_METRIC = "tanimoto"


def metric(name: str) -> Metric:
    """The metric called ``name``; LookupError naming the supported ones."""
    try:
        return METRICS[name]
    except KeyError:
        raise LookupError(f"unknown metric {name!r}; this server supports: {', '.join(METRICS)}") from None
