"""Substructure search on a database of RDKit pattern fingerprints.

:meth:`korvane.SearchEngine.substructure` runs it:

>>> with SearchEngine("library.pattern.h5") as engine:          # doctest: +SKIP
...     hits = engine.substructure("c1ccncc1")                        # SMARTS
...     acids = engine.substructure("[CX3](=O)[OX2H1]")
...     amides = engine.substructure("CC(=O)N", query_format="smiles")  # a molecule
>>> hits[0]                                                     # doctest: +SKIP
SubstructureHit(id='MOSES_TR0000004', smiles='Cc1ccncc1C(=O)NC1CC1')

A molecule that holds the query sets every bit of the query's pattern
fingerprint, so on a database of pattern fingerprints the search screens
first: the core's similarity search with the containment score (Tversky,
alpha 1, beta 0, at 1.0) lists the molecules whose fingerprints hold every
query bit, skipping each cluster whose fingerprint (the OR of its members')
lacks one. On a database of any other fingerprint kind there is no screen:
every molecule is a candidate.

Each candidate is then matched with RDKit's ``HasSubstructMatch``, parsed
from its stored SMILES as ``Chem.MolFromSmiles`` parses it (see
:func:`parse`): the answer is exactly RDKit's over the whole database. The
parsed molecules are kept as RDKit binary molecules (about 300 bytes each,
up to :data:`KEPT_BINARY_BYTES` in all), which later searches read about four
times faster than they parse the SMILES. Many candidates are matched in
worker processes, one per core by default.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from .fingerprints import FingerprintType, cpu_count
from .library import Library
from .pool import Pool
from .queries import ALL, check_k

__all__ = ["QUERY_FORMATS", "SubstructureHit", "SubstructureSearch", "query_format"]

#: How a query text is read: SMARTS (the default, as substructure queries
#: are written) or SMILES (a molecule, whose atoms match by element and
#: aromaticity only: ``[OH]`` as SMILES matches any oxygen).
QUERY_FORMATS = ("smarts", "smiles")

#: Candidates checked at a time (at most), and the fewest worth sending to workers.
_TASK = 2000
_PARALLEL_FROM = 1000
#: The most bytes of binary molecules a search keeps for the next ones
#: (1 GiB: about 3 million drug-sized molecules).
KEPT_BINARY_BYTES = 1 << 30


class SubstructureHit(NamedTuple):
    """A molecule that holds the query of
    [`SearchEngine.substructure`][korvane.SearchEngine.substructure].

    Attributes
    ----------
    id : str
        The molecule's id.
    smiles : str
        Its stored SMILES.
    """

    id: str
    smiles: str


class SubstructureSearch:
    """The substructure search of one open database, and what it keeps from
    one search to the next: the worker processes, and the molecules parsed
    when asked to keep them, until :meth:`close`.

    ``library`` gives the database's fingerprints (read once by its owner),
    ``smiles_of`` the stored SMILES of ids, in order, and ``contain`` the ids
    of the molecules whose fingerprints hold every bit of a packed pattern
    fingerprint (the core's screen).
    """

    def __init__(self, path: Path, fingerprint_type: Optional[FingerprintType], library: Callable[[], Library],
                 smiles_of: Callable[[Sequence[str]], List[Optional[str]]],
                 contain: Callable[[np.ndarray], List[str]]) -> None:
        self.path, self.fingerprint_type = path, fingerprint_type
        self.library, self.smiles_of, self.contain = library, smiles_of, contain
        #: The worker processes, once started.
        self.pool: Optional[Pool] = None
        #: The molecules parsed with keep_molecules: (molecule or None, SMILES) by id.
        self.molecules: Optional[Dict[str, Tuple[Any, str]]] = None
        #: Binary molecules (b"" where RDKit cannot parse the SMILES) and their SMILES, by id.
        self.binaries: Dict[str, Tuple[bytes, str]] = {}
        self._binary_bytes = 0

    def search(self, query: Any, *, k: Optional[int] = None, query_format: str = "smarts", workers: int = 0,
               keep_molecules: bool = False) -> List[SubstructureHit]:
        """The molecules that hold ``query``, by id (see
        :meth:`korvane.SearchEngine.substructure`)."""
        limit = check_k(k)
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 0:
            raise ValueError(f"workers must be 0 (one per core) or a positive int, not {workers!r}")
        mol, text = query_molecule(query, query_format)
        ids = self.candidates(mol)
        if keep_molecules:
            return self._check_kept(mol, ids, limit)
        payload = (text, query_format, None if text is not None else mol.ToBinary())
        workers = workers or cpu_count()
        if workers > 1 and limit == ALL and len(ids) >= _PARALLEL_FROM:
            return self._check_in_workers(ids, payload, workers)
        hits: List[SubstructureHit] = []
        for lo in range(0, len(ids), _TASK):
            part = ids[lo : lo + _TASK]
            found, parsed = _matching(mol, self._task_molecules(part), limit - len(hits), self._keeping())
            self._keep(parsed)
            hits.extend(found)
            if len(hits) >= limit:
                break
        return hits

    def candidates(self, query_mol: Any) -> List[str]:
        """The ids, in order, of the molecules that can hold ``query_mol``:
        those whose pattern fingerprints hold every bit of the query's, on a
        database of pattern fingerprints; every molecule on another."""
        fp_type = self.fingerprint_type
        if fp_type is None or fp_type.kind != "pattern":
            return sorted(self.library().ids)
        from .fingerprints import Fingerprinter

        packed = Fingerprinter(fp_type).packed_mol(query_mol)
        if not packed.any():  # a query that sets no bit screens out nothing
            return sorted(self.library().ids)
        return sorted(self.contain(packed))

    def close(self) -> None:
        """Stops the workers and drops the kept molecules."""
        pool, self.pool, self.molecules = self.pool, None, None
        if pool is not None:
            pool.__exit__()

    def _check_kept(self, query_mol: Any, ids: List[str], limit: int) -> List[SubstructureHit]:
        """Checks candidates in this process with the kept molecules, parsing
        (and keeping) those not kept yet."""
        kept = self.molecules
        if kept is None:
            kept = self.molecules = {}
        hits: List[SubstructureHit] = []
        for lo in range(0, len(ids), _TASK):
            part = ids[lo : lo + _TASK]
            missing = [mol_id for mol_id in part if mol_id not in kept]
            for mol_id, s in zip(missing, self.smiles_of(missing) if missing else []):
                kept[mol_id] = (parse(s) if s else None, s or "")
            for mol_id in part:
                mol, s = kept[mol_id]
                if mol is not None and mol.HasSubstructMatch(query_mol):
                    hits.append(SubstructureHit(mol_id, s))
                    if len(hits) >= limit:
                        return hits
        return hits

    def _keeping(self) -> bool:
        return self._binary_bytes < KEPT_BINARY_BYTES

    def _keep(self, parsed: Dict[str, Tuple[bytes, str]]) -> None:
        """Keeps the binary molecules a check made, within KEPT_BINARY_BYTES."""
        for mol_id, entry in parsed.items():
            if self._binary_bytes >= KEPT_BINARY_BYTES:
                return
            if mol_id not in self.binaries:
                self.binaries[mol_id] = entry
                self._binary_bytes += len(entry[0]) + len(entry[1])

    def _task_molecules(self, ids: List[str]) -> List[Tuple[str, Optional[str], Optional[bytes]]]:
        """(id, SMILES, binary molecule or None) for each id: the SMILES are
        read only for the molecules no search has kept yet."""
        kept = self.binaries
        missing = [mol_id for mol_id in ids if mol_id not in kept]
        smiles = dict(zip(missing, self.smiles_of(missing))) if missing else {}
        out: List[Tuple[str, Optional[str], Optional[bytes]]] = []
        for mol_id in ids:
            entry = kept.get(mol_id)
            out.append((mol_id, smiles.get(mol_id), None) if entry is None else (mol_id, entry[1], entry[0]))
        return out

    def _workers(self, workers: int) -> Pool:
        """The worker processes, started on first use (again for another count)."""
        pool = self.pool
        if pool is not None and pool.workers != workers:
            pool.__exit__()
            pool = self.pool = None
        if pool is None:
            pool = self.pool = Pool(workers, _init_worker).__enter__()
        return pool

    def _check_in_workers(self, ids: List[str], payload, workers: int) -> List[SubstructureHit]:
        pool = self._workers(workers)
        # Four tasks a worker at least, for an even load.
        size = max(1, min(_TASK, -(-len(ids) // (4 * workers))))
        keeping = self._keeping()
        tasks = [(payload, self._task_molecules(ids[lo : lo + size]), keeping) for lo in range(0, len(ids), size)]
        hits: List[SubstructureHit] = []
        for found, parsed in pool.map(_check_task, tasks):
            self._keep(parsed)
            hits.extend(found)
        return hits


def query_format(query_format: str = "smarts", smarts: Optional[bool] = None) -> str:
    """The query format that ``query_format`` and the older keyword
    ``smarts`` ask for together: ``smarts=True`` is "smarts",
    ``smarts=False`` "smiles"; ValueError for an unknown format or the two
    asking for different ones."""
    if query_format not in QUERY_FORMATS:
        raise ValueError(f"query_format must be one of {', '.join(QUERY_FORMATS)}, not {query_format!r}")
    if smarts is None:
        return query_format
    if not isinstance(smarts, bool):
        raise TypeError(f"smarts must be True, False or None, not {type(smarts).__name__}")
    chosen = "smarts" if smarts else "smiles"
    if query_format != "smarts" and query_format != chosen:
        raise ValueError(f"smarts={smarts} contradicts query_format={query_format!r}; give query_format alone")
    return chosen


def query_molecule(query: Any, query_format: str = "smarts") -> Tuple[Any, Optional[str]]:
    """(the RDKit query molecule, the text it was read from or None for a
    molecule given as one). A text is read as ``query_format``: SMARTS or
    SMILES, never one for the other, since the same text can be both and
    mean different things (``C(=O)[OH]`` is an acid as SMARTS and any
    C(=O)O as SMILES)."""
    from rdkit import Chem, RDLogger

    if hasattr(query, "GetNumAtoms"):
        return query, None
    if not isinstance(query, str):
        raise TypeError(f"the query must be a SMARTS or SMILES text or an RDKit molecule, not {type(query).__name__}")
    if query_format not in QUERY_FORMATS:
        raise ValueError(f"query_format must be one of {', '.join(QUERY_FORMATS)}, not {query_format!r}")
    if not query.strip():
        raise ValueError("the query is empty")
    RDLogger.DisableLog("rdApp.*")  # type: ignore[attr-defined]  # a failure is reported below
    mol = Chem.MolFromSmarts(query) if query_format == "smarts" else Chem.MolFromSmiles(query)
    if mol is None:
        hint = "" if query_format == "smiles" else " (a molecule? read it as SMILES: --query-format smiles)"
        raise ValueError(f"RDKit cannot read the query {query!r} as {query_format.upper()}{hint}")
    return mol, query


#: What makes ``Chem.MolFromSmiles`` do more than parse and sanitize: stereo
#: marks (it perceives stereo) and hydrogen atoms (it removes them).
_MORE_THAN_SANITIZING = re.compile(r"[@/\\]|\[[0-9]*H[^a-z]")


def parse(smiles: str) -> Any:
    """The molecule ``Chem.MolFromSmiles(smiles)`` gives, as far as a
    substructure match without chirality can tell (None where it gives None):
    a SMILES without stereo marks or hydrogen atoms is parsed and sanitized
    only, which is all MolFromSmiles does with it but for stereo perception."""
    from rdkit import Chem

    if _MORE_THAN_SANITIZING.search(smiles):
        return Chem.MolFromSmiles(smiles)
    mol = Chem.MolFromSmiles(smiles, sanitize=False)
    if mol is None:
        return None
    try:
        Chem.SanitizeMol(mol)
    except ValueError:  # RDKit's sanitization errors derive from ValueError
        return None
    return mol


def _matching(query_mol: Any, molecules: List[Tuple[str, Optional[str], Optional[bytes]]], limit: int,
              keeping: bool) -> Tuple[List[SubstructureHit], Dict[str, Tuple[bytes, str]]]:
    """The hits among ``molecules`` (id, SMILES, binary molecule or None),
    at most ``limit``, and, when ``keeping``, the binary molecules of those
    parsed from their SMILES (b"" where RDKit cannot parse one)."""
    from rdkit import Chem

    hits: List[SubstructureHit] = []
    parsed: Dict[str, Tuple[bytes, str]] = {}
    for mol_id, s, binary in molecules:
        if binary is not None:
            mol = Chem.Mol(binary) if binary else None  # type: ignore[call-overload]
        else:
            mol = parse(s) if s else None
            if keeping and s:
                parsed[mol_id] = (b"" if mol is None else mol.ToBinary(), s)
        if mol is not None and mol.HasSubstructMatch(query_mol):
            hits.append(SubstructureHit(mol_id, s))  # type: ignore[arg-type]
            if len(hits) >= limit:
                break
    return hits, parsed


# ------------------------------------------------------------ worker side --

_worker_query: Any = None


def _init_worker() -> None:
    from rdkit import RDLogger

    RDLogger.DisableLog("rdApp.*")  # type: ignore[attr-defined]


def _check_task(task):
    """Runs in a worker: the hits among a task's molecules, and the binary
    molecules it parsed (see _matching)."""
    global _worker_query
    payload, molecules, keeping = task
    if _worker_query is None or _worker_query[0] != payload:
        text, fmt, binary = payload
        from rdkit import Chem

        if binary is not None:
            mol = Chem.Mol(binary)  # type: ignore[call-overload]
        else:
            mol = query_molecule(text, fmt)[0]
        _worker_query = (payload, mol)
    return _matching(_worker_query[1], molecules, ALL, keeping)
