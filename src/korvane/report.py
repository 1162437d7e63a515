"""What a build, add or update did: the molecules stored, replaced and
skipped, with the first skipped ones named by line, id and SMILES."""

from __future__ import annotations

import logging
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, TypeVar

from .options import BuildOptions
from .sources import Source, describe_smiles_field

__all__ = ["BuildReport", "Skipped", "finish_report"]

log = logging.getLogger("korvane.build")


#: How many skipped molecules a report names (all are counted).
MAX_EXAMPLES = 20

#: Longest SMILES a message quotes whole; longer ones are cut, with an ellipsis.
SHOWN_SMILES = 40

#: A file is suspected of being read wrong (the SMILES from the wrong column)
#: when more than half of at least this many molecules are refused.
SUSPICIOUS_INPUT = 30


def shorten(smiles: str, limit: int = SHOWN_SMILES) -> str:
    """``smiles`` as a message quotes it: cut to ``limit`` characters, the
    last an ellipsis, when longer."""
    return smiles if len(smiles) <= limit else smiles[: limit - 1] + "\u2026"


@dataclass(frozen=True)
class Skipped:
    """A molecule that was not stored, as a [`BuildReport`][korvane.BuildReport]
    names it.

    Attributes
    ----------
    id : str or None
        The molecule's id; None when it had none.
    line : int
        Its line in the source (the record number in an SD file, the
        position in an iterable), counted from 1.
    reason : str
        Why it was not stored.
    smiles : str
        Its SMILES as read; "" when there was none.
    """

    id: Optional[str]
    line: int
    reason: str
    smiles: str = ""

    def describe(self, place: str = "") -> str:
        """One line for a message: where, the id, the SMILES (shortened) and why.

        Parameters
        ----------
        place
            Where the molecule was, as the line starts; default "line N".

        Returns
        -------
        str
            For example ``line 7 (m7, SMILES 'C1CC'): RDKit cannot parse the
            SMILES``.
        """
        smiles = f", SMILES {shorten(self.smiles)!r}" if self.smiles else ", no SMILES"
        return (f"{place or f'line {self.line}'} ({self.id if self.id is not None else 'no id'}{smiles}): "
                f"{self.reason}")


@dataclass
class BuildReport:
    """What [`build`][korvane.build], [`add`][korvane.add] or
    [`update`][korvane.update] did: what they return.

    Attributes
    ----------
    path : pathlib.Path
        The database file.
    stored : int
        Molecules appended (build, add) or replaced (update); both for an
        add with ``replace``.
    replaced : int
        Of those, the molecules that replaced one of the same id (an add
        with ``replace``; an update counts them in ``stored`` only).
    skipped_count : int
        Molecules skipped, all counted.
    skipped : list of Skipped
        The first `MAX_EXAMPLES` (20) skipped molecules, by line.
    seconds : float
        How long the call took.
    hint : str or None
        When most of the input was refused: where its SMILES were read from
        and what columns the file has (a wrong column is the usual cause);
        None otherwise.

    Examples
    --------
    >>> report = korvane.build("molecules.smi", "molecules.h5")  # doctest: +SKIP
    >>> report.stored, report.skipped_count                      # doctest: +SKIP
    (99874, 126)
    >>> print(report.skipped_summary())                          # doctest: +SKIP
    skipped 126 molecules: line 113 (m113, SMILES 'C1CC'): RDKit cannot parse the SMILES; ...
    """

    path: Path
    stored: int = 0
    replaced: int = 0
    skipped_count: int = 0
    skipped: List[Skipped] = field(default_factory=list)
    seconds: float = 0.0
    hint: Optional[str] = None

    def skip(self, mol_id: Optional[str], line: int, reason: str, smiles: str = "") -> None:
        """Counts a molecule that was not stored, and keeps it as an example
        while it is among the first lines.

        Parameters
        ----------
        mol_id, line, reason, smiles
            As the fields of [`Skipped`][korvane.Skipped] (``mol_id`` is its
            ``id``).
        """
        self.skipped_count += 1
        self.skipped.append(Skipped(mol_id, line, reason, smiles))
        if len(self.skipped) >= 4 * MAX_EXAMPLES:  # keep the earliest lines, in bounded memory
            self.trim()

    def trim(self) -> None:
        """Keeps the first `MAX_EXAMPLES` skipped molecules, by line."""
        self.skipped.sort(key=lambda s: s.line)
        del self.skipped[MAX_EXAMPLES:]

    def place(self, s: Skipped) -> str:
        """Where a skipped molecule was, as the summary names it.

        Parameters
        ----------
        s
            One of [`skipped`][korvane.BuildReport].

        Returns
        -------
        str
            "line N".
        """
        return f"line {s.line}"

    def skipped_summary(self) -> str:
        """One paragraph: how many were skipped and the first few, with lines.

        Returns
        -------
        str
            "no molecules skipped", or the count and the first five skipped
            molecules with their lines and reasons, and the
            [`hint`][korvane.BuildReport] when there is one. The warning on
            the logger "korvane" says the same.
        """
        if not self.skipped_count:
            return "no molecules skipped"
        shown = "; ".join(s.describe(self.place(s)) for s in self.skipped[:5])
        more = "" if self.skipped_count <= 5 else f"; and {self.skipped_count - 5} more"
        hint = f". Most of the input was refused: {self.hint}" if self.hint else ""
        return f"skipped {self.skipped_count} molecules: {shown}{more}{hint}"

    def note_source(self, source: Source, options: BuildOptions) -> None:
        """Sets [`hint`][korvane.BuildReport] when most of ``source`` was
        refused (more than half of at least 30 molecules).

        Parameters
        ----------
        source
            The molecules the report counts, as given to the call.
        options
            The options they were read with.
        """
        seen = self.stored + self.skipped_count
        if seen >= SUSPICIOUS_INPUT and 2 * self.skipped_count > seen:
            self.hint = describe_smiles_field(source, smiles_column=options.smiles_column,
                                              delimiter=options.delimiter)


R = TypeVar("R", bound=BuildReport)


def finish_report(report: R, start: float) -> R:
    """Sets the report's time since ``start``, keeps its first examples and
    warns of the skipped molecules."""
    report.seconds = time.perf_counter() - start
    report.trim()
    if report.skipped_count:
        log.warning("%s: %s", report.path, report.skipped_summary())
    return report
