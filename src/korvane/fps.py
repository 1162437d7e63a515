"""Reading FPS 1.0 files: fingerprints made elsewhere or exported by
:func:`korvane.export.write_fps`, read back as molecules with ids and
fingerprints and no SMILES.

An FPS file is text: header lines "#key=value" (the first one "#FPS1"),
then one line per molecule, the fingerprint in hex (bit j in byte j / 8 at
bit j % 8), a tab, and the id; fields after the id are ignored. The header's
``#num_bits`` gives the length and ``#type`` the fingerprint type. A file
whose type is one korvane makes (what its own export writes) brings it
along, so that SMILES queries are fingerprinted as the file's molecules
were. A file from another program (RDKit's ``BitVectToFPSText``, chemfp,
...) is taken as fingerprints of the type its reader names (the
fingerprint options of ``korvane build``, or the database's own for
``korvane add``), its ``#num_bits`` checked against that type's length.
"""

from __future__ import annotations

import gzip
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, IO, Iterator, List, Optional, Tuple

import numpy as np

from .fingerprints import FingerprintType

__all__ = ["FpsHeader", "read_fps_header", "fingerprint_type_of", "fps_lines", "packed_from_fps_bytes",
           "packed_row", "type_for"]

#: What the type line of korvane's own export starts with.
TYPE_PREFIX = "korvane "


@dataclass
class FpsHeader:
    """The header of an FPS file: ``num_bits`` (None when the file does not
    say), ``type`` (the "#type" text, "" when absent) and every other
    "#key=value" line in ``fields``."""

    num_bits: Optional[int] = None
    type: str = ""
    fields: Dict[str, str] = field(default_factory=dict)


def _open(path: Path) -> IO[str]:
    if path.suffix.lower() == ".gz":
        return gzip.open(path, "rt", encoding="utf-8", errors="surrogateescape", newline="")
    return open(path, "r", encoding="utf-8", errors="surrogateescape", newline="")


def _parse_header_line(line: str, header: FpsHeader, path: Path, n: int) -> None:
    key, eq, value = line[1:].rstrip("\r\n").partition("=")
    if not eq:
        return  # "#FPS1" or a comment
    key = key.strip()
    value = value.strip()
    if key == "num_bits":
        if not value.isdigit() or int(value) < 1:
            raise ValueError(f"{path}, line {n}: #num_bits must be a positive whole number, not {value!r}")
        header.num_bits = int(value)
    elif key == "type":
        header.type = value
    else:
        header.fields[key] = value


def read_fps_header(path: Path) -> FpsHeader:
    """The header of the FPS file at ``path``; ValueError for a file that is
    not FPS (its first line is neither "#FPS1" nor a fingerprint line)."""
    header = FpsHeader()
    with _open(path) as f:
        for n, line in enumerate(f, start=1):
            if n == 1 and not line.startswith("#FPS1"):
                raise ValueError(f"{path} is not an FPS file: its first line is {line.strip()[:80]!r}, "
                                 f"not '#FPS1'")
            if not line.startswith("#"):
                break
            _parse_header_line(line, header, path, n)
    return header


def fingerprint_type_of(header: FpsHeader, path: Path) -> FingerprintType:
    """The korvane fingerprint type the header names, its length checked
    against ``#num_bits``; ValueError naming the type line for a file made
    by another program or without a type."""
    if not header.type.startswith(TYPE_PREFIX):
        shown = repr(header.type) if header.type else "no #type line"
        raise ValueError(f"{path}: the FPS header has {shown}; korvane reads FPS files whose #type is a "
                         f"fingerprint type it makes (\"korvane type=morgan fpSize=1024 radius=2\", as "
                         f"korvane export --format fps writes), so that queries are fingerprinted the same way")
    # The export writes FingerprintType.parameters() as key=value words;
    # the flags are only there when set ("chiral=True").
    params = {k: v == "True" if k in ("chiral", "counts") else v
              for k, v in (p.partition("=")[::2] for p in header.type[len(TYPE_PREFIX):].split())}
    try:
        fp = FingerprintType.from_parameters(params)
    except (KeyError, ValueError, TypeError) as e:
        raise ValueError(f"{path}: the FPS #type {header.type!r} is not understood ({e})") from None
    if header.num_bits is not None and header.num_bits != fp.bits:
        raise ValueError(f"{path}: the FPS header says #num_bits={header.num_bits}, but its type "
                         f"{header.type!r} makes {fp.bits} bits")
    return fp


def type_for(header: FpsHeader, path: Path, assumed: Optional[FingerprintType]) -> FingerprintType:
    """The fingerprint type of the file: the korvane type its header names
    (ValueError when ``assumed`` is another), or, for a file from another
    program, ``assumed``, its ``#num_bits`` checked against it; ValueError
    for such a file without ``assumed``, saying how to name the type."""
    if header.type.startswith(TYPE_PREFIX):
        own = fingerprint_type_of(header, path)
        if assumed is not None and assumed != own:
            raise ValueError(f"{path} holds {own.kind} fingerprints ({own.parameters()}), another type than the "
                             f"{assumed.kind} fingerprints ({assumed.parameters()}) it is read as")
        return own
    if assumed is None:
        shown = f"the #type {header.type!r}" if header.type else "no #type line"
        raise ValueError(f"{path}: the FPS header has {shown}, so korvane cannot tell how its fingerprints were "
                         f"made; name them with the fingerprint options as they were made (korvane build "
                         f"--fingerprint morgan --radius 2 --bits 2048; fingerprint=FingerprintType(...)), so that "
                         f"SMILES queries are fingerprinted the same way")
    if header.num_bits is not None and header.num_bits != assumed.bits:
        raise ValueError(f"{path}: the FPS header says #num_bits={header.num_bits}, but the fingerprints it is "
                         f"read as ({assumed.parameters()}) have {assumed.bits} bits")
    return assumed


def packed_from_fps_bytes(raw: bytes, bits: int, store_bytes: int) -> Optional[np.ndarray]:
    """A fingerprint of ``bits`` bits given as FPS bytes (bit j in byte
    j // 8 at bit j % 8) as korvane's packed row of ``store_bytes`` bytes;
    None when it sets bits beyond the first ``bits``."""
    as_bits = np.unpackbits(np.frombuffer(raw, dtype=np.uint8), bitorder="little")
    if as_bits[bits:].any():
        return None
    row = np.zeros(store_bytes * 8, dtype=np.uint8)
    row[:bits] = as_bits[:bits]
    return np.packbits(row)


def fps_lines(path: Path) -> Iterator[Tuple[int, str, str]]:
    """The fingerprint lines of the FPS file at ``path``: (line number, the
    fingerprint's hex, the id or "" where the line has none); header,
    comment and blank lines left out."""
    with _open(path) as f:
        for n, line in enumerate(f, start=1):
            if line.startswith("#"):
                continue
            text = line.rstrip("\r\n")
            if not text.strip():
                continue
            fields: List[str] = text.split("\t")
            yield n, fields[0].strip(), fields[1].strip() if len(fields) > 1 else ""


def packed_row(raw: bytes, fp_type: FingerprintType) -> Tuple[Optional[np.ndarray], str]:
    """The FPS bytes of one fingerprint as the packed row of ``fp_type``, or
    None and why they are not one of its fingerprints."""
    bits = fp_type.bits
    if len(raw) != -(-bits // 8):
        return None, f"the fingerprint has {2 * len(raw)} hex digits, not the {2 * -(-bits // 8)} of {bits} bits"
    packed = packed_from_fps_bytes(raw, bits, fp_type.store_bits // 8)
    if packed is None:
        return None, f"it sets bits beyond the {bits} of the fingerprint"
    return packed, ""

