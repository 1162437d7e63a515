"""Queries as a database's fingerprint texts, and the checks of a search's
threshold and limit.

Both search engines, of one file and of a sharded database, turn queries into
fingerprints with a :class:`QueryEncoder` and check their arguments here, so
that they accept and refuse the same queries with the same messages.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, List, Optional, Sequence

from .fingerprints import FingerprintType, Fingerprinter

Query = Any  # str (SMILES or fingerprint text), rdkit.Chem.Mol or rdkit ExplicitBitVect

#: The core's limit when every hit is wanted.
ALL = 2**31 - 1
_BITS = frozenset("01")


def check_threshold(threshold: float) -> float:
    if isinstance(threshold, bool) or not isinstance(threshold, (int, float)):
        raise TypeError(f"threshold must be a number, not {type(threshold).__name__}")
    if not 0.0 <= threshold <= 1.0:
        raise ValueError(f"threshold must be between 0 and 1, not {threshold}")
    return float(threshold)


def check_k(k: Optional[int]) -> int:
    """The limit of hits for ``k``: :data:`ALL` for None."""
    if k is None:
        return ALL
    if isinstance(k, bool) or not isinstance(k, int):
        raise TypeError(f"k must be an int or None, not {type(k).__name__}")
    if k < 1:
        raise ValueError(f"k must be at least 1 (or None for every hit), not {k}")
    return min(k, ALL)


def check_top_k(k: Optional[int]) -> None:
    if k is None:
        raise TypeError("top_k needs k; use search() for every hit")


class QueryEncoder:
    """Turns queries into the fingerprint texts of one database.

    ``fingerprint_type`` is the database's (None when it holds fingerprint
    texts that korvane did not make: then only texts can be queries),
    ``bits`` the length of its stored fingerprints and ``path`` its file or
    folder, which the messages name. The RDKit fingerprinter is made on the
    first query that needs it.
    """

    def __init__(self, fingerprint_type: Optional[FingerprintType], bits: int, path: Path) -> None:
        self.fingerprint_type, self.bits, self.path = fingerprint_type, bits, path
        self._fingerprinter: Optional[Fingerprinter] = None

    def encode(self, query: Query, position: Optional[int] = None) -> str:
        """The fingerprint text that ``query`` is searched with.

        ``query`` is a SMILES, an RDKit molecule, an RDKit bit vector or a
        fingerprint text of "0" and "1" of the database's length (or of its
        fingerprint type's unpadded length). ValueError for a SMILES that RDKit
        cannot parse or a fingerprint of another length; TypeError for other
        objects. ``position`` names the query in a batch in the messages.
        """
        where = "query" if position is None else f"query {position}"
        if isinstance(query, str):
            if query and set(query) <= _BITS:
                return self._fit(query, where)
            mol = self._rdkit_mol(query, where)
            return self._fp().from_mol(mol)
        if hasattr(query, "GetNumAtoms"):
            return self._fp().from_mol(query)
        if hasattr(query, "GetNumBits") and hasattr(query, "GetOnBits"):
            from rdkit import DataStructs

            return self._fit(DataStructs.BitVectToText(query), where)
        raise TypeError(f"{where}: expected a SMILES, an RDKit molecule or a fingerprint text, "
                        f"not {type(query).__name__}")

    def encode_batch(self, queries: Sequence[Query]) -> List[str]:
        """The fingerprint texts of a batch of queries, in order."""
        if isinstance(queries, (str, bytes)):
            raise TypeError("queries must be a sequence of queries, not a single str")
        return [self.encode(q, i) for i, q in enumerate(queries)]

    def _fit(self, text: str, where: str) -> str:
        if len(text) == self.bits:
            return text
        if self.fingerprint_type is not None and len(text) == self.fingerprint_type.bits:
            return text + "0" * (self.bits - len(text))
        raise ValueError(f"{where}: the fingerprint has {len(text)} bits; the database holds "
                         f"{self.bits}-bit fingerprints")

    def _fp(self) -> Fingerprinter:
        if self.fingerprint_type is None:
            raise ValueError(f"{self.path} records no fingerprint parameters: give queries as fingerprint texts")
        if self._fingerprinter is None:
            self._fingerprinter = Fingerprinter(self.fingerprint_type)
        return self._fingerprinter

    def _rdkit_mol(self, smiles: str, where: str):
        self._fp()  # refuses before parsing when the database cannot fingerprint
        from rdkit import Chem

        mol = Chem.MolFromSmiles(smiles)
        if mol is None:
            raise ValueError(f"{where}: RDKit cannot parse the SMILES {smiles!r}")
        return mol
