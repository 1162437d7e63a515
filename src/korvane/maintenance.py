"""Keeping databases sound: upgrading files of older builds, deleting
molecules, and repairing what interrupted commands left.

>>> repair("molecules.h5")                                      # doctest: +SKIP
"""

from __future__ import annotations

import glob
import os
import shutil
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Iterator, List, Tuple

import korvaneLib

from ._types import PathLike
from .atomic import rewriting
from .errors import no_database_file
from .fingerprints import FingerprintType, check_rdkit_version

__all__ = ["RepairReport", "UpgradeReport", "delete", "open_existing", "remove_stale_partials", "repair", "upgrade"]


@dataclass(frozen=True)
class UpgradeReport:
    """What [`upgrade`][korvane.upgrade] did. True when it changed the file;
    a file that was already current gives a report that is False and says
    "nothing to do".

    Attributes
    ----------
    path : pathlib.Path
        The database file.
    bins_upgraded : int
        The bins that got the SMILES store (0 for a file that had it).
    """

    path: Path
    bins_upgraded: int = 0

    def __bool__(self) -> bool:
        return self.bins_upgraded > 0

    def summary(self) -> str:
        """One line for people: what was done, or "nothing to do".

        Returns
        -------
        str
            ``upgraded PATH: added the SMILES store to N bins``, or
            ``nothing to do: PATH is already current``.
        """
        if not self:
            return f"nothing to do: {self.path} is already current"
        return f"upgraded {self.path}: added the SMILES store to {self.bins_upgraded} bins"


@dataclass(frozen=True)
class RepairReport:
    """What [`repair`][korvane.repair] did. True when it changed anything; a
    sound file gives a report that is False and says "nothing to do".

    Iterated and counted, it is the clustered bins (what ``repair`` returned
    before it told more).

    Attributes
    ----------
    path : pathlib.Path
        The database file.
    rolled_back : bool
        An interrupted call's journal was there, and the call was rolled back.
    clustered : list of int
        The popcounts of the bins whose molecules were clustered (an
        interrupted addition's).
    smiles_store_bins : int
        The bins that got the SMILES store.
    removed : list of pathlib.Path
        What killed commands left beside the file (their private copies),
        removed.
    """

    path: Path
    rolled_back: bool = False
    clustered: List[int] = field(default_factory=list)
    smiles_store_bins: int = 0
    removed: List[Path] = field(default_factory=list)

    def __bool__(self) -> bool:
        return bool(self.rolled_back or self.clustered or self.smiles_store_bins or self.removed)

    # Iterated and counted, it is the clustered bins, as repair's result was
    # before it told more.
    def __iter__(self) -> Iterator[int]:
        return iter(self.clustered)

    def __len__(self) -> int:
        return len(self.clustered)

    def summary(self) -> str:
        """One line for people: what was done, or "nothing to do".

        Returns
        -------
        str
            ``repaired PATH:`` and what was done, or ``nothing to do: PATH is
            sound``.
        """
        done = []
        if self.rolled_back:
            done.append("rolled back an interrupted call")
        if self.clustered:
            done.append(f"clustered {len(self.clustered)} bins")
        if self.smiles_store_bins:
            done.append(f"added the SMILES store to {self.smiles_store_bins} bins")
        if self.removed:
            done.append(f"removed {len(self.removed)} files that killed commands left")
        if not done:
            return f"nothing to do: {self.path} is sound"
        return f"repaired {self.path}: " + "; ".join(done)


def open_existing(path: PathLike) -> Tuple["korvaneLib.FingerprintStore", FingerprintType]:
    """The database at ``path`` open for writing, with its fingerprint type;
    FileNotFoundError, or ValueError for a file without fingerprint
    parameters (korvane did not fingerprint its molecules)."""
    path = Path(path)
    if not path.is_file():
        raise no_database_file(path)
    store = korvaneLib.FingerprintStore(os.fspath(path), mode="a", cluster_parallel=True)
    try:
        fp_type = FingerprintType.from_json(store.fp_params_json)
        check_rdkit_version(store.fp_params_json, path)
        if fp_type is None:
            raise ValueError(f"{path} records no fingerprint parameters: its molecules were not "
                             "fingerprinted by korvane, so it cannot fingerprint new SMILES for it")
    except BaseException:
        store.close()
        raise
    return store, fp_type


def upgrade(path: PathLike) -> UpgradeReport:
    """Brings the database at ``path`` up to this version of korvane.

    Adds the SMILES store (the hits' SMILES kept beside their fingerprints)
    to a file written before it existed, from the molecule table. Searches
    work without it, only slower with SMILES; the next
    [`add`][korvane.add] or [`update`][korvane.update] adds it too. Safe to
    run again; interrupted, it leaves the file as it was.

    Parameters
    ----------
    path
        The database file.

    Returns
    -------
    UpgradeReport
        What it did: a report that is False and says "nothing to do" for a
        file that is already current.

    Raises
    ------
    FileNotFoundError
        There is no database file at ``path``.
    IsADirectoryError
        ``path`` is a folder (a sharded database's shards are files of their
        own).
    ValueError
        The database records no fingerprint parameters.
    korvane.DamagedFileError
        The database file is damaged.
    RuntimeError
        The file at ``path`` is not a korvane database.
    korvane.atomic.DatabaseBusyError
        Another command was changing the database and did not finish in time.

    Examples
    --------
    >>> print(korvane.upgrade("old.h5").summary())                 # doctest: +SKIP
    upgraded old.h5: added the SMILES store to 412 bins
    """
    with rewriting(path) as change:
        store, _ = open_existing(change.path)
        try:
            missing = store.bins_without_smiles()
            if missing:
                store.upgrade_smiles_store()
            else:
                change.discard()
        finally:
            store.close()
    return UpgradeReport(Path(path), missing)


def delete(path: PathLike, ids: Iterable[str]) -> List[str]:
    """Deletes the molecules of ``ids`` from the database at ``path`` and
    clusters what changed, as one call: interrupted, it leaves the file as
    it was.

    Parameters
    ----------
    path
        The database file.
    ids
        The ids of the molecules to delete.

    Returns
    -------
    list of str
        The ids that were not in the database; when none of ``ids`` was, the
        file is left as it was.

    Raises
    ------
    TypeError
        An id that is not a str.
    FileNotFoundError
        There is no database file at ``path``.
    IsADirectoryError
        ``path`` is a folder.
    ValueError
        The database records no fingerprint parameters.
    korvane.DamagedFileError
        The database file is damaged.
    RuntimeError
        The file at ``path`` is not a korvane database.
    korvane.atomic.DatabaseBusyError
        Another command was changing the database and did not finish in time.

    Examples
    --------
    >>> korvane.delete("molecules.h5", ["m17", "m18", "no-such-id"])  # doctest: +SKIP
    ['no-such-id']
    """
    ids = list(ids)
    bad = [i for i in ids if not isinstance(i, str)]
    if bad:
        raise TypeError(f"ids must be str, not {type(bad[0]).__name__}")
    with rewriting(path) as change:
        store, _ = open_existing(change.path)
        try:
            unknown = store.delete_molecules(ids)
        finally:
            store.close()
        if len(unknown) == len(set(ids)):
            change.discard()  # nothing was deleted
    return unknown


def remove_stale_partials(path: Path) -> List[Path]:
    """Removes what builds of ``path`` that were killed left beside it (their
    ".<name>.<pid>.partial" files and journals, or a sharded build's staging
    folder), unless their process still runs; returns what was removed."""
    removed = []
    for partial in path.parent.glob(f".{glob.escape(path.name)}.*.partial*"):
        pid = partial.name[len(path.name) + 2 :].split(".", 1)[0]
        if not pid.isdigit() or int(pid) == os.getpid() or _running(int(pid)):
            continue
        if partial.is_dir() and not partial.is_symlink():
            shutil.rmtree(partial, ignore_errors=True)  # a sharded build's staging folder
        else:
            partial.unlink(missing_ok=True)
        removed.append(partial)
    return removed


def _running(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def repair(path: PathLike) -> RepairReport:
    """Finishes or undoes whatever an interrupted call left in the database
    at ``path``.

    Rolls back a half-written call, clusters the molecules that an
    interrupted addition left unclustered (no search finds them before),
    adds a missing SMILES store, stores the id index again, and removes what
    killed commands on ``path`` left beside it. Safe to run again.

    Parameters
    ----------
    path
        The database file.

    Returns
    -------
    RepairReport
        What it did: a report that is False and says "nothing to do" for a
        sound file.

    Raises
    ------
    FileNotFoundError
        There is no database file at ``path``.
    IsADirectoryError
        ``path`` is a folder (a sharded database takes
        [`korvane.distributed.repair`][korvane.distributed.repair]).
    korvane.DamagedFileError
        The database file is damaged.
    RuntimeError
        The file at ``path`` is not a korvane database.
    korvane.atomic.DatabaseBusyError
        Another command was changing the database and did not finish in time.

    Examples
    --------
    >>> print(korvane.repair("molecules.h5").summary())            # doctest: +SKIP
    nothing to do: molecules.h5 is sound
    """
    path = Path(path)
    removed = remove_stale_partials(path)
    if not path.is_file():
        raise no_database_file(path)
    # Starting the change rolls back what a journal holds.
    rolled_back = Path(os.path.realpath(path) + "-journal").exists()
    with rewriting(path) as change:
        store = korvaneLib.FingerprintStore(os.fspath(change.path), mode="a", cluster_parallel=True)
        try:
            pending = store.bins_needing_clustering()
            without_smiles = store.bins_without_smiles()
            store.upgrade_smiles_store()
            store.perform_clustering_write()
            store.build_mol_id_index_table()
        finally:
            store.close()
        if not (pending or without_smiles):
            change.discard()
    return RepairReport(path, rolled_back, pending, without_smiles, removed)
