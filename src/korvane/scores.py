"""Scores as people read them: the core computes each score in single
precision, so its shortest decimal that reads back as the same 32-bit float
is the whole of its value (0.35, not the 0.3499999940395355 that the float
widened to double prints).

>>> score_text(0.3499999940395355), shortest(0.3499999940395355)
('0.35', 0.35)
"""

from __future__ import annotations

import numpy as np

__all__ = ["score_text", "shortest"]


def score_text(score: float) -> str:
    """The shortest decimal text that reads back as the same single-precision
    score: 0.6363636, not 0.6363636255264282."""
    return np.format_float_positional(np.float32(score), unique=True, trim="0")


def shortest(score: float) -> float:
    """The score as the Python float of :func:`score_text`: what JSON and
    ``repr`` then print is the short text, and it still reads back as the
    same single-precision value."""
    return float(score_text(score))
