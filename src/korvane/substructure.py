"""Substructure search on a database of RDKit pattern fingerprints.

:meth:`korvane.SearchEngine.substructure` runs it:

>>> with SearchEngine("library.pattern.h5") as engine:          # doctest: +SKIP
...     hits = engine.substructure("c1ccncc1")                        # SMARTS
...     acids = engine.substructure("[CX3](=O)[OX2H1]")
...     amides = engine.substructure("CC(=O)N", query_format="smiles")  # a molecule
>>> hits[0]                                                     # doctest: +SKIP
SubstructureHit(id='MOSES_TR0000004', smiles='Cc1ccncc1C(=O)NC1CC1')

A molecule that holds the query sets every bit of the query's pattern
fingerprint, so the molecules whose fingerprints lack a query bit are skipped
(a screen over the packed fingerprints in numpy; a popcount bin below the
query's popcount is skipped whole). Each remaining candidate is parsed from
its stored SMILES as RDKit's ``Chem.MolFromSmiles`` parses it (see
:func:`parse`) and kept when
``HasSubstructMatch`` finds the query in it: the answer is exactly RDKit's
over the whole database. The cluster fingerprints of the search are not used:
the core does not hand them out, and parsing the candidates, not screening,
is where the time goes.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from .fingerprints import FingerprintType
from .library import Library, popcounts
from .pool import Pool
from .queries import ALL, check_k

__all__ = ["QUERY_FORMATS", "SubstructureHit", "SubstructureSearch", "query_format"]

#: How a query text is read: SMARTS (the default, as substructure queries
#: are written) or SMILES (a molecule, whose atoms match by element and
#: aromaticity only: ``[OH]`` as SMILES matches any oxygen).
QUERY_FORMATS = ("smarts", "smiles")

_ROWS_PER_STEP = 65536
#: Candidates checked at a time (at most), and the fewest worth sending to workers.
_TASK = 2000
_PARALLEL_FROM = 1000


class SubstructureHit(NamedTuple):
    """A molecule that holds the query: its id and stored SMILES."""

    id: str
    smiles: str


class SubstructureSearch:
    """The substructure search of one open database, and what it keeps from
    one search to the next: the worker processes, and the molecules parsed
    when asked to keep them, until :meth:`close`.

    ``library`` gives the database's fingerprints (read once by its owner),
    ``smiles_of`` the stored SMILES of ids, in order.
    """

    def __init__(self, path: Path, fingerprint_type: Optional[FingerprintType], library: Callable[[], Library],
                 smiles_of: Callable[[Sequence[str]], List[Optional[str]]]) -> None:
        self.path, self.fingerprint_type = path, fingerprint_type
        self.library, self.smiles_of = library, smiles_of
        #: The worker processes, once started.
        self.pool: Optional[Pool] = None
        #: The molecules parsed with keep_molecules: (molecule or None, SMILES) by id.
        self.molecules: Optional[Dict[str, Tuple[Any, str]]] = None

    def search(self, query: Any, *, k: Optional[int] = None, query_format: str = "smarts", workers: int = 1,
               keep_molecules: bool = False) -> List[SubstructureHit]:
        """The molecules that hold ``query``, by id (see
        :meth:`korvane.SearchEngine.substructure`)."""
        limit = check_k(k)
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
            raise ValueError(f"workers must be an int of at least 1, not {workers!r}")
        fp_type = self._pattern_type()
        mol, text = query_molecule(query, query_format)
        from .fingerprints import Fingerprinter

        packed = Fingerprinter(fp_type).packed_mol(mol)
        library = self.library()
        rows = screen(library, packed.view(">u8").astype(np.uint64))
        ids = sorted(library.ids[r] for r in rows.tolist())
        if keep_molecules:
            return self._check_kept(mol, ids, limit)
        payload = (text, query_format, None if text is not None else mol.ToBinary())
        if workers > 1 and limit == ALL and len(ids) >= _PARALLEL_FROM:
            return self._check_in_workers(ids, payload, workers)
        hits: List[SubstructureHit] = []
        for lo in range(0, len(ids), _TASK):
            part = ids[lo : lo + _TASK]
            hits.extend(_matching(mol, part, self.smiles_of(part), limit - len(hits)))
            if len(hits) >= limit:
                break
        return hits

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

    def _pattern_type(self) -> FingerprintType:
        fp_type = self.fingerprint_type
        if fp_type is None or fp_type.kind != "pattern":
            kind = "fingerprint texts of unknown kind" if fp_type is None else f"{fp_type.kind} fingerprints"
            raise ValueError(f"{self.path} holds {kind}; substructure search needs RDKit pattern fingerprints: "
                             f"build a database with `korvane build MOLECULES DATABASE --fingerprint pattern` "
                             f"(or korvane.build(..., fingerprint=korvane.FingerprintType('pattern')))")
        return fp_type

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
        tasks = []
        smiles_of: Dict[str, Optional[str]] = {}
        # Four tasks a worker at least, for an even load.
        size = max(1, min(_TASK, -(-len(ids) // (4 * workers))))
        for lo in range(0, len(ids), size):
            part = ids[lo : lo + size]
            smiles = self.smiles_of(part)
            smiles_of.update(zip(part, smiles))
            tasks.append((payload, part, smiles))
        found = pool.map(_check_task, tasks)
        return [SubstructureHit(mol_id, smiles_of[mol_id] or "") for part in found for mol_id in part]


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


def screen(library: Library, query_words: np.ndarray) -> np.ndarray:
    """Rows (database order) whose fingerprints set every bit of ``query_words``."""
    need = int(popcounts(query_words))
    # Database order runs by increasing popcount: the rows below `need` come first.
    first = int(np.searchsorted(library.popcounts, need, side="left"))
    found = []
    for lo in range(first, len(library), _ROWS_PER_STEP):
        block = library.words[lo : lo + _ROWS_PER_STEP]
        found.append(lo + np.flatnonzero(((block & query_words) == query_words).all(axis=1)))
    return np.concatenate(found) if found else np.zeros(0, dtype=np.int64)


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


def _matching(query_mol: Any, ids: List[str], smiles: List[Optional[str]], limit: int) -> List[SubstructureHit]:
    hits: List[SubstructureHit] = []
    for mol_id, s in zip(ids, smiles):
        mol = parse(s) if s else None
        if mol is not None and mol.HasSubstructMatch(query_mol):
            hits.append(SubstructureHit(mol_id, s))  # type: ignore[arg-type]
            if len(hits) >= limit:
                break
    return hits


# ------------------------------------------------------------ worker side --

_worker_query: Any = None


def _init_worker() -> None:
    from rdkit import RDLogger

    RDLogger.DisableLog("rdApp.*")  # type: ignore[attr-defined]


def _check_task(task: Tuple[Tuple[Optional[str], str, Optional[bytes]], List[str], List[str]]):
    """Runs in a worker: the ids of a task's molecules that hold the query."""
    global _worker_query
    payload, ids, smiles = task
    if _worker_query is None or _worker_query[0] != payload:
        text, fmt, binary = payload
        from rdkit import Chem

        if binary is not None:
            mol = Chem.Mol(binary)  # type: ignore[call-overload]
        else:
            mol = query_molecule(text, fmt)[0]
        _worker_query = (payload, mol)
    return [h.id for h in _matching(_worker_query[1], ids, smiles, ALL)]  # type: ignore[arg-type]
