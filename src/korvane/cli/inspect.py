"""The commands that read a database out: ids, export and info."""

from __future__ import annotations

import argparse
import json
import os
import sys

from ..opener import is_sharded
from .args import Formatter

IDS_EPILOG = """\
Output: every id of DATABASE on standard output, one a line, in the order of
its molecule table; "wrote N molecules" on standard error. Exit status: 0 on
success, 1 when DATABASE is not a database file that can be read, 2 for a
bad command line.

Example:
  korvane ids molecules.h5 > ids.txt
"""

EXPORT_EPILOG = """\
Output: on standard output, or in -o FILE (written beside it and moved there
once complete). smi: one "SMILES id" line per molecule, as build reads them.
fps: the FPS 1.0 format, a header of "#" lines (#FPS1, #num_bits, #type with
korvane's fingerprint type, #software, #source), then one line per molecule,
the fingerprint in hex and the id, tab-separated; build and search --fps
read it. A molecule the format cannot hold as it is (smi: no SMILES, or white
space in its SMILES or id) or whose fingerprint cannot be found (a damaged
file) is left out and named on standard error ("left out ID: reason"), then
"wrote N molecules". Exit status: 0 when every molecule was
written, 1 when one was left out or DATABASE cannot be read, 2 for a bad
command line.

Examples:
  korvane export molecules.h5 -o molecules.smi
  korvane export molecules.h5 --format fps > molecules.fps
"""

INFO_EPILOG = """\
Output: a "name<TAB>value" line per fact on standard output (the molecules,
bins and clusters, the fingerprint type, the file's size, the properties
kept, ...; for a sharded folder, also its shards); with --json, one JSON
object of them. Exit status: 0 on success, 1 when
DATABASE cannot be read or is damaged (what a search would refuse; with
--check, also what the slower checks find), 2 for a bad command line.

Examples:
  korvane info molecules.h5
  korvane info library.shards --json
  korvane info molecules.h5 --check
"""


def add_export_parsers(sub) -> None:
    p = sub.add_parser("ids", help="list the ids of a database", description="Every id, one a line.",
                       epilog=IDS_EPILOG, formatter_class=Formatter)
    p.add_argument("database", help="database file")

    p = sub.add_parser("export", help="write a database out as a SMILES or FPS file", epilog=EXPORT_EPILOG,
                       formatter_class=Formatter,
                       description="Write the molecules as a SMILES file (SMILES id), or their fingerprints in "
                                   "the FPS 1.0 exchange format that other fingerprint tools read.")
    p.add_argument("database", help="database file")
    p.add_argument("--format", choices=["smi", "fps"], default="smi", help="output format (default: %(default)s)")
    p.add_argument("-o", "--output", metavar="FILE", help="write here instead of standard output")


def add_info_parser(sub) -> None:
    p = sub.add_parser("info", help="describe a database", epilog=INFO_EPILOG, formatter_class=Formatter,
                       description="Molecules, bins, clusters, fingerprint parameters and file size. The "
                                   "molecules are loaded and checked as a search loads them: damage that a "
                                   "search would refuse fails the command.")
    p.add_argument("database", help="database file or sharded folder")
    p.add_argument("--json", action="store_true", help="print JSON instead of name<TAB>value lines")
    p.add_argument("--check", action="store_true",
                   help="also check the cluster fingerprints, the molecule table and molecules that no "
                        "cluster holds (about ten times slower)")


def _export(args: argparse.Namespace) -> int:
    from .. import export

    fmt = "ids" if args.command == "ids" else args.format
    left_out: list = []

    def write(out) -> int:
        if fmt == "ids":
            return export.write_ids(args.database, out)
        return (export.write_smi if fmt == "smi" else export.write_fps)(args.database, out, left_out)

    output = getattr(args, "output", None)
    if output:
        partial = output + ".partial"
        try:
            with open(partial, "w", encoding="utf-8") as out:
                n = write(out)
            os.replace(partial, output)
        finally:
            if os.path.exists(partial):
                os.remove(partial)
    else:
        n = write(sys.stdout)
    for mol_id, reason in left_out:
        print(f"korvane: left out {mol_id!r}: {reason}", file=sys.stderr)
    print(f"korvane: wrote {n} molecules" + (f", left out {len(left_out)}" if left_out else ""), file=sys.stderr)
    return 1 if left_out else 0


def _info(args: argparse.Namespace) -> int:
    from ..info import info

    if is_sharded(args.database):
        from ..distributed import info as sharded_info

        rows = sharded_info(args.database, check=args.check).as_rows()
        typed: dict = dict(rows)
    else:
        described = info(args.database, check=args.check)
        rows, typed = described.as_rows(), described.as_dict()
    if args.json:
        print(json.dumps(typed, indent=2))
    else:
        for name, value in rows:
            print(f"{name}\t{value}")
    return 0


COMMANDS = {"ids": _export, "export": _export, "info": _info}
