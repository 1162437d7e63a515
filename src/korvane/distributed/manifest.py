"""The manifest of a sharded database, the assignment of molecules to
shards, and the checks of shard files against the manifest."""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Dict, Optional, Sequence, Tuple

from distributed import KilledWorker

from .._types import PathLike
from ..errors import ShardError
from ..fingerprints import FingerprintType
from ..info import info as database_info


MANIFEST = "korvane-shards.json"
"""The manifest's file name inside a sharded database's folder."""
_FORMAT = "korvane-shards/1"
_ASSIGNMENT = {
    "hash": "blake2b",
    "digest_bytes": 8,
    "byte_order": "big",
    "key": "the molecule id's UTF-8 bytes",
    "shard": "hash modulo the number of shards",
}


def shard_of(mol_id: str, shards: int) -> int:
    """The shard that holds the molecule ``mol_id``.

    The first 8 bytes of the BLAKE2b digest of the id's UTF-8 bytes, read as a
    big-endian number, modulo ``shards``: the same on every machine and in
    every process (unlike Python's ``hash``), and even for any id length.

    Parameters
    ----------
    mol_id
        A molecule id.
    shards
        The number of shards, at least 1.

    Returns
    -------
    int
        The shard's index, 0 to ``shards`` - 1.

    Examples
    --------
    >>> shard_of("MOSES_TR0000001", 8) in range(8)
    True
    """
    digest = hashlib.blake2b(mol_id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "big") % shards


@dataclass(frozen=True)
class ShardEntry:
    """One shard of a manifest.

    Attributes
    ----------
    index : int
        Its position in the manifest, from 0.
    file : str
        Its file's name inside the folder.
    molecules : int
        The molecules the manifest counts in it.
    database_id : str
        The shard file's own random id ("" in manifests of older builds).
    """

    index: int
    file: str
    molecules: int
    database_id: str = ""


@dataclass(frozen=True)
class Manifest:
    """The manifest of a sharded database (``korvane-shards.json``), as
    [`read_manifest`][korvane.distributed.read_manifest] reads it. Frozen:
    the ``with_...`` methods give changed copies.

    Attributes
    ----------
    folder : pathlib.Path
        The sharded database's folder.
    shards : tuple of ShardEntry
        The shards, in order.
    fingerprint : FingerprintType
        The fingerprint type every shard shares.
    fp_params_json : str
        The fingerprint parameters as stored.
    fp_bits : int
        Bits of each stored fingerprint.
    mol_id_max_chars : int
        The longest id the shards took when they were built, in UTF-8 bytes.
    cluster_threshold : float
        The clustering threshold of the shards.
    info : str
        The free text given at build time.
    pending : str or None
        "add" or "update" while one runs: a run that was killed leaves it,
        and its shards may hold other counts than the manifest (each shard's
        own change is whole or absent); the next add, update or repair
        recounts.
    stated_total : int or None
        The total the manifest states; its entries must add up to it.
    """

    folder: Path
    shards: Tuple[ShardEntry, ...]
    fingerprint: FingerprintType
    fp_params_json: str
    fp_bits: int
    mol_id_max_chars: int
    cluster_threshold: float
    info: str = ""
    pending: Optional[str] = None
    stated_total: Optional[int] = None

    @property
    def molecules(self) -> int:
        """The molecules of all shards, as their entries count them."""
        return sum(s.molecules for s in self.shards)

    def path(self, shard: int) -> Path:
        """The file of shard number ``shard``.

        Parameters
        ----------
        shard
            The shard's index, from 0.

        Returns
        -------
        pathlib.Path
            Its file, inside the folder.
        """
        return self.folder / self.shards[shard].file

    def describe(self, shard: int) -> str:
        """How errors name a shard.

        Parameters
        ----------
        shard
            The shard's index, from 0.

        Returns
        -------
        str
            For example "shard 3 (/data/lib.shards/shard-0003.h5)".
        """
        return f"shard {shard} ({self.path(shard)})"

    def with_counts(self, counts: Sequence[int]) -> "Manifest":
        """A copy that counts ``counts`` molecules in the shards, stating no
        total of its own.

        Parameters
        ----------
        counts
            The molecules of each shard, in order.

        Returns
        -------
        Manifest
            The changed copy.
        """
        shards = tuple(replace(s, molecules=int(n)) for s, n in zip(self.shards, counts))
        return replace(self, shards=shards, stated_total=None)

    def check_total(self) -> None:
        """Checks that the entries add up to the stated total; called once
        every shard matched its entry.

        Raises
        ------
        ValueError
            They do not (an entry removed or changed by hand).
        """
        if self.stated_total is not None and self.stated_total != self.molecules:
            raise ValueError(f"{self.folder / MANIFEST}: its shards hold {self.molecules} molecules, but it says "
                             f"{self.stated_total}: an entry was removed or changed")

    def with_ids(self, ids: Sequence[str]) -> "Manifest":
        """A copy that names the shard files' own ids.

        Parameters
        ----------
        ids
            The ``database_id`` of each shard's file, in order.

        Returns
        -------
        Manifest
            The changed copy.
        """
        shards = tuple(replace(s, database_id=i) for s, i in zip(self.shards, ids))
        return replace(self, shards=shards)

    def with_pending(self, action: Optional[str]) -> "Manifest":
        """A copy that marks ``action`` under way (or none).

        Parameters
        ----------
        action
            "add", "update", ... or None.

        Returns
        -------
        Manifest
            The changed copy.
        """
        return replace(self, pending=action)

    def to_json(self) -> str:
        """The manifest's text, as [`write`][korvane.distributed.Manifest.write]
        writes it.

        Returns
        -------
        str
            Indented JSON, with the assignment of ids to shards and the
            version of korvane that wrote it.
        """
        from .._version import __version__

        doc = {
            "format": _FORMAT,
            "shards": [{"file": s.file, "molecules": s.molecules, **({"database_id": s.database_id}
                                                                      if s.database_id else {})}
                       for s in self.shards],
            "molecules": self.molecules,
            "fingerprint": json.loads(self.fp_params_json),
            "fp_bits": self.fp_bits,
            "mol_id_max_chars": self.mol_id_max_chars,
            "cluster_threshold": self.cluster_threshold,
            "assignment": _ASSIGNMENT,
            "info": self.info,
            "written_by": f"korvane {__version__}",
        }
        if self.pending is not None:
            doc["pending"] = self.pending
        return json.dumps(doc, indent=2) + "\n"

    def write(self, folder: Optional[Path] = None) -> None:
        """Writes the manifest into ``folder`` atomically: a temporary file,
        flushed to disk, then renamed over the old one.

        Parameters
        ----------
        folder
            Where to write it; default its own folder.

        Raises
        ------
        OSError
            The file cannot be written (nothing is changed then).
        """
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
    """Whether ``path`` is a folder holding a sharded database's manifest.

    Parameters
    ----------
    path
        A file or folder.

    Returns
    -------
    bool
        True when ``path`` holds a file named [`MANIFEST`][korvane.distributed.MANIFEST].
    """
    return (Path(path) / MANIFEST).is_file()


def read_manifest(folder: PathLike) -> Manifest:
    """The manifest of the sharded database in ``folder``.

    Parameters
    ----------
    folder
        The sharded database's folder.

    Returns
    -------
    Manifest
        The manifest, checked field by field (not yet against its shards).

    Raises
    ------
    FileNotFoundError
        There is no such folder, or no manifest in it.
    ValueError
        A manifest that is not one this version understands, naming the
        field.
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
        return _parse(folder, doc)
    except (KeyError, TypeError, AttributeError) as e:
        raise ValueError(f"{where} is not a valid manifest: missing or malformed {e}") from e
    except ValueError as e:
        raise ValueError(f"{where} is not a valid manifest: {e}") from e


def _parse(folder: Path, doc: Any) -> Manifest:
    """The manifest of ``folder`` that the JSON document ``doc`` describes.
    ValueError naming the field, or KeyError, TypeError or AttributeError
    for a missing or malformed one."""
    if not isinstance(doc, dict) or doc.get("format") != _FORMAT:
        raise ValueError(f"format is {doc.get('format') if isinstance(doc, dict) else doc!r}, "
                         f"this version reads {_FORMAT!r}")
    if doc.get("assignment") != _ASSIGNMENT:
        raise ValueError(f"ids are assigned to shards by {doc.get('assignment')!r}, "
                         "which this version does not know")
    shards = _shard_entries(doc["shards"])
    total = doc.get("molecules")
    if total is not None and (isinstance(total, bool) or not isinstance(total, int)):
        raise ValueError(f"molecules must be a count, not {total!r}")
    fp_json = json.dumps(doc["fingerprint"], sort_keys=True)
    fp_type = FingerprintType.from_json(fp_json)
    if fp_type is None:
        raise ValueError("no fingerprint parameters")
    fp_bits, id_chars, threshold = doc["fp_bits"], doc["mol_id_max_chars"], doc["cluster_threshold"]
    if not isinstance(fp_bits, int) or fp_bits != fp_type.store_bits:
        raise ValueError(f"fp_bits is {fp_bits!r}, the fingerprint has {fp_type.store_bits} stored bits")
    if not isinstance(id_chars, int) or not isinstance(threshold, (int, float)):
        raise ValueError("mol_id_max_chars and cluster_threshold must be numbers")
    pending = doc.get("pending")
    if pending is not None and pending not in ("add", "update", "add-or-replace"):
        raise ValueError(f"pending is {pending!r}")
    return Manifest(folder, shards, fp_type, fp_json, fp_bits, id_chars, float(threshold),
                    str(doc.get("info", "")), pending, total)


def _shard_entries(raw: Any) -> Tuple[ShardEntry, ...]:
    """The manifest's "shards" list as entries, checked."""
    if not isinstance(raw, list) or not raw:
        raise ValueError("shards must be a non-empty list")
    shards = []
    for i, s in enumerate(raw):
        name, count = s["file"], s["molecules"]
        if not isinstance(name, str) or not name or Path(name).name != name or name.startswith("."):
            raise ValueError(f"shard {i}: file must be a plain file name inside the folder, not {name!r}")
        if isinstance(count, bool) or not isinstance(count, int) or count < 0:
            raise ValueError(f"shard {i}: molecules must be a count, not {count!r}")
        database_id = s.get("database_id", "")
        if not isinstance(database_id, str):
            raise ValueError(f"shard {i}: database_id must be a text, not {database_id!r}")
        shards.append(ShardEntry(i, name, count, database_id))
    if len({s.file for s in shards}) != len(shards):
        raise ValueError("two shards name the same file")
    ids = [s.database_id for s in shards if s.database_id]
    if len(set(ids)) != len(ids):
        raise ValueError("two shards name the same database")
    return tuple(shards)


def _shard_facts(path: Path) -> Dict[str, Any]:
    """What the manifest says of a shard, as its file tells it."""
    found = database_info(path)
    return {"molecules": found.molecules, "fp_params_json": found.fp_params_json, "fp_bits": found.fp_bits,
            "mol_id_max_chars": found.mol_id_max_chars, "database_id": found.database_id}


def check_shard(manifest: Manifest, shard: int, facts: Dict[str, Any]) -> None:
    """ValueError naming the shard when its file does not match the manifest."""
    name = manifest.describe(shard)
    try:
        fp_type = FingerprintType.from_json(facts["fp_params_json"])
    except ValueError:
        fp_type = None
    if fp_type != manifest.fingerprint or facts["fp_bits"] != manifest.fp_bits:
        have = "no fingerprint parameters" if fp_type is None else fp_text(fp_type)
        raise ValueError(f"{name} holds fingerprints of {have} ({facts['fp_bits']} bits), but the database's "
                         f"fingerprint is {fp_text(manifest.fingerprint)} ({manifest.fp_bits} bits): every shard "
                         "must share the fingerprint parameters")
    # A shard's ids widen when a longer id is added to it; they never narrow.
    if facts["mol_id_max_chars"] < manifest.mol_id_max_chars:
        raise ValueError(f"{name} takes ids of up to {facts['mol_id_max_chars']} bytes, the manifest says "
                         f"{manifest.mol_id_max_chars}")
    expected = manifest.shards[shard].molecules
    # While an add or update runs (or after one was interrupted), each shard
    # file is the one before its change or the one after it, whole: its own
    # count holds, and readers go on.
    if facts["molecules"] != expected and manifest.pending is None:
        raise ValueError(f"{name} holds {facts['molecules']} molecules, but the manifest says {expected}: "
                         "the manifest does not match its shards")
    expected_id = manifest.shards[shard].database_id
    if expected_id and facts.get("database_id") != expected_id:
        raise ValueError(f"{name} is another database than the manifest names there (its id is "
                         f"{facts.get('database_id') or 'missing'}, the manifest's {expected_id}): shard files "
                         "swapped, replaced or listed twice")


def fp_text(fp: FingerprintType) -> str:
    return " ".join(f"{k}={v}" for k, v in fp.parameters().items())


def check_file(manifest: Manifest, k: int) -> Dict[str, Any]:
    """The facts of shard ``k``'s file, checked against the manifest."""
    path = manifest.path(k)
    if not path.is_file():
        raise FileNotFoundError(f"{manifest.describe(k)}: the shard file is missing")
    try:
        facts = _shard_facts(path)
    except (RuntimeError, ValueError, OSError) as e:
        raise ShardError(f"{manifest.describe(k)} cannot be read: {e}", k, path) from e
    check_shard(manifest, k, facts)
    return facts


def shard_error(manifest: Manifest, k: int, action: str, e: BaseException) -> ShardError:
    if isinstance(e, KilledWorker):
        why = "every worker that ran it died"
    else:
        why = f"{type(e).__name__}: {e}"
    return ShardError(f"{manifest.describe(k)} could not be {action}: {why}", k, manifest.path(k))
