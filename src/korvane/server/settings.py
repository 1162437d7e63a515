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
    ``max_smiles_chars``: the longest query (SMILES or fingerprint text).
    ``max_body_bytes``: the largest request body. ``max_depict_pixels``: the
    largest width or height of a drawing.
    """

    max_k: int = 1000
    max_batch: int = 256
    max_smiles_chars: int = 2000
    max_body_bytes: int = 1 << 20
    max_depict_pixels: int = 1200

    def __post_init__(self) -> None:
        for name in ("max_k", "max_batch", "max_smiles_chars", "max_body_bytes", "max_depict_pixels"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"{name} must be a positive integer, not {value!r}")

    @property
    def default_k(self) -> int:
        """The k of a search that names none."""
        return min(10, self.max_k)
