"""Building a sharded database, and adding or replacing its molecules."""

from __future__ import annotations

import glob
import logging
import os
import shutil
import time
import uuid
from bisect import bisect_right
from contextlib import contextmanager
from dataclasses import dataclass, replace
from itertools import chain
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

import dask.bag
from dask.delayed import Delayed, delayed
from distributed import Client, Future, wait

from .._signals import stopping_signals_held
from .._types import PathLike
from ..atomic import flush_to_disk, writer_lock
from ..builder import build_database, change_database
from ..report import BuildReport, finish_report
from ..errors import ShardError
from ..maintenance import remove_stale_partials
from ..fingerprints import FingerprintType
from ..info import info as database_info
from ..options import DEFAULT_CLUSTER_THRESHOLD, BuildOptions, fingerprint_type, keep_option
from ..sources import Keep
from .client import connect, show_progress
from .lease import Lease, LeaseLost, lease_lost, remove_stale_leases, while_leased
from .report import ShardedBuildReport, SkippedFrom
from .manifest import MANIFEST, Manifest, ShardEntry, check_file, is_sharded, read_manifest, shard_error
from .routing import BLOCKSIZE, PARTITION_SIZE, Part, lines_of, partitions, piece, read_and_route

log = logging.getLogger("korvane")


#: How the changed copy of a shard file ends: ".<file>.<run>.<pid>.staged".
STAGED = ".staged"


@dataclass
class _ShardResult:
    """What a shard task sends back: its report, with every skipped
    molecule's line given as (partition, line inside the partition), the
    molecules its file holds afterwards, and for an add or update the
    changed copy of the file (``staged``) that the client moves into place."""

    report: BuildReport
    origins: List[Tuple[int, int]]
    molecules: int
    staged: Optional[str] = None


def _write_shard(action: str, path: str, pieces: List[Tuple[List[Tuple[str, str]], List[int]]],
                 options: BuildOptions, lease: Tuple[Optional[str], float] = (None, 0.0),
                 run: str = "") -> _ShardResult:
    """Runs korvane.build, add or update on one shard file with the molecules
    routed to it, in partition order (so the first of two equal ids wins, as
    in a single file). An add or update leaves the shard file as it is and
    its changed copy beside it, named for the ``run``. It stops with
    LeaseLost once its client's ``lease`` (path, seconds until stale) lapses,
    removing what it wrote."""
    what = f"the {action} of shard {path}"
    pairs = while_leased(chain.from_iterable(p for p, _ in pieces), *lease, what)
    staged: Optional[Path] = None
    if action == "build":
        report = build_database(pairs, Path(path), options, overwrite=True, allow_empty=True)
    else:
        staged = Path(path).with_name(f".{Path(path).name}.{run}.{os.getpid()}{STAGED}")
        report = change_database(action, pairs, path, options, keep_as=staged)
        # Its input read, a task may have clustered past the end of the lease:
        # a copy that nobody will put in place is not left behind.
        if lease[0] is not None:
            why = lease_lost(lease[0], lease[1])
            if why is not None:
                staged.unlink(missing_ok=True)
                raise LeaseLost(f"{what} stopped: {why}")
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
    if staged is not None and staged.exists():
        return _ShardResult(report, origins, database_info(staged).molecules, os.fspath(staged))
    return _ShardResult(report, origins, database_info(path).molecules)


def _run_shards(client: "Client", action: str, source: Any, manifest: Manifest, folder: Path,
                options: BuildOptions, *, blocksize: int, partition_size: int,
                report: ShardedBuildReport, run: str = "") -> Tuple[List[Optional[BaseException]], List[Optional[str]]]:
    """Reads and routes ``source`` and runs ``action`` on every shard of
    ``folder`` that receives molecules; fills ``report``. Returns, per shard,
    the exception its task raised (None for success) and the changed copy
    its add or update left (None for none). Errors in reading the input are
    raised as they are."""
    if blocksize < 1 or partition_size < 1:
        raise ValueError("blocksize and partition_size must be at least 1")
    parts = partitions(source, blocksize, partition_size)
    with Lease(folder) as lease:
        count_futures, shard_futures = _submit(client, action, parts, manifest, folder, options,
                                               (os.fspath(lease.path), lease.stale_after), run)
        if options.progress:
            show_progress(shard_futures)
        try:
            lines = client.gather(count_futures)  # an unreadable input raises here, as it is
        except BaseException:
            client.cancel(count_futures + shard_futures)
            raise
        wait(shard_futures)
    return _collect(shard_futures, parts, lines, report)


def _submit(client: "Client", action: str, parts: List[Part], manifest: Manifest, folder: Path,
            options: BuildOptions, lease: Tuple[str, float], run: str) -> Tuple[List["Future"], List["Future"]]:
    """Starts reading and routing ``parts`` and one ``action`` task per shard;
    returns the futures of the partitions' line counts and of the shard tasks."""
    n = len(manifest.shards)
    bag = dask.bag.from_sequence(parts, npartitions=max(1, len(parts))).map(
        read_and_route, n, options.id_column, options.smiles_column, options.keep)
    # The shards read routed (id, SMILES) pairs, and fingerprint in their
    # own task: one process each, no progress bars.
    shard_options = replace(options, id_column=None, smiles_column=None, workers=1, progress=False)
    routed = bag.to_delayed()
    counts: List[Delayed] = [delayed(lines_of)(r) for r in routed]
    tasks: List[Delayed] = []
    for k in range(n):
        pieces = [delayed(piece)(r, k) for r in routed]
        key = f"korvane-{action}-shard-{k}-{uuid.uuid4().hex}"
        tasks.append(delayed(_write_shard)(action, os.fspath(folder / manifest.shards[k].file), pieces,
                                           shard_options, lease, run, dask_key_name=key))
    futures = client.compute(counts + tasks)
    return futures[: len(counts)], futures[len(counts):]


def _collect(shard_futures: List["Future"], parts: List[Part], lines: List[int],
             report: ShardedBuildReport) -> Tuple[List[Optional[BaseException]], List[Optional[str]]]:
    """Adds the finished shard tasks' reports to ``report``, each skipped
    molecule with its line in its own input; returns, per shard, the
    exception its task raised (None for success) and its changed copy."""
    offsets: List[int] = []  # lines before each partition in its own source
    seen: Dict[str, int] = {}
    for part, count in zip(parts, lines):
        offsets.append(seen.get(part.source, 0))
        seen[part.source] = seen.get(part.source, 0) + count
    errors: List[Optional[BaseException]] = []
    counts_after: List[Optional[int]] = []
    staged: List[Optional[str]] = []
    for fut in shard_futures:
        try:
            result: _ShardResult = fut.result()
        except Exception as e:  # noqa: BLE001 - reported per shard by the caller
            errors.append(e)
            counts_after.append(None)
            staged.append(None)
            continue
        errors.append(None)
        counts_after.append(result.molecules)
        staged.append(result.staged)
        r = result.report
        report.stored += r.stored
        report.replaced += r.replaced
        report.skipped_count += r.skipped_count
        for s, (p, line) in zip(r.skipped, result.origins):
            report.skipped.append(SkippedFrom(s.id or None, offsets[p] + line, s.reason, s.smiles, source=parts[p].source))
    report.sources = [p.source for p in parts]
    report.trim()
    report.shards = [c if c is not None else -1 for c in counts_after]
    return errors, staged


def _raise_failed(manifest: Manifest, errors: List[Optional[BaseException]], action: str, then: str = "") -> None:
    """ShardError for the first shard whose task raised, if any did; ``then``
    ends its message (what became of the other shards)."""
    for k, e in enumerate(errors):
        if e is not None:
            error = shard_error(manifest, k, action, e)
            if then:
                error = ShardError(f"{error}; {then}", error.shard, error.path)
            raise error from e


def build(
    source: Any,
    folder: PathLike,
    *,
    shards: int,
    client: Union["Client", str, None] = None,
    fingerprint: Union[FingerprintType, str, None] = None,
    id_column: Optional[str] = None,
    smiles_column: Optional[str] = None,
    keep: Keep = None,
    mol_id_max_chars: int = 15,
    cluster_threshold: float = DEFAULT_CLUSTER_THRESHOLD,
    info: str = "",
    batch_size: int = 50_000,
    blocksize: int = BLOCKSIZE,
    partition_size: int = PARTITION_SIZE,
    overwrite: bool = False,
    progress: bool = False,
) -> ShardedBuildReport:
    """Builds a sharded database of ``shards`` shard files in ``folder``.

    The input is read in partitions (byte ranges of plain SMILES files, whole
    CSV, TSV and gzipped files, slices of an iterable), every molecule goes
    to the shard its id hashes to ([`shard_of`][korvane.distributed.shard_of]),
    and the shards are built and clustered in parallel, one task per shard
    calling [`korvane.build`][korvane.build] on its file. The shards are
    built in a temporary folder beside ``folder`` that takes its place only
    when every shard and the manifest are written: a failed build leaves
    nothing behind. Molecules that cannot be stored are skipped and reported
    as by `korvane.build`, with their file and line.

    Parameters
    ----------
    source : str, os.PathLike, list or iterable
        A molecule file (SMILES, CSV, TSV, gzipped or not), a glob pattern or
        list of such files, or an iterable of (id, SMILES) pairs.
    folder
        The folder to create; it holds the shards and the manifest.
    shards
        Number of shard files, 1 or more. Fixed for the database's life: ids
        are assigned by a hash modulo this number. Give at least as many as
        the cluster has worker threads: the fingerprinting runs in the shard
        tasks.
    client : distributed.Client, str or None
        A ``distributed.Client``, a scheduler address, or None for a local
        cluster of one worker process per core for this call.
    fingerprint, id_column, smiles_column, keep, mol_id_max_chars, cluster_threshold, info, batch_size
        As for [`korvane.build`][korvane.build]; the same for every shard.
    blocksize
        Bytes of a plain SMILES file read by one partition.
    partition_size
        Molecules of an iterable source in one partition.
    overwrite
        Replace an existing sharded database at ``folder``.
    progress
        Show Dask's progress bar on standard error.

    Returns
    -------
    ShardedBuildReport
        Molecules stored and skipped over all shards, and each shard's count.

    Raises
    ------
    FileExistsError
        ``folder`` exists and ``overwrite`` is False, or it exists and is not
        a sharded database.
    FileNotFoundError
        A molecule file that is missing, or a pattern that matches none.
    ValueError
        ``shards``, ``cluster_threshold``, ``mol_id_max_chars``,
        ``blocksize`` or ``partition_size`` out of range, an unknown
        fingerprint kind, or an input that cannot be read (as for
        [`korvane.build`][korvane.build]).
    TypeError
        ``fingerprint`` that is neither a FingerprintType nor a kind name,
        ``keep`` given as one str, or a ``client`` of another type.
    korvane.ShardError
        A shard could not be built, naming it; nothing is left behind.

    Examples
    --------
    >>> report = korvane.distributed.build("library/*.smi.gz", "library.shards", shards=16,   # doctest: +SKIP
    ...                                    client="tcp://head:8786", progress=True)
    >>> report.shards                                               # doctest: +SKIP
    [110241, 110032, ...]
    """
    folder = Path(folder)
    if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
        raise ValueError(f"shards must be a whole number of at least 1, not {shards!r}")
    options = BuildOptions(fingerprint=fingerprint_type(fingerprint), id_column=id_column,
                           smiles_column=smiles_column, keep=keep_option(keep), mol_id_max_chars=mol_id_max_chars,
                           cluster_threshold=cluster_threshold, info=info, batch_size=batch_size, progress=progress)
    return _build(source, folder, shards, options, client=client, blocksize=blocksize,
                  partition_size=partition_size, overwrite=overwrite)


def _build(source: Any, folder: Path, shards: int, options: BuildOptions, *, client: Union["Client", str, None],
           blocksize: int, partition_size: int, overwrite: bool) -> ShardedBuildReport:
    """:func:`build` with its options as one value."""
    start = time.perf_counter()
    _check_target(folder, overwrite)
    options.check_new()
    remove_stale_partials(folder)
    partial = folder.with_name(f".{folder.name}.{os.getpid()}.partial")
    manifest = _new_manifest(partial, shards, options)
    report = ShardedBuildReport(folder)
    partial.mkdir(parents=True)
    try:
        with connect(client) as c:
            errors, _ = _run_shards(c, "build", source, manifest, partial, options, blocksize=blocksize,
                                    partition_size=partition_size, report=report)
        _raise_failed(manifest, errors, "built")
        # A shard task that Dask ran again after its worker died left that
        # attempt's partial file behind.
        for stray in set(os.listdir(partial)) - {e.file for e in manifest.shards}:
            os.unlink(partial / stray)
        ids = [database_info(partial / entry.file).database_id for entry in manifest.shards]
        manifest.with_counts(report.shards).with_ids(ids).write(partial)
        _put_in_place(partial, folder)
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise
    return finish_report(report, start)


def _check_target(folder: Path, overwrite: bool) -> None:
    """FileExistsError unless a build may write ``folder``."""
    if folder.exists():
        if not overwrite:
            raise FileExistsError(f"{folder} exists; pass overwrite=True (--overwrite) to replace it")
        if not folder.is_dir() or (any(folder.iterdir()) and not is_sharded(folder)):
            raise FileExistsError(f"{folder} exists and is not a sharded korvane database: not replacing it")


def _new_manifest(folder: Path, shards: int, options: BuildOptions) -> Manifest:
    """The manifest of a new database of ``shards`` empty shards in ``folder``."""
    width = len(str(shards - 1))
    entries = tuple(ShardEntry(k, f"shard-{k:0{max(4, width)}d}.h5", 0) for k in range(shards))
    fp_type = options.fingerprint or FingerprintType()
    id_chars = options.mol_id_max_chars if options.mol_id_max_chars is not None else 15
    return Manifest(folder, entries, fp_type, fp_type.to_json(), fp_type.store_bits, id_chars,
                    float(options.cluster_threshold), options.info)


def _put_in_place(partial: Path, folder: Path) -> None:
    """Moves the finished folder ``partial`` to ``folder``, replacing the old
    database there."""
    if folder.exists():
        old = folder.with_name(f".{folder.name}.{os.getpid()}.old")
        os.replace(folder, old)
        os.replace(partial, folder)
        shutil.rmtree(old, ignore_errors=True)
    else:
        os.replace(partial, folder)


def _change(action: str, source: Any, folder: PathLike, options: BuildOptions, *, client, blocksize,
            partition_size) -> ShardedBuildReport:
    """An add or update of the whole folder: every shard's task leaves a
    changed copy of its file, and only when all of them have, the copies
    take the files' places, one rename each; a failed task (a lapsed lease,
    a worker lost for good, a bad shard) leaves every shard as it was."""
    start = time.perf_counter()
    with _folder_lock(folder):
        manifest = read_manifest(folder)
        if manifest.pending is not None:
            manifest = recount(manifest)
        for k in range(len(manifest.shards)):
            check_file(manifest, k)
        manifest.check_total()
        remove_stale_leases(manifest.folder)
        _remove_copies(manifest)  # a killed client's: while the lock is held, no other command has copies
        report = ShardedBuildReport(manifest.folder)
        manifest.with_pending(action).write()
        try:
            with connect(client) as c:
                errors, staged = _run_shards(c, action, source, manifest, manifest.folder, options,
                                             blocksize=blocksize, partition_size=partition_size, report=report,
                                             run=uuid.uuid4().hex)
            if not any(errors):
                _move_copies_into_place(manifest, staged)
        finally:
            _remove_copies(manifest)  # the copies of a failed run
            # Whatever happened, the manifest counts what the shard files now hold.
            counts = _recount(manifest)
            manifest.with_counts(counts).with_pending(None).write()
    report.shards = counts
    _raise_failed(manifest, errors, "updated" if action == "update" else "added to", "no shard was changed")
    return finish_report(report, start)


@contextmanager
def _folder_lock(folder: PathLike) -> Iterator[None]:
    """The writer lock of a sharded database, held by the client of an add,
    update or repair: one of them changes the folder at a time, and a
    second waits for the first (see :func:`korvane.atomic.writer_lock`)."""
    read_manifest(folder)  # a folder that is not a sharded database is named as such
    with writer_lock(Path(folder) / MANIFEST):
        yield


def _move_copies_into_place(manifest: Manifest, staged: List[Optional[str]]) -> None:
    """Renames each shard's changed copy over its file (Ctrl-C waits until
    all are), then flushes the folder. The copies were flushed by their
    tasks."""
    with stopping_signals_held():
        for k, copy in enumerate(staged):
            if copy is not None:
                os.replace(copy, manifest.path(k))
    flush_to_disk(manifest.folder, directory=True)


def _remove_copies(manifest: Manifest) -> None:
    """Removes the shards' changed copies that were not put in place."""
    for entry in manifest.shards:
        for copy in manifest.folder.glob(f".{glob.escape(entry.file)}.*{STAGED}"):
            copy.unlink(missing_ok=True)


def recount(manifest: Manifest) -> Manifest:
    """The manifest with the counts its shard files hold now and no pending
    run, written: what an interrupted add or update left is taken as it is
    (each shard's change happened whole or not at all)."""
    log.warning("%s: counting the shards again after an interrupted %s", manifest.folder, manifest.pending)
    fresh = manifest.with_counts(_recount(manifest)).with_pending(None)
    # Manifests of older builds learn their shards' ids.
    fresh = fresh.with_ids([s.database_id or _database_id(fresh, k) for k, s in enumerate(fresh.shards)])
    fresh.write()
    return fresh


def repair(folder: PathLike) -> Manifest:
    """Repairs every shard file of the sharded database in ``folder`` (as
    [`korvane.repair`][korvane.repair] repairs a file) and counts them again
    after an interrupted add or update. Runs on the client, shard after
    shard.

    Parameters
    ----------
    folder
        The sharded database's folder.

    Returns
    -------
    Manifest
        The manifest as written.

    Raises
    ------
    FileNotFoundError
        There is no manifest in ``folder``, or a shard file is missing.
    ValueError
        A manifest this version does not understand.
    korvane.DamagedFileError
        A shard file is damaged.
    RuntimeError
        A shard file is not a korvane database.
    korvane.atomic.DatabaseBusyError
        Another command was changing the folder and did not finish in time.
    """
    from ..maintenance import repair as repair_file

    with _folder_lock(folder):
        manifest = read_manifest(folder)
        remove_stale_leases(manifest.folder)
        _remove_copies(manifest)
        for k in range(len(manifest.shards)):
            repair_file(manifest.path(k))
        return recount(manifest.with_pending(manifest.pending or "repair"))


def _database_id(manifest: Manifest, k: int) -> str:
    try:
        return database_info(manifest.path(k)).database_id
    except (OSError, RuntimeError, ValueError):
        return ""


def _recount(manifest: Manifest) -> List[int]:
    """The molecules each shard file holds; the manifest's count for a file
    that cannot be read."""
    counts = []
    for k, entry in enumerate(manifest.shards):
        try:
            counts.append(database_info(manifest.path(k)).molecules)
        except (OSError, RuntimeError, ValueError):
            counts.append(entry.molecules)
    return counts


def add(source: Any, folder: PathLike, *, client: Union["Client", str, None] = None, id_column: Optional[str] = None,
        smiles_column: Optional[str] = None, keep: Keep = None, batch_size: int = 50_000,
        blocksize: int = BLOCKSIZE, partition_size: int = PARTITION_SIZE, progress: bool = False,
        replace: bool = False) -> ShardedBuildReport:
    """Adds the molecules of ``source`` to the sharded database in
    ``folder``: each goes to the shard its id hashes to, through
    [`korvane.add`][korvane.add] on that shard. Ids already in the database
    are skipped and reported.

    The add changes every shard or none: each shard's task writes a changed
    copy of its file, and the copies replace the files, one rename each, only
    once every task has finished. A task that fails (its worker lost for
    good, a damaged shard, the client's lease lapsed) fails the add, and the
    folder is as it was. Engines with the shards open keep answering from
    the state they opened. One add, update or repair changes a folder at a
    time; another waits for it as writers of a file do.

    Parameters
    ----------
    source : str, os.PathLike, list or iterable
        The molecules, as for [`build`][korvane.distributed.build.build].
    folder
        The sharded database's folder.
    client : distributed.Client, str or None
        As for [`build`][korvane.distributed.build.build].
    id_column, smiles_column, keep, batch_size, blocksize, partition_size, progress
        As for [`build`][korvane.distributed.build.build].
    replace
        Replace the molecules whose ids are stored instead of skipping them,
        as [`korvane.add`][korvane.add] with ``replace`` does.

    Returns
    -------
    ShardedBuildReport
        Molecules stored and skipped over all shards, and each shard's count.

    Raises
    ------
    FileNotFoundError
        There is no manifest in ``folder``, a shard file is missing, or a
        molecule file is.
    ValueError
        A manifest this version does not understand or that does not match
        its shards; ``blocksize`` or ``partition_size`` below 1; or an input
        that cannot be read (as for [`korvane.add`][korvane.add]).
    TypeError
        ``keep`` given as one str, or a ``client`` of another type.
    korvane.ShardError
        A shard could not be read or changed, naming it; no shard was
        changed.
    korvane.atomic.DatabaseBusyError
        Another command was changing the folder and did not finish in time
        (``KORVANE_LOCK_TIMEOUT``).

    Examples
    --------
    >>> korvane.distributed.add("new.smi", "library.shards", client="tcp://head:8786")   # doctest: +SKIP
    """
    options = BuildOptions(id_column=id_column, smiles_column=smiles_column, keep=keep_option(keep),
                           batch_size=batch_size, progress=progress)
    return _change("add-or-replace" if replace else "add", source, folder, options, client=client,
                   blocksize=blocksize, partition_size=partition_size)


def update(source: Any, folder: PathLike, *, client: Union["Client", str, None] = None,
           id_column: Optional[str] = None, smiles_column: Optional[str] = None, keep: Keep = None,
           batch_size: int = 50_000, blocksize: int = BLOCKSIZE, partition_size: int = PARTITION_SIZE,
           progress: bool = False) -> ShardedBuildReport:
    """Replaces molecules of the sharded database in ``folder``, matched by
    id, through [`korvane.update`][korvane.update] on the shard that holds
    each. Ids not in the database are skipped and reported. Like
    [`add`][korvane.distributed.add], it changes every shard or none.

    Parameters
    ----------
    source : str, os.PathLike, list or iterable
        The molecules, as for [`build`][korvane.distributed.build.build].
    folder
        The sharded database's folder.
    client : distributed.Client, str or None
        As for [`build`][korvane.distributed.build.build].
    id_column, smiles_column, keep, batch_size, blocksize, partition_size, progress
        As for [`build`][korvane.distributed.build.build].

    Returns
    -------
    ShardedBuildReport
        Molecules replaced and skipped over all shards, and each shard's
        count.

    Raises
    ------
    FileNotFoundError
        There is no manifest in ``folder``, a shard file is missing, or a
        molecule file is.
    ValueError
        As for [`add`][korvane.distributed.add].
    TypeError
        ``keep`` given as one str, or a ``client`` of another type.
    korvane.ShardError
        A shard could not be read or changed, naming it; no shard was
        changed.
    korvane.atomic.DatabaseBusyError
        Another command was changing the folder and did not finish in time.
    """
    options = BuildOptions(id_column=id_column, smiles_column=smiles_column, keep=keep_option(keep),
                           batch_size=batch_size, progress=progress)
    return _change("update", source, folder, options, client=client, blocksize=blocksize,
                   partition_size=partition_size)
