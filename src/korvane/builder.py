"""Building databases from molecules, and adding or replacing molecules later.

>>> report = build("molecules.smi", "molecules.h5")            # doctest: +SKIP
>>> report.stored, report.skipped_count                         # doctest: +SKIP
(99874, 126)
>>> add("more.smi", "molecules.h5")                             # doctest: +SKIP
>>> update("corrected.csv.gz", "molecules.h5")                  # doctest: +SKIP

Molecules are read in batches, fingerprinted on all cores with RDKit, and
appended; the database is clustered at the end. A molecule that cannot be
stored is skipped and reported, never silently: an empty SMILES, one that
RDKit cannot parse or reads as no atoms, a missing, empty, duplicate or too
long id, a SMILES longer than :data:`korvane.limits.MAX_SMILES_BYTES`. The
report (:class:`BuildReport`, what the functions return) counts them and
names the first few with their line numbers, ids and SMILES; a warning on the
logger "korvane" says the same. When most of a file is refused, the report
also says which column the SMILES were read from (:attr:`BuildReport.hint`).

The target is checked before any molecule is read: a folder, a missing or
unwritable folder to write in, or an existing file (without ``overwrite``)
fail at once.

:func:`build` writes a new file beside the target and moves it into place only
when it is complete: an interrupted build leaves no half-built database.
"""

from __future__ import annotations

import logging
import os
import time
from pathlib import Path
from itertools import chain
from typing import Iterator, List, Optional, Sequence, Union

import korvaneLib

from ._types import PathLike
from .limits import MAX_ID_BYTES
from .fingerprints import FingerprintType, iter_chunks
from .options import DEFAULT_CLUSTER_THRESHOLD, BuildOptions, fingerprint_type, keep_option
from .atomic import move_into_place, rewriting, writer_lock
from .maintenance import open_existing, remove_stale_partials
from .report import BuildReport, Skipped, finish_report
from .sources import Keep, Molecule, Source, fps_fingerprint_type, source_kind
from .writing import progress_bar, write_all

__all__ = ["BuildReport", "Skipped", "add", "build", "update"]

log = logging.getLogger("korvane.build")


def _batches(source: Source, options: BuildOptions) -> Iterator[List[Molecule]]:
    if options.batch_size < 1:
        raise ValueError(f"batch_size must be at least 1, not {options.batch_size}")
    return iter_chunks(options.read(source), options.batch_size)


def count_molecules(source: Source) -> Optional[int]:
    """How many molecules ``source`` holds about, for a progress bar: the
    lines of an uncompressed SMILES or table file but its header, the length
    of a list; None when that is not cheap to tell."""
    if isinstance(source, (list, tuple)):
        return len(source)
    if not isinstance(source, (str, os.PathLike)):
        return None
    path = Path(source)
    if path.suffix.lower() in (".gz", ".sdf", ".sd", ".mol") or not path.is_file():
        return None
    try:
        kind = source_kind(path)
    except ValueError:
        return None
    lines, last, first, header = 0, b"\n", b"", 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            if not first:
                first = block[: block.find(b"\n")] if b"\n" in block else block
                if kind == "fps":  # its header lines are no molecules
                    header = sum(1 for line in block.split(b"\n")[:-1] if line.startswith(b"#"))
            lines += block.count(b"\n")
            last = block[-1:]
    if last != b"\n":
        lines += 1  # a last line without a line break
    lines -= header
    if kind == "table" or (kind == "smiles" and _is_smiles_header(first)):
        lines -= 1  # the header names the columns: no molecule
    return max(lines, 0)


def _is_smiles_header(line: bytes) -> bool:
    from .sources import SMILES_COLUMNS, _normal

    parts = line.decode("utf-8", "replace").lstrip("\ufeff").split(None, 1)
    return bool(parts) and _normal(parts[0]) in SMILES_COLUMNS


def fitting_id_chars(molecules: Sequence[Molecule]) -> int:
    """The id length for a new database that takes the longest id among
    ``molecules``: whole id words (15, 23, 31 ... bytes), at least 15, at
    most :data:`~korvane.limits.MAX_ID_BYTES`."""
    longest = max((len(m.id.encode("utf-8", "surrogatepass")) for m in molecules if m.id), default=0)
    return min(MAX_ID_BYTES, max(15, -(-(longest + 1) // 8) * 8 - 1))


def _cluster(store: "korvaneLib.FingerprintStore", progress: bool) -> None:
    with progress_bar(progress, desc="clustering", unit=" mol") as bar:
        def on_progress(done: int, total: int) -> bool:
            bar.total = total
            bar.update(done - bar.n)
            return True

        store.perform_clustering_write(progress=on_progress)




def build(
    source: Source,
    path: PathLike,
    *,
    fingerprint: Union[FingerprintType, str, None] = None,
    id_column: Optional[str] = None,
    smiles_column: Optional[str] = None,
    delimiter: Optional[str] = None,
    id_property: Optional[str] = None,
    auto_ids: Union[None, bool, str] = None,
    keep: Keep = None,
    mol_id_max_chars: Optional[int] = None,
    cluster_threshold: float = DEFAULT_CLUSTER_THRESHOLD,
    info: str = "",
    batch_size: int = 50_000,
    workers: Optional[int] = None,
    overwrite: bool = False,
    progress: bool = False,
) -> BuildReport:
    """Builds a database at ``path`` from the molecules of ``source``.

    Molecules are read in batches, fingerprinted on all cores with RDKit and
    appended; the database is clustered at the end. The file is written
    beside ``path`` and moved into place only when it is complete, so an
    interrupted build leaves no half-built database. A molecule that cannot
    be stored is skipped and counted in the report, never silently.

    Parameters
    ----------
    source : str, os.PathLike or iterable
        A SMILES, CSV, TSV, SD or FPS file (gzip allowed; the format is told
        by the suffix) or an iterable of (id, SMILES) pairs or (id, SMILES,
        properties) triples; see `korvane.sources`.
    path
        The database file to write.
    fingerprint
        A [`FingerprintType`][korvane.FingerprintType] or a kind name (one of
        [`KINDS`][korvane.KINDS]); default Morgan radius 2, 1024 bits, or the
        type an FPS file made by korvane names. Stored in the file. For an
        FPS file from another program (RDKit, chemfp), the type its
        fingerprints were made with: SMILES queries are fingerprinted with it.
    id_column, smiles_column, delimiter
        Column names and delimiter of a CSV or TSV file, when they cannot be
        guessed.
    id_property
        The SD-file property that holds the ids (default: the title line).
    auto_ids
        Number the molecules by line: True, or a prefix ("MOSES" gives
        "MOSES12"). A file without any ids is numbered anyway, with a warning.
    keep
        The columns of a CSV or TSV file or the tags of an SD file to keep
        beside each molecule (True: all but the id's and the SMILES'). Their
        values come back with the hits of a search
        ([`Hit.properties`][korvane.Hit]), in every output of the command line
        and of the server. A named column that the file lacks, or a named tag
        that no record has, is refused.
    mol_id_max_chars
        Longest id, in UTF-8 bytes (1 to [`MAX_ID_BYTES`][korvane.MAX_ID_BYTES]);
        default: what the ids of the first batch need, at least 15. Longer ids
        are skipped.
    cluster_threshold
        Tanimoto threshold of the clustering inside each popcount bin, in
        (0, 1]. Higher makes more, tighter clusters: faster top-k and
        low-threshold searches, a slower clustering and 128 bytes of memory a
        cluster.
    info
        Free text stored in the file.
    batch_size
        Molecules read, fingerprinted and appended at a time.
    workers
        Fingerprinting processes; default one per core, 1 for none.
    overwrite
        Replace an existing file at ``path`` (otherwise FileExistsError).
    progress
        Show progress bars on standard error.

    Returns
    -------
    BuildReport
        Molecules stored, skipped (with reasons and line numbers), seconds.

    Raises
    ------
    FileExistsError
        ``path`` exists and ``overwrite`` is False.
    IsADirectoryError
        ``path`` is a folder (a sharded database is built by
        [`korvane.distributed.build`][korvane.distributed.build.build]).
    FileNotFoundError
        The folder to write ``path`` in is missing, or ``source`` names a
        file that is missing.
    NotADirectoryError
        What should be the folder of ``path`` is not a folder.
    PermissionError
        The folder of ``path`` takes no new file.
    ValueError
        An unknown fingerprint kind or parameter; ``cluster_threshold``,
        ``mol_id_max_chars``, ``batch_size`` or ``workers`` out of range; a
        file whose format the suffix does not tell; a table without the
        columns needed (the message names those it has); an option that does
        not apply to the source; a column or tag to keep that the file lacks;
        a file that cannot be read on (naming it and the line); an FPS file
        whose fingerprints are not of the type asked for; or an input of
        which no molecule could be stored (then no file is written).
    TypeError
        ``fingerprint`` that is neither a FingerprintType nor a kind name,
        ``keep`` given as one str, or an item of an iterable that is not an
        (id, SMILES) pair or (id, SMILES, properties) triple.
    korvane.atomic.DatabaseBusyError
        Another command was writing ``path`` and did not finish in time.

    Examples
    --------
    >>> report = korvane.build("molecules.smi", "molecules.h5")          # doctest: +SKIP
    >>> korvane.build("chembl.csv.gz", "chembl.h5", fingerprint="maccs",  # doctest: +SKIP
    ...               keep=["pchembl_value"], progress=True)
    >>> korvane.build([("aspirin", "CC(=O)Oc1ccccc1C(=O)O")], "one.h5")   # doctest: +SKIP
    """
    options = BuildOptions(fingerprint=fingerprint_type(fingerprint), id_column=id_column,
                           smiles_column=smiles_column, delimiter=delimiter, id_property=id_property,
                           auto_ids=auto_ids, keep=keep_option(keep), mol_id_max_chars=mol_id_max_chars,
                           cluster_threshold=cluster_threshold, info=info, batch_size=batch_size, workers=workers,
                           progress=progress)
    return build_database(source, Path(path), options, overwrite=overwrite)


def check_target(path: Path, overwrite: bool) -> None:
    """Refuses, before any work, a database file that could not be written
    at ``path``: a folder, a file there without ``overwrite``, a folder to
    write in that is missing, is not a folder or takes no new file."""
    if path.is_dir():
        raise IsADirectoryError(f"{path} is a folder: give the name of the database file to write "
                                f"(a sharded database is built into a folder with --shards N / korvane.distributed)")
    if path.exists() and not overwrite:
        raise FileExistsError(f"{path} exists; pass overwrite=True (--overwrite) to replace it")
    folder = path.parent
    if not folder.exists():
        raise FileNotFoundError(f"cannot write {path}: there is no folder {folder}")
    if not folder.is_dir():
        raise NotADirectoryError(f"cannot write {path}: {folder} is not a folder")
    # The file is written beside the target and moved into place: the folder
    # must take a new file. Tried with an empty one rather than guessed from
    # permission bits.
    probe = folder / f".{path.name}.{os.getpid()}.probe"
    try:
        probe.touch(exist_ok=False)
    except OSError as e:
        raise PermissionError(f"cannot write {path}: the folder {folder} takes no new file "
                              f"({e.strerror or e})") from None
    probe.unlink(missing_ok=True)


def build_database(source: Source, path: Path, options: BuildOptions, *, overwrite: bool = False,
                   allow_empty: bool = False) -> BuildReport:
    """:func:`build` with its options as one value; ``allow_empty`` writes a
    database that holds no molecule (a shard) instead of refusing."""
    start = time.perf_counter()
    check_target(path, overwrite)
    options.check_new()
    fp_type = _fps_type_for_build(source, options.fingerprint)
    # Writers of one database take turns: a build replacing a database
    # waits for a command changing it, and the reverse.
    with writer_lock(path):
        check_target(path, overwrite)  # made by another writer meanwhile?
        remove_stale_partials(path)
        report = _build(source, path, options, fp_type, allow_empty)
    return finish_report(report, start)


def _build(source: Source, path: Path, options: BuildOptions, fp_type: FingerprintType,
           allow_empty: bool) -> BuildReport:
    batches = _batches(source, options)
    first = next(batches, [])
    id_chars = options.mol_id_max_chars if options.mol_id_max_chars is not None else fitting_id_chars(first)
    partial = path.with_name(f".{path.name}.{os.getpid()}.partial")
    report = BuildReport(path)
    store = korvaneLib.FingerprintStore(
        os.fspath(partial), mol_id_max_chars=id_chars, mode="w", fpSize=fp_type.store_bits,
        fp_params=fp_type.to_json(), info=options.info, cluster_threshold=options.cluster_threshold,
        cluster_parallel=True,  # bins clustered on every core
    )
    try:
        write_all(chain([first], batches), store, fp_type, report, "new", options, "building",
                   count_molecules(source) if options.progress else None)
        report.note_source(source, options)
        if not report.stored and not allow_empty:
            raise ValueError(f"no molecule of the input could be stored, so no database was written: "
                             f"{report.skipped_summary() if report.skipped_count else 'the input is empty'}")
        _cluster(store, options.progress)
        store.build_mol_id_index_table()
        store.close()
        move_into_place(partial, path)
    except BaseException:
        store.close()
        partial.unlink(missing_ok=True)
        raise
    return report


def _fps_type_for_build(source: Source, asked: Optional[FingerprintType]) -> FingerprintType:
    """The fingerprint type of a new database: for an FPS source the type
    its header names (ValueError when another was asked for), or ``asked``
    for one from another program (ValueError without); else ``asked``, by
    default Morgan radius 2, 1024 bits."""
    return fps_fingerprint_type(source, asked) or asked or FingerprintType()


def _check_fps_type(source: Source, fp_type: FingerprintType, path: PathLike, action: str) -> None:
    """ValueError when ``source`` is an FPS file of fingerprints other than
    the database's (by its korvane type, or its length for a file from
    another program), or given to an update (which would drop the SMILES of
    the molecules it replaces)."""
    try:
        fps_fingerprint_type(source, fp_type)
    except ValueError as e:
        raise ValueError(f"{e} (the fingerprints of the database {path})") from None
    if source_kind(source) == "fps" and action != "add":
        raise ValueError(f"{source} is an FPS file: an {action} replaces each molecule's SMILES too, which an FPS "
                         f"file does not hold; give the molecules as SMILES (.smi, .csv, .tsv, .sdf)")


#: Per change: which ids it takes (not yet stored, or stored) and its progress bar's name.
_CHANGES = {"add": ("new", "adding"), "update": ("stored", "updating"),
            "add-or-replace": ("either", "adding or replacing")}


def change_database(action: str, source: Source, path: PathLike, options: BuildOptions,
                    keep_as: Optional[Path] = None) -> BuildReport:
    """:func:`add` (``action`` "add") or :func:`update` ("update") with its
    options as one value; the database keeps its own fingerprint type. With
    ``keep_as``, the changed database is left at that path and ``path`` is
    not touched (see :func:`korvane.atomic.rewriting`)."""
    start = time.perf_counter()
    with rewriting(path, keep_as=keep_as) as change:
        report = _change(action, source, change.path, path, options)
    return finish_report(report, start)


def _change(action: str, source: Source, copy: Path, path: PathLike, options: BuildOptions) -> BuildReport:
    """Adds or updates in ``copy``, the private copy of the database at
    ``path`` (named in reports and messages)."""
    known, doing = _CHANGES[action]
    store, fp_type = open_existing(copy)
    report = BuildReport(Path(path))
    try:
        _check_fps_type(source, fp_type, path, action)
        _finish_clustering(store, path)
        batches = _batches(source, options)
        total = count_molecules(source) if options.progress else None
        if known == "new":
            # Every batch of an addition is one step of the journal: kept
            # entirely or rolled back entirely. The stored id index takes the
            # new rows as they are appended.
            store.begin_operation("add")
            try:
                write_all(batches, store, fp_type, report, known, options, doing, total)
            except BaseException:
                store.abandon_operation()
                raise
            store.commit_operation()
        else:
            # An update clusters what it touched as it goes and keeps every
            # row number, so the stored id index stays valid. An add that
            # replaces does both, a call at a time; the command is still one
            # change, made in the private copy.
            write_all(batches, store, fp_type, report, known, options, doing, total)
        report.note_source(source, options)
        if report.stored - report.replaced and known in ("new", "either"):
            _cluster(store, options.progress)
            store.build_mol_id_to_index_map()  # stores the index when the file had none
    finally:
        store.close()
    return report


def add(
    source: Source,
    path: PathLike,
    *,
    id_column: Optional[str] = None,
    smiles_column: Optional[str] = None,
    delimiter: Optional[str] = None,
    id_property: Optional[str] = None,
    auto_ids: Union[None, bool, str] = None,
    keep: Keep = None,
    batch_size: int = 50_000,
    workers: Optional[int] = None,
    progress: bool = False,
    replace: bool = False,
) -> BuildReport:
    """Adds the molecules of ``source`` to the database at ``path`` and
    clusters the bins they went to.

    Molecules are fingerprinted with the database's own fingerprint type.
    Ids that are already in the database are skipped and reported (use
    [`update`][korvane.update] to replace them), or, with ``replace=True``,
    replaced as `update` replaces them: new ids added and known ones replaced
    in one change, the report's ``replaced`` counting the latter; a replaced
    molecule read with ``keep`` gets the kept values read with it, in place
    of those it had.

    The change is made in a copy of the file that takes its place in one
    rename when it is complete: interrupted, the database is as it was, and
    engines that have it open keep answering from the state they opened
    (until they follow the new file).

    Parameters
    ----------
    source : str, os.PathLike or iterable
        The molecules, as for [`build`][korvane.build]: a SMILES, CSV, TSV, SD
        or FPS file (of the database's fingerprint type) or an iterable of
        (id, SMILES) pairs or (id, SMILES, properties) triples.
    path
        The database file.
    id_column, smiles_column, delimiter, id_property, auto_ids, keep
        How ``source`` is read, as for [`build`][korvane.build].
    batch_size, workers, progress
        As for [`build`][korvane.build].
    replace
        Replace the molecules whose ids are stored instead of skipping them.

    Returns
    -------
    BuildReport
        Molecules stored (and, with ``replace``, how many of them replaced
        one), skipped with reasons and line numbers, seconds.

    Raises
    ------
    FileNotFoundError
        There is no database file at ``path``, or ``source`` names a file
        that is missing.
    IsADirectoryError
        ``path`` is a folder (a sharded database takes
        [`korvane.distributed.add`][korvane.distributed.add]).
    ValueError
        The database records no fingerprint parameters (korvane did not
        fingerprint its molecules, so it cannot fingerprint new ones); an FPS
        source of other fingerprints than the database's, or any FPS source
        with ``replace`` (a replaced molecule needs its SMILES); ``batch_size`` or
        ``workers`` below 1; or ``source`` cannot be read, as for
        [`build`][korvane.build].
    TypeError
        ``keep`` given as one str, or an item of an iterable that is not an
        (id, SMILES) pair or (id, SMILES, properties) triple.
    korvane.DamagedFileError
        The database file is damaged.
    RuntimeError
        The file at ``path`` is not a korvane database.
    korvane.atomic.DatabaseBusyError
        Another command was changing the database and did not finish in time.

    Examples
    --------
    >>> korvane.add("more.smi", "molecules.h5").stored                 # doctest: +SKIP
    1200
    >>> korvane.add([("m1", "CCO")], "molecules.h5", replace=True)     # doctest: +SKIP
    """
    options = BuildOptions(id_column=id_column, smiles_column=smiles_column, delimiter=delimiter,
                           id_property=id_property, auto_ids=auto_ids, keep=keep_option(keep),
                           batch_size=batch_size, workers=workers, progress=progress)
    return change_database("add-or-replace" if replace else "add", source, path, options)


def update(
    source: Source,
    path: PathLike,
    *,
    id_column: Optional[str] = None,
    smiles_column: Optional[str] = None,
    delimiter: Optional[str] = None,
    id_property: Optional[str] = None,
    auto_ids: Union[None, bool, str] = None,
    keep: Keep = None,
    batch_size: int = 50_000,
    workers: Optional[int] = None,
    progress: bool = False,
) -> BuildReport:
    """Replaces the SMILES and fingerprints of molecules already in the
    database at ``path``, matched by id, and clusters the bins they left and
    joined.

    Ids that are not in the database are skipped and reported (use
    [`add`][korvane.add]). With ``keep``, each molecule's kept values are
    replaced by those read with it; without, they stay. Each batch is
    clustered when it is written: fewer, larger batches cost less. The change
    is made in a copy of the file, as [`add`][korvane.add] makes it: whole
    or not at all.

    Parameters
    ----------
    source : str, os.PathLike or iterable
        The molecules, as for [`build`][korvane.build], but not an FPS file:
        an update replaces each molecule's SMILES too, which an FPS file does
        not hold.
    path
        The database file.
    id_column, smiles_column, delimiter, id_property, auto_ids, keep
        How ``source`` is read, as for [`build`][korvane.build].
    batch_size, workers, progress
        As for [`build`][korvane.build].

    Returns
    -------
    BuildReport
        Molecules replaced (``stored``), skipped with reasons and line
        numbers, seconds.

    Raises
    ------
    FileNotFoundError
        There is no database file at ``path``, or ``source`` names a file
        that is missing.
    IsADirectoryError
        ``path`` is a folder (a sharded database takes
        [`korvane.distributed.update`][korvane.distributed.update]).
    ValueError
        ``source`` is an FPS file; the database records no fingerprint
        parameters; ``batch_size`` or ``workers`` below 1; or ``source``
        cannot be read, as for [`build`][korvane.build].
    TypeError
        ``keep`` given as one str, or an item of an iterable that is not an
        (id, SMILES) pair or (id, SMILES, properties) triple.
    korvane.DamagedFileError
        The database file is damaged.
    RuntimeError
        The file at ``path`` is not a korvane database.
    korvane.atomic.DatabaseBusyError
        Another command was changing the database and did not finish in time.

    Examples
    --------
    >>> korvane.update("corrected.csv.gz", "molecules.h5", keep=["name"])  # doctest: +SKIP
    """
    options = BuildOptions(id_column=id_column, smiles_column=smiles_column, delimiter=delimiter,
                           id_property=id_property, auto_ids=auto_ids, keep=keep_option(keep),
                           batch_size=batch_size, workers=workers, progress=progress)
    return change_database("update", source, path, options)


def _finish_clustering(store: "korvaneLib.FingerprintStore", path: PathLike) -> None:
    """Clusters what an earlier, interrupted addition left unclustered: its
    molecules are stored, but no search finds them until then."""
    pending = store.bins_needing_clustering()
    if pending:
        log.warning("%s: clustering %d bins that an earlier call left unclustered", path, len(pending))
        store.perform_clustering_write()
