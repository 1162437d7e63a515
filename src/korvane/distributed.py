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
or an exception names the shard that failed.
"""

from __future__ import annotations

try:
    import dask
    import dask.bag
    from dask.delayed import Delayed, delayed
    from distributed import Client, Future, KilledWorker, LocalCluster, as_completed, get_worker, wait
except ImportError as _e:  # pragma: no cover - exercised without the extra installed
    raise ImportError(
        "korvane.distributed needs Dask's distributed scheduler, an optional extra: "
        "pip install 'korvane[distributed]' (or pip install 'dask[distributed]')"
    ) from _e

import glob
import hashlib
import heapq
import json
import logging
import os
import shutil
import sys
import threading
import time
import uuid
from bisect import bisect_right
from contextlib import contextmanager, redirect_stdout
from dataclasses import dataclass, field, replace
from itertools import chain
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import builder
from ._types import PathLike
from .builder import BuildReport, Skipped
from .fingerprints import FingerprintType, cpu_count, pack_texts, unpack_texts
from .info import DatabaseInfo, info as database_info
from .options import BuildOptions, fingerprint_type
from .queries import Query, QueryEncoder, check_k, check_threshold, check_top_k
from .search import Hit, SearchEngine
from .sources import Molecule, read_smiles_lines, read_molecules, source_kind

__all__ = [
    "MANIFEST",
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
    "shard_of",
    "update",
]

log = logging.getLogger("korvane.distributed")


#: The manifest's file name inside a sharded database's folder.
MANIFEST = "korvane-shards.json"
_FORMAT = "korvane-shards/1"
_ASSIGNMENT = {
    "hash": "blake2b",
    "digest_bytes": 8,
    "byte_order": "big",
    "key": "the molecule id's UTF-8 bytes",
    "shard": "hash modulo the number of shards",
}
_BLOCKSIZE = 32 * 2**20  # bytes of a plain SMILES file read by one partition
_PARTITION_SIZE = 100_000  # molecules of an iterable source in one partition


class ShardError(RuntimeError):
    """A shard could not be built, loaded or searched. ``shard`` is its index
    in the manifest and ``path`` its file."""

    def __init__(self, message: str, shard: int, path: Path):
        super().__init__(message)
        self.shard, self.path = shard, path

    def __reduce__(self):
        return (ShardError, (str(self), self.shard, self.path))


def shard_of(mol_id: str, shards: int) -> int:
    """The shard (0 to ``shards`` - 1) that holds the molecule ``mol_id``.

    The first 8 bytes of the BLAKE2b digest of the id's UTF-8 bytes, read as a
    big-endian number, modulo ``shards``: the same on every machine and in
    every process (unlike Python's ``hash``), and even for any id length.
    """
    digest = hashlib.blake2b(mol_id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "big") % shards


# ------------------------------------------------------------- manifest --


@dataclass(frozen=True)
class ShardEntry:
    """One shard of a manifest: its position, file name and molecule count."""

    index: int
    file: str
    molecules: int


@dataclass(frozen=True)
class Manifest:
    """The manifest of a sharded database (``korvane-shards.json``)."""

    folder: Path
    shards: Tuple[ShardEntry, ...]
    fingerprint: FingerprintType
    fp_params_json: str
    fp_bits: int
    mol_id_max_chars: int
    cluster_threshold: float
    info: str = ""

    @property
    def molecules(self) -> int:
        return sum(s.molecules for s in self.shards)

    def path(self, shard: int) -> Path:
        """The file of shard number ``shard``."""
        return self.folder / self.shards[shard].file

    def describe(self, shard: int) -> str:
        """"shard 3 (/data/lib.shards/shard-0003.h5)": how errors name a shard."""
        return f"shard {shard} ({self.path(shard)})"

    def with_counts(self, counts: Sequence[int]) -> "Manifest":
        shards = tuple(ShardEntry(s.index, s.file, int(n)) for s, n in zip(self.shards, counts))
        return Manifest(self.folder, shards, self.fingerprint, self.fp_params_json, self.fp_bits,
                        self.mol_id_max_chars, self.cluster_threshold, self.info)

    def to_json(self) -> str:
        from . import __version__

        doc = {
            "format": _FORMAT,
            "shards": [{"file": s.file, "molecules": s.molecules} for s in self.shards],
            "molecules": self.molecules,
            "fingerprint": json.loads(self.fp_params_json),
            "fp_bits": self.fp_bits,
            "mol_id_max_chars": self.mol_id_max_chars,
            "cluster_threshold": self.cluster_threshold,
            "assignment": _ASSIGNMENT,
            "info": self.info,
            "written_by": f"korvane {__version__}",
        }
        return json.dumps(doc, indent=2) + "\n"

    def write(self, folder: Optional[Path] = None) -> None:
        """Writes the manifest into ``folder`` (default: its own) atomically:
        a temporary file, flushed to disk, then renamed over the old one."""
        folder = self.folder if folder is None else folder
        tmp = folder / f".{MANIFEST}.{os.getpid()}.tmp"
        try:
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(self.to_json())
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, folder / MANIFEST)
        except BaseException:
            tmp.unlink(missing_ok=True)
            raise


def is_sharded(path: PathLike) -> bool:
    """True when ``path`` is a folder holding a sharded database's manifest."""
    return (Path(path) / MANIFEST).is_file()


def read_manifest(folder: PathLike) -> Manifest:
    """The manifest of the sharded database in ``folder``.

    FileNotFoundError when there is no manifest; ValueError naming the field
    for a manifest that is not one this version understands.
    """
    folder = Path(folder)
    where = folder / MANIFEST
    if not where.is_file():
        what = "no such folder" if not folder.exists() else f"no manifest {MANIFEST} in it"
        raise FileNotFoundError(f"{folder} is not a sharded korvane database: {what}")
    try:
        doc = json.loads(where.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"{where} is not a readable manifest: {e}") from e
    try:
        if not isinstance(doc, dict) or doc.get("format") != _FORMAT:
            raise ValueError(f"format is {doc.get('format') if isinstance(doc, dict) else doc!r}, "
                             f"this version reads {_FORMAT!r}")
        if doc.get("assignment") != _ASSIGNMENT:
            raise ValueError(f"ids are assigned to shards by {doc.get('assignment')!r}, "
                             "which this version does not know")
        raw = doc["shards"]
        if not isinstance(raw, list) or not raw:
            raise ValueError("shards must be a non-empty list")
        shards = []
        for i, s in enumerate(raw):
            name, count = s["file"], s["molecules"]
            if not isinstance(name, str) or not name or Path(name).name != name or name.startswith("."):
                raise ValueError(f"shard {i}: file must be a plain file name inside the folder, not {name!r}")
            if isinstance(count, bool) or not isinstance(count, int) or count < 0:
                raise ValueError(f"shard {i}: molecules must be a count, not {count!r}")
            shards.append(ShardEntry(i, name, count))
        if len({s.file for s in shards}) != len(shards):
            raise ValueError("two shards name the same file")
        fp_json = json.dumps(doc["fingerprint"], sort_keys=True)
        fp_type = FingerprintType.from_json(fp_json)
        if fp_type is None:
            raise ValueError("no fingerprint parameters")
        fp_bits, id_chars, threshold = doc["fp_bits"], doc["mol_id_max_chars"], doc["cluster_threshold"]
        if not isinstance(fp_bits, int) or fp_bits != fp_type.store_bits:
            raise ValueError(f"fp_bits is {fp_bits!r}, the fingerprint has {fp_type.store_bits} stored bits")
        if not isinstance(id_chars, int) or not isinstance(threshold, (int, float)):
            raise ValueError("mol_id_max_chars and cluster_threshold must be numbers")
        return Manifest(folder, tuple(shards), fp_type, fp_json, fp_bits, id_chars, float(threshold),
                        str(doc.get("info", "")))
    except (KeyError, TypeError, AttributeError) as e:
        raise ValueError(f"{where} is not a valid manifest: missing or malformed {e}") from e
    except ValueError as e:
        raise ValueError(f"{where} is not a valid manifest: {e}") from e


def _shard_facts(path: Path) -> Dict[str, Any]:
    """What the manifest says of a shard, as its file tells it."""
    found = database_info(path)
    return {"molecules": found.molecules, "fp_params_json": found.fp_params_json, "fp_bits": found.fp_bits,
            "mol_id_max_chars": found.mol_id_max_chars}


def _check_shard(manifest: Manifest, shard: int, facts: Dict[str, Any]) -> None:
    """ValueError naming the shard when its file does not match the manifest."""
    name = manifest.describe(shard)
    try:
        fp_type = FingerprintType.from_json(facts["fp_params_json"])
    except ValueError:
        fp_type = None
    if fp_type != manifest.fingerprint or facts["fp_bits"] != manifest.fp_bits:
        have = "no fingerprint parameters" if fp_type is None else _fp_text(fp_type)
        raise ValueError(f"{name} holds fingerprints of {have} ({facts['fp_bits']} bits), but the database's "
                         f"fingerprint is {_fp_text(manifest.fingerprint)} ({manifest.fp_bits} bits): every shard "
                         "must share the fingerprint parameters")
    if facts["mol_id_max_chars"] != manifest.mol_id_max_chars:
        raise ValueError(f"{name} takes ids of up to {facts['mol_id_max_chars']} bytes, the manifest says "
                         f"{manifest.mol_id_max_chars}")
    expected = manifest.shards[shard].molecules
    if facts["molecules"] != expected:
        raise ValueError(f"{name} holds {facts['molecules']} molecules, but the manifest says {expected}: "
                         "the manifest does not match its shards")


def _fp_text(fp: FingerprintType) -> str:
    return " ".join(f"{k}={v}" for k, v in fp.parameters().items())


# --------------------------------------------------------------- client --


@contextmanager
def connect(client: Union["Client", str, None] = None, n_workers: Optional[int] = None) -> Iterator["Client"]:
    """A Dask client for the length of a ``with`` block.

    ``client`` is a ``distributed.Client`` (used as it is, left open), a
    scheduler address such as "tcp://10.0.0.5:8786" (connected, then closed),
    or None: a local cluster of ``n_workers`` worker processes (default one
    per core) of one thread each, closed at the end of the block.
    """
    if isinstance(client, Client):
        yield client
        return
    if isinstance(client, str):
        with Client(client) as c:
            yield c
        return
    if client is not None:
        raise TypeError(f"client must be a distributed.Client, a scheduler address or None, "
                        f"not {type(client).__name__}")
    n = n_workers if n_workers is not None else cpu_count()
    with LocalCluster(n_workers=max(1, n), threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as c:
            yield c


def _show_progress(futures: List["Future"]) -> None:
    """Dask's own console progress bar, until the futures are done."""
    from distributed import progress

    # The bar writes to standard output, which belongs to results.
    with redirect_stdout(sys.stderr):
        progress(futures)
        print(file=sys.stderr)


# ------------------------------------------------------ reading, routing --


@dataclass(frozen=True)
class _Part:
    """One partition of the input: a byte range of a plain SMILES file, a
    whole file, or a slice of an iterable's items."""

    source: str  # names the input in reports
    path: Optional[str] = None
    start: int = 0
    end: int = -1  # -1: the whole file
    pairs: Optional[Tuple[Any, ...]] = None


@dataclass
class _Routed:
    """A partition's molecules, split by shard. ``lines`` counts the lines (or
    items) the partition read, so that later partitions of the same source
    can number theirs; ``pieces[k]`` holds shard k's (id, SMILES) pairs and
    their line numbers inside the partition."""

    lines: int
    pieces: List[Tuple[List[Tuple[str, str]], List[int]]]


def _inputs(source: Any) -> List[Any]:
    """The files (or the one iterable) that ``source`` names: a path, a glob
    pattern, a list of paths, or an iterable of (id, SMILES) pairs."""
    if isinstance(source, (str, os.PathLike)):
        text = os.fspath(source)
        if any(c in text for c in "*?[") and not Path(text).exists():
            found = sorted(glob.glob(text))
            if not found:
                raise FileNotFoundError(f"no molecule files match {text!r}")
            return found
        return [text]
    if isinstance(source, (list, tuple)) and source and all(isinstance(s, (str, os.PathLike)) for s in source):
        return [os.fspath(s) for s in source]
    return [source]


def _partitions(source: Any, blocksize: int, partition_size: int) -> List[_Part]:
    parts: List[_Part] = []
    for item in _inputs(source):
        if source_kind(item) == "iterable":
            items = tuple(item)
            for i in range(0, len(items), partition_size):
                parts.append(_Part("input", pairs=items[i : i + partition_size]))
            continue
        path = Path(item)
        if not path.is_file():
            raise FileNotFoundError(f"no molecule file {path}")
        size = path.stat().st_size
        if source_kind(item) == "smiles" and path.suffix.lower() != ".gz" and size > blocksize:
            for start in range(0, size, blocksize):
                parts.append(_Part(os.fspath(path), os.fspath(path), start, min(start + blocksize, size)))
        else:  # tables may quote line breaks, and gzip cannot be entered mid-stream: whole files
            parts.append(_Part(os.fspath(path), os.fspath(path)))
    return parts


def _block_lines(path: str, start: int, end: int) -> List[str]:
    """The lines of a file that begin at a byte offset in [start, end)."""
    lines = []
    with open(path, "rb") as f:
        if start > 0:
            f.seek(start - 1)
            f.readline()  # the rest of the line that began in the block before
        while f.tell() < end:
            raw = f.readline()
            if not raw:
                break
            lines.append(raw.decode("utf-8"))
    return lines


def _read_and_route(part: _Part, shards: int, id_column: Optional[str], smiles_column: Optional[str]) -> _Routed:
    """Reads one partition and splits its molecules by shard. A molecule
    without an id goes to shard 0, whose build reports it as the single-file
    build does."""
    molecules: Iterable[Molecule]
    if part.pairs is not None:
        molecules, lines = read_molecules(part.pairs), len(part.pairs)
    elif part.end < 0:
        assert part.path is not None
        molecules, lines = read_molecules(part.path, id_column=id_column, smiles_column=smiles_column), 0
    else:
        assert part.path is not None
        if id_column is not None or smiles_column is not None:
            raise ValueError("id_column and smiles_column apply to CSV and TSV files only")
        text = _block_lines(part.path, part.start, part.end)
        molecules, lines = read_smiles_lines(text), len(text)
    pieces: List[Tuple[List[Tuple[str, str]], List[int]]] = [([], []) for _ in range(shards)]
    for m in molecules:
        pairs, numbers = pieces[shard_of(m.id, shards) if m.id else 0]
        pairs.append((m.id or "", m.smiles))
        numbers.append(m.line)
    return _Routed(lines, pieces)


def _lines_of(routed: List[_Routed]) -> int:
    return routed[0].lines


def _piece(routed: List[_Routed], shard: int) -> Tuple[List[Tuple[str, str]], List[int]]:
    return routed[0].pieces[shard]


@dataclass
class _ShardResult:
    """What a shard task sends back: its report, with every skipped
    molecule's line given as (partition, line inside the partition), and the
    molecules its file holds afterwards."""

    report: BuildReport
    origins: List[Tuple[int, int]]
    molecules: int


def _write_shard(action: str, path: str, pieces: List[Tuple[List[Tuple[str, str]], List[int]]],
                 options: BuildOptions) -> _ShardResult:
    """Runs korvane.build, add or update on one shard file with the molecules
    routed to it, in partition order (so the first of two equal ids wins, as
    in a single file)."""
    pairs = chain.from_iterable(p for p, _ in pieces)
    if action == "build":
        report = builder.build_database(pairs, Path(path), options, overwrite=True)
    else:
        report = builder.change_database(action, pairs, path, options)
    # Positions in the concatenation back to (partition, line).
    starts, total = [], 0
    for p, _ in pieces:
        starts.append(total)
        total += len(p)
    origins = []
    for s in report.skipped:
        # The last piece starting at or before the position: empty pieces
        # share their start with the next one, so this one is not empty.
        part = bisect_right(starts, s.line - 1) - 1
        origins.append((part, pieces[part][1][s.line - 1 - starts[part]]))
    return _ShardResult(report, origins, database_info(path).molecules)


# ---------------------------------------------------------------- build --


@dataclass(frozen=True)
class SkippedFrom(Skipped):
    """A skipped molecule, with the input it came from (a file name, or
    "input" for an iterable)."""

    source: str = ""


@dataclass
class ShardedBuildReport(BuildReport):
    """What :func:`build`, :func:`add` or :func:`update` did to a sharded
    database: the counts of :class:`korvane.BuildReport` over all shards, and
    the molecules each shard file holds afterwards."""

    shards: List[int] = field(default_factory=list)
    #: Inputs in the order they were read, to list skipped molecules in it.
    sources: List[str] = field(default_factory=list, repr=False)

    def trim(self) -> None:
        rank = {s: i for i, s in reversed(list(enumerate(self.sources)))}
        self.skipped.sort(key=lambda s: (rank.get(getattr(s, "source", ""), 0), s.line))
        del self.skipped[builder.MAX_EXAMPLES:]

    def place(self, s: Skipped) -> str:
        # The input is named only when the examples come from several.
        src = getattr(s, "source", "")
        several = len({getattr(t, "source", "") for t in self.skipped}) > 1
        return f"{src} line {s.line}" if several and src else f"line {s.line}"


def _run_shards(client: "Client", action: str, source: Any, manifest: Manifest, folder: Path,
                options: BuildOptions, *, blocksize: int, partition_size: int,
                report: ShardedBuildReport) -> List[Optional[BaseException]]:
    """Reads and routes ``source`` and runs ``action`` on every shard of
    ``folder`` that receives molecules; fills ``report``. Returns, per shard,
    the exception its task raised (None for success). Errors in reading the
    input are raised as they are."""
    if blocksize < 1 or partition_size < 1:
        raise ValueError("blocksize and partition_size must be at least 1")
    n = len(manifest.shards)
    parts = _partitions(source, blocksize, partition_size)
    bag = dask.bag.from_sequence(parts, npartitions=max(1, len(parts))).map(
        _read_and_route, n, options.id_column, options.smiles_column)
    # The shards read routed (id, SMILES) pairs, and fingerprint in their
    # own task: one process each, no progress bars.
    shard_options = replace(options, id_column=None, smiles_column=None, workers=1, progress=False)
    routed = bag.to_delayed()
    counts: List[Delayed] = [delayed(_lines_of)(r) for r in routed]
    tasks: List[Delayed] = []
    for k in range(n):
        pieces = [delayed(_piece)(r, k) for r in routed]
        tasks.append(delayed(_write_shard)(action, os.fspath(folder / manifest.shards[k].file), pieces,
                                           shard_options, dask_key_name=f"korvane-{action}-shard-{k}-{uuid.uuid4().hex}"))
    futures = client.compute(counts + tasks)
    count_futures, shard_futures = futures[: len(counts)], futures[len(counts):]
    if options.progress:
        _show_progress(shard_futures)
    try:
        lines = client.gather(count_futures)  # an unreadable input raises here, as it is
    except BaseException:
        client.cancel(futures)
        raise
    wait(shard_futures)
    offsets: List[int] = []  # lines before each partition in its own source
    seen: Dict[str, int] = {}
    for part, count in zip(parts, lines):
        offsets.append(seen.get(part.source, 0))
        seen[part.source] = seen.get(part.source, 0) + count
    errors: List[Optional[BaseException]] = []
    counts_after: List[Optional[int]] = []
    for k, fut in enumerate(shard_futures):
        try:
            result: _ShardResult = fut.result()
        except Exception as e:  # noqa: BLE001 - reported per shard below
            errors.append(e)
            counts_after.append(None)
            continue
        errors.append(None)
        counts_after.append(result.molecules)
        r = result.report
        report.stored += r.stored
        report.skipped_count += r.skipped_count
        for s, (p, line) in zip(r.skipped, result.origins):
            report.skipped.append(SkippedFrom(s.id or None, offsets[p] + line, s.reason, parts[p].source))
    report.sources = [p.source for p in parts]
    report.trim()
    report.shards = [c if c is not None else -1 for c in counts_after]
    return errors


def _shard_error(manifest: Manifest, k: int, action: str, e: BaseException) -> ShardError:
    if isinstance(e, KilledWorker):
        why = "every worker that ran it died"
    else:
        why = f"{type(e).__name__}: {e}"
    return ShardError(f"{manifest.describe(k)} could not be {action}: {why}", k, manifest.path(k))


def build(
    source: Any,
    folder: PathLike,
    *,
    shards: int,
    client: Union["Client", str, None] = None,
    fingerprint: Union[FingerprintType, str] = FingerprintType(),
    id_column: Optional[str] = None,
    smiles_column: Optional[str] = None,
    mol_id_max_chars: int = 15,
    cluster_threshold: float = 0.15,
    info: str = "",
    batch_size: int = 50_000,
    blocksize: int = _BLOCKSIZE,
    partition_size: int = _PARTITION_SIZE,
    overwrite: bool = False,
    progress: bool = False,
) -> ShardedBuildReport:
    """Builds a sharded database of ``shards`` shard files in ``folder``.

    Parameters
    ----------
    source:
        A molecule file (SMILES, CSV, TSV, gzipped or not), a glob pattern or
        list of such files, or an iterable of (id, SMILES) pairs.
    folder:
        The folder to create; it holds the shards and the manifest.
    shards:
        Number of shard files, 1 or more. Fixed for the database's life: ids
        are assigned by a hash modulo this number.
    client:
        A ``distributed.Client``, a scheduler address, or None for a local
        cluster of one worker process per core for this call.
    fingerprint, id_column, smiles_column, mol_id_max_chars, cluster_threshold, info, batch_size:
        As for :func:`korvane.build`; the same for every shard.
    blocksize:
        Bytes of a plain SMILES file read by one partition.
    partition_size:
        Molecules of an iterable source in one partition.
    overwrite:
        Replace an existing sharded database at ``folder``.
    progress:
        Show Dask's progress bar on standard error.

    The shards are built in a temporary folder beside ``folder`` that takes
    its place only when every shard and the manifest are written: a failed
    build leaves nothing behind. Molecules that cannot be stored are skipped
    and reported as by :func:`korvane.build`, with their file and line.
    """
    start = time.perf_counter()
    folder = Path(folder)
    if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
        raise ValueError(f"shards must be a whole number of at least 1, not {shards!r}")
    options = BuildOptions(fingerprint_type(fingerprint), id_column, smiles_column, mol_id_max_chars,
                           cluster_threshold, info, batch_size, progress=progress)
    fp_type = options.fingerprint
    if folder.exists():
        if not overwrite:
            raise FileExistsError(f"{folder} exists; pass overwrite=True (--overwrite) to replace it")
        if not folder.is_dir() or (any(folder.iterdir()) and not is_sharded(folder)):
            raise FileExistsError(f"{folder} exists and is not a sharded korvane database: not replacing it")
    options.check_new()
    width = len(str(shards - 1))
    entries = tuple(ShardEntry(k, f"shard-{k:0{max(4, width)}d}.h5", 0) for k in range(shards))
    partial = folder.with_name(f".{folder.name}.{os.getpid()}.partial")
    manifest = Manifest(partial, entries, fp_type, fp_type.to_json(), fp_type.store_bits, mol_id_max_chars,
                        float(cluster_threshold), info)
    report = ShardedBuildReport(folder)
    partial.mkdir(parents=True)
    try:
        with connect(client) as c:
            errors = _run_shards(c, "build", source, manifest, partial, options, blocksize=blocksize,
                                 partition_size=partition_size, report=report)
        for k, e in enumerate(errors):
            if e is not None:
                raise _shard_error(manifest, k, "built", e) from e
        # A shard task that Dask ran again after its worker died left that
        # attempt's partial file behind.
        for stray in set(os.listdir(partial)) - {e.file for e in entries}:
            os.unlink(partial / stray)
        done = manifest.with_counts(report.shards)
        done.write(partial)
        if folder.exists():
            old = folder.with_name(f".{folder.name}.{os.getpid()}.old")
            os.replace(folder, old)
            os.replace(partial, folder)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.replace(partial, folder)
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise
    return builder.finish_report(report, start)


def _change(action: str, source: Any, folder: PathLike, options: BuildOptions, *, client, blocksize,
            partition_size) -> ShardedBuildReport:
    start = time.perf_counter()
    manifest = read_manifest(folder)
    for k in range(len(manifest.shards)):
        _check_file(manifest, k)
    report = ShardedBuildReport(manifest.folder)
    try:
        with connect(client) as c:
            errors = _run_shards(c, action, source, manifest, manifest.folder, options, blocksize=blocksize,
                                 partition_size=partition_size, report=report)
    finally:
        # Whatever happened, the manifest counts what the shard files now hold.
        counts = []
        for k, entry in enumerate(manifest.shards):
            try:
                counts.append(database_info(manifest.path(k)).molecules)
            except (OSError, RuntimeError, ValueError):
                counts.append(entry.molecules)
        manifest.with_counts(counts).write()
    report.shards = counts
    for k, e in enumerate(errors):
        if e is not None:
            raise _shard_error(manifest, k, "added to" if action == "add" else "updated", e) from e
    return builder.finish_report(report, start)


def add(source: Any, folder: PathLike, *, client: Union["Client", str, None] = None, id_column: Optional[str] = None,
        smiles_column: Optional[str] = None, batch_size: int = 50_000, blocksize: int = _BLOCKSIZE,
        partition_size: int = _PARTITION_SIZE, progress: bool = False) -> ShardedBuildReport:
    """Adds the molecules of ``source`` to the sharded database in ``folder``:
    each goes to the shard its id hashes to, through :func:`korvane.add` on
    that shard. Ids already in the database are skipped and reported. No
    search engine may have the shards open meanwhile. Arguments as for
    :func:`build`."""
    options = BuildOptions(id_column=id_column, smiles_column=smiles_column, batch_size=batch_size, progress=progress)
    return _change("add", source, folder, options, client=client, blocksize=blocksize,
                   partition_size=partition_size)


def update(source: Any, folder: PathLike, *, client: Union["Client", str, None] = None,
           id_column: Optional[str] = None, smiles_column: Optional[str] = None, batch_size: int = 50_000,
           blocksize: int = _BLOCKSIZE, partition_size: int = _PARTITION_SIZE,
           progress: bool = False) -> ShardedBuildReport:
    """Replaces molecules of the sharded database in ``folder``, matched by
    id, through :func:`korvane.update` on the shard that holds each. Ids not
    in the database are skipped and reported. Arguments as for :func:`add`."""
    options = BuildOptions(id_column=id_column, smiles_column=smiles_column, batch_size=batch_size, progress=progress)
    return _change("update", source, folder, options, client=client, blocksize=blocksize,
                   partition_size=partition_size)


def _check_file(manifest: Manifest, k: int) -> Dict[str, Any]:
    """The facts of shard ``k``'s file, checked against the manifest."""
    path = manifest.path(k)
    if not path.is_file():
        raise FileNotFoundError(f"{manifest.describe(k)}: the shard file is missing")
    try:
        facts = _shard_facts(path)
    except (RuntimeError, ValueError, OSError) as e:
        raise ShardError(f"{manifest.describe(k)} cannot be read: {e}", k, path) from e
    _check_shard(manifest, k, facts)
    return facts


# ----------------------------------------------------------------- info --


@dataclass(frozen=True)
class ShardedInfo:
    """What :func:`info` tells about a sharded database."""

    manifest: Manifest
    shards: Tuple[DatabaseInfo, ...]

    @property
    def molecules(self) -> int:
        return self.manifest.molecules

    def as_rows(self) -> List[Tuple[str, str]]:
        """(name, value) text pairs, as ``korvane info FOLDER`` prints them."""
        m = self.manifest
        rows = [
            ("path", os.fspath(m.folder)),
            ("shards", str(len(m.shards))),
            ("molecules", str(m.molecules)),
            ("popcount_bins", str(sum(s.bins for s in self.shards))),
            ("clusters", str(sum(s.clusters for s in self.shards))),
            ("fingerprint", _fp_text(m.fingerprint)),
            ("fingerprint_bits", str(m.fp_bits)),
            ("fp_params", m.fp_params_json),
            ("mol_id_max_chars", str(m.mol_id_max_chars)),
            ("cluster_threshold", f"{m.cluster_threshold:.6g}"),
            ("assignment", "blake2b-64 of the id, modulo the shards"),
            ("file_size_bytes", str(sum(s.file_size for s in self.shards))),
            ("info", m.info),
        ]
        for k, s in enumerate(self.shards):
            rows.append((f"shard_{k}", f"{m.shards[k].file} molecules={s.molecules} clusters={s.clusters} "
                                       f"bytes={s.file_size}"))
        return rows


def info(folder: PathLike) -> ShardedInfo:
    """The manifest of the sharded database in ``folder`` and every shard's
    :func:`korvane.info`, checked against each other: FileNotFoundError for a
    missing shard file, :class:`ShardError` for one that cannot be read,
    ValueError (naming the shard) for one that does not match the manifest."""
    manifest = read_manifest(folder)
    found = []
    for k in range(len(manifest.shards)):
        _check_file(manifest, k)
        found.append(database_info(manifest.path(k)))
    return ShardedInfo(manifest, tuple(found))


# --------------------------------------------------------------- search --


class _LoadedShard:
    """A shard file opened by a search engine inside a worker process.

    It is the result of the shard's load task, so Dask keeps it in the
    worker's memory for as long as the client holds that task's future, and
    runs the tasks that take it as an argument on that worker. Should Dask
    ever move it (a worker retiring, memory spilled to disk), only its name
    travels, and the receiving process opens the file again on first use.
    """

    def __init__(self, path: str, mode: str, shard: int):
        self.path, self.mode, self.shard = path, mode, shard
        self._engine: Optional[SearchEngine] = None
        self._bytes = 0
        self._lock = threading.Lock()  # an engine serves one thread at a time

    def __reduce__(self):
        return (_LoadedShard, (self.path, self.mode, self.shard))

    def __sizeof__(self) -> int:
        # What Dask counts for the worker's memory, and weighs before moving
        # it: in memory mode about the file's size.
        return 256 + self._bytes

    def engine(self) -> SearchEngine:
        if self._engine is None:
            if not os.path.isfile(self.path):
                raise FileNotFoundError(f"shard {self.shard}: no file {self.path}")
            engine = SearchEngine(self.path, mode=self.mode)
            self._bytes = os.path.getsize(self.path) if self.mode == "memory" else 0
            self._engine = engine
        return self._engine

    def run(self, method: str, *args: Any, **kwargs: Any) -> Any:
        with self._lock:
            return getattr(self.engine(), method)(*args, **kwargs)


def _load_shard(path: str, mode: str, shard: int) -> _LoadedShard:
    loaded = _LoadedShard(path, mode, shard)
    with loaded._lock:
        loaded.engine()
    return loaded


def _describe_shard(loaded: _LoadedShard) -> Dict[str, Any]:
    with loaded._lock:
        engine = loaded.engine()
        store = engine.fp_store
        assert store is not None
        return {"molecules": engine.num_mols, "fp_params_json": store.fp_params_json, "fp_bits": store.fp_bits_size,
                "mol_id_max_chars": store.mol_id_max_chars, "worker": get_worker().address}


def _search_shard(loaded: _LoadedShard, packed: np.ndarray, threshold: float,
                  k: Optional[int]) -> List[List[Tuple[str, float]]]:
    """One shard's answer to a batch: per query its best ``k`` hits (all with
    k None) as (id, score), best first with ties by id, exactly as a file
    engine gives them."""
    texts = unpack_texts(packed)
    # One query takes the single search, whose falling thresholds stop early
    # for a top-k; the answer is the same either way.
    if len(texts) == 1:
        answer = [loaded.run("search", texts[0], threshold, k, smiles=False)]
    else:
        answer = loaded.run("batch_search", texts, threshold, k, smiles=False)
    return [[(h.id, h.score) for h in hits] for hits in answer]


def _smiles_in_shard(loaded: _LoadedShard, mol_ids: List[str]) -> List[Optional[str]]:
    with loaded._lock:
        store = loaded.engine().fp_store
        assert store is not None
        return store.get_smiles_for_ids(mol_ids)


def _order(hit: Tuple[str, float]) -> Tuple[float, str]:
    return (-hit[1], hit[0])


class ShardedSearchEngine:
    """Searches a sharded database on a Dask cluster.

    Parameters
    ----------
    folder:
        The sharded database's folder.
    client:
        A ``distributed.Client``, a scheduler address, or None: a local cluster
        of worker processes (one per core, at most one per shard), closed with
        the engine.
    mode:
        "memory" or "disk", as for :class:`korvane.SearchEngine`, for every
        shard.

    Each shard is loaded once, on one worker (spread by molecule count), and
    stays there until :meth:`close`. A search sends the query's fingerprint to
    every shard, asks each for its best hits, and merges them best first with
    ties by id: the same answer as one file holding every molecule. A batch is
    one task per shard. If a worker dies, Dask loads its shards again on the
    others and the search still returns the whole answer; when a shard cannot
    be loaded or searched anywhere, :class:`ShardError` names it.

    Opening checks every shard against the manifest (FileNotFoundError for a
    missing file, ShardError for an unreadable one, ValueError for a count or
    fingerprint type that differs). Do not add to or update the database while
    an engine has it open: the shards are open read-only on the workers.
    """

    def __init__(self, folder: PathLike, client: Union["Client", str, None] = None, mode: str = "memory") -> None:
        if mode not in ("memory", "disk"):
            raise ValueError(f'mode must be "memory" or "disk", not {mode!r}')
        self.manifest = read_manifest(folder)
        self.path = self.manifest.folder
        self.mode = mode
        self.fingerprint_type: Optional[FingerprintType] = self.manifest.fingerprint
        # The file engine's encoder, so both engines accept and refuse the
        # same queries.
        self._queries = QueryEncoder(self.fingerprint_type, self.manifest.fp_bits, self.path)
        self._token = uuid.uuid4().hex
        self._loaded: List["Future"] = []
        self._connection = connect(client, n_workers=min(cpu_count(), len(self.manifest.shards)))
        self.client: Optional["Client"] = self._connection.__enter__()
        try:
            self._load()
        except BaseException:
            self.close()
            raise

    def _load(self) -> None:
        client = self.client
        assert client is not None
        workers = sorted(client.scheduler_info(n_workers=-1)["workers"])
        if not workers:
            raise RuntimeError("the Dask cluster has no workers")
        # Largest shards first, each to the least loaded worker. The placement
        # is a preference: a shard whose worker is gone loads elsewhere.
        load = {w: 0 for w in workers}
        where: Dict[int, str] = {}
        for entry in sorted(self.manifest.shards, key=lambda s: -s.molecules):
            w = min(workers, key=lambda x: (load[x], x))
            where[entry.index] = w
            load[w] += entry.molecules + 1
        self._loaded = [
            client.submit(_load_shard, os.fspath(self.manifest.path(k)), self.mode, k, workers=[where[k]],
                          allow_other_workers=True, pure=False, key=f"korvane-shard-{k}-{self._token}")
            for k in range(len(self.manifest.shards))
        ]
        facts = [client.submit(_describe_shard, f, pure=False) for f in self._loaded]
        for k, fut in enumerate(facts):
            try:
                found = fut.result()
            except FileNotFoundError as e:
                raise FileNotFoundError(f"{self.manifest.describe(k)}: the shard file is missing") from e
            except Exception as e:
                raise _shard_error(self.manifest, k, "loaded", e) from e
            _check_shard(self.manifest, k, found)

    # ------------------------------------------------------------ basics --

    def __enter__(self) -> "ShardedSearchEngine":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Releases the loaded shards on the workers, and closes the local
        cluster if the engine started one. Safe to call twice."""
        if self._loaded and self.client is not None:
            try:
                self.client.cancel(self._loaded)
            except Exception:  # noqa: BLE001 - a lost connection has released them already
                pass
        self._loaded = []
        if self.client is not None:
            self.client = None
            self._connection.__exit__(None, None, None)

    @property
    def num_mols(self) -> int:
        return self.manifest.molecules

    def __len__(self) -> int:
        return self.manifest.molecules

    @property
    def shards(self) -> int:
        return len(self.manifest.shards)

    def __repr__(self) -> str:
        state = "closed" if self.client is None else f"{self.num_mols} molecules in {self.shards} shards"
        return f"<korvane.distributed.ShardedSearchEngine {str(self.path)!r} mode={self.mode!r} {state}>"

    def fingerprint(self, query: Query, position: Optional[int] = None) -> str:
        """The fingerprint text that ``query`` is searched with; as
        :meth:`korvane.SearchEngine.fingerprint`."""
        return self._queries.encode(query, position)

    # ------------------------------------------------------------ search --

    def search(self, query: Query, threshold: float = 0.7, k: Optional[int] = None, *,
               smiles: bool = True) -> List[Hit]:
        """As :meth:`korvane.SearchEngine.search`: molecules scoring at least
        ``threshold``, best first (equal scores in id order), at most ``k``."""
        return self._run([self.fingerprint(query)], threshold, k, smiles)[0]

    def top_k(self, query: Query, k: int, threshold: float = 0.0, *, smiles: bool = True) -> List[Hit]:
        """The ``k`` molecules most similar to ``query``, best first."""
        check_top_k(k)
        return self.search(query, threshold, k, smiles=smiles)

    def batch_search(self, queries: Sequence[Query], threshold: float = 0.7, k: Optional[int] = None, *,
                     smiles: bool = True) -> List[List[Hit]]:
        """As :meth:`korvane.SearchEngine.batch_search`; one task per shard
        for the whole batch."""
        return self._run(self._queries.encode_batch(queries), threshold, k, smiles)

    def _run(self, texts: List[str], threshold: float, k: Optional[int], smiles: bool) -> List[List[Hit]]:
        threshold = check_threshold(threshold)
        limit = check_k(k)
        client = self.client
        if client is None:
            raise RuntimeError("the search engine is closed")
        if not texts:
            return []
        # The queries go with each task, packed to a bit each: a task whose
        # only dependency is its loaded shard runs where the shard is.
        packed = pack_texts(texts)
        merged: List[List[Tuple[str, float]]] = [[] for _ in texts]

        def merge(shard: int, answer: List[List[Tuple[str, float]]]) -> None:
            # Each shard's list is best first with ties by id and holds its
            # own best `limit`; so the best `limit` of all of them, in the
            # same order, are the single file's answer.
            for q, hits in enumerate(answer):
                merged[q] = list(heapq.merge(merged[q], hits, key=_order))[:limit]

        self._each_shard(_search_shard, "searched", {i: (packed, threshold, k) for i in range(self.shards)}, merge)
        if not smiles:
            return [[Hit(i, s) for i, s in hits] for hits in merged]
        # SMILES only for the hits that survived the merge, each from the
        # shard that holds it: as many look-ups as one file makes.
        wanted: Dict[int, List[str]] = {}
        for hits in merged:
            for mol_id, _ in hits:
                wanted.setdefault(shard_of(mol_id, self.shards), []).append(mol_id)
        found: Dict[str, Optional[str]] = {}

        def collect(shard: int, answer: List[Optional[str]]) -> None:
            found.update(zip(wanted[shard], answer))

        self._each_shard(_smiles_in_shard, "asked for SMILES", {i: (ids,) for i, ids in wanted.items()}, collect)
        return [[Hit(i, s, found[i]) for i, s in hits] for hits in merged]

    def _each_shard(self, task: Any, action: str, args: Dict[int, tuple], merge: Any) -> None:
        """Runs ``task(loaded shard i, *args[i])`` for each shard i of
        ``args``, one Dask task each, and hands each answer to ``merge(i,
        answer)`` as it comes. A shard's failure raises :class:`ShardError`
        naming it, once the other tasks are cancelled: never a partial
        answer."""
        client = self.client
        assert client is not None
        name = task.__name__.strip("_").replace("_", "-")
        futures = {client.submit(task, self._loaded[i], *a, pure=False, key=f"korvane-{name}-{i}-{uuid.uuid4().hex}"): i
                   for i, a in args.items()}
        try:
            for fut in as_completed(futures):
                i = futures[fut]
                try:
                    answer = fut.result()
                except Exception as e:
                    raise _shard_error(self.manifest, i, action, e) from e
                merge(i, answer)
        except BaseException:
            client.cancel(list(futures))
            raise

    def smiles(self, mol_id: str) -> str:
        """The SMILES stored for ``mol_id`` (asked of the one shard that can
        hold it); KeyError if there is none."""
        if self.client is None:
            raise RuntimeError("the search engine is closed")
        found: List[Optional[str]] = []
        self._each_shard(_smiles_in_shard, "asked for SMILES", {shard_of(mol_id, self.shards): ([mol_id],)},
                         lambda _, answer: found.extend(answer))
        if found[0] is None:
            raise KeyError(mol_id)
        return found[0]
