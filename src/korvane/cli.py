"""The ``korvane`` command: build, add, update, search and describe databases.

Results go to standard output as tab-separated text; progress bars, timings
and messages go to standard error. The exit status is 0 on success, 1 when
something failed or was skipped, 2 for a usage error.
"""

from __future__ import annotations

import argparse
import json
import os
import logging
import sys
import time
from typing import Any, List, Optional, Sequence, Tuple

from . import __version__, options

log = logging.getLogger("korvane")

DESCRIPTION = """\
korvane: molecular-fingerprint similarity search.

Build a database from a file of molecules, then search it with SMILES:

  korvane build molecules.smi molecules.h5
  korvane search molecules.h5 "CC(=O)Oc1ccccc1C(=O)O" --threshold 0.6
  korvane search molecules.h5 --queries queries.smi -k 10 > hits.tsv
  korvane add new.smi molecules.h5
  korvane update corrected.smi molecules.h5
  korvane info molecules.h5
  korvane serve molecules.h5              # a search page at http://127.0.0.1:8765/
  korvane matrix molecules.h5 -t 0.7 -o neighbours.npz
  korvane cluster molecules.h5 -t 0.6 -o clusters.tsv
  korvane pick molecules.h5 -n 100
  korvane substructure pattern.h5 "c1ccncc1"

Molecule files: SMILES files (one "SMILES id" a line: .smi, .smiles, .ism,
.txt), CSV or TSV tables with a header row (.csv, .tsv; the delimiter is
guessed, or --delimiter), SD files (.sdf; ids from the title line or
--id-property), optionally gzipped (.gz). A file without ids is numbered by
line (--auto-ids PREFIX to choose). Run "korvane COMMAND --help" for the
options of a command.
"""

BUILD_EPILOG = """\
Molecules that cannot be stored are skipped and reported on standard error
with their line numbers: SMILES that RDKit cannot parse, missing, duplicate
or too long ids (see --id-chars), ids with tabs or line breaks, lines that are
not UTF-8. The exit status is then 1, but the database holds every other
molecule; a build that can store no molecule writes no database.

Fingerprint kinds: morgan (default; --radius, --bits), feature-morgan (--radius,
--bits), atom-pair (--bits), torsion (--bits), rdkit (--bits, --min-path,
--max-path), maccs (167 bits), pattern (--bits; substructure screening);
--chiral and --counts where the kind has them. The kind and its parameters
are stored in the database; queries and later additions use them.
"""

SEARCH_EPILOG = """\
Output: one line per hit, tab-separated: query, rank, id, score, smiles; best
hits first within a query (rank 1). "query" is the query's id from --queries,
or the query as given on the command line. Scores are printed as the shortest
text of their single-precision value. Hits of a query file are written as
they are found, a chunk of queries at a time; nothing is written before the
first hits are known. A query is a SMILES or a fingerprint text of "0" and
"1". Exit status: 0 on success, 1 when a query or molecule was skipped or a
file could not be read, 2 for wrong usage.

Examples:
  korvane search db.h5 "c1ccccc1O" --threshold 0.5
  korvane search db.h5 "c1ccccc1O" -k 10                   # the 10 nearest
  korvane search db.h5 "c1ccccc1O" -k 10 -t 0.6            # at most 10 hits of at least 0.6
  korvane search db.h5 --queries q.smi --disk --times > hits.tsv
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


SERVE_EPILOG = """\
A search page at / (hits as structure drawings, a CSV
download) and a JSON API described at /docs: /api/search, /api/batch,
/api/molecules/ID, /api/info, /api/depict.svg. Read-only. Bound to
127.0.0.1 unless --host says otherwise: anyone who can reach the address can
search the database. Needs pip install 'korvane[server]'.

  korvane serve molecules.h5
  korvane serve library.shards --port 9000 --workers 8 --scheduler tcp://head:8786
  curl 'http://127.0.0.1:8765/api/search?q=c1ccccc1O&threshold=0.6&k=5'
"""


def _add_dask_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="Dask scheduler for a sharded database (default: a local cluster)")


class UsageError(ValueError):
    """An option or argument the command cannot take: exit status 2."""


def _check_search_options(args: argparse.Namespace) -> None:
    if args.threshold is not None and not 0.0 <= args.threshold <= 1.0:
        raise UsageError(f"--threshold must be between 0 and 1, not {args.threshold}")
    if args.k is not None and args.k < 1:
        raise UsageError(f"-k must be at least 1, not {args.k}")


def _is_sharded(path: str) -> bool:
    import os

    return os.path.isdir(path)


def _add_source_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("input", help="molecule file (.smi, .csv, .tsv, .sdf, optionally .gz)")
    p.add_argument("database", help="database file (HDF5)")
    p.add_argument("--id-column", metavar="NAME", help="id column of a CSV/TSV file (default: guessed)")
    p.add_argument("--smiles-column", metavar="NAME", help="SMILES column of a CSV/TSV file (default: guessed)")
    p.add_argument("--delimiter", metavar="CHAR",
                   help="field delimiter of a CSV/TSV file (default: guessed from the header: , ; or tab)")
    p.add_argument("--id-property", metavar="NAME", help="SD-file property holding the ids (default: the title line)")
    p.add_argument("--auto-ids", nargs="?", const=True, default=None, metavar="PREFIX",
                   help="number the molecules by line, after PREFIX if given (a file without ids is numbered "
                        "anyway)")
    p.add_argument("--batch-size", type=int, default=50_000, metavar="N",
                   help="molecules read and written at a time (default: %(default)s)")
    p.add_argument("--workers", type=int, default=None, metavar="N",
                   help="fingerprinting processes (default: one per core)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bars")


def _add_writing_commands(sub) -> None:
    p = sub.add_parser("build", help="build a database from a molecule file", epilog=BUILD_EPILOG + "\n" + SHARDS_EPILOG,
                       formatter_class=argparse.RawDescriptionHelpFormatter,
                       description="Build a new database from a file of molecules, then cluster it.")
    _add_source_options(p)
    p.add_argument("--fingerprint", default="morgan", metavar="KIND",
                   choices=["morgan", "feature-morgan", "atom-pair", "torsion", "rdkit", "maccs", "pattern"],
                   help="fingerprint kind (default: %(default)s)")
    p.add_argument("--radius", type=int, default=2, help="Morgan radius (default: %(default)s)")
    p.add_argument("--bits", type=int, default=1024, help="fingerprint bits (default: %(default)s)")
    p.add_argument("--min-path", type=int, default=1, help="rdkit kind: shortest path (default: %(default)s)")
    p.add_argument("--max-path", type=int, default=7, help="rdkit kind: longest path (default: %(default)s)")
    p.add_argument("--chiral", action="store_true", help="tell stereo isomers apart (morgan, atom-pair, torsion)")
    p.add_argument("--counts", action="store_true", help="count simulation (all kinds but maccs and pattern)")
    p.add_argument("--id-chars", type=int, default=None, metavar="N",
                   help="longest molecule id in bytes, 1 to 63 (default: what the first 50,000 ids need, "
                        "at least 15)")
    p.add_argument("--cluster-threshold", type=float, default=options.DEFAULT_CLUSTER_THRESHOLD, metavar="T",
                   help="Tanimoto threshold of the clustering (default: %(default)s)")
    p.add_argument("--info", default="", help="free text to store in the database")
    p.add_argument("--overwrite", action="store_true", help="replace an existing database")
    p.add_argument("--shards", type=int, default=None, metavar="N",
                   help="build a sharded database of N files in the folder DATABASE, on Dask")
    _add_dask_options(p)

    p = sub.add_parser("add", help="add molecules to a database",
                       description="Add molecules to a database and cluster what changed. Ids already in the "
                                   "database are skipped (use update).")
    _add_source_options(p)
    _add_dask_options(p)
    p = sub.add_parser("update", help="replace molecules of a database",
                       description="Replace the SMILES and fingerprints of molecules already in a database, "
                                   "matched by id. Unknown ids are skipped (use add).")
    _add_source_options(p)
    _add_dask_options(p)



def _add_maintenance_commands(sub) -> None:
    p = sub.add_parser("delete", help="delete molecules from a database",
                       description="Delete molecules by id and cluster what changed, as one step: an interrupted "
                                   "delete leaves the database as it was. Unknown ids are reported (exit status 1).")
    p.add_argument("database", help="database file")
    p.add_argument("ids", nargs="*", help="ids to delete")
    p.add_argument("--ids", dest="ids_file", metavar="FILE", help="a file of ids to delete, one a line")

    p = sub.add_parser("ids", help="list the ids of a database", description="Every id, one a line.")
    p.add_argument("database", help="database file")

    p = sub.add_parser("export", help="write a database out as a SMILES or FPS file",
                       description="Write the molecules as a SMILES file (SMILES id), or their fingerprints in "
                                   "the FPS 1.0 exchange format that other fingerprint tools read.")
    p.add_argument("database", help="database file")
    p.add_argument("--format", choices=["smi", "fps"], default="smi", help="output format (default: %(default)s)")
    p.add_argument("-o", "--output", metavar="FILE", help="write here instead of standard output")

    p = sub.add_parser("repair", help="finish or undo what an interrupted command left",
                       description="Roll back a half-written call, cluster the molecules an interrupted add left "
                                   "unclustered (no search finds them before), add a missing SMILES store, store "
                                   "the id index again, and remove what killed builds of DATABASE left beside it.")
    p.add_argument("database", help="database file or sharded folder")

    p = sub.add_parser("upgrade", help="bring a database up to this version of korvane",
                       description="Adds the SMILES store (the hits' SMILES kept beside their fingerprints, for "
                                   "fast searches with SMILES) to a database written by an older korvane, from its "
                                   "molecule table. Safe to run again; an interrupted upgrade leaves the file as "
                                   "it was. For a sharded folder, every shard.")
    p.add_argument("database", help="database file or sharded folder")

    p = sub.add_parser("info", help="describe a database",
                       description="Molecules, bins, clusters, fingerprint parameters and file size. The "
                                   "molecules are loaded and checked as a search loads them: damage that a "
                                   "search would refuse fails the command.")
    p.add_argument("database", help="database file or sharded folder")
    p.add_argument("--json", action="store_true", help="print JSON instead of name<TAB>value lines")
    p.add_argument("--check", action="store_true",
                   help="also check the cluster fingerprints, the molecule table and molecules that no "
                        "cluster holds (about ten times slower)")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="korvane", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"korvane {__version__}")
    parser.add_argument("-v", "--verbose", action="store_true", help="also log the core's progress lines")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    _add_writing_commands(sub)
    p = sub.add_parser("search", help="search a database", epilog=SEARCH_EPILOG,
                       formatter_class=argparse.RawDescriptionHelpFormatter,
                       description="Find the molecules similar to one or more queries.")
    p.add_argument("database", help="database file")
    p.add_argument("query", nargs="*", help="query SMILES (or fingerprint texts)")
    p.add_argument("--queries", metavar="FILE", help="molecule file of queries (.smi, .csv, .tsv, .sdf, .gz)")
    p.add_argument("--id-column", metavar="NAME", help="id column of a CSV/TSV query file (default: guessed)")
    p.add_argument("--smiles-column", metavar="NAME", help="SMILES column of a CSV/TSV query file (default: guessed)")
    p.add_argument("--delimiter", metavar="CHAR", help="field delimiter of a CSV/TSV query file (default: guessed)")
    p.add_argument("-t", "--threshold", type=float, default=None, metavar="T",
                   help="lowest Tanimoto score (default: 0.7; with -k and no -t: 0, the N nearest)")
    p.add_argument("-k", type=int, default=None, metavar="N",
                   help="at most N hits per query, best first (with -t, those that reach T)")
    p.add_argument("--metric", choices=["tanimoto", "dice", "cosine", "tversky"], default="tanimoto",
                   help="similarity to rank by (default tanimoto); scores as RDKit's DataStructs functions")
    p.add_argument("--alpha", type=float, default=0.5, metavar="A",
                   help="Tversky weight of the query's own bits, 0 to 1 (default 0.5)")
    p.add_argument("--beta", type=float, default=0.5, metavar="B",
                   help="Tversky weight of the molecule's own bits, 0 to 1 (default 0.5)")
    p.add_argument("--disk", action="store_true", help="read members from disk (little memory, slower)")
    p.add_argument("--batch", action="store_true",
                   help="search all queries in one batch (by default a file's queries are searched 256 at a time, "
                        "their hits written as they come)")
    p.add_argument("--format", choices=["tsv", "csv", "json"], default="tsv",
                   help="output format (default: %(default)s; json: one object a query)")
    p.add_argument("--empty", action="store_true", help="a row for each query without hits too (rank 0)")
    p.add_argument("--no-smiles", action="store_true", help="leave out the hits' SMILES")
    p.add_argument("--no-header", action="store_true", help="leave out the header line")
    p.add_argument("--times", action="store_true", help="report each query's hits and time on standard error")
    _add_dask_options(p)

    _add_maintenance_commands(sub)
    _add_serve_command(sub)
    from .cli_analysis import add_commands

    add_commands(sub)
    return parser


def _add_serve_command(sub) -> None:
    p = sub.add_parser("serve", help="serve a search page and a JSON API", epilog=SERVE_EPILOG,
                       formatter_class=argparse.RawDescriptionHelpFormatter,
                       description="Serve a database over HTTP until interrupted (Ctrl-C).")
    p.add_argument("database", help="database file or sharded folder")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default: %(default)s)")
    p.add_argument("--port", type=int, default=8765, help="port (default: %(default)s; 0: any free port)")
    p.add_argument("--mode", choices=["memory", "disk"], default="memory",
                   help="memory: every fingerprint in memory (fastest); disk: read members from the file "
                        "(default: %(default)s)")
    p.add_argument("--workers", type=int, default=None, metavar="N",
                   help="threads that run searches at once (default: one per core)")
    p.add_argument("--max-k", type=int, default=1000, metavar="N", help="most hits a query may ask for "
                   "(default: %(default)s)")
    p.add_argument("--max-batch", type=int, default=256, metavar="N",
                   help="most queries in one batch request (default: %(default)s)")
    p.add_argument("--max-query-chars", type=int, default=2000, metavar="N",
                   help="longest query SMILES (default: %(default)s)")
    _add_dask_options(p)


def _fingerprint_type(args: argparse.Namespace):
    from .fingerprints import FingerprintType

    return FingerprintType(args.fingerprint, fp_size=args.bits, radius=args.radius, min_path=args.min_path,
                           max_path=args.max_path, chiral=args.chiral, counts=args.counts)


def _report(report, verb: str) -> int:
    print(f"korvane: {verb} {report.stored} molecules in {report.path} ({report.seconds:.1f} s)", file=sys.stderr)
    if report.skipped_count:
        for s in report.skipped:
            print(f"korvane: skipped line {s.line} ({s.id if s.id is not None else 'no id'}): {s.reason}",
                  file=sys.stderr)
        if report.skipped_count > len(report.skipped):
            print(f"korvane: ... {report.skipped_count - len(report.skipped)} more skipped", file=sys.stderr)
        print(f"korvane: skipped {report.skipped_count} molecules in all", file=sys.stderr)
        return 1
    return 0


def _queries(args: argparse.Namespace) -> List[Tuple[str, str]]:
    from .sources import read_molecules

    queries = [(q, q) for q in args.query]
    if args.queries:
        for m in read_molecules(args.queries, auto_ids=False, id_column=args.id_column,
                                smiles_column=args.smiles_column, delimiter=args.delimiter):
            if m.problem is not None:
                print(f"korvane: skipped line {m.line} of {args.queries}: {m.problem}", file=sys.stderr)
                continue
            queries.append((m.id if m.id else f"line{m.line}", m.smiles))
    return queries


def _open_engine(args: argparse.Namespace):
    """A file engine, or a sharded engine for a folder."""
    mode = "disk" if args.disk else "memory"
    if _is_sharded(args.database):
        from .distributed import ShardedSearchEngine

        return ShardedSearchEngine(args.database, client=args.scheduler, mode=mode)
    from .search import SearchEngine

    return SearchEngine(args.database, mode=mode)


#: Queries searched together when they come from a file.
_CHUNK = 256


def _search(args: argparse.Namespace) -> int:
    from tqdm.auto import tqdm

    from .output import HitWriter

    if args.threshold is None:
        args.threshold = 0.0 if args.k is not None else 0.7
    queries = _queries(args)
    if not queries:
        raise UsageError("no queries: give SMILES after the database or --queries FILE")
    status = 0
    writer = HitWriter(sys.stdout, args.format, header=not args.no_header, empty=args.empty,
                       smiles=not args.no_smiles)
    t0 = time.perf_counter()
    with _open_engine(args) as engine:
        if args.times:
            print(f"korvane: opened {engine.num_mols} molecules ({engine.mode} mode) in "
                  f"{(time.perf_counter() - t0) * 1000:.0f} ms", file=sys.stderr)
        chunk = len(queries) if args.batch else (1 if args.times else _CHUNK)
        with tqdm(total=len(queries), desc="searching", unit=" query", disable=None if args.queries else True,
                  file=sys.stderr) as bar:
            for start in range(0, len(queries), chunk):
                part = queries[start : start + chunk]
                status |= _search_part(engine, part, args, writer)
                bar.update(len(part))
    writer.close()
    return status


def _search_part(engine, part: List[Tuple[str, str]], args: argparse.Namespace, writer) -> int:
    """Searches some queries together and writes their hits; a query that is
    not one is reported and skipped. Returns 1 when one was skipped."""
    status = 0
    good: List[Tuple[str, Any]] = []
    for name, q in part:
        try:
            good.append((name, engine._queries.encode_packed(q)))
        except ValueError as e:
            print(f"korvane: skipped query {name}: {e}", file=sys.stderr)
            status = 1
    if not good:
        return status
    t = time.perf_counter()
    metric = {"metric": args.metric, "alpha": args.alpha, "beta": args.beta}
    if len(good) == 1:
        results = [engine.search(good[0][1], args.threshold, args.k, smiles=not args.no_smiles, **metric)]
    else:
        import numpy as np

        rows = np.stack([row for _, row in good])
        results = engine.batch_search(rows, args.threshold, args.k, smiles=not args.no_smiles, **metric)
    if args.times:
        ms = (time.perf_counter() - t) * 1000
        if len(good) == 1:
            print(f"korvane: query {good[0][0]}: {len(results[0])} hits in {ms:.2f} ms", file=sys.stderr)
        else:
            print(f"korvane: {len(good)} queries in {ms:.1f} ms ({ms / len(good):.2f} ms a query)", file=sys.stderr)
    for (name, _), hits in zip(good, results):
        writer.write(name, hits)
    return status


def _delete(args: argparse.Namespace) -> int:
    from .maintenance import delete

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


def _export(args: argparse.Namespace) -> int:
    from . import export

    write = {"ids": export.write_ids, "smi": export.write_smi, "fps": export.write_fps}[
        "ids" if args.command == "ids" else args.format]
    output = getattr(args, "output", None)
    if output:
        partial = output + ".partial"
        with open(partial, "w", encoding="utf-8") as out:
            n = write(args.database, out)
        os.replace(partial, output)
    else:
        n = write(args.database, sys.stdout)
    print(f"korvane: wrote {n} molecules", file=sys.stderr)
    return 0


def _repair(args: argparse.Namespace) -> int:
    if _is_sharded(args.database):
        from .distributed import repair as sharded_repair

        manifest = sharded_repair(args.database)
        print(f"korvane: repaired {args.database} ({len(manifest.shards)} shards, {manifest.molecules} molecules)",
              file=sys.stderr)
        return 0
    from .maintenance import repair

    clustered = repair(args.database)
    print(f"korvane: repaired {args.database}" + (f" (clustered {len(clustered)} bins)" if clustered else ""),
          file=sys.stderr)
    return 0


def _upgrade(args: argparse.Namespace) -> int:
    from .maintenance import upgrade

    paths = [args.database]
    if _is_sharded(args.database):
        from .distributed.manifest import read_manifest

        manifest = read_manifest(args.database)
        paths = [manifest.path(k) for k in range(len(manifest.shards))]
    for path in paths:
        upgrade(path)
    print(f"korvane: upgraded {len(paths)} database file{'s' if len(paths) != 1 else ''}", file=sys.stderr)
    return 0


def _info(args: argparse.Namespace) -> int:
    from .info import info

    if _is_sharded(args.database):
        from .distributed import info as sharded_info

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


def _build(args: argparse.Namespace) -> int:
    if args.shards is not None:
        from .distributed import build as sharded_build

        sharded = sharded_build(args.input, args.database, shards=args.shards, client=args.scheduler,
                                fingerprint=_fingerprint_type(args), id_column=args.id_column,
                                smiles_column=args.smiles_column,
                                mol_id_max_chars=args.id_chars if args.id_chars is not None else 15,
                                cluster_threshold=args.cluster_threshold, info=args.info,
                                batch_size=args.batch_size, overwrite=args.overwrite, progress=not args.quiet)
        return _report(sharded, "stored")
    from .builder import build

    report = build(args.input, args.database, fingerprint=_fingerprint_type(args),
                   id_column=args.id_column, smiles_column=args.smiles_column, delimiter=args.delimiter,
                   id_property=args.id_property, auto_ids=args.auto_ids, mol_id_max_chars=args.id_chars,
                   cluster_threshold=args.cluster_threshold, info=args.info, batch_size=args.batch_size,
                   workers=args.workers, overwrite=args.overwrite, progress=not args.quiet)
    return _report(report, "stored")


def _change(args: argparse.Namespace) -> int:
    verb = "added" if args.command == "add" else "updated"
    if _is_sharded(args.database):
        from . import distributed

        change = distributed.add if args.command == "add" else distributed.update
        sharded = change(args.input, args.database, client=args.scheduler, id_column=args.id_column,
                         smiles_column=args.smiles_column, batch_size=args.batch_size, progress=not args.quiet)
        return _report(sharded, verb)
    from .builder import add, update

    fn = add if args.command == "add" else update
    report = fn(args.input, args.database, id_column=args.id_column, smiles_column=args.smiles_column,
                delimiter=args.delimiter, id_property=args.id_property, auto_ids=args.auto_ids,
                batch_size=args.batch_size, workers=args.workers, progress=not args.quiet)
    return _report(report, verb)


def _serve(args: argparse.Namespace) -> int:
    try:
        from .server import ServerLimits, serve
    except ImportError as e:
        raise ImportError(f"korvane serve needs pip install 'korvane[server]' ({e})") from e

    for option, value in (("--workers", args.workers), ("--max-k", args.max_k), ("--max-batch", args.max_batch),
                          ("--max-query-chars", args.max_query_chars)):
        if value is not None and value < 1:
            raise UsageError(f"{option} must be at least 1, not {value}")
    if not 0 <= args.port <= 65535:
        raise UsageError(f"--port must be between 0 and 65535, not {args.port}")
    limits = ServerLimits(max_k=args.max_k, max_batch=args.max_batch, max_smiles_chars=args.max_query_chars)

    def ready(url: str, holder) -> None:
        print(f"korvane: serving {args.database} ({holder.engine.num_mols} molecules, {holder.engine.mode} mode, "
              f"{holder.threads} search threads) at {url} (API: {url}docs); Ctrl-C stops", file=sys.stderr,
              flush=True)

    serve(args.database, host=args.host, port=args.port, mode=args.mode, threads=args.workers,
          scheduler=args.scheduler, limits=limits, log_level="info" if args.verbose else "warning", ready=ready)
    print("korvane: stopped", file=sys.stderr)
    return 0


def _search_command(args: argparse.Namespace) -> int:
    _check_search_options(args)
    return _search(args)


_COMMANDS = {"build": _build, "add": _change, "update": _change, "search": _search_command, "upgrade": _upgrade,
             "repair": _repair,
             "delete": _delete, "ids": _export, "export": _export, "info": _info, "serve": _serve}


def _command(name: str):
    from .cli_analysis import COMMANDS

    return _COMMANDS.get(name) or COMMANDS[name]


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line ``argv`` (default: sys.argv[1:]); returns the exit status."""
    args = _parser().parse_args(argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING, stream=sys.stderr,
                        format="korvane: %(message)s")
    if not args.verbose:
        logging.getLogger("korvane.core").setLevel(logging.WARNING)
        # Dask sets its loggers to INFO when imported: its cluster's start and
        # stop would pass the root logger's level.
        for handler in logging.getLogger().handlers:
            handler.setLevel(logging.WARNING)
    # The command reports skipped molecules itself, line by line.
    build_log = logging.getLogger("korvane.build")
    level = build_log.level
    build_log.setLevel(logging.ERROR)
    try:
        return _command(args.command)(args)
    except KeyboardInterrupt:
        print("korvane: interrupted", file=sys.stderr)
        return 130
    except UsageError as e:
        print(f"korvane: error: {e}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        return 1
    except (OSError, ValueError, TypeError, RuntimeError, KeyError, ImportError) as e:
        # A KeyError's text is the repr of its message.
        message = e.args[0] if isinstance(e, KeyError) and e.args else e
        print(f"korvane: error: {message}", file=sys.stderr)
        return 1
    finally:
        build_log.setLevel(level)
