"""Analyses of a whole database: similarity matrices, clusterings, diverse
picks and substructure search.

>>> import korvane                                              # doctest: +SKIP
>>> m = korvane.similarity_matrix("molecules.h5", 0.7)          # sparse N x N
>>> clusters = korvane.butina("molecules.h5", 0.6)              # RDKit's Butina clusters
>>> leaders = korvane.sphere_exclusion("molecules.h5", 0.6)
>>> picks = korvane.pick_diverse("molecules.h5", 100)           # MaxMin
>>> with korvane.SearchEngine("pattern.h5") as engine:
...     hits = engine.substructure("c1ccncc1")

Each takes a database file or an open :class:`korvane.SearchEngine` (whose
fingerprints are then read once and kept for the next analysis). Database
order, on which ties and leaders depend, is described in
:mod:`korvane.library`.
"""

from .butina import butina
from .diversity import Pick, pick_diverse
from .matrix import SimilarityMatrix, similarity_matrix
from .sphere import sphere_exclusion
from ..substructure import SubstructureHit

__all__ = ["Pick", "SimilarityMatrix", "SubstructureHit", "butina", "pick_diverse", "similarity_matrix",
           "sphere_exclusion"]
