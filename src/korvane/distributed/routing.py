"""The input of a sharded build in partitions, and its molecules routed
to their shards."""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, List, Optional, Tuple

from ..sources import Keep, Molecule, read_molecules, read_smiles_lines, source_kind
from .manifest import shard_of


BLOCKSIZE = 32 * 2**20  # bytes of a plain SMILES file read by one partition
PARTITION_SIZE = 100_000  # molecules of an iterable source in one partition


@dataclass(frozen=True)
class Part:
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
    pieces: List[Tuple[List[tuple], List[int]]]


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


def partitions(source: Any, blocksize: int, partition_size: int) -> List[Part]:
    """The partitions that ``source`` is read in, in input order."""
    parts: List[Part] = []
    for item in _inputs(source):
        if source_kind(item) == "iterable":
            items = tuple(item)
            for i in range(0, len(items), partition_size):
                parts.append(Part("input", pairs=items[i : i + partition_size]))
            continue
        path = Path(item)
        if not path.is_file():
            raise FileNotFoundError(f"no molecule file {path}")
        size = path.stat().st_size
        if source_kind(item) == "smiles" and path.suffix.lower() != ".gz" and size > blocksize:
            for start in range(0, size, blocksize):
                parts.append(Part(os.fspath(path), os.fspath(path), start, min(start + blocksize, size)))
        else:  # tables may quote line breaks, and gzip cannot be entered mid-stream: whole files
            parts.append(Part(os.fspath(path), os.fspath(path)))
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


def read_and_route(part: Part, shards: int, id_column: Optional[str], smiles_column: Optional[str],
                   keep: Keep = None) -> _Routed:
    """Reads one partition and splits its molecules by shard. A molecule
    without an id goes to shard 0, whose build reports it as the single-file
    build does. A molecule read with kept properties travels as an (id,
    SMILES, properties) triple."""
    molecules: Iterable[Molecule]
    if part.pairs is not None:
        molecules, lines = read_molecules(part.pairs, keep=keep), len(part.pairs)
    elif part.end < 0:
        assert part.path is not None
        molecules = read_molecules(part.path, id_column=id_column, smiles_column=smiles_column, keep=keep)
        lines = 0
    else:
        assert part.path is not None
        if id_column is not None or smiles_column is not None or keep:
            raise ValueError("id_column, smiles_column and keep apply to CSV, TSV (and SD) files only")
        text = _block_lines(part.path, part.start, part.end)
        molecules, lines = read_smiles_lines(text), len(text)
    pieces: List[Tuple[List[tuple], List[int]]] = [([], []) for _ in range(shards)]
    for m in molecules:
        pairs, numbers = pieces[shard_of(m.id, shards) if m.id else 0]
        pairs.append((m.id or "", m.smiles) if m.properties is None else (m.id or "", m.smiles, m.properties))
        numbers.append(m.line)
    return _Routed(lines, pieces)


def lines_of(routed: List[_Routed]) -> int:
    return routed[0].lines


def piece(routed: List[_Routed], shard: int) -> Tuple[List[tuple], List[int]]:
    return routed[0].pieces[shard]
