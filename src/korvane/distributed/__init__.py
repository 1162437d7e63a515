"""Sharded databases, built and searched on a Dask cluster.

A sharded database is a folder of ordinary korvane database files, the
shards, and a manifest ``korvane-shards.json`` that lists them::

    import korvane.distributed as kd

    kd.build("library.smi", "library.shards", shards=8)        # a local cluster
    with kd.ShardedSearchEngine("library.shards") as engine:
        hits = engine.search("CC(=O)Oc1ccccc1C(=O)O", threshold=0.7)

Pass ``client=`` (a ``distributed.Client``) to use an existing cluster;
without one, a local cluster of worker processes is started for the call (or
for the life of the engine) and closed afterwards.

A molecule lives in exactly one shard, chosen by a stable hash of its id
(:func:`shard_of`), so :func:`add` and :func:`update` send each molecule to
the shard that holds it. Every shard is a complete database (bins, clusters,
molecule table, id index) that ``korvane.SearchEngine`` and ``korvaneLib``
open on their own; all shards share one fingerprint type.

The folder must be on a file system that the client and every worker see at
the same path: the client writes the manifest, the workers write and read the
shard files.

Building reads the molecule files in partitions (a Dask bag: byte ranges of
plain SMILES files, whole CSV, TSV and gzipped files, slices of an iterable),
routes every molecule to its shard, and builds and clusters the shards in
parallel, one task per shard calling :func:`korvane.build` on its file (so the
fingerprinting runs in the shard tasks: give at least as many shards as the
cluster has worker threads).

Searching loads each shard once, on one worker, as the result of a load task
that the engine holds: Dask keeps the loaded shard in that worker's memory and
runs every search task that needs it there. If the worker dies, Dask runs the
load task again on another worker and the search goes on; an answer is whole
or an exception names the shard that failed. A shard opened again must be
the file first loaded: one replaced, written over or added to since is
refused (:class:`ShardError` naming it), never searched with the others. If
the scheduler restarts, the cluster forgets the loaded shards, and the engine
raises :class:`ClusterLostError`: open a new one.

An add or update changes every shard or none (see :func:`add`).
"""

from __future__ import annotations

try:
    import dask.bag  # noqa: F401
    import distributed  # noqa: F401
except ImportError as _e:  # pragma: no cover - exercised without the extra installed
    raise ImportError(
        "korvane.distributed needs Dask's distributed scheduler, an optional extra: "
        "pip install 'korvane[distributed]' (or pip install 'dask[distributed]')"
    ) from _e

from .build import add, build, repair, update
from .report import ShardedBuildReport, SkippedFrom
from .client import connect
from .engine import ShardedSearchEngine
from .info import ShardedInfo, info
from ..errors import ClusterLostError, ShardError
from .manifest import MANIFEST, Manifest, is_sharded, read_manifest, shard_of

__all__ = [
    "MANIFEST",
    "ClusterLostError",
    "Manifest",
    "ShardError",
    "ShardedBuildReport",
    "ShardedInfo",
    "ShardedSearchEngine",
    "SkippedFrom",
    "add",
    "build",
    "connect",
    "info",
    "is_sharded",
    "read_manifest",
    "repair",
    "shard_of",
    "update",
]
