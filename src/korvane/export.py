"""What a database holds, written out: its ids, a SMILES file, or its
fingerprints in the FPS 1.0 exchange format (a text format that other
fingerprint tools read: a header of "#key=value" lines, then one line per
molecule, the fingerprint in hex and the id, tab-separated).

>>> with open("molecules.fps", "w") as out:                     # doctest: +SKIP
...     write_fps("molecules.h5", out)

Every molecule the database holds is written, or named: a molecule that the
format cannot hold as it is (a SMILES file cannot hold an empty SMILES or
white space inside a SMILES or an id: it would be read back as another
molecule) is left out and goes to ``left_out`` as (id, reason) when a list
is given, or is named in a :class:`UserWarning` otherwise.
"""

from __future__ import annotations

import os
import re
import warnings
from pathlib import Path
from typing import IO, Iterator, List, Optional, Tuple

import korvaneLib
import numpy as np

from ._types import PathLike
from .errors import no_database_file
from .fingerprints import FingerprintType

__all__ = ["iter_molecules", "write_fps", "write_ids", "write_smi"]

_BLOCK = 65536

#: (id, reason) of the molecules an export could not write.
LeftOut = List[Tuple[str, str]]

_SPACE = re.compile(r"\s")


def _open(path: PathLike) -> "korvaneLib.FingerprintStore":
    if not Path(path).is_file():
        raise no_database_file(path)
    return korvaneLib.FingerprintStore(os.fspath(path), mode="r")


def iter_molecules(path: PathLike) -> Iterator[Tuple[str, str]]:
    """(id, SMILES) of every molecule of the database, in the order of its
    molecule table (each batch stored by popcount), a block at a time."""
    store = _open(path)
    try:
        total = store.num_mols
        for start in range(0, total, _BLOCK):
            yield from store.molecules(start, _BLOCK)
    finally:
        store.close()


def write_ids(path: PathLike, out: IO[str]) -> int:
    """Writes every id, one a line; returns how many."""
    n = 0
    for mol_id, _ in iter_molecules(path):
        out.write(mol_id + "\n")
        n += 1
    return n


def _report(left_out: LeftOut, given: Optional[LeftOut], what: str) -> None:
    if given is None and left_out:
        shown = "; ".join(f"{i!r}: {r}" for i, r in left_out[:10])
        more = f"; and {len(left_out) - 10} more" if len(left_out) > 10 else ""
        warnings.warn(f"{what} left out {len(left_out)} molecules: {shown}{more}", UserWarning, stacklevel=3)


def _smi_problem(mol_id: str, smiles: str) -> Optional[str]:
    """Why a molecule cannot be a line of a SMILES file and be read back as
    itself, or None."""
    if not smiles:
        return "the database holds no SMILES for it"
    if _SPACE.search(smiles):
        return "its SMILES holds white space"
    if not mol_id or _SPACE.search(mol_id):
        return "its id is empty or holds white space, which a SMILES file cannot hold (--format fps can)"
    return None


def write_smi(path: PathLike, out: IO[str], left_out: Optional[LeftOut] = None) -> int:
    """Writes a SMILES file ("SMILES id" a line); returns the molecules
    written. A molecule the file cannot hold goes to ``left_out`` (or a
    warning), see the module's description."""
    n = 0
    refused: LeftOut = left_out if left_out is not None else []
    for mol_id, smiles in iter_molecules(path):
        problem = _smi_problem(mol_id, smiles)
        if problem is not None:
            refused.append((mol_id, problem))
            continue
        out.write(f"{smiles} {mol_id}\n")
        n += 1
    _report(refused, left_out, "the SMILES export")
    return n


def fps_hex(words: np.ndarray, bits: int) -> list:
    """FPS hex texts of fingerprint rows given as the store's 64-bit words
    (bit j of a fingerprint: bit 63 - j % 64 of word j / 64): FPS puts bit j
    in byte j / 8 at bit j % 8."""
    if len(words) == 0:
        return []
    big_endian = words.astype(">u8").view(np.uint8).reshape(len(words), -1)
    as_bits = np.unpackbits(big_endian, axis=1)[:, :bits]
    packed = np.packbits(as_bits, axis=1, bitorder="little")
    return [row.tobytes().hex() for row in packed]


def _unlisted(store: "korvaneLib.FingerprintStore", written: set, left_out: LeftOut) -> None:
    """Names in ``left_out`` every molecule of the table whose fingerprint no
    bin lists (a damaged file)."""
    for start in range(0, store.num_mols, _BLOCK):
        for mol_id, _ in store.molecules(start, _BLOCK):
            if mol_id not in written:
                left_out.append((mol_id, "its fingerprint is in no popcount bin of the file "
                                         "(korvane info --check describes the damage)"))


def write_fps(path: PathLike, out: IO[str], left_out: Optional[LeftOut] = None) -> int:
    """Writes the fingerprints in FPS 1.0, the fingerprint type in the
    header; returns the molecules written. Molecules come bin by bin, by
    increasing popcount (the database order). A molecule whose
    fingerprint cannot be found goes to ``left_out`` (or a warning)."""
    from ._version import __version__

    store = _open(path)
    try:
        fp_type = FingerprintType.from_json(store.fp_params_json)
        bits = fp_type.bits if fp_type is not None else store.fp_bits_size
        kind = ("korvane " + " ".join(f"{k}={v}" for k, v in fp_type.parameters().items())
                if fp_type is not None else "korvane fingerprint texts")
        out.write(f"#FPS1\n#num_bits={bits}\n#type={kind}\n#software=korvane/{__version__}\n"
                  f"#source={os.fspath(path)}\n")
        refused: LeftOut = left_out if left_out is not None else []
        n = 0
        for popcount, _, _ in store.bin_summary():
            ids, words = store.bin_entries(popcount)
            for hexed, mol_id in zip(fps_hex(words, bits), ids):
                out.write(f"{hexed}\t{mol_id}\n")
            n += len(ids)
        if n < store.num_mols:
            # Molecules that no bin lists: named, not guessed. The ids written
            # are gathered only now: rarely needed, and large for a large
            # database.
            listed = {i for popcount, _, _ in store.bin_summary() for i in store.bin_entries(popcount)[0]}
            _unlisted(store, listed, refused)
        _report(refused, left_out, "the FPS export")
        return n
    finally:
        store.close()
