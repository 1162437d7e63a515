"""korvane: fast molecular-fingerprint similarity search.

Build a database from SMILES, search it by SMILES, get hits with SMILES::

    import korvane

    korvane.build("molecules.smi", "molecules.h5")
    with korvane.open("molecules.h5") as engine:                # a file or a sharded folder
        hits = engine.top_k("c1ccccc1O", k=10)
    with korvane.SearchEngine("molecules.h5") as engine:
        for hit in engine.search("CC(=O)Oc1ccccc1C(=O)O", threshold=0.7):
            print(hit.id, hit.score, hit.smiles)

A database too large for one machine is sharded over a Dask cluster by the
optional module :mod:`korvane.distributed` (``pip install 'korvane[distributed]'``)::

    import korvane.distributed

    korvane.distributed.build("library.smi", "library.shards", shards=8)
    with korvane.distributed.ShardedSearchEngine("library.shards") as engine:
        hits = engine.top_k("CC(=O)Oc1ccccc1C(=O)O", k=10)

The package sits on the extension module ``korvaneLib`` (the database store
and the search kernels). Importing it routes korvaneLib's progress lines and
warnings to the logger "korvane.core" instead of the terminal.
"""

from . import _messages
from ._version import __version__
from .engine import Engine
from .errors import DamagedFileError, InterruptedOperationError, ShardError
from .limits import FINGERPRINT_KINDS, MAX_ID_BYTES, MAX_SMILES_BYTES, METRICS
from .opener import open
from .queries import SearchRequest
from .builder import BuildReport, Skipped, add, build, update
from .maintenance import delete, repair, upgrade
from .fingerprints import KINDS, FingerprintType, Fingerprinter
from .info import DatabaseInfo, info
from .output import to_dataframe
from .hits import Hit, HitArrays
from .search import SearchEngine
from .analysis import (Pick, SimilarityMatrix, SubstructureHit, butina, pick_diverse, similarity_matrix,
                       sphere_exclusion)

__all__ = [
    "BuildReport",
    "DamagedFileError",
    "DatabaseInfo",
    "Engine",
    "FINGERPRINT_KINDS",
    "FingerprintType",
    "Fingerprinter",
    "Hit",
    "InterruptedOperationError",
    "KINDS",
    "MAX_ID_BYTES",
    "MAX_SMILES_BYTES",
    "METRICS",
    "Pick",
    "SearchEngine",
    "HitArrays",
    "SearchRequest",
    "ShardError",
    "SimilarityMatrix",
    "Skipped",
    "SubstructureHit",
    "__version__",
    "add",
    "build",
    "butina",
    "delete",
    "info",
    "open",
    "pick_diverse",
    "repair",
    "similarity_matrix",
    "sphere_exclusion",
    "to_dataframe",
    "update",
    "upgrade",
]

import logging as _logging

_logging.getLogger("korvane").addHandler(_logging.NullHandler())
_messages.install()
