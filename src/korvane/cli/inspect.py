"""The commands that read a database out: ids, export and info."""

from __future__ import annotations

import argparse
import json
import os
import sys

from ..opener import is_sharded


def add_export_parsers(sub) -> None:
    p = sub.add_parser("ids", help="list the ids of a database", description="Every id, one a line.")
    p.add_argument("database", help="database file")

    p = sub.add_parser("export", help="write a database out as a SMILES or FPS file",
                       description="Write the molecules as a SMILES file (SMILES id), or their fingerprints in "
                                   "the FPS 1.0 exchange format that other fingerprint tools read.")
    p.add_argument("database", help="database file")
    p.add_argument("--format", choices=["smi", "fps"], default="smi", help="output format (default: %(default)s)")
    p.add_argument("-o", "--output", metavar="FILE", help="write here instead of standard output")


def add_info_parser(sub) -> None:
    p = sub.add_parser("info", help="describe a database",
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
