"""What a sharded build, add or update did: the counts over all shards, and
the skipped molecules named by their input and line."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import List

from ..report import MAX_EXAMPLES, BuildReport, Skipped

__all__ = ["ShardedBuildReport", "SkippedFrom"]


@dataclass(frozen=True)
class SkippedFrom(Skipped):
    """A skipped molecule of a sharded build, add or update, with the input
    it came from.

    Attributes
    ----------
    id : str or None
        The molecule's id; None when it had none.
    line : int
        Its line in its own input, counted from 1.
    reason : str
        Why it was not stored.
    smiles : str
        Its SMILES as read; "" when there was none.
    source : str
        The input it came from: a file name, or "input" for an iterable.
    """

    source: str = ""


@dataclass
class ShardedBuildReport(BuildReport):
    """What [`build`][korvane.distributed.build.build],
    [`add`][korvane.distributed.add] or [`update`][korvane.distributed.update]
    did to a sharded database.

    The counts are those of [`korvane.BuildReport`][korvane.BuildReport], over
    all shards.

    Attributes
    ----------
    path : pathlib.Path
        The folder.
    stored : int
        Molecules appended (build, add) or replaced (update); both for an
        add with ``replace``.
    replaced : int
        Of those, the molecules that replaced one of the same id.
    skipped_count : int
        Molecules skipped, all counted.
    seconds : float
        How long the call took.
    hint : str or None
        When most of the input was refused: where its SMILES were read from.
    skipped : list of SkippedFrom
        The first skipped molecules, by input and line, each naming its
        input.
    shards : list of int
        The molecules each shard file holds afterwards (-1 for a shard whose
        task failed).
    sources : list of str
        The inputs in the order they were read, to list skipped molecules in
        it.
    """

    shards: List[int] = field(default_factory=list)
    sources: List[str] = field(default_factory=list, repr=False)

    def trim(self) -> None:
        """Keeps the first skipped molecules, by input (in the order read)
        and line."""
        rank = {s: i for i, s in reversed(list(enumerate(self.sources)))}
        self.skipped.sort(key=lambda s: (rank.get(getattr(s, "source", ""), 0), s.line))
        del self.skipped[MAX_EXAMPLES:]

    def place(self, s: Skipped) -> str:
        """Where a skipped molecule was, as the summary names it.

        Parameters
        ----------
        s
            One of ``skipped``.

        Returns
        -------
        str
            ``line N``, or ``INPUT line N`` when the examples come from
            several inputs.
        """
        src = getattr(s, "source", "")
        several = len({getattr(t, "source", "") for t in self.skipped}) > 1
        return f"{src} line {s.line}" if several and src else f"line {s.line}"
