"""A database's fingerprints as numpy arrays, in database order, for the
searches and analyses that look at every molecule.

Database order is the order in which the file stores its fingerprints: bin by
bin by increasing popcount, and within a bin as the molecules were appended
(a deleted molecule's place is skipped). It is the order of ``korvane export
--format fps`` and of :attr:`SimilarityMatrix.ids`; the clusterings that
depend on an order (Taylor-Butina's ties, sphere exclusion's leaders) use it.

Fingerprints are kept as the store keeps them: rows of 64-bit words, bit j of
the fingerprint in bit 63 - j % 64 of word j / 64 (what the batch kernel
takes as uint64 query rows).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence

import numpy as np

if TYPE_CHECKING:
    import korvaneLib

__all__ = ["Library", "popcounts", "read_library"]

_BYTE_COUNTS = np.array([bin(i).count("1") for i in range(256)], dtype=np.uint8)


def popcounts(words: np.ndarray) -> np.ndarray:
    """The number of set bits of each row of a 2-D array of uint64 words
    (or of each element of a 1-D one, summed over the last axis), as int32.

    >>> popcounts(np.array([[3, 1], [0, 2**63]], dtype=np.uint64)).tolist()
    [3, 1]
    """
    if hasattr(np, "bitwise_count"):
        bits = np.bitwise_count(words)
    else:  # numpy before 2.0: a byte table
        bits = _BYTE_COUNTS[words.view(np.uint8)].reshape(*words.shape, 8).sum(axis=-1, dtype=np.int32)
    return bits.sum(axis=-1, dtype=np.int32)


@dataclass
class Library:
    """Every molecule of a database, in database order: what
    [`SearchEngine.library`][korvane.SearchEngine.library] returns.

    Attributes
    ----------
    ids : list of str
        The molecules' ids.
    words : numpy.ndarray
        Their fingerprints, one row of uint64 words each (bit j of the
        fingerprint in bit 63 - j % 64 of word j / 64).
    popcounts : numpy.ndarray
        The set bits of each fingerprint, int32.
    """

    ids: List[str]
    words: np.ndarray
    popcounts: np.ndarray
    _rows: Optional[Dict[str, int]] = field(default=None, repr=False)

    def __len__(self) -> int:
        return len(self.ids)

    @property
    def rows(self) -> Dict[str, int]:
        """Each id's row (its index in ``ids``), made on first use."""
        if self._rows is None:
            self._rows = {mol_id: row for row, mol_id in enumerate(self.ids)}
        return self._rows

    def rows_of(self, ids: Sequence[str], what: str = "id") -> np.ndarray:
        """The rows of ``ids``, in order.

        Parameters
        ----------
        ids
            Molecule ids.
        what
            How the message names an id.

        Returns
        -------
        numpy.ndarray
            The rows, int64.

        Raises
        ------
        KeyError
            Naming the first id that is not in the database.
        """
        rows = self.rows
        out = np.empty(len(ids), dtype=np.int64)
        for k, mol_id in enumerate(ids):
            row = rows.get(mol_id)
            if row is None:
                raise KeyError(f"{what} {mol_id!r} is not in the database")
            out[k] = row
        return out

    def id_ranks(self) -> np.ndarray:
        """Each row's place in the sorted ids (ties between molecules are
        broken by id: the smaller id first).

        Returns
        -------
        numpy.ndarray
            The ranks, int64, one per row.
        """
        order = sorted(range(len(self.ids)), key=self.ids.__getitem__)
        ranks = np.empty(len(order), dtype=np.int64)
        ranks[np.asarray(order, dtype=np.int64)] = np.arange(len(order), dtype=np.int64)
        return ranks


def read_library(store: "korvaneLib.FingerprintStore") -> Library:
    """Every molecule of an open store, in database order."""
    ids: List[str] = []
    blocks = []
    for popcount, _, _ in store.bin_summary():
        bin_ids, words = store.bin_entries(popcount)
        ids.extend(bin_ids)
        blocks.append(words)
    width = store.fp_bits_size // 64
    words = np.concatenate(blocks) if blocks else np.zeros((0, width), dtype=np.uint64)
    return Library(ids, np.ascontiguousarray(words), popcounts(words))
