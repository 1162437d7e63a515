"""Reading molecules (id, SMILES) from files and iterables.

Supported sources:

- a SMILES file (``.smi``, ``.smiles``, ``.ism``, ``.txt``): one molecule a
  line, the SMILES, white space, the id (anything after the id is ignored);
  blank lines and lines starting with ``#`` are skipped;
- a CSV or TSV file (``.csv``, ``.tsv``) with a header row naming its columns;
  the SMILES and id columns are found by name (``smiles``, ``canonical_smiles``;
  ``id``, ``name``, ``mol_id``, ``chembl_id``, ...) or given explicitly;
- any of these compressed with gzip (``.gz`` after the suffix);
- an iterable of (id, SMILES) pairs.

Each molecule comes with its line number (or, for an iterable, its position
counted from 1), so that problems can be reported where they are.
"""

from __future__ import annotations

import csv
import gzip
import io
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Iterator, Optional, Sequence, Tuple, Union

__all__ = ["Molecule", "Source", "read_molecules", "source_kind"]

Source = Union[str, "os.PathLike[str]", Iterable[Tuple[str, str]]]

SMILES_SUFFIXES = (".smi", ".smiles", ".ism", ".txt")
TABLE_SUFFIXES = {".csv": ",", ".tsv": "\t"}
SMILES_COLUMNS = ("smiles", "canonical_smiles", "smi", "structure")
ID_COLUMNS = ("id", "mol_id", "molecule_id", "name", "chembl_id", "compound_id", "zinc_id", "identifier")


@dataclass(frozen=True)
class Molecule:
    """One molecule read from a source. ``id`` is None when the line has none."""

    id: Optional[str]
    smiles: str
    line: int


def source_kind(source: Source) -> str:
    """"smiles", "table" or "iterable"; ValueError for a file of another kind."""
    if isinstance(source, (str, os.PathLike)):
        suffix = _suffix(Path(source))
        if suffix in SMILES_SUFFIXES:
            return "smiles"
        if suffix in TABLE_SUFFIXES:
            return "table"
        raise ValueError(
            f"cannot tell the format of {os.fspath(source)!r}: use a SMILES file "
            f"({', '.join(SMILES_SUFFIXES)}) or a table ({', '.join(TABLE_SUFFIXES)}), optionally gzipped (.gz)"
        )
    return "iterable"


def _suffix(path: Path) -> str:
    suffixes = [s.lower() for s in path.suffixes]
    if suffixes and suffixes[-1] == ".gz":
        suffixes.pop()
    return suffixes[-1] if suffixes else ""


def _open_text(path: Path) -> io.TextIOBase:
    if path.suffix.lower() == ".gz":
        return gzip.open(path, "rt", encoding="utf-8", newline="")
    return open(path, "r", encoding="utf-8", newline="")


def read_molecules(
    source: Source, *, id_column: Optional[str] = None, smiles_column: Optional[str] = None
) -> Iterator[Molecule]:
    """The molecules of ``source``, in order.

    Raises FileNotFoundError for a missing file, ValueError for a file of an
    unknown kind or a table without the columns needed (naming the columns it
    has), TypeError for an iterable item that is not an (id, SMILES) pair.
    """
    kind = source_kind(source)
    if kind == "iterable":
        if id_column is not None or smiles_column is not None:
            raise ValueError("id_column and smiles_column apply to CSV and TSV files only")
        yield from _read_pairs(source)  # type: ignore[arg-type]
        return
    path = Path(source)  # type: ignore[arg-type]
    if kind == "smiles":
        if id_column is not None or smiles_column is not None:
            raise ValueError("id_column and smiles_column apply to CSV and TSV files only")
        with _open_text(path) as f:
            yield from read_smiles_lines(f)
    else:
        with _open_text(path) as f:
            yield from _read_table(f, TABLE_SUFFIXES[_suffix(path)], id_column, smiles_column, path)


def _read_pairs(pairs: Iterable[Tuple[str, str]]) -> Iterator[Molecule]:
    for n, item in enumerate(pairs, start=1):
        if isinstance(item, (str, bytes)) or not isinstance(item, Sequence) or len(item) != 2:
            raise TypeError(f"item {n}: expected an (id, SMILES) pair, got {item!r:.80}")
        mol_id, smiles = item
        if not isinstance(mol_id, str) or not isinstance(smiles, str):
            raise TypeError(f"item {n}: id and SMILES must be str, got {type(mol_id).__name__} and "
                            f"{type(smiles).__name__}")
        yield Molecule(mol_id, smiles, n)


def read_smiles_lines(f: Iterable[str]) -> Iterator[Molecule]:
    for n, line in enumerate(f, start=1):
        parts = line.split(None, 2)
        if not parts or parts[0].startswith("#"):
            continue
        yield Molecule(parts[1] if len(parts) > 1 else None, parts[0], n)


def _pick(header: Sequence[str], wanted: Optional[str], candidates: Sequence[str], what: str, path: Path) -> int:
    if wanted is not None:
        if wanted not in header:
            raise ValueError(f"{path}: no column {wanted!r} for the {what}; the columns are {list(header)}")
        return header.index(wanted)
    folded = [h.strip().lower() for h in header]
    for c in candidates:
        if c in folded:
            return folded.index(c)
    raise ValueError(
        f"{path}: cannot tell which column holds the {what} among {list(header)}; "
        f"name it ({'--id-column' if what == 'ids' else '--smiles-column'} on the command line)"
    )


def _read_table(
    f: Iterable[str], delimiter: str, id_column: Optional[str], smiles_column: Optional[str], path: Path
) -> Iterator[Molecule]:
    reader = csv.reader(f, delimiter=delimiter)
    header = next(reader, None)
    if header is None:
        return
    s_col = _pick(header, smiles_column, SMILES_COLUMNS, "SMILES", path)
    i_col = _pick(header, id_column, ID_COLUMNS, "ids", path)
    for row in reader:
        if not row:
            continue
        n = reader.line_num
        smiles = row[s_col].strip() if s_col < len(row) else ""
        mol_id = row[i_col].strip() if i_col < len(row) else ""
        yield Molecule(mol_id or None, smiles, n)
