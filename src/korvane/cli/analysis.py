"""The analysis commands: matrix, cluster, pick and substructure."""

from __future__ import annotations

import argparse
import os
import sys

from ..analysis import butina, pick_diverse, similarity_matrix, sphere_exclusion
from ..analysis.database import open_database
from .args import Formatter, UsageError, check_at_least_one, check_options, output

MATRIX_EPILOG = """\
Output: with -o FILE.npz, numpy arrays (the sparse matrix as
scipy.sparse.save_npz writes it, which scipy.sparse.load_npz reads, plus the
arrays "ids" and "column_ids"); otherwise tab-separated text, to -o FILE.tsv
or standard output: query, id, score a line (row id, column id, score). Rows
and columns of the N x N matrix are the molecules in database order (that of
"korvane export --format fps"); a molecule is not listed as its own neighbour.
A query of --queries that cannot be read is left out of the matrix and named
on standard error, which ends with the matrix's shape and number of scores.
Exit status: 0 on success; 1 when a query was left out (the matrix of the
others is written) or a file cannot be read; 2 for a bad command line (-t 1.5, -o naming neither a .npz
nor a .tsv file).

Examples:
  korvane matrix db.h5 -t 0.7 -o neighbours.npz
  korvane matrix db.h5 --queries actives.smi -t 0.5 -k 10 -o hits.tsv
  korvane matrix db.h5 --queries other.h5 -t 0.8 > pairs.tsv
"""

CLUSTER_EPILOG = """\
Output: tab-separated text, one line per molecule: id, cluster (numbered from
1, in the order the clusters are formed: for butina the largest first), and
centroid (1 for the cluster's centroid or leader, 0 otherwise). butina gives
the clusters of RDKit's Butina.ClusterData on the molecules in database order
with the cutoff 1 - T; sphere takes the molecules in database order, each one
in no cluster yet leading a new cluster of the molecules of no cluster yet
that reach T. Written to standard output, or to -o FILE (beside it, and moved
there once complete); standard error says how many clusters were formed.
Exit status: 0 on success, 1 when DATABASE cannot be read, 2 for a bad
command line (-t 1.5, --threads -1).

Examples:
  korvane cluster molecules.h5 -t 0.6 -o clusters.tsv
  korvane cluster molecules.h5 --method sphere -t 0.7 > clusters.tsv
"""

PICK_EPILOG = """\
Output: tab-separated text on standard output, or in -o FILE (beside it,
and moved there once complete): a header line, then rank (from 1, in the
order picked), id and distance (1 - Tanimoto to the nearest earlier pick;
empty for the first pick and for the seeds). Exit status: 0 on success, 1
when a seed is not in the database or given twice, when N is below the
number of seeds or above the number of molecules, or when DATABASE cannot be
read; 2 for a bad command line (-n 0).

Examples:
  korvane pick molecules.h5 -n 100 -o picks.tsv
  korvane pick molecules.h5 -n 50 --seeds MOL1 MOL2
"""

SUBSTRUCTURE_EPILOG = """\
Output: tab-separated text on standard output: a header line (none with
--no-header), then the id and SMILES of each molecule holding the query, by
id; standard error says how many hold it. Exit status: 0 on success, also
when no molecule holds the query; 1 when RDKit cannot read the query or
DATABASE cannot be read; 2 for a bad command line (-k 0, --workers -1).

Examples:
  korvane substructure pattern.h5 "c1ccncc1"
  korvane substructure molecules.h5 "[OH]c1ccccc1" -k 20
  korvane substructure molecules.h5 "c1ccccc1O" --query-format smiles
"""


def add_parsers(sub) -> None:
    """Adds the parsers of the analysis commands to ``sub``."""
    p = sub.add_parser("matrix", help="similarity matrix of a database (N x N), or of queries against it",
                       description="The Tanimoto scores that reach T between the molecules of a database, or "
                                   "between queries and the database, as a sparse matrix.",
                       epilog=MATRIX_EPILOG, formatter_class=Formatter)
    p.add_argument("database", help="database file")
    p.add_argument("--queries", metavar="FILE",
                   help="molecule file (.smi, .csv, .tsv, .sdf, .gz) or a second database: an N x M matrix")
    p.add_argument("-t", "--threshold", type=float, default=0.7, metavar="T", help="lowest score (default: 0.7)")
    p.add_argument("-k", type=int, default=None, metavar="K", help="keep each row's K best scores")
    _add_common(p, "matrix (.npz or .tsv; default: .tsv text on standard output)")

    p = sub.add_parser("cluster", help="cluster a database (Taylor-Butina or sphere exclusion)",
                       description="Cluster every molecule of a database at a Tanimoto threshold.",
                       epilog=CLUSTER_EPILOG, formatter_class=Formatter)
    p.add_argument("database", help="database file")
    p.add_argument("-t", "--threshold", type=float, default=0.6, metavar="T",
                   help="Tanimoto threshold of neighbours (default: 0.6)")
    p.add_argument("--method", choices=["butina", "sphere"], default="butina", help="default: %(default)s")
    _add_common(p, "clusters (default: standard output)")

    p = sub.add_parser("pick", help="pick diverse molecules (MaxMin)", epilog=PICK_EPILOG, formatter_class=Formatter,
                       description="Pick N molecules by MaxMin: each one the farthest (1 - Tanimoto) from those "
                                   "picked before it, starting from the seeds or from the molecule farthest from "
                                   "the mean fingerprint.")
    p.add_argument("database", help="database file")
    p.add_argument("-n", type=int, required=True, metavar="N", help="molecules to pick (seeds included)")
    p.add_argument("--seeds", nargs="+", metavar="ID", help="ids to start from")
    p.add_argument("-o", "--output", metavar="FILE", help="write here instead of standard output")

    p = sub.add_parser("substructure", help="find the molecules that hold a substructure",
                       description="The molecules holding QUERY (SMARTS, or SMILES with --query-format smiles), "
                                   "exactly as RDKit's HasSubstructMatch finds them. On a database built with "
                                   "--fingerprint pattern only the molecules whose fingerprints hold the query's "
                                   "bits are matched; on any other, every molecule is (about 0.1 ms each per "
                                   "core).",
                       epilog=SUBSTRUCTURE_EPILOG, formatter_class=Formatter)
    p.add_argument("database", help="database file (fastest built with --fingerprint pattern)")
    p.add_argument("query", help="SMARTS (or SMILES with --query-format smiles)")
    kind = p.add_mutually_exclusive_group()
    kind.add_argument("--query-format", choices=["smarts", "smiles"], default="smarts",
                      help="read QUERY as SMARTS (default; [OH] is an oxygen with one hydrogen) or as SMILES "
                           "(a molecule, whose atoms match by element only)")
    # The older spellings of the two formats.
    kind.add_argument("--smarts", dest="query_format", action="store_const", const="smarts", help=argparse.SUPPRESS)
    kind.add_argument("--smiles", dest="query_format", action="store_const", const="smiles", help=argparse.SUPPRESS)
    p.add_argument("-k", type=int, default=None, metavar="K", help="at most K molecules (the smallest ids)")
    p.add_argument("--workers", type=int, default=0, metavar="N",
                   help="processes that match the candidates (default: 0, one per core)")
    p.add_argument("--no-header", action="store_true", help="leave out the header line")


def _add_common(p: argparse.ArgumentParser, output: str) -> None:
    p.add_argument("--threads", type=int, default=0, metavar="N", help="search threads (default: every core)")
    p.add_argument("-o", "--output", metavar="FILE", help=f"write the {output} here")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")


def _matrix(args: argparse.Namespace) -> int:
    check_options(args)
    suffix = os.path.splitext(args.output)[1].lower() if args.output else ".tsv"
    if suffix not in (".npz", ".tsv"):
        raise UsageError(f"-o must name a .npz or .tsv file, not {args.output}")
    m = similarity_matrix(args.database, args.threshold, queries=args.queries, k=args.k, threads=args.threads,
                          progress=not args.quiet)
    if args.output:
        m.save(args.output)
    else:
        m.write_tsv(sys.stdout)
    rows, cols = m.matrix.shape
    print(f"korvane: {rows} x {cols} matrix, {m.matrix.nnz} scores", file=sys.stderr)
    if m.left_out:
        print(f"korvane: left out {len(m.left_out)} queries that could not be read", file=sys.stderr)
        return 1
    return 0


def _cluster(args: argparse.Namespace) -> int:
    check_options(args)
    method = butina if args.method == "butina" else sphere_exclusion
    clusters = method(args.database, args.threshold, threads=args.threads, progress=not args.quiet)
    with output(args.output) as out:
        out.write("id\tcluster\tcentroid\n")
        for number, cluster in enumerate(clusters, start=1):
            for place, mol_id in enumerate(cluster):
                out.write(f"{mol_id}\t{number}\t{1 if place == 0 else 0}\n")
    print(f"korvane: {len(clusters)} clusters of {sum(map(len, clusters))} molecules", file=sys.stderr)
    return 0


def _pick(args: argparse.Namespace) -> int:
    check_at_least_one(("-n", args.n))
    picks = pick_diverse(args.database, args.n, seed_ids=args.seeds)
    with output(args.output) as out:
        out.write("rank\tid\tdistance\n")
        for rank, p in enumerate(picks, start=1):
            out.write(f"{rank}\t{p.id}\t{'' if p.distance is None else repr(p.distance)}\n")
    return 0


def _substructure(args: argparse.Namespace) -> int:
    check_options(args)
    if args.workers < 0:
        raise UsageError(f"--workers must be 0 (one per core) or more, not {args.workers}")
    with open_database(args.database) as engine:
        hits = engine.substructure(args.query, k=args.k, query_format=args.query_format,
                                   workers=args.workers)
    if not args.no_header:
        sys.stdout.write("id\tsmiles\n")
    for h in hits:
        sys.stdout.write(f"{h.id}\t{h.smiles}\n")
    print(f"korvane: {len(hits)} molecules hold the query", file=sys.stderr)
    return 0


COMMANDS = {"matrix": _matrix, "cluster": _cluster, "pick": _pick, "substructure": _substructure}
