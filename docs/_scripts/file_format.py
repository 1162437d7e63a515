"""The file format page's tables, checked against a real file.

Every group, dataset and attribute a database file can hold is described
below. ``tables`` builds a small database with kept properties and its id
index, walks it with h5py, and stops the site's build when the file holds
an object or attribute that is not described here, or one whose HDF5 type
differs from the one given, so the page cannot fall behind the writer.
"""

from __future__ import annotations

import re
import tempfile
from pathlib import Path
from typing import Dict, List, Tuple

ROOT = Path(__file__).resolve().parents[2]

# path pattern (N: a popcount) -> (kind, HDF5 type as h5py names it, meaning)
OBJECTS: Dict[str, Tuple[str, str, str]] = {
    "/": ("group", "", "the root group; its attributes are the store's settings"),
    "popCountArray": ("dataset", "int32", "the popcounts that have a bin, ascending, each once; contiguous, "
                      "written whole. Readers reach the bins through it and never list the bins group"),
    "popCountBins": ("group", "", "one group per popcount bin"),
    "popCountBins/popCountBin_N": ("group", "", "the molecules whose fingerprints have N bits set"),
    "popCountBins/popCountBin_N/cfpData": (
        "dataset", "uint64", "the bin's compact fingerprint records in the order appended, `CFPSize` words "
        "each (below); chunks of `CFPSize` x 1000 words, extendible, not compressed. An entry that an update "
        "moved to another bin keeps its id words and has every other word 0"),
    "popCountBins/popCountBin_N/smilesHeap": (
        "dataset", "uint8", "the SMILES of the bin's entries, UTF-8, end to end in the order written; "
        "chunks of 16,384 bytes, shuffle + deflate"),
    "popCountBins/popCountBin_N/smilesSpan": (
        "dataset", "uint64", "two words per entry of `cfpData`: the offset of its SMILES in `smilesHeap` "
        "and its length (0, 0: no SMILES); chunks of 2,048 words, shuffle + deflate"),
    "popCountBins/popCountBin_N/clusters": ("group", "", "the bin's leader clusters, written whole by the "
                                            "clustering"),
    "popCountBins/popCountBin_N/clusters/clusterIDs": (
        "dataset", "int32", "0, 1, ..., n - 1 for n clusters; readers use its length only; contiguous"),
    "popCountBins/popCountBin_N/clusters/clusterFP": (
        "dataset", "uint64", "one record per cluster: the OR of its members' fingerprints and its popcount; "
        "word 0 holds the end of the cluster's members in `fpArrayInCluster` (a word offset), so cluster c's "
        "members run from the previous cluster's end (0 for the first) to its own; chunked as `cfpData`"),
    "popCountBins/popCountBin_N/clusters/fpArrayInCluster": (
        "dataset", "uint64", "the members' complete records, cluster by cluster; chunked as `cfpData`"),
    "popCountBins/popCountBin_N/clusters/memberSmiles": (
        "dataset", "uint8", "the members' SMILES end to end, in member order, so that a hit's SMILES lies "
        "beside those of its cluster; chunks of 16,384 bytes, shuffle + deflate"),
    "popCountBins/popCountBin_N/clusters/memberSmilesEnd": (
        "dataset", "uint64", "per member, the end offset of its SMILES in `memberSmiles`; chunks of 2,048 "
        "words, shuffle + deflate"),
    "MoleculeDataTable": (
        "dataset", "compound {ID: S64, popcount: int32, fpIndex: uint64, SMILES: S1024}",
        "one row per molecule (an HDF5 high-level table, deflate level 6): its id, the popcount that names "
        "its bin, the word offset of its record in the bin's `cfpData`, and its SMILES. A deleted molecule's "
        "row is replaced by the last row"),
    "MolIdIndexTable": (
        "dataset", "compound {ID: S64, index: uint64}",
        "the id index stored: each id with its row of `MoleculeDataTable`, so that opening a file needs no "
        "pass over the table; present only while it matches the table (removed by any change, stored again "
        "at the end of the command)"),
    "MoleculeProperties": ("group", "", "the values kept beside each molecule (`keep=`); absent when none "
                           "were kept"),
    "MoleculeProperties/valueHeap": (
        "dataset", "uint8", "each molecule's kept values as one JSON object (UTF-8), end to end; chunks of "
        "2,048 bytes, shuffle + deflate; replaced values leave their old bytes behind"),
    "MoleculeProperties/valueSpan": (
        "dataset", "uint64", "two words per row of `MoleculeDataTable`: offset in `valueHeap` and length; "
        "(0, 0), or a row past the dataset's end, has no values"),
}

# (object pattern, attribute) -> (HDF5 type as h5py names it, meaning)
ATTRIBUTES: Dict[Tuple[str, str], Tuple[str, str]] = {
    ("/", "magic-number"): ("variable-length ASCII string", "the 45 characters \"korvane molecular fingerprint "
                            "database v1.000\": a file without them is refused"),
    ("/", "molIdMaxLength"): ("int32", "the longest id, in bytes, that the records hold (at most 63)"),
    ("/", "fpSize"): ("int32", "fingerprint words per record: the fingerprint's bits / 64 (words, not bits)"),
    ("/", "molIdOffset"): ("int32", "id words at the start of a record: (molIdMaxLength + 8) / 8"),
    ("/", "CFPPopCountIndex"): ("int32", "the index of a record's popcount word: molIdOffset + fpSize"),
    ("/", "CFPSize"): ("int32", "words per record: molIdOffset + fpSize + 1"),
    ("/", "innerClusteringThreshold"): ("float32", "the Tanimoto threshold of the leader clustering"),
    ("/", "fp_params"): ("variable-length ASCII string", "the fingerprint type as JSON (`format`, `type`, "
                         "`bits`, `storeBits`, `fpSize`, `radius`, ..., and the RDKit version that made them); "
                         "queries and additions are fingerprinted by it"),
    ("/", "info"): ("variable-length ASCII string", "free text given at creation (`info=`, `--info`)"),
    ("/", "database_id"): ("32-byte ASCII string", "32 random hexadecimal digits drawn at creation: tells "
                           "the shards of a sharded database apart"),
    ("popCountBins/popCountBin_N", "innerClusteringThreshold"): (
        "float32", "the threshold at which the bin's clusters were written; absent until it is clustered"),
    ("MoleculeProperties", "names"): ("variable-length ASCII string", "the kept names, as a JSON list"),
}
for _table, _fields in (("MoleculeDataTable", 4), ("MolIdIndexTable", 2)):
    for _name in ["CLASS", "TITLE", "VERSION"] + [f"FIELD_{i}_NAME" for i in range(_fields)]:
        ATTRIBUTES[(_table, _name)] = ("fixed-length ASCII string", "written by HDF5's table interface "
                                       "(`CLASS` \"TABLE\", `VERSION` \"3.0\", `TITLE`, field names)")


def _pattern(path: str) -> str:
    return re.sub(r"popCountBin_\d+", "popCountBin_N", path) if path != "/" else "/"


def _type_of(obj) -> str:
    dtype = obj.dtype
    if dtype.names:
        fields = ", ".join(f"{n}: {_scalar(dtype.fields[n][0])}" for n in dtype.names)
        return f"compound {{{fields}}}"
    return _scalar(dtype)


def _scalar(dtype) -> str:
    import h5py

    text = h5py.check_string_dtype(dtype)
    if text is not None:
        return "variable-length ASCII string" if text.length is None else f"S{text.length}"
    if dtype.kind == "S":
        return f"S{dtype.itemsize}"
    return str(dtype)


def _attribute_type(holder, name: str) -> str:
    import h5py

    dtype = holder.attrs.get_id(name).dtype
    text = h5py.check_string_dtype(dtype)
    if text is not None:
        return ("variable-length ASCII string" if text.length is None
                else f"{text.length}-byte ASCII string")
    if dtype.kind == "S":
        return f"{dtype.itemsize}-byte string"
    return str(dtype)


def sample_file(folder: Path) -> Path:
    """A database of the tests' molecules with kept values and its id index."""
    import csv

    import korvane

    rows = [line.split() for line in (ROOT / "tests/data/moses_400.smi").read_text().split("\n") if line]
    with open(folder / "kept.csv", "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["id", "smiles", "price"])
        out.writerows([mol_id, smiles, n] for n, (smiles, mol_id) in enumerate(rows))
    korvane.build(folder / "kept.csv", folder / "sample.h5", keep=True, workers=1)
    return folder / "sample.h5"


def check(path: Path) -> List[str]:
    """What the file at ``path`` holds that the tables above do not describe
    (or describe with another type): an empty list when they match."""
    import h5py

    problems: List[str] = []
    seen = set()

    def visit(name: str, obj) -> None:
        pattern = _pattern(name)
        seen.add(pattern)
        if pattern not in OBJECTS:
            problems.append(f"{name}: not described")
            return
        kind, type_text, _ = OBJECTS[pattern]
        actual_kind = "dataset" if isinstance(obj, h5py.Dataset) else "group"
        if actual_kind != kind or (kind == "dataset" and _type_of(obj) != type_text):
            problems.append(f"{name}: {actual_kind} {_type_of(obj) if kind == 'dataset' else ''}, "
                            f"described as {kind} {type_text}")
        for attr in obj.attrs:
            described = ATTRIBUTES.get((pattern, attr))
            actual = _attribute_type(obj, attr)
            if described is None:
                problems.append(f"{name} attribute {attr!r}: not described")
            elif described[0] != actual and not (described[0] == "fixed-length ASCII string"
                                                 and actual.endswith("-byte ASCII string")):
                problems.append(f"{name} attribute {attr!r}: {actual}, described as {described[0]}")

    with h5py.File(path, "r") as f:
        visit("/", f)
        f.visititems(visit)
    problems += [f"{p}: described but not in the sample file" for p in OBJECTS if p not in seen]
    return problems


def tables() -> str:
    """The page's tables as Markdown, after checking them against a real file."""
    with tempfile.TemporaryDirectory() as folder:
        problems = check(sample_file(Path(folder)))
    if problems:
        raise AssertionError("the file format page does not match the file korvane writes:\n"
                             + "\n".join(problems))
    out = ["| Object | Kind | Type | Contents |", "|---|---|---|---|"]
    for path, (kind, type_text, meaning) in OBJECTS.items():
        shown = path if path == "/" else "/" + path
        out.append(f"| `{shown}` | {kind} | {type_text or ''} | {meaning} |")
    out += ["", "| Attribute of | Name | Type | Meaning |", "|---|---|---|---|"]
    for (path, name), (type_text, meaning) in ATTRIBUTES.items():
        shown = path if path == "/" else "/" + path
        out.append(f"| `{shown}` | `{name}` | {type_text} | {meaning} |")
    return "\n".join(out)
