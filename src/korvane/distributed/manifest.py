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


def shard_of(mol_id: str, shards: int) -> int:
    """The shard (0 to ``shards`` - 1) that holds the molecule ``mol_id``.

    The first 8 bytes of the BLAKE2b digest of the id's UTF-8 bytes, read as a
    big-endian number, modulo ``shards``: the same on every machine and in
    every process (unlike Python's ``hash``), and even for any id length.
    """
    digest = hashlib.blake2b(mol_id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "big") % shards


@dataclass(frozen=True)
class ShardEntry:
    """One shard of a manifest: its position, file name and molecule count."""

    index: int
    file: str
    molecules: int
    #: The shard file's own random id ("" in manifests of older builds).
    database_id: str = ""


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
    #: "add" or "update" while one runs: a run that was killed leaves it, and
    #: its shards may hold other counts than the manifest (each shard's own
    #: change is whole or absent); the next add, update or repair recounts.
    pending: Optional[str] = None
    #: The total the manifest states; its entries must add up to it.
    stated_total: Optional[int] = None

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
        shards = tuple(replace(s, molecules=int(n)) for s, n in zip(self.shards, counts))
        return replace(self, shards=shards, stated_total=None)

    def check_total(self) -> None:
        """ValueError when the entries do not add up to the stated total (an
        entry removed or changed by hand); called once every shard matched."""
        if self.stated_total is not None and self.stated_total != self.molecules:
            raise ValueError(f"{self.folder / MANIFEST}: its shards hold {self.molecules} molecules, but it says "
                             f"{self.stated_total}: an entry was removed or changed")

    def with_ids(self, ids: Sequence[str]) -> "Manifest":
        shards = tuple(replace(s, database_id=i) for s, i in zip(self.shards, ids))
        return replace(self, shards=shards)

    def with_pending(self, action: Optional[str]) -> "Manifest":
        return replace(self, pending=action)

    def to_json(self) -> str:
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
