"""Fingerprints from molecules with RDKit's fingerprint generators.

A :class:`FingerprintType` names a generator and its parameters. It is stored
in every database as JSON (the store's ``fp_params_json``), so that queries
given as SMILES are fingerprinted exactly as the database's molecules were.

>>> fp = FingerprintType("morgan", radius=2, fp_size=1024)
>>> text = Fingerprinter(fp).from_smiles("CCO")
>>> len(text), set(text) <= {"0", "1"}
(1024, True)

The store holds fingerprints in 64-bit words: a fingerprint whose length is
not a multiple of 64 (MACCS keys have 167 bits) is padded with zeros to the
next multiple (:attr:`FingerprintType.store_bits`). Zero bits change no
Tanimoto coefficient.
"""

from __future__ import annotations

import json
import logging
import threading
from dataclasses import dataclass
from typing import Any, Iterable, Mapping, Optional, Sequence

import numpy as np

from .limits import FINGERPRINT_KINDS

#: The length of a fingerprint type that names none.
DEFAULT_BITS = 1024

__all__ = ["KINDS", "FingerprintType", "Fingerprinter", "fingerprint_smiles"]

KINDS = {
    "morgan": "Morgan (circular, ECFP-like) fingerprint; parameters radius and fp_size",
    "feature-morgan": "Morgan fingerprint on pharmacophoric atom features (FCFP-like); radius and fp_size",
    "atom-pair": "hashed atom-pair fingerprint; fp_size",
    "torsion": "hashed topological-torsion fingerprint; fp_size",
    "rdkit": "RDKit path (Daylight-like) fingerprint; fp_size, min_path and max_path",
    "maccs": "MACCS structural keys (167 bits, stored as 192)",
    "pattern": "RDKit pattern fingerprint (substructure screening); fp_size",
}
"""The fingerprint kinds, by name: what each one is and which parameters of
[`FingerprintType`][korvane.FingerprintType] it takes. The names are
[`FINGERPRINT_KINDS`][korvane.FINGERPRINT_KINDS], in the same order."""
# The core names the kinds a file may record; the descriptions above must
# cover exactly those, in its order.
if tuple(KINDS) != FINGERPRINT_KINDS:  # pragma: no cover - a core and package out of step
    raise ImportError(f"korvane's fingerprint kinds {tuple(KINDS)} differ from korvaneLib's {FINGERPRINT_KINDS}")
#: Kinds that can tell stereo isomers apart (chiral=True) and that can
#: simulate counts (counts=True).
_CHIRAL_KINDS = ("morgan", "feature-morgan", "atom-pair", "torsion")
_COUNT_KINDS = ("morgan", "feature-morgan", "atom-pair", "torsion", "rdkit")
_FORMAT = "korvane-fingerprint/1"
_MACCS_BITS = 167


@dataclass(frozen=True)
class FingerprintType:
    """A fingerprint generator and its parameters.

    It is stored in every database as JSON, so that queries given as SMILES
    are fingerprinted exactly as the database's molecules were. Frozen and
    hashable; the fields are the parameters.

    Parameters
    ----------
    kind
        One of [`KINDS`][korvane.KINDS]: "morgan" (default), "feature-morgan",
        "atom-pair", "torsion", "rdkit", "maccs" or "pattern" (RDKit's
        pattern fingerprint, which screens substructure searches).
    fp_size
        Number of bits, 64 to 65536 (hashed kinds and pattern; MACCS keys
        always have 167).
    radius
        Radius of the Morgan kinds, 0 to 10.
    min_path, max_path
        Bond path lengths of the "rdkit" kind, 1 <= min_path <= max_path <= 20.
    chiral
        Tell stereo isomers apart (Morgan, atom-pair and torsion kinds).
    counts
        Count simulation: bits for how often a feature occurs (all kinds but
        MACCS keys and pattern; the atom-pair and torsion kinds have it
        anyway).

    Raises
    ------
    ValueError
        An unknown kind, a parameter out of its range, or ``chiral`` or
        ``counts`` for a kind that does not take it.
    TypeError
        ``fp_size``, ``radius``, ``min_path`` or ``max_path`` that is not an
        int.

    Examples
    --------
    >>> fp = FingerprintType("morgan", radius=3, fp_size=2048)
    >>> fp.parameters()
    {'type': 'morgan', 'fpSize': 2048, 'radius': 3}
    >>> FingerprintType("maccs").store_bits
    192
    """

    kind: str = "morgan"
    fp_size: int = DEFAULT_BITS
    radius: int = 2
    min_path: int = 1
    max_path: int = 7
    chiral: bool = False
    counts: bool = False

    def __post_init__(self) -> None:
        if self.kind not in KINDS:
            raise ValueError(f"unknown fingerprint kind {self.kind!r}; choose one of {', '.join(KINDS)}")
        for name in ("fp_size", "radius", "min_path", "max_path"):
            value = getattr(self, name)
            if not isinstance(value, int) or isinstance(value, bool):
                raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        if self.kind != "maccs" and not 64 <= self.fp_size <= 65536:
            raise ValueError(f"fp_size (--bits) must be between 64 and 65536 bits, not {self.fp_size}")
        if self.kind in ("morgan", "feature-morgan") and not 0 <= self.radius <= 10:
            raise ValueError(f"radius (--radius) must be between 0 and 10, not {self.radius}")
        if self.kind == "rdkit" and not 1 <= self.min_path <= self.max_path <= 20:
            raise ValueError(f"need 1 <= min_path <= max_path <= 20 (--min-path, --max-path), not {self.min_path} "
                             f"and {self.max_path}")
        if self.chiral and self.kind not in _CHIRAL_KINDS:
            raise ValueError(f"chiral (--chiral) applies to the kinds {', '.join(_CHIRAL_KINDS)}, not {self.kind}")
        if self.counts and self.kind not in _COUNT_KINDS:
            raise ValueError(f"counts (--counts) applies to the kinds {', '.join(_COUNT_KINDS)}, not {self.kind}")

    @property
    def bits(self) -> int:
        """The generator's own number of bits (167 for MACCS keys)."""
        return _MACCS_BITS if self.kind == "maccs" else self.fp_size

    @property
    def store_bits(self) -> int:
        """Bits as stored: `bits` padded with zeros to a multiple of 64."""
        return -(-self.bits // 64) * 64

    def parameters(self) -> dict:
        """The parameters that matter for this kind, as stored.

        Returns
        -------
        dict
            "type" and the kind's parameters by their stored names ("fpSize",
            "radius", "minPath", "maxPath"; "chiral" and "counts" only when
            set).
        """
        params: dict[str, Any] = {"type": self.kind}
        if self.kind != "maccs":
            params["fpSize"] = self.fp_size
        if self.kind in ("morgan", "feature-morgan"):
            params["radius"] = self.radius
        if self.kind == "rdkit":
            params["minPath"], params["maxPath"] = self.min_path, self.max_path
        # Only when set: the parameters of files written before these existed.
        if self.chiral:
            params["chiral"] = True
        if self.counts:
            params["counts"] = True
        return params

    def to_json(self) -> str:
        """The JSON text stored in a database's ``fp_params``.

        Returns
        -------
        str
            The parameters with the format, the bits and the RDKit version
            that makes the fingerprints.
        """
        from rdkit import rdBase

        doc = {"format": _FORMAT, **self.parameters(), "bits": self.bits, "storeBits": self.store_bits,
               "rdkit": rdBase.rdkitVersion}
        return json.dumps(doc, sort_keys=True)

    @classmethod
    def from_json(cls, text: str) -> Optional["FingerprintType"]:
        """The type stored as ``text``.

        Parameters
        ----------
        text
            A database's ``fp_params`` JSON, as [`to_json`][korvane.FingerprintType.to_json]
            writes it.

        Returns
        -------
        FingerprintType or None
            The type; None for an empty text (a database filled with
            fingerprint texts directly).

        Raises
        ------
        ValueError
            JSON that does not describe a fingerprint type.
        """
        if not text:
            return None
        try:
            doc = json.loads(text)
            if doc.get("format") != _FORMAT:
                raise ValueError(f"unknown format {doc.get('format')!r}")
            fp = cls.from_parameters(doc)
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            raise ValueError(f"the database's fingerprint parameters are not understood ({e}): {text[:200]!r}") from e
        return fp

    @classmethod
    def from_parameters(cls, params: Mapping[str, Any]) -> "FingerprintType":
        """The type that [`parameters`][korvane.FingerprintType.parameters]
        gave ``params``.

        Parameters
        ----------
        params
            The stored parameters; a parameter a kind does not use may be
            missing.

        Returns
        -------
        FingerprintType
            The type.

        Raises
        ------
        KeyError
            ``params`` has no "type".
        ValueError
            Values that are not the type's.
        TypeError
            Values that are not the type's.
        """
        return cls(
            kind=params["type"],
            fp_size=int(params.get("fpSize", DEFAULT_BITS)),
            radius=int(params.get("radius", 2)),
            min_path=int(params.get("minPath", 1)),
            max_path=int(params.get("maxPath", 7)),
            chiral=bool(params.get("chiral", False)),
            counts=bool(params.get("counts", False)),
        )


class Fingerprinter:
    """Turns RDKit molecules or SMILES into fingerprints of
    [`FingerprintType.store_bits`][korvane.FingerprintType.store_bits] bits:
    packed (rows of bytes in ``numpy.packbits`` order, what korvaneLib stores
    and searches) or as texts of "0" and "1".

    Not safe to share between threads (RDKit generators are not); each
    thread or worker process makes its own.

    Parameters
    ----------
    fp_type
        The fingerprint type to make.

    Attributes
    ----------
    fp_type : FingerprintType
        The fingerprint type it makes.

    Raises
    ------
    ImportError
        RDKit is not installed.

    Examples
    --------
    >>> text = Fingerprinter(FingerprintType("morgan", fp_size=1024)).from_smiles("CCO")
    >>> len(text), set(text) <= {"0", "1"}
    (1024, True)
    """

    def __init__(self, fp_type: FingerprintType):
        from rdkit import Chem, DataStructs, RDLogger
        from rdkit.Chem import MACCSkeys, rdFingerprintGenerator as gen

        RDLogger.DisableLog("rdApp.*")  # type: ignore[attr-defined]  # failures are reported by the caller
        self.fp_type = fp_type
        self._chem, self._ds = Chem, DataStructs
        self._pad = "0" * (fp_type.store_bits - fp_type.bits)
        kind = fp_type.kind
        # Asked for only when set: the generators' own defaults otherwise
        # (the atom-pair and torsion generators simulate counts by default).
        common: dict = {"fpSize": fp_type.fp_size}
        if fp_type.counts:
            common["countSimulation"] = True
        chiral = {"includeChirality": True} if fp_type.chiral else {}
        if kind == "morgan":
            g = gen.GetMorganGenerator(radius=fp_type.radius, **common, **chiral)
        elif kind == "feature-morgan":
            g = gen.GetMorganGenerator(radius=fp_type.radius, atomInvariantsGenerator=gen.GetMorganFeatureAtomInvGen(),
                                       **common, **chiral)
        elif kind == "atom-pair":
            g = gen.GetAtomPairGenerator(**common, **chiral)
        elif kind == "torsion":
            g = gen.GetTopologicalTorsionGenerator(**common, **chiral)
        elif kind == "rdkit":
            g = gen.GetRDKitFPGenerator(minPath=fp_type.min_path, maxPath=fp_type.max_path, **common)
        else:
            g = None
        if kind == "pattern":
            self._bitvect = lambda mol: Chem.PatternFingerprint(mol, fpSize=fp_type.fp_size)
        else:
            self._bitvect = g.GetFingerprint if g is not None else MACCSkeys.GenMACCSKeys  # type: ignore[attr-defined]
        self._numpy = g.GetFingerprintAsNumPy if g is not None else None
        # One row of bits, padded with zeros to store_bits.
        self._bits = np.zeros(fp_type.store_bits, dtype=np.uint8)

    def from_mol(self, mol) -> str:
        """The padded fingerprint text of an RDKit molecule.

        Parameters
        ----------
        mol : rdkit.Chem.Mol
            The molecule.

        Returns
        -------
        str
            "0" and "1", ``store_bits`` long (the padding is zeros).
        """
        return self._ds.BitVectToText(self._bitvect(mol)) + self._pad

    def from_smiles(self, smiles: str) -> Optional[str]:
        """The padded fingerprint text of a SMILES.

        Parameters
        ----------
        smiles
            The SMILES.

        Returns
        -------
        str or None
            As [`from_mol`][korvane.Fingerprinter.from_mol]; None when RDKit
            cannot parse the SMILES.
        """
        mol = self._chem.MolFromSmiles(smiles)
        return None if mol is None else self.from_mol(mol)

    def packed_mol(self, mol, out: Optional[np.ndarray] = None) -> np.ndarray:
        """The packed fingerprint of an RDKit molecule.

        Parameters
        ----------
        mol : rdkit.Chem.Mol
            The molecule.
        out
            A uint8 array of ``store_bits / 8`` bytes to write into.

        Returns
        -------
        numpy.ndarray
            ``store_bits / 8`` uint8 bytes in ``numpy.packbits`` order:
            ``out`` when given.
        """
        bits = self._bits
        if self._numpy is not None:
            bits[: self.fp_type.bits] = self._numpy(mol)
        else:
            text = self._ds.BitVectToText(self._bitvect(mol))
            bits[: self.fp_type.bits] = np.frombuffer(text.encode("ascii"), dtype=np.uint8) - ord("0")
        packed = np.packbits(bits)
        if out is None:
            return packed
        out[:] = packed
        return out

    def pack(self, smiles: Sequence[str]) -> tuple[np.ndarray, np.ndarray]:
        """Fingerprints of many SMILES as packed bits, compact enough to send
        between processes (128 bytes a molecule at 1024 bits).

        Parameters
        ----------
        smiles
            The SMILES.

        Returns
        -------
        ok : numpy.ndarray
            A bool per SMILES: False where RDKit cannot parse it or reads it
            as no atoms (an empty fingerprint that is no molecule's).
        packed : numpy.ndarray
            One row of ``store_bits / 8`` uint8 bytes per parsed molecule
            (``numpy.packbits`` order), in order.
        """
        ok = np.zeros(len(smiles), dtype=bool)
        packed = np.zeros((len(smiles), self.fp_type.store_bits // 8), dtype=np.uint8)
        n = 0
        for i, s in enumerate(smiles):
            mol = self._chem.MolFromSmiles(s)
            if mol is not None and mol.GetNumAtoms() > 0:
                ok[i] = True
                self.packed_mol(mol, packed[n])
                n += 1
        return ok, packed[:n]


def pack_texts(texts: Sequence[str]) -> np.ndarray:
    """Fingerprint texts of one length as rows of packed bits (np.packbits
    order)."""
    bits = np.frombuffer("".join(texts).encode("ascii"), dtype=np.uint8).reshape(len(texts), -1) - ord("0")
    return np.packbits(bits, axis=1)


_warned_versions: set = set()


def check_rdkit_version(fp_params_json: str, where: object) -> None:
    """Warns (once per database, on the logger "korvane") when the RDKit that
    fingerprinted the database at ``where`` is not the one installed: a
    changed fingerprint algorithm would give queries and new molecules other
    bits than the stored ones."""
    from rdkit import rdBase

    try:
        recorded = json.loads(fp_params_json).get("rdkit") if fp_params_json else None
    except (ValueError, AttributeError):
        return
    key = (str(where), recorded)
    if recorded and recorded != rdBase.rdkitVersion and key not in _warned_versions:
        _warned_versions.add(key)
        logging.getLogger("korvane").warning(
            "%s was fingerprinted with RDKit %s, this is RDKit %s: if its fingerprints changed, queries and new "
            "molecules get other bits than the stored ones", where, recorded, rdBase.rdkitVersion)


# One Fingerprinter per worker process, made by _init_worker.
_worker: Optional[Fingerprinter] = None


def _init_worker(fp_type: FingerprintType) -> None:
    global _worker
    _worker = Fingerprinter(fp_type)


def _pack_in_worker(smiles: Sequence[str]) -> tuple[np.ndarray, np.ndarray]:
    assert _worker is not None
    return _worker.pack(smiles)


def fingerprint_smiles(
    smiles: Sequence[str], fp_type: FingerprintType, pool=None, workers: int = 1, on_chunk=None
) -> tuple[np.ndarray, np.ndarray]:
    """Packed fingerprints of ``smiles``, as :meth:`Fingerprinter.pack`
    gives them: (ok, packed), one row of ``packed`` per SMILES that RDKit
    parsed.

    With ``pool`` (a :class:`korvane.pool.Pool` made by :func:`make_pool`
    with ``workers`` processes), the work is spread over its processes, four
    chunks a process at most 2000 molecules each. ``on_chunk(n)``, when
    given, hears of every chunk of n molecules done (for progress bars).
    """
    if pool is None or not pool.parallel or len(smiles) < 64:
        chunk = 2000
        fingerprinter = _local(fp_type)
        parts = []
        for i in range(0, len(smiles), chunk):
            parts.append(fingerprinter.pack(smiles[i : i + chunk]))
            if on_chunk is not None:
                on_chunk(len(parts[-1][0]))
    else:
        chunk = min(2000, -(-len(smiles) // (4 * max(workers, 1))))
        parts = pool.map(_pack_in_worker, [smiles[i : i + chunk] for i in range(0, len(smiles), chunk)],
                         on_result=None if on_chunk is None else lambda part: on_chunk(len(part[0])))
    if not parts:
        return np.zeros(0, dtype=bool), np.zeros((0, fp_type.store_bits // 8), dtype=np.uint8)
    return np.concatenate([ok for ok, _ in parts]), np.concatenate([packed for _, packed in parts])


# Fingerprinters kept for the next call, one per thread: they are not safe to
# share, and threads do fingerprint at once in one process (two shard tasks
# on a Dask worker of two threads, a server's requests).
_local_cache = threading.local()


def _local(fp_type: FingerprintType) -> Fingerprinter:
    mine: Optional[dict] = getattr(_local_cache, "by_type", None)
    if mine is None:
        mine = _local_cache.by_type = {}
    fp = mine.get(fp_type)
    if fp is None:
        fp = mine[fp_type] = Fingerprinter(fp_type)
    return fp


def make_pool(fp_type: FingerprintType, workers: int):
    """A :class:`korvane.pool.Pool` of ``workers`` fingerprinting processes
    (no guard needed in the calling program), or None for one worker. Use it
    as a context manager."""
    from .pool import Pool

    if workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    if workers == 1:
        return None
    return Pool(workers, _init_worker, (fp_type,))


def cpu_count() -> int:
    """The cores this process may run on."""
    import os

    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def iter_chunks(items: Iterable, size: int):
    """Lists of at most ``size`` items."""
    chunk = []
    for item in items:
        chunk.append(item)
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk
