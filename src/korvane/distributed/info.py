"""What a sharded database holds, as its manifest and shard files tell it."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import List, Tuple

from .._types import PathLike
from ..info import DatabaseInfo, info as database_info
from .manifest import Manifest, ShardError, check_file, fp_text, read_manifest


@dataclass(frozen=True)
class ShardedInfo:
    """What [`info`][korvane.distributed.info.info] tells about a sharded
    database.

    Attributes
    ----------
    manifest : Manifest
        The manifest (with each shard's own count while an add or update is
        under way).
    shards : tuple of DatabaseInfo
        What [`korvane.info`][korvane.info.info] tells of each shard file, in
        manifest order.
    """

    manifest: Manifest
    shards: Tuple[DatabaseInfo, ...]

    @property
    def molecules(self) -> int:
        """The molecules of all shards."""
        return self.manifest.molecules

    def as_rows(self) -> List[Tuple[str, str]]:
        """The same as text, as ``korvane info FOLDER`` prints it.

        Returns
        -------
        list of (str, str)
            (name, value) pairs, one a line of the output, a "shard_N" line
            per shard last.
        """
        m = self.manifest
        rows = [
            ("path", os.fspath(m.folder)),
            ("shards", str(len(m.shards))),
            ("molecules", str(m.molecules)),
            ("popcount_bins", str(sum(s.bins for s in self.shards))),
            ("clusters", str(sum(s.clusters for s in self.shards))),
            ("fingerprint", fp_text(m.fingerprint)),
            ("fingerprint_bits", str(m.fp_bits)),
            ("fp_params", m.fp_params_json),
            ("mol_id_max_chars", str(m.mol_id_max_chars)),
            ("cluster_threshold", f"{m.cluster_threshold:.6g}"),
            ("assignment", "blake2b-64 of the id, modulo the shards"),
            ("file_size_bytes", str(sum(s.file_size for s in self.shards))),
        ] + ([("info", m.info)] if m.info else [])  # a database built without --info has none to show
        for k, s in enumerate(self.shards):
            rows.append((f"shard_{k}", f"{m.shards[k].file} molecules={s.molecules} clusters={s.clusters} "
                                       f"bytes={s.file_size}"))
        return rows


def info(folder: PathLike, check: bool = False) -> ShardedInfo:
    """The manifest of the sharded database in ``folder`` and every shard's
    [`korvane.info`][korvane.info.info], checked against each other.

    Parameters
    ----------
    folder
        The sharded database's folder.
    check
        Read and check every shard's molecules as well, as
        [`korvane.info`][korvane.info.info] with ``check`` does.

    Returns
    -------
    ShardedInfo
        The manifest and what each shard holds.

    Raises
    ------
    FileNotFoundError
        There is no manifest in ``folder``, or a shard file is missing.
    ValueError
        A manifest this version does not understand, a shard that does not
        match the manifest (naming it), or counts that do not add up to the
        manifest's total.
    korvane.ShardError
        A shard that cannot be read, or with ``check`` a damaged one, naming
        it.

    Examples
    --------
    >>> korvane.distributed.info("library.shards").molecules       # doctest: +SKIP
    1761292
    """
    manifest = read_manifest(folder)
    found = []
    for k in range(len(manifest.shards)):
        check_file(manifest, k)
        try:
            found.append(database_info(manifest.path(k), check=check))
        except RuntimeError as e:
            raise ShardError(f"{manifest.describe(k)} is damaged: {e}", k, manifest.path(k)) from e
    if manifest.pending is not None:  # an add or update under way: the shards' own counts
        manifest = manifest.with_counts([f.molecules for f in found])
    manifest.check_total()
    return ShardedInfo(manifest, tuple(found))
