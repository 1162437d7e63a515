"""Reading molecules (id, SMILES) from files and iterables.

Supported sources:

- a SMILES file (``.smi``, ``.smiles``, ``.ism``, ``.txt``): one molecule a
  line, the SMILES, white space, the id (anything after the id is ignored);
  blank lines and lines starting with ``#`` are skipped, and so is a first
  line that names the columns ("smiles id");
- a CSV or TSV file (``.csv``, ``.tsv``) with a header row naming its columns;
  the SMILES and id columns are found by name (``SMILES``, ``Canonical
  SMILES``, ``smi``; ``id``, ``name``, ``Molecule ChEMBL ID``, ``zinc_id``,
  ...: case, spaces and hyphens do not matter) or given explicitly; fields
  may be quoted; the delimiter is guessed from the header (``,`` ``;`` tab) or
  given; a byte-order mark is ignored;
- an SD file (``.sdf``, ``.sd``, ``.mol``), read with RDKit: ids from each
  record's title line or from a property (``id_property``);
- an FPS file (``.fps``) of fingerprints with ids, korvane's export or
  another program's: its molecules come with fingerprints and no SMILES (see
  :mod:`korvane.fps`);
- any of these compressed with gzip (``.gz`` after the suffix);
- an iterable of (id, SMILES) pairs, or (id, SMILES, properties) triples.

``keep`` names the table columns or SD tags whose values each molecule
carries along (:attr:`Molecule.properties`), or keeps all of them.

Molecules without ids are numbered in the order they come, from 1, whatever
the file's header, comment or blank lines: ``auto_ids`` True or a prefix
("MOSES" gives "MOSES1" for the first molecule); a file without any id (a
SMILES file of SMILES alone, a table without an id column) is numbered
without asking, with one warning saying so. A molecule that is later skipped
keeps its number, so the ids of the others do not depend on what was skipped.

Each molecule comes with its line number (the record number in an SD file;
for an iterable, its position counted from 1), so that problems can be
reported where they are. A line that cannot be read as a molecule (text that
is not UTF-8, an SD record RDKit cannot read) comes with the reason as
``problem``; a file that cannot be read on (a damaged gzip stream, a broken
CSV quote) raises ValueError naming the file and the line.
"""

from __future__ import annotations

import csv
import dataclasses
import gzip
import io
import logging
import os
import re
import zlib
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Literal, Optional, Sequence, Set, Tuple, Union

__all__ = ["Molecule", "Source", "describe_smiles_field", "fps_fingerprint_type", "read_molecules", "source_kind"]

log = logging.getLogger("korvane")

Source = Union[str, "os.PathLike[str]", Iterable[Tuple[str, str]]]
AutoIds = Union[None, bool, str]
#: What to keep of each molecule's input: None, True (all) or names.
Keep = Union[None, bool, Sequence[str]]
# What a reader keeps: nothing, everything, or these names.
Wanted = Union[None, Literal[True], List[str]]

SMILES_SUFFIXES = (".smi", ".smiles", ".ism", ".txt")
TABLE_SUFFIXES = {".csv": ",", ".tsv": "\t"}
SDF_SUFFIXES = (".sdf", ".sd", ".mol")
FPS_SUFFIXES = (".fps",)
SMILES_COLUMNS = ("smiles", "canonical_smiles", "smi", "structure", "isomeric_smiles", "smiles_string")
ID_COLUMNS = ("id", "mol_id", "molecule_id", "molecule_chembl_id", "chembl_id", "compound_id", "zinc_id",
              "identifier", "cmpd_id", "name", "compound_name", "title")
NOT_UTF8 = "the line is not UTF-8 text"


@dataclass(frozen=True)
class Molecule:
    """One molecule read from a source. ``id`` is None when the line has
    none; ``problem`` says why the line holds no readable molecule;
    ``fingerprint`` is the fingerprint (FPS bytes) of a molecule read from
    an FPS file, which has no SMILES."""

    id: Optional[str]
    smiles: str
    line: int
    problem: Optional[str] = None
    fingerprint: Optional[Any] = field(default=None, compare=False, repr=False)
    #: The kept properties (name to value), None when nothing is kept.
    properties: Optional[Dict[str, str]] = field(default=None, compare=False, repr=False)


def source_kind(source: Source) -> str:
    """"smiles", "table", "sdf", "fps" or "iterable"; ValueError for a file of another kind."""
    if isinstance(source, (str, os.PathLike)):
        suffix = _suffix(Path(source))
        if suffix in SMILES_SUFFIXES:
            return "smiles"
        if suffix in TABLE_SUFFIXES:
            return "table"
        if suffix in SDF_SUFFIXES:
            return "sdf"
        if suffix in FPS_SUFFIXES:
            return "fps"
        raise ValueError(
            f"cannot tell the format of {os.fspath(source)!r}: use a SMILES file "
            f"({', '.join(SMILES_SUFFIXES)}), a table ({', '.join(TABLE_SUFFIXES)}), an SD file "
            f"({', '.join(SDF_SUFFIXES)}) or an FPS file (.fps), optionally gzipped (.gz)"
        )
    return "iterable"


def _suffix(path: Path) -> str:
    suffixes = [s.lower() for s in path.suffixes]
    if suffixes and suffixes[-1] == ".gz":
        suffixes.pop()
    return suffixes[-1] if suffixes else ""


def _open_text(path: Path) -> io.TextIOBase:
    # Bytes that are not UTF-8 become lone surrogates, found per line; a
    # byte-order mark is dropped.
    if path.suffix.lower() == ".gz":
        return gzip.open(path, "rt", encoding="utf-8-sig", errors="surrogateescape", newline="")
    return open(path, "r", encoding="utf-8-sig", errors="surrogateescape", newline="")


_SURROGATE = re.compile("[\udc80-\udcff]")


def _not_utf8(text: str) -> bool:
    return _SURROGATE.search(text) is not None


def read_molecules(
    source: Source,
    *,
    id_column: Optional[str] = None,
    smiles_column: Optional[str] = None,
    delimiter: Optional[str] = None,
    id_property: Optional[str] = None,
    auto_ids: AutoIds = None,
    fingerprints: bool = False,
    keep: Keep = None,
) -> Iterator[Molecule]:
    """The molecules of ``source``, in order; an FPS file only with
    ``fingerprints`` (its molecules have fingerprints and no SMILES), a
    ValueError otherwise.

    ``keep`` names the columns of a CSV/TSV file or the tags of an SD file
    whose values each molecule carries along (:attr:`Molecule.properties`),
    or is True for all of them (but the id's and the SMILES'). A named
    column the file lacks is refused when the header is read, a named tag
    that no record has when the file ends; a record without a named tag
    simply has no value for it.

    Raises FileNotFoundError for a missing file, ValueError for a file of an
    unknown kind, a table without the columns needed (naming the columns it
    has, and the option that names them), an option that does not apply to
    the source, or a file that cannot be read on (naming it and the line);
    TypeError for an iterable item that is not an (id, SMILES) pair or an
    (id, SMILES, properties) triple.
    """
    kind = source_kind(source)
    _check_options(kind, id_column, smiles_column, delimiter, id_property)
    wanted = kept_names(keep)
    if wanted is not None and kind not in ("table", "sdf", "iterable"):
        raise ValueError("keep (--keep, --keep-all) applies to CSV, TSV and SD files, whose columns or tags it "
                         "names")
    if kind == "fps" and not fingerprints:
        raise ValueError(f"{os.fspath(source)} is an FPS file: it holds fingerprints without SMILES, and only "  # type: ignore[arg-type]
                         f"build and add take those; give the molecules as SMILES (.smi, .csv, .tsv, .sdf)")
    if kind == "iterable":
        yield from _numbered(_read_pairs(source, wanted), auto_ids, None)  # type: ignore[arg-type]
        return
    path = Path(source)  # type: ignore[arg-type]
    if not path.is_file():
        raise FileNotFoundError(f"no such file: {path}")
    try:
        if kind == "sdf":
            yield from _numbered(_read_sdf(path, id_property, wanted), auto_ids, path)
            return
        if kind == "fps":
            yield from _numbered(_read_fps(path), auto_ids, path)
            return
        with _open_text(path) as f:
            if kind == "smiles":
                yield from _numbered(read_smiles_lines(f), auto_ids, path)
            else:
                yield from _numbered(_read_table(f, delimiter, id_column, smiles_column, path, wanted), auto_ids,
                                     path)
    except (EOFError, zlib.error, gzip.BadGzipFile) as e:
        raise ValueError(f"{path}: the gzip data is damaged or cut short ({e})") from None


def _check_options(kind: str, id_column, smiles_column, delimiter, id_property) -> None:
    if kind != "table" and (id_column is not None or smiles_column is not None or delimiter is not None):
        raise ValueError("id_column, smiles_column and delimiter (--id-column, --smiles-column, --delimiter) "
                         "apply to CSV and TSV files only")
    if kind != "sdf" and id_property is not None:
        raise ValueError("id_property (--id-property) applies to SD files only")
    if delimiter is not None and len(delimiter) != 1:
        raise ValueError(f"the delimiter must be one character, not {delimiter!r}")


def _numbered(molecules: Iterator[Molecule], auto_ids: AutoIds, path: Optional[Path]) -> Iterator[Molecule]:
    """The molecules, with ids made from their ordinal numbers (from 1) where
    asked for, or where the source has none at all (decided on its first
    readable molecule). Every molecule read counts, readable or not, so that
    an id names the same molecule whatever is skipped later."""
    if auto_ids is False:
        yield from molecules
        return
    prefix = auto_ids if isinstance(auto_ids, str) else ""
    number: Optional[bool] = None if auto_ids is None else True
    for ordinal, m in enumerate(molecules, start=1):
        if number is None and m.problem is None:
            # Decided on the first readable molecule.
            number = m.id is None and path is not None
            if number:
                log.warning("%s has no ids: numbering the molecules from 1 in file order (auto_ids / "
                            "--auto-ids PREFIX chooses a prefix)", path)
        if number:
            yield dataclasses.replace(m, id=f"{prefix}{ordinal}")
        else:
            yield m


def _read_pairs(pairs: Iterable[Tuple[str, str]], wanted: Wanted = None) -> Iterator[Molecule]:
    """(id, SMILES) pairs, or (id, SMILES, properties) triples whose
    properties (a dict of str to str) are kept (those of ``wanted`` when it
    names some)."""
    for n, item in enumerate(pairs, start=1):
        if isinstance(item, (str, bytes)) or not isinstance(item, Sequence) or len(item) not in (2, 3):
            raise TypeError(f"item {n}: expected an (id, SMILES) pair or an (id, SMILES, properties) triple, "
                            f"got {item!r:.80}")
        mol_id, smiles = item[0], item[1]
        if not isinstance(mol_id, str) or not isinstance(smiles, str):
            raise TypeError(f"item {n}: id and SMILES must be str, got {type(mol_id).__name__} and "
                            f"{type(smiles).__name__}")
        properties: Optional[Dict[str, str]] = None
        if len(item) == 3:
            properties = _checked_properties(item[2], n)
            if isinstance(wanted, list):
                properties = {k: properties[k] for k in wanted if k in properties}
        elif wanted is not None:
            properties = {}
        yield Molecule(mol_id, smiles, n, properties=properties)


def _checked_properties(properties: Any, n: int) -> Dict[str, str]:
    if not isinstance(properties, Mapping):
        raise TypeError(f"item {n}: the properties must be a dict of str to str, not "
                        f"{type(properties).__name__}")
    for key, value in properties.items():
        if not isinstance(key, str) or not isinstance(value, str):
            raise TypeError(f"item {n}: the properties must be a dict of str to str; {key!r}: {value!r:.40} is not")
    return dict(properties)


def read_smiles_lines(f: Iterable[str]) -> Iterator[Molecule]:
    first = True
    for n, line in enumerate(f, start=1):
        parts = line.split(None, 2)
        if not parts or parts[0].startswith("#"):
            continue
        if first:
            first = False
            if _normal(parts[0]) in SMILES_COLUMNS:  # a header line naming the columns
                continue
        if _not_utf8(line):
            yield Molecule(None, "", n, NOT_UTF8)
            continue
        yield Molecule(parts[1] if len(parts) > 1 else None, parts[0], n)


def _normal(name: str) -> str:
    """A column name as compared: lower case, spaces and hyphens as underscores."""
    return re.sub(r"[\s\-]+", "_", name.strip().lower())


def _pick(header: Sequence[str], wanted: Optional[str], candidates: Sequence[str], what: str,
          path: Path) -> Optional[int]:
    if wanted is not None:
        if wanted not in header:
            raise ValueError(f"{path}: no column {wanted!r} for the {what}; the columns are {list(header)}")
        return header.index(wanted)
    folded = [_normal(h) for h in header]
    for c in candidates:
        if c in folded:
            return folded.index(c)
    if what == "ids":
        return None
    raise ValueError(f"{path}: cannot tell which column holds the SMILES among {list(header)}; name it "
                     f"(smiles_column=, or --smiles-column on the command line)")


def _guess_delimiter(header_line: str, default: str) -> str:
    counts = {d: header_line.count(d) for d in (",", ";", "\t")}
    best = max(counts, key=lambda d: counts[d])
    return best if counts[best] > counts.get(default, 0) else default


def kept_names(keep: Keep) -> Wanted:
    """``keep`` checked: None (nothing kept), True (everything) or the names."""
    if keep is None or keep is False:
        return None
    if keep is True:
        return True
    if isinstance(keep, str):
        raise TypeError("keep must be a list of column or tag names (or True for all), not one str")
    names = list(keep)
    bad = [n for n in names if not isinstance(n, str) or not n]
    if bad:
        raise ValueError(f"keep names columns or tags by non-empty str, not {bad[0]!r}")
    return list(dict.fromkeys(names)) or None


def _kept_columns(header: Sequence[str], wanted: Wanted, used: Sequence[Optional[int]],
                  path: Path) -> List[Tuple[str, int]]:
    """(name, column) of each kept column of a table."""
    if wanted is None:
        return []
    if wanted is True:
        return [(name, c) for c, name in enumerate(header) if c not in used and name]
    missing = [n for n in wanted if n not in header]
    if missing:
        raise ValueError(f"{path}: no column {missing[0]!r} to keep (keep / --keep); the columns are "
                         f"{list(header)}")
    return [(n, header.index(n)) for n in wanted]


def _read_table(f: io.TextIOBase, delimiter: Optional[str], id_column: Optional[str],
                smiles_column: Optional[str], path: Path,
                wanted: Wanted = None) -> Iterator[Molecule]:
    first = f.readline()
    if not first:
        return
    if delimiter is None:
        delimiter = _guess_delimiter(first, TABLE_SUFFIXES[_suffix(path)])
    header = next(csv.reader([first], delimiter=delimiter))
    s_col = _pick(header, smiles_column, SMILES_COLUMNS, "SMILES", path)
    i_col = _pick(header, id_column, ID_COLUMNS, "ids", path)
    kept = _kept_columns(header, wanted, (s_col, i_col), path)
    reader = csv.reader(f, delimiter=delimiter)
    try:
        for row in reader:
            n = reader.line_num + 1  # the header was line 1
            if not row:
                continue
            smiles = row[s_col].strip() if s_col is not None and s_col < len(row) else ""
            mol_id = row[i_col].strip() if i_col is not None and i_col < len(row) else ""
            if _not_utf8(smiles) or _not_utf8(mol_id):
                yield Molecule(None, "", n, NOT_UTF8)
                continue
            properties = {name: row[c] for name, c in kept if c < len(row)} if wanted is not None else None
            if properties and any(_not_utf8(v) for v in properties.values()):
                yield Molecule(mol_id or None, smiles, n, "a kept value is not UTF-8 text")
                continue
            yield Molecule(mol_id or None, smiles, n, properties=properties)
    except csv.Error as e:
        raise ValueError(f"{path}, line {reader.line_num + 1}: {e}") from None


def _read_sdf(path: Path, id_property: Optional[str],
              wanted: Wanted = None) -> Iterator[Molecule]:
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")  # type: ignore[attr-defined]  # failures are reported per record
    opener = gzip.open if path.suffix.lower() == ".gz" else open
    checked = id_property is None
    seen: Set[str] = set()  # the named tags found on some record
    with opener(path, "rb") as fh:
        for n, mol in enumerate(Chem.ForwardSDMolSupplier(fh), start=1):
            if mol is None:
                yield Molecule(None, "", n, "RDKit cannot read the record")
                continue
            if id_property is not None and not checked:
                # A misspelt tag would leave every molecule without an id:
                # refused on the first record, before any work is done.
                checked = True
                if not mol.HasProp(id_property):
                    names = sorted(mol.GetPropNames())
                    raise ValueError(f"{path}: record {n} has no property {id_property!r} for the ids "
                                     f"(id_property / --id-property); its properties are {names}")
            if id_property is not None:
                mol_id = mol.GetProp(id_property).strip() if mol.HasProp(id_property) else ""
            else:
                mol_id = mol.GetProp("_Name").strip() if mol.HasProp("_Name") else ""
            properties = None
            if wanted is not None:
                names = [t for t in mol.GetPropNames() if t != id_property] if wanted is True else wanted
                properties = {t: mol.GetProp(t) for t in names if mol.HasProp(t)}
                seen.update(properties)
            yield Molecule(mol_id or None, Chem.MolToSmiles(mol), n, properties=properties)
    if isinstance(wanted, list):
        never = [t for t in wanted if t not in seen]
        if never:
            raise ValueError(f"{path}: no record has the tag {never[0]!r} to keep (keep / --keep)")


def fps_fingerprint_type(source: Source, assumed=None):
    """The fingerprint type of an FPS ``source``, or None for a source of
    another kind: the korvane type its header names, or, for a file from
    another program, ``assumed`` (see :func:`korvane.fps.type_for`, which
    raises ValueError for a mismatch or a type it cannot tell)."""
    try:
        kind = source_kind(source)
    except ValueError:
        return None
    if kind != "fps":
        return None
    from .fps import read_fps_header, type_for

    path = Path(source)  # type: ignore[arg-type]
    if not path.is_file():
        raise FileNotFoundError(f"no such file: {path}")
    return type_for(read_fps_header(path), path, assumed)


def _read_fps(path: Path) -> Iterator[Molecule]:
    """The FPS file's fingerprints as raw FPS bytes; the writer checks them
    against the database's type."""
    from .fps import fps_lines

    for n, hexed, mol_id in fps_lines(path):
        try:
            raw = bytes.fromhex(hexed)
        except ValueError:
            yield Molecule(mol_id or None, "", n, "the fingerprint is not hex", b"")
            continue
        yield Molecule(mol_id or None, "", n, None, raw)


def describe_smiles_field(source: Source, *, smiles_column: Optional[str] = None,
                          delimiter: Optional[str] = None) -> Optional[str]:
    """Where the SMILES of ``source`` are read from, and what else the file
    holds, in words, for a message about a file most of whose molecules were
    refused (the wrong column is the usual cause); None for an SD file, an
    iterable, or a file that cannot be read."""
    try:
        kind = source_kind(source)
    except ValueError:
        return None
    if kind == "smiles":
        return ("the SMILES were read from the first field of each line (a SMILES file: SMILES, white space, "
                "id)")
    if kind != "table":
        return None
    path = Path(source)  # type: ignore[arg-type]
    try:
        with _open_text(path) as f:
            first = f.readline()
    except (OSError, EOFError, zlib.error):
        return None
    if not first:
        return None
    if delimiter is None:
        delimiter = _guess_delimiter(first, TABLE_SUFFIXES[_suffix(path)])
    header = next(csv.reader([first], delimiter=delimiter), [])
    try:
        column = header[_pick(header, smiles_column, SMILES_COLUMNS, "SMILES", path)]  # type: ignore[index]
    except ValueError:
        return None
    return (f"the SMILES were read from the column {column!r}; the file's columns are {header} "
            f"(smiles_column= or --smiles-column names another)")
