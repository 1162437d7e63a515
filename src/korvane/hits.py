"""Search hits: a hit as a tuple (id, score, SMILES) with its kept
properties, and the hits of one search as two arrays."""

from __future__ import annotations

from typing import Dict, List, NamedTuple, Optional

import numpy as np

from .scores import score_text

__all__ = ["Hit", "HitArrays", "hits_of"]


class _HitFields(NamedTuple):
    id: str
    score: float
    smiles: Optional[str] = None


class Hit(_HitFields):
    """One search hit: a tuple (id, score, SMILES), with the molecule's kept
    properties as an attribute.

    Two hits are equal when their id, score and SMILES are; the properties
    are not compared.

    Attributes
    ----------
    id : str
        The molecule's id.
    score : float
        Its similarity to the query: the Tanimoto coefficient unless the
        search asked for another metric, a single-precision value.
    smiles : str or None
        Its stored SMILES; None when the search was asked not to look SMILES
        up.
    properties : dict of str to str, or None
        The molecule's kept properties (``keep`` when it was built), name to
        value; None when the database keeps none for it, or the search was
        asked not to read them.

    Examples
    --------
    >>> hit = engine.top_k("c1ccccc1O", k=1)[0]                    # doctest: +SKIP
    >>> hit
    Hit(id='MOSES_TR0000192', score=0.5, smiles='Oc1ccc(Cl)cc1')
    >>> mol_id, score, smiles = hit
    """

    properties: Optional[Dict[str, str]] = None

    def __new__(cls, id: str, score: float, smiles: Optional[str] = None,
                properties: Optional[Dict[str, str]] = None) -> "Hit":
        hit = super().__new__(cls, id, score, smiles)
        if properties is not None:
            hit.properties = properties
        return hit

    def __repr__(self) -> str:
        # The score as the single-precision value it is, not its double's digits.
        kept = "" if self.properties is None else f", properties={self.properties!r}"
        return f"Hit(id={self.id!r}, score={score_text(self.score)}, smiles={self.smiles!r}{kept})"


def hits_of(found: List[list], properties_of=None) -> List[List[Hit]]:
    """The core's answers ((id, score[, SMILES]) tuples per query) as Hits,
    each with its kept properties when ``properties_of`` (an engine's) is
    given: asked once for all the hits, not at all when there are none."""
    if properties_of is None or not any(found):
        return [[Hit(*h) for h in hits] for hits in found]
    kept = iter(properties_of([h[0] for hits in found for h in hits]))
    return [[Hit(h[0], h[1], h[2] if len(h) > 2 else None, next(kept)) for h in hits] for hits in found]


class HitArrays(NamedTuple):
    """The hits of one search as two arrays, best first: what
    [`SearchEngine.search_arrays`][korvane.SearchEngine.search_arrays]
    returns.

    Attributes
    ----------
    ids : numpy.ndarray
        The ids as UTF-8 bytes (numpy dtype "S", as wide as the longest);
        ``np.char.decode(ids)`` gives texts.
    scores : numpy.ndarray
        The scores, float32.
    """

    ids: np.ndarray
    scores: np.ndarray
