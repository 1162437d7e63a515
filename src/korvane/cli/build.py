"""The commands that write a database: build, add, update, delete, repair
and upgrade."""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING

from .. import options
from ..fingerprints import DEFAULT_BITS
from ..limits import FINGERPRINT_KINDS, MAX_ID_BYTES
from ..opener import is_sharded
from .args import (Formatter, UsageError, add_dask_options, add_source_options, check_write_options, fingerprint_type,
                   kept)

if TYPE_CHECKING:
    from ..report import BuildReport

BUILD_EPILOG = """\
Output: the database file DATABASE (HDF5; with --shards, a folder), written
beside it and moved into place once complete; nothing on standard output.
Standard error gets a progress bar (none with -q), "stored N molecules in
DATABASE" and each molecule skipped. Exit status: 0 when every molecule was
stored, 1 when one was skipped or the build failed (a file that cannot be
read, DATABASE already there without --overwrite, no molecule to store), 2
for a bad command line (--id-chars 0, --keep with --keep-all). An interrupted
build writes no database and keeps the one that was there.

Molecules that cannot be stored are skipped and reported on standard error
with their line numbers, ids and SMILES: empty SMILES, SMILES that RDKit
cannot parse or reads as no atoms, missing or duplicate ids, ids over 63
bytes, ids with tabs or line breaks, lines that are not UTF-8. The exit
status is then 1, but the database holds every other molecule; a build that
can store no molecule writes no database. When most of a file is refused, the
message names the column the SMILES were read from and the file's columns.
Molecules without ids are numbered from 1 in file order (--auto-ids PREFIX).

Fingerprint kinds: morgan (default; --radius, --bits), feature-morgan (--radius,
--bits), atom-pair (--bits), torsion (--bits), rdkit (--bits, --min-path,
--max-path), maccs (167 bits), pattern (--bits; substructure screening);
--chiral and --counts where the kind has them. The kind and its parameters
are stored in the database; queries and later additions use them.

Examples:
  korvane build molecules.smi molecules.h5
  korvane build vendor.csv vendor.h5 --keep price,catalog_id
  korvane build molecules.sdf.gz molecules.h5 --fingerprint rdkit --bits 2048 --overwrite
"""

ADD_EPILOG = """\
Output: nothing on standard output. Standard error gets a progress bar (none
with -q), "added N molecules in DATABASE" ("added N and replaced M" with
--replace) and each molecule skipped, with its line, id and reason: an id
already in the database (without --replace), or what build skips. The new
molecules get the database's own kind of fingerprint. A database file is
changed as one change: it is the one before the command until the command
finishes, and an interrupted add leaves it as it was. Exit status: 0 when
every molecule was added, 1 when one was skipped or the add failed (a file
that cannot be read, a database korvane did not fingerprint), 2 for a bad
command line.

Examples:
  korvane add new.smi molecules.h5
  korvane add release-2.csv vendor.h5 --replace
  korvane add new.smi library.shards --scheduler tcp://head:8786
"""

UPDATE_EPILOG = """\
Output: nothing on standard output. Standard error gets a progress bar (none
with -q), "updated N molecules in DATABASE" and each molecule skipped, with
its line, id and reason: an id not in the database, or what build skips. A
database file is changed as one change: it is the one before the command
until the command finishes, and an interrupted update leaves it as it was.
Exit status: 0 when every molecule was replaced, 1 when one was skipped or
the update failed (a file that cannot be read, a database korvane did not
fingerprint), 2 for a bad command line.

Example:
  korvane update corrected.smi molecules.h5
"""

DELETE_EPILOG = """\
Output: nothing on standard output. Standard error names each id that is not
in the database ("not in the database: ID") and says how many molecules were
deleted; the other ids are deleted. Exit status: 0 when every id was
deleted, 1 when one was not in the database or the delete failed (no
database file at DATABASE), 2 for a bad command line (no ids).

Examples:
  korvane delete molecules.h5 MOL17 MOL18
  korvane delete molecules.h5 --ids withdrawn.txt
"""

REPAIR_EPILOG = """\
Output: nothing on standard output; one line on standard error saying what
was done ("repaired DATABASE: ...") or "nothing to do: DATABASE is sound".
Safe to run again. Exit status: 0 when the database is sound (repaired, or
sound already), 1 when it cannot be repaired (no database at DATABASE, a
file that cannot be read), 2 for a bad command line.

Example:
  korvane repair molecules.h5
"""

UPGRADE_EPILOG = """\
Output: nothing on standard output; on standard error a line for each file
upgraded, saying what was added, or "nothing to do: it is already current".
Exit status: 0 when the database is current (upgraded, or current already),
1 when a file cannot be upgraded (not found, cannot be read, not
fingerprinted by korvane), 2 for a bad command line.

Example:
  korvane upgrade molecules.h5
"""


SHARDS_EPILOG = """\
Sharded databases (needs Dask: pip install 'korvane[distributed]'): with
--shards N, DATABASE is a folder that receives N database files and a manifest,
built in parallel on a Dask cluster. Search, add, update and info take the
folder in place of a file. --scheduler ADDRESS uses a running Dask scheduler
(every worker must see the folder at the same path); without it a local
cluster of one worker process per core is started for the command.

  korvane build library.smi library.shards --shards 8
  korvane search library.shards "c1ccccc1O" -k 10 --scheduler tcp://head:8786
  korvane info library.shards
"""


def add_writing_parsers(sub) -> None:
    p = sub.add_parser("build", help="build a database from a molecule file", epilog=BUILD_EPILOG + "\n" + SHARDS_EPILOG,
                       formatter_class=Formatter,
                       description="Build a new database from a file of molecules, then cluster it.")
    add_source_options(p)
    p.add_argument("--fingerprint", default=None, metavar="KIND",
                   choices=list(FINGERPRINT_KINDS),
                   help="fingerprint kind (default: morgan, or the type a korvane FPS file names; for an FPS file "
                        "from another program, the kind its fingerprints were made with)")
    p.add_argument("--radius", type=int, default=None, help="Morgan radius (default: 2)")
    p.add_argument("--bits", type=int, default=None, help=f"fingerprint bits (default: {DEFAULT_BITS})")
    p.add_argument("--min-path", type=int, default=None, help="rdkit kind: shortest path (default: 1)")
    p.add_argument("--max-path", type=int, default=None, help="rdkit kind: longest path (default: 7)")
    p.add_argument("--chiral", action="store_true", help="tell stereo isomers apart (morgan, atom-pair, torsion)")
    p.add_argument("--counts", action="store_true", help="count simulation (all kinds but maccs and pattern)")
    p.add_argument("--id-chars", type=int, default=None, metavar="N",
                   help=f"molecule id width in bytes, 1 to {MAX_ID_BYTES} (default: what the first 50,000 ids need, "
                        "at least 15); a longer id later widens the file")
    p.add_argument("--cluster-threshold", type=float, default=options.DEFAULT_CLUSTER_THRESHOLD, metavar="T",
                   help="Tanimoto threshold of the clustering (default: %(default)s)")
    p.add_argument("--info", default="", help="free text to store in the database")
    p.add_argument("--overwrite", action="store_true", help="replace an existing database")
    p.add_argument("--shards", type=int, default=None, metavar="N",
                   help="build a sharded database of N files in the folder DATABASE, on Dask")
    add_dask_options(p)

    p = sub.add_parser("add", help="add molecules to a database", epilog=ADD_EPILOG, formatter_class=Formatter,
                       description="Add molecules to a database and cluster what changed. Ids already in the "
                                   "database are skipped (use update), or replaced with --replace.")
    add_source_options(p)
    p.add_argument("--replace", action="store_true",
                   help="replace the molecules whose ids are already in the database, in the same change "
                        "(a vendor's new release: new ids added, known ones replaced)")
    add_dask_options(p)
    p = sub.add_parser("update", help="replace molecules of a database", epilog=UPDATE_EPILOG,
                       formatter_class=Formatter,
                       description="Replace the SMILES and fingerprints of molecules already in a database, "
                                   "matched by id. Unknown ids are skipped (use add).")
    add_source_options(p)
    add_dask_options(p)


def add_delete_parser(sub) -> None:
    p = sub.add_parser("delete", help="delete molecules from a database", epilog=DELETE_EPILOG,
                       formatter_class=Formatter,
                       description="Delete molecules by id and cluster what changed, as one step: an interrupted "
                                   "delete leaves the database as it was. Unknown ids are reported (exit status 1).")
    p.add_argument("database", help="database file")
    p.add_argument("ids", nargs="*", help="ids to delete")
    p.add_argument("--ids", dest="ids_file", metavar="FILE", help="a file of ids to delete, one a line")


def add_repair_parsers(sub) -> None:
    p = sub.add_parser("repair", help="finish or undo what an interrupted command left", epilog=REPAIR_EPILOG,
                       formatter_class=Formatter,
                       description="Roll back a half-written call, cluster the molecules an interrupted add left "
                                   "unclustered (no search finds them before), add a missing SMILES store, store "
                                   "the id index again, and remove what killed commands on DATABASE left beside it.")
    p.add_argument("database", help="database file or sharded folder")

    p = sub.add_parser("upgrade", help="bring a database up to this version of korvane", epilog=UPGRADE_EPILOG,
                       formatter_class=Formatter,
                       description="Adds the SMILES store (the hits' SMILES kept beside their fingerprints, for "
                                   "fast searches with SMILES) to a database written by an older korvane, from its "
                                   "molecule table. Safe to run again; an interrupted upgrade leaves the file as "
                                   "it was. For a sharded folder, every shard.")
    p.add_argument("database", help="database file or sharded folder")


def print_report(report: "BuildReport", verb: str) -> int:
    """Reports what a build, add or update did on standard error: each
    skipped molecule named with its line, id and SMILES, and where the SMILES
    were read from when most of the input was refused. Returns the exit
    status: 1 when a molecule was skipped."""
    done = (f"{verb} {report.stored - report.replaced} and replaced {report.replaced}" if report.replaced
            else f"{verb} {report.stored}")
    print(f"korvane: {done} molecules in {report.path} ({report.seconds:.1f} s)", file=sys.stderr)
    if not report.skipped_count:
        return 0
    for s in report.skipped:
        print(f"korvane: skipped {s.describe(report.place(s))}", file=sys.stderr)
    if report.skipped_count > len(report.skipped):
        print(f"korvane: ... {report.skipped_count - len(report.skipped)} more skipped", file=sys.stderr)
    print(f"korvane: skipped {report.skipped_count} molecules in all", file=sys.stderr)
    if report.hint:
        print(f"korvane: most of the input was refused: {report.hint}", file=sys.stderr)
    return 1


def _build(args: argparse.Namespace) -> int:
    check_write_options(args)
    if args.shards is not None:
        from ..distributed import build as sharded_build

        sharded = sharded_build(args.input, args.database, shards=args.shards, client=args.scheduler,
                                fingerprint=fingerprint_type(args), id_column=args.id_column,
                                smiles_column=args.smiles_column, keep=kept(args),
                                mol_id_max_chars=args.id_chars if args.id_chars is not None else 15,
                                cluster_threshold=args.cluster_threshold, info=args.info,
                                batch_size=args.batch_size, overwrite=args.overwrite, progress=not args.quiet)
        return print_report(sharded, "stored")
    from ..builder import build

    report = build(args.input, args.database, fingerprint=fingerprint_type(args),
                   id_column=args.id_column, smiles_column=args.smiles_column, delimiter=args.delimiter,
                   id_property=args.id_property, auto_ids=args.auto_ids, keep=kept(args),
                   mol_id_max_chars=args.id_chars,
                   cluster_threshold=args.cluster_threshold, info=args.info, batch_size=args.batch_size,
                   workers=args.workers, overwrite=args.overwrite, progress=not args.quiet)
    return print_report(report, "stored")


def _change(args: argparse.Namespace) -> int:
    check_write_options(args)
    verb = "added" if args.command == "add" else "updated"
    if is_sharded(args.database):
        from .. import distributed

        more = {"replace": True} if getattr(args, "replace", False) else {}
        change = distributed.add if args.command == "add" else distributed.update
        sharded = change(args.input, args.database, client=args.scheduler, id_column=args.id_column,
                         smiles_column=args.smiles_column, keep=kept(args), batch_size=args.batch_size, progress=not args.quiet,
                         **more)
        return print_report(sharded, verb)
    from ..builder import add, update

    options = dict(id_column=args.id_column, smiles_column=args.smiles_column, delimiter=args.delimiter,
                   id_property=args.id_property, auto_ids=args.auto_ids, keep=kept(args),
                   batch_size=args.batch_size, workers=args.workers, progress=not args.quiet)
    if args.command == "add":
        report = add(args.input, args.database, replace=args.replace, **options)
    else:
        report = update(args.input, args.database, **options)
    return print_report(report, verb)


def _delete(args: argparse.Namespace) -> int:
    from ..maintenance import delete

    ids = list(args.ids)
    if args.ids_file:
        with open(args.ids_file, encoding="utf-8") as f:
            ids += [line.strip() for line in f if line.strip()]
    if not ids:
        raise UsageError("no ids: give them after the database or --ids FILE")
    unknown = delete(args.database, ids)
    for mol_id in unknown:
        print(f"korvane: not in the database: {mol_id}", file=sys.stderr)
    print(f"korvane: deleted {len(set(ids)) - len(unknown)} molecules from {args.database}", file=sys.stderr)
    return 1 if unknown else 0


# repair and upgrade run in cli/maintenance.py; their parsers are built here
# with the other writing commands.
COMMANDS = {"build": _build, "add": _change, "update": _change, "delete": _delete}
