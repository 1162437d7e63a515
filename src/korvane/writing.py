"""Writing molecules to a store: each batch checked, fingerprinted and
appended or put in place of the stored molecules of the same ids, with every
molecule left out reported, and the kept properties written beside them."""

from __future__ import annotations

import re
from contextlib import ExitStack
from typing import TYPE_CHECKING, Iterable, List, Optional, Sequence, Set

import korvaneLib
import numpy as np

from .fingerprints import FingerprintType, cpu_count, fingerprint_smiles, make_pool
from .limits import MAX_ID_BYTES, MAX_SMILES_BYTES
from .options import BuildOptions
from .fps import packed_row
from .kept import encode_names, encode_properties, property_names
from .sources import Molecule

if TYPE_CHECKING:
    from .report import BuildReport

__all__ = ["Writer", "progress_bar", "write_all"]

#: Characters that an id may not hold: they would break tab-separated output.
_CONTROL = re.compile("[\x00-\x1f\x7f]")


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def progress_bar(progress: bool, **kwargs):
    from tqdm.auto import tqdm

    return tqdm(disable=not progress, dynamic_ncols=True, **kwargs)


def _id(m: Molecule) -> str:
    assert m.id is not None  # molecules without an id never pass _Writer._check
    return m.id


#: What a skipped molecule's report says for each kind of refusal of the store.
_REFUSALS = {
    "empty-id": "no id",
    "id-nul": "the id holds a NUL character",
    "smiles-nul": "the SMILES holds a NUL character",
    "smiles-too-long": f"the SMILES is longer than {MAX_SMILES_BYTES} bytes",
    "repeated": "the id appears earlier in the input",
    "stored": "the id is already in the database (use update to replace it)",
}


class Writer:
    """Fingerprints batches of molecules and writes them to one store, which
    checks each molecule and reports those it leaves out."""

    def __init__(self, store: "korvaneLib.FingerprintStore", fp_type: FingerprintType, report: BuildReport,
                 pool, workers: int, known: str):
        self.store, self.fp_type, self.report, self.pool, self.workers = store, fp_type, report, pool, workers
        # "new": ids must not be stored yet; "stored": ids must be stored;
        # "either": stored ids are replaced, the others added.
        self.known = known
        # Ids of earlier batches: the store sees one batch at a time.
        self.seen: Set[str] = set()
        # The kept names: the database's, then new ones in the order met.
        self.names: List[str] = property_names(store)

    def _check(self, batch: Sequence[Molecule]) -> List[Molecule]:
        """The molecules of ``batch`` that have an id seen for the first time
        (and, for an update, stored); the others are reported."""
        good = []
        skip = self.report.skip
        for m in batch:
            if m.problem is not None:
                skip(m.id, m.line, m.problem, m.smiles)
            elif m.fingerprint is None and not m.smiles.strip():
                # RDKit reads an empty SMILES as a molecule of no atoms: it
                # would be stored with an empty fingerprint.
                skip(m.id, m.line, "the SMILES is empty")
            elif m.id is None or m.id == "":
                skip(m.id, m.line, "no id", m.smiles)
            elif _CONTROL.search(m.id):
                # They would break the tab-separated output of searches.
                skip(m.id, m.line, "the id holds a control character (a tab, a line break, ...)", m.smiles)
            elif not _encodable(m.smiles):
                skip(m.id, m.line, "the SMILES is not UTF-8 text (it holds a lone surrogate)",
                     m.smiles.encode("utf-8", "replace").decode("utf-8"))
            elif m.id in self.seen:
                skip(m.id, m.line, "the id appears earlier in the input", m.smiles)
            else:
                self.seen.add(m.id)
                good.append(m)
        if good and self.known == "stored":
            good = self._stored_only(good)
        return good

    def _stored_only(self, good: List[Molecule]) -> List[Molecule]:
        """The molecules of ``good`` whose ids the store holds; the others are
        reported (an update replaces molecules, it does not add them)."""
        stored = self.store.get_smiles_for_ids([_id(m) for m in good])
        kept = []
        for m, s in zip(good, stored):
            if s is None:
                self.report.skip(m.id, m.line, "the id is not in the database (use add to add it)", m.smiles)
            else:
                kept.append(m)
        return kept

    def _reason(self, kind: str, message: str) -> str:
        if kind == "id-too-long":
            return f"the id is longer than {MAX_ID_BYTES} bytes, the most an id may have"
        return _REFUSALS.get(kind, f"refused by the store: {message}")

    def write(self, batch: Sequence[Molecule], on_chunk=None) -> int:
        """Stores what can be stored of ``batch``; returns how many.
        ``on_chunk(n)`` hears of molecules fingerprinted, a chunk at a time."""
        good = self._check(batch)
        if on_chunk is not None and len(good) < len(batch):
            on_chunk(len(batch) - len(good))
        if good and good[0].fingerprint is not None:
            # Read with their fingerprints (an FPS file): checked, not computed.
            rows, fitting = [], []
            for m in good:
                row, why = packed_row(bytes(m.fingerprint or b""), self.fp_type)
                if row is None:
                    self.report.skip(m.id, m.line, why)
                else:
                    rows.append(row)
                    fitting.append(m)
            if on_chunk is not None:
                on_chunk(len(good))
            good = fitting
            if not good:
                return 0
            ok = np.ones(len(good), dtype=bool)
            packed = np.stack(rows)
        else:
            ok, packed = fingerprint_smiles([m.smiles for m in good], self.fp_type, self.pool, self.workers,
                                            on_chunk)
        parsed = []
        for m, parsed_ok in zip(good, ok):
            if parsed_ok:
                parsed.append(m)
            else:
                self.report.skip(m.id, m.line, _unreadable(m.smiles), m.smiles)
        if not parsed:
            return 0
        # One row of `packed` per molecule of `parsed`.
        if self.known == "either":
            # Known ids replaced, the others added: one call each.
            stored = self.store.get_smiles_for_ids([_id(m) for m in parsed])
            known = [i for i, s in enumerate(stored) if s is not None]
            new = [i for i, s in enumerate(stored) if s is None]
            written = self._store(self.store.update_packed, [parsed[i] for i in known], packed[known])
            self.report.replaced += written
            return written + self._store(self.store.append_packed, [parsed[i] for i in new], packed[new])
        call = self.store.update_packed if self.known == "stored" else self.store.append_packed
        return self._store(call, parsed, packed)

    def _store(self, call, molecules: List[Molecule], packed: np.ndarray) -> int:
        """``call`` (append_packed or update_packed) with these molecules;
        reports those the store refuses and returns how many it took."""
        if not molecules:
            return 0
        refused = call([_id(m) for m in molecules], packed, [m.smiles for m in molecules])
        for position, kind, message in refused:
            m = molecules[position]
            self.report.skip(m.id, m.line, self._reason(kind, message), m.smiles)
        left_out = {position for position, _, _ in refused}
        self._keep([m for i, m in enumerate(molecules) if i not in left_out])
        self.report.stored += len(molecules) - len(refused)
        return len(molecules) - len(refused)

    def _keep(self, stored: List[Molecule]) -> None:
        """Writes the kept properties of the molecules just stored (those read
        with ``keep``), replacing what a replaced molecule had."""
        values = [(_id(m), m.properties) for m in stored if m.properties is not None]
        if not values:
            return
        known = set(self.names)
        for _, properties in values:
            for name in properties:  # type: ignore[union-attr]
                if name not in known:
                    known.add(name)
                    self.names.append(name)
        self.store.set_properties(encode_names(self.names), [(mol_id, encode_properties(p)) for mol_id, p in values])


def _unreadable(smiles: str) -> str:
    """Why the fingerprinter refused ``smiles``: it cannot be parsed, or it
    is a molecule of no atoms. Asked again here, for the refused ones only."""
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")  # type: ignore[attr-defined]  # the reason is reported per molecule
    if Chem.MolFromSmiles(smiles) is None:
        return "RDKit cannot parse the SMILES"
    return "RDKit reads the SMILES as no atoms"


def write_all(batches: Iterable[List[Molecule]], store: "korvaneLib.FingerprintStore", fp_type: FingerprintType,
               report: BuildReport, known: str, options: BuildOptions, action: str,
               total: Optional[int] = None) -> None:
    """Checks, fingerprints and writes every batch of molecules,
    fingerprinting in a pool of ``options.workers`` processes."""
    n = options.workers if options.workers is not None else cpu_count()
    with ExitStack() as stack:
        pool = make_pool(fp_type, n)
        if pool is not None:
            stack.enter_context(pool)
        writer = Writer(store, fp_type, report, pool, n, known=known)
        with progress_bar(options.progress, desc=action, unit=" mol", total=total) as bar:
            for batch in batches:
                writer.write(batch, bar.update)
