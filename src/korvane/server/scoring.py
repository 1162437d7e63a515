"""The similarity metrics a server offers, described for people, and the
lookup of a request's metric name.

The names are the core's (:data:`korvane.limits.METRICS`); ``/api/info``
and the page's metric selector read :data:`METRICS`.

>>> metric("dice").label
'Dice'
>>> metric("jaccard")                                           # doctest: +IGNORE_EXCEPTION_DETAIL
Traceback (most recent call last):
LookupError: unknown metric 'jaccard'; this server supports: tanimoto, dice, cosine, tversky
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict

from .. import limits

__all__ = ["METRICS", "DEFAULT_METRIC", "Metric", "metric"]

DEFAULT_METRIC = limits.DEFAULT_METRIC


@dataclass(frozen=True)
class Metric:
    """A similarity metric: its name in requests and a label and a
    description for people."""

    name: str
    label: str
    description: str

    def describe(self) -> Dict[str, str]:
        return {"name": self.name, "label": self.label, "description": self.description}


_DESCRIPTIONS = {
    "tanimoto": ("Tanimoto", "shared bits / bits set in either fingerprint (0 to 1)"),
    "dice": ("Dice", "2 x shared bits / (bits of one + bits of the other)"),
    "cosine": ("Cosine", "shared bits / square root of (bits of one x bits of the other)"),
    "tversky": ("Tversky", "shared bits / (alpha x query bits + beta x molecule bits + "
                "(1 - alpha - beta) x shared bits); alpha and beta 0 to 1, default 0.5"),
}
# A metric the core adds needs its words here before a server offers it.
if set(_DESCRIPTIONS) != set(limits.METRICS):  # pragma: no cover - a core and package out of step
    raise ImportError(f"the server describes the metrics {sorted(_DESCRIPTIONS)}, korvaneLib has {limits.METRICS}")

METRICS: Dict[str, Metric] = {name: Metric(name, *_DESCRIPTIONS[name]) for name in limits.METRICS}


def metric(name: str) -> Metric:
    """The metric called ``name``; LookupError naming the supported ones."""
    try:
        return METRICS[name]
    except KeyError:
        raise LookupError(f"unknown metric {name!r}; this server supports: {', '.join(METRICS)}") from None
