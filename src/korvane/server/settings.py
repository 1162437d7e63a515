"""The limits a server puts on what one request may ask for.

>>> limits = ServerLimits(max_k=100)
>>> limits.max_k, limits.max_batch
(100, 256)
"""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["ServerLimits"]


@dataclass(frozen=True)
class ServerLimits:
    """How much one request may ask for; larger requests are refused with a
    4xx answer naming the limit.

    ``max_k``: the most hits a query may ask for (and the default k when
    smaller than 10). ``max_batch``: the most queries in one batch.
    ``max_batch_hits``: the most hits one batch may ask for, its queries
    times k (at least ``max_k``: a batch of one query may ask for as many
    as a search). ``max_smiles_chars``: the longest query (SMILES or
    fingerprint text). ``max_body_bytes``: the largest request body.
    ``max_depict_pixels``: the largest width or height of a drawing.
    ``max_depict_atoms``: the most atoms of a molecule drawn (laying out
    the atoms costs about the cube of their number: 250 take at most a few
    tenths of a second, 2,000 half a minute).
    """

    max_k: int = 1000
    max_batch: int = 256
    max_smiles_chars: int = 2000
    max_body_bytes: int = 1 << 20
    max_depict_pixels: int = 1200
    max_batch_hits: int = 50_000
    max_depict_atoms: int = 250

    def __post_init__(self) -> None:
        for name in ("max_k", "max_batch", "max_smiles_chars", "max_body_bytes", "max_depict_pixels",
                     "max_batch_hits", "max_depict_atoms"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"{name} must be a positive integer, not {value!r}")
        if self.max_batch_hits < self.max_k:
            raise ValueError(f"max_batch_hits ({self.max_batch_hits}) must be at least max_k ({self.max_k})")

    @property
    def default_k(self) -> int:
        """The k of a search that names none."""
        return min(10, self.max_k)
