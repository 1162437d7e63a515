"""Hits as text and as tables: the command line's output formats, scores as
their shortest exact text, and :func:`to_dataframe`.

Formats: "tsv" (the default; tab-separated with a header), "csv", "json"
(one JSON object a query: {"query": ..., "hits": [{"rank", "id", "score",
"smiles"}]}) and "sdf" (an SD record per hit: the molecule from its SMILES
with 2D coordinates, named by its id, with the tags query, rank, id, score
and smiles; a hit whose SMILES RDKit cannot read, or that has none, is a
record of no atoms with the same tags). Every row names its query and the
hit's rank (1 for the best).
"""

from __future__ import annotations

import csv
import json
from typing import IO, List, Optional, Sequence

from .scores import score_text, shortest
from .search import Hit

__all__ = ["FORMATS", "HitWriter", "score_text", "to_dataframe"]

FORMATS = ("tsv", "csv", "json", "sdf")
COLUMNS = ("query", "rank", "id", "score", "smiles")


class HitWriter:
    """Writes the hits of queries as they come. Nothing is written before
    the first query's hits (or :meth:`close`, for a run without any): a run
    that fails early leaves standard output empty. ``empty`` writes a row
    for a query without hits (rank 0, no id)."""

    def __init__(self, out: IO[str], fmt: str = "tsv", *, header: bool = True, empty: bool = False,
                 smiles: bool = True) -> None:
        if fmt not in FORMATS:
            raise ValueError(f"the output format must be one of {', '.join(FORMATS)}, not {fmt!r}")
        self.out, self.fmt, self.header, self.empty, self.smiles = out, fmt, header, empty, smiles
        self._started = False
        self._csv = csv.writer(out, lineterminator="\n") if fmt == "csv" else None

    def _start(self) -> None:
        if self._started:
            return
        self._started = True
        if self.header and self.fmt in ("tsv", "csv"):
            self._row(COLUMNS)

    def _row(self, fields: Sequence[str]) -> None:
        if self._csv is not None:
            self._csv.writerow(fields)
        else:
            self.out.write("\t".join(fields) + "\n")

    def write(self, query: str, hits: List[Hit]) -> None:
        self._start()
        if self.fmt == "sdf":
            self.out.write(sd_records(query, hits))
            return
        if self.fmt == "json":
            rows = [{"rank": r, "id": h.id, "score": shortest(h.score), "smiles": h.smiles}
                    for r, h in enumerate(hits, start=1)]
            self.out.write(json.dumps({"query": query, "hits": rows}) + "\n")
            return
        for rank, h in enumerate(hits, start=1):
            self._row((query, str(rank), h.id, score_text(h.score), h.smiles if h.smiles is not None else ""))
        if not hits and self.empty:
            self._row((query, "0", "", "", ""))

    def close(self) -> None:
        """Ends a run that went well: the header of a run without hits."""
        self._start()
        self.out.flush()


def sd_records(query: str, hits: List[Hit]) -> str:
    """The SD records of a query's hits (see the module's formats)."""
    import io

    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdDepictor

    RDLogger.DisableLog("rdApp.*")  # type: ignore[attr-defined]  # a SMILES RDKit cannot read: no atoms
    text = io.StringIO()
    writer = Chem.SDWriter(text)
    writer.SetProps(list(COLUMNS))
    for rank, h in enumerate(hits, start=1):
        mol = Chem.MolFromSmiles(h.smiles) if h.smiles else None
        if mol is None:
            mol = Chem.Mol()
        else:
            rdDepictor.Compute2DCoords(mol)
        mol.SetProp("_Name", h.id)
        for key, value in zip(COLUMNS, (query, str(rank), h.id, score_text(h.score), h.smiles or "")):
            mol.SetProp(key, value)
        writer.write(mol)
    writer.close()
    return text.getvalue()


def to_dataframe(results, queries: Optional[Sequence[str]] = None):
    """Hits as a pandas DataFrame with the columns query, rank, id, score,
    smiles: ``results`` is one list of hits (from ``search``) or a list of
    them (from ``batch_search``); ``queries`` names the queries (default:
    their positions, from 0). Needs pandas (``pip install 'korvane[pandas]'``)."""
    import importlib

    try:
        pd = importlib.import_module("pandas")
    except ImportError as e:
        raise ImportError("to_dataframe needs pandas: pip install pandas (or 'korvane[pandas]')") from e
    lists = [results] if not results or isinstance(results[0], Hit) else results
    names = list(queries) if queries is not None else list(range(len(lists)))
    if len(names) != len(lists):
        raise ValueError(f"{len(names)} query names for {len(lists)} lists of hits")
    rows = [(name, rank, h.id, h.score, h.smiles)
            for name, hits in zip(names, lists) for rank, h in enumerate(hits, start=1)]
    frame = pd.DataFrame(rows, columns=list(COLUMNS))
    frame["score"] = frame["score"].astype("float32")
    return frame
