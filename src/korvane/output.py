"""Hits as text and as tables: the command line's output formats, scores as
their shortest exact text, and :func:`to_dataframe`.

Formats: "tsv" (the default; tab-separated with a header), "csv", "json"
(one JSON object a query: {"query": ..., "hits": [{"rank", "id", "score",
"smiles"}]}) and "sdf" (an SD record per hit: the molecule from its SMILES
with 2D coordinates, named by its id, with the tags query, rank, id, score
and smiles; a hit whose SMILES RDKit cannot read, or that has none, is a
record of no atoms with the same tags). Every row names its query and the
hit's rank (1 for the best).

A database that keeps properties (``korvane build --keep``) adds one column
(tsv, csv), tag (sdf) or "properties" object (json) per kept name, after the
others, empty where a hit has no value; a kept name equal to one of the
columns above is written "kept_" + name. In tsv, tabs and line breaks inside a
kept value are written as spaces.
"""

from __future__ import annotations

import csv
import json
import re
from typing import IO, Any, Dict, List, Optional, Sequence

from .scores import score_text, shortest
from .hits import Hit

__all__ = ["FORMATS", "HitWriter", "score_text", "to_dataframe"]

FORMATS = ("tsv", "csv", "json", "sdf")
COLUMNS = ("query", "rank", "id", "score", "smiles")
_BREAKS = re.compile(r"[\t\r\n]")


def property_columns(names: Sequence[str]) -> List[str]:
    """The output's column names for kept properties."""
    return [f"kept_{n}" if n in COLUMNS else n for n in names]


class HitWriter:
    """Writes the hits of queries as they come. Nothing is written before
    the first query's hits (or :meth:`close`, for a run without any): a run
    that fails early leaves standard output empty. ``empty`` writes a row
    for a query without hits (rank 0, no id)."""

    def __init__(self, out: IO[str], fmt: str = "tsv", *, header: bool = True, empty: bool = False,
                 smiles: bool = True, properties: Sequence[str] = ()) -> None:
        if fmt not in FORMATS:
            raise ValueError(f"the output format must be one of {', '.join(FORMATS)}, not {fmt!r}")
        self.out, self.fmt, self.header, self.empty, self.smiles = out, fmt, header, empty, smiles
        #: The kept property names written with each hit.
        self.properties = list(properties)
        self._started = False
        self._csv = csv.writer(out, lineterminator="\n") if fmt == "csv" else None

    def _start(self) -> None:
        if self._started:
            return
        self._started = True
        if self.header and self.fmt in ("tsv", "csv"):
            self._row(list(COLUMNS) + property_columns(self.properties))

    def _row(self, fields: Sequence[str]) -> None:
        if self._csv is not None:
            self._csv.writerow(fields)
        else:
            self.out.write("\t".join(fields) + "\n")

    def _values(self, h: Hit) -> List[str]:
        kept = h.properties or {}
        values = [kept.get(n, "") for n in self.properties]
        return [_BREAKS.sub(" ", v) for v in values] if self.fmt == "tsv" else values

    def write(self, query: str, hits: List[Hit]) -> None:
        self._start()
        if self.fmt == "sdf":
            self.out.write(sd_records(query, hits, self.properties))
            return
        if self.fmt == "json":
            rows: List[Dict[str, Any]] = [{"rank": r, "id": h.id, "score": shortest(h.score), "smiles": h.smiles}
                                          for r, h in enumerate(hits, start=1)]
            if self.properties:
                for row, h in zip(rows, hits):
                    row["properties"] = {n: v for n, v in (h.properties or {}).items() if n in self.properties}
            self.out.write(json.dumps({"query": query, "hits": rows}) + "\n")
            return
        for rank, h in enumerate(hits, start=1):
            self._row([query, str(rank), h.id, score_text(h.score), h.smiles if h.smiles is not None else ""]
                      + self._values(h))
        if not hits and self.empty:
            self._row([query, "0", "", "", ""] + [""] * len(self.properties))

    def close(self) -> None:
        """Ends a run that went well: the header of a run without hits."""
        self._start()
        self.out.flush()


def sd_records(query: str, hits: List[Hit], properties: Sequence[str] = ()) -> str:
    """The SD records of a query's hits (see the module's formats), with the
    kept ``properties`` as tags after the others."""
    import io

    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdDepictor

    RDLogger.DisableLog("rdApp.*")  # type: ignore[attr-defined]  # a SMILES RDKit cannot read: no atoms
    text = io.StringIO()
    writer = Chem.SDWriter(text)
    tags = property_columns(properties)
    writer.SetProps(list(COLUMNS) + tags)
    for rank, h in enumerate(hits, start=1):
        mol = Chem.MolFromSmiles(h.smiles) if h.smiles else None
        if mol is None:
            mol = Chem.Mol()
        else:
            rdDepictor.Compute2DCoords(mol)
        mol.SetProp("_Name", h.id)
        for key, value in zip(COLUMNS, (query, str(rank), h.id, score_text(h.score), h.smiles or "")):
            mol.SetProp(key, value)
        kept = h.properties or {}
        for tag, name in zip(tags, properties):
            mol.SetProp(tag, kept.get(name, ""))
        writer.write(mol)
    writer.close()
    return text.getvalue()


def to_dataframe(results, queries: Optional[Sequence[str]] = None, *, properties: Optional[Sequence[str]] = None):
    """Hits as a pandas DataFrame with the columns query, rank, id, score,
    smiles, then one column per kept property.

    Needs pandas (``pip install 'korvane[pandas]'``).

    Parameters
    ----------
    results : list of Hit, or list of list of Hit
        One list of hits (from ``search``) or a list of them (from
        ``batch_search``).
    queries
        Names the queries, one per list of hits (default: their positions,
        from 0).
    properties
        Names the property columns (default: every name the hits carry, in
        the order first met; a kept name equal to one of the first five
        columns becomes "kept_" + name); a hit without a value has None
        there.

    Returns
    -------
    pandas.DataFrame
        A row per hit: its query, rank (1 for the best), id, score (float32),
        SMILES and kept properties.

    Raises
    ------
    ImportError
        pandas is not installed.
    ValueError
        ``queries`` does not name one query per list of hits.

    Examples
    --------
    >>> hits = engine.batch_search(["CCO", "c1ccccc1"], 0.5)       # doctest: +SKIP
    >>> korvane.to_dataframe(hits, queries=["ethanol", "benzene"]).head()   # doctest: +SKIP
    """
    import importlib

    try:
        pd = importlib.import_module("pandas")
    except ImportError as e:
        raise ImportError("to_dataframe needs pandas: pip install pandas (or 'korvane[pandas]')") from e
    lists = [results] if not results or isinstance(results[0], Hit) else results
    names = list(queries) if queries is not None else list(range(len(lists)))
    if len(names) != len(lists):
        raise ValueError(f"{len(names)} query names for {len(lists)} lists of hits")
    if properties is None:
        properties = list(dict.fromkeys(n for hits in lists for h in hits for n in (h.properties or ())))
    rows = [(name, rank, h.id, h.score, h.smiles, *((h.properties or {}).get(p) for p in properties))
            for name, hits in zip(names, lists) for rank, h in enumerate(hits, start=1)]
    frame = pd.DataFrame(rows, columns=list(COLUMNS) + property_columns(properties))
    frame["score"] = frame["score"].astype("float32")
    return frame
