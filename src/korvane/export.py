"""What a database holds, written out: its ids, a SMILES file, or its
fingerprints in the FPS 1.0 exchange format (a text format that other
fingerprint tools read: a header of "#key=value" lines, then one line per
molecule, the fingerprint in hex and the id, tab-separated).

>>> with open("molecules.fps", "w") as out:                     # doctest: +SKIP
...     write_fps("molecules.h5", out)
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import IO, Iterator, Tuple

import korvaneLib
import numpy as np

from ._types import PathLike
from .fingerprints import FingerprintType

__all__ = ["iter_molecules", "write_fps", "write_ids", "write_smi"]

_BLOCK = 65536


def _open(path: PathLike) -> "korvaneLib.FingerprintStore":
    if not Path(path).is_file():
        raise FileNotFoundError(f"no database at {path}")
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


def write_smi(path: PathLike, out: IO[str]) -> int:
    """Writes a SMILES file ("SMILES id" a line); returns the molecules."""
    n = 0
    for mol_id, smiles in iter_molecules(path):
        out.write(f"{smiles} {mol_id}\n")
        n += 1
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


def write_fps(path: PathLike, out: IO[str]) -> int:
    """Writes the fingerprints in FPS 1.0, the fingerprint type in the
    header; returns the molecules. Molecules come bin by bin."""
    from ._version import __version__

    store = _open(path)
    try:
        fp_type = FingerprintType.from_json(store.fp_params_json)
        bits = fp_type.bits if fp_type is not None else store.fp_bits_size
        kind = ("korvane " + " ".join(f"{k}={v}" for k, v in fp_type.parameters().items())
                if fp_type is not None else "korvane fingerprint texts")
        out.write(f"#FPS1\n#num_bits={bits}\n#type={kind}\n#software=korvane/{__version__}\n"
                  f"#source={os.fspath(path)}\n")
        n = 0
        for popcount, _, _ in store.bin_summary():
            ids, words = store.bin_entries(popcount)
            for hexed, mol_id in zip(fps_hex(words, bits), ids):
                out.write(f"{hexed}\t{mol_id}\n")
            n += len(ids)
        return n
    finally:
        store.close()
