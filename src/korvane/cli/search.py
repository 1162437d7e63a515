"""The search command: the hits of queries given on the command line or in
a file, written as they are found."""

from __future__ import annotations

import argparse
import sys
import time
from typing import List, Optional, Tuple

import numpy as np

from ..engine import Engine
from ..limits import DEFAULT_METRIC, METRICS
from ..opener import open as open_engine
from ..queries import SearchRequest
from .args import Formatter, UsageError, add_dask_options, check_options

SEARCH_EPILOG = """\
Output: one line per hit, tab-separated: query, rank, id, score, smiles, then
the properties the database keeps (korvane build --keep), one column each; best
hits first within a query (rank 1). "query" is the query's id from --queries,
or the query as given on the command line. Scores are printed as the shortest
text of their single-precision value. Hits of a query file are written as
they are found, a chunk of queries at a time; nothing is written before the
first hits are known. A query is a SMILES or a fingerprint text of "0" and
"1" (on the command line or in --queries), or a fingerprint in FPS hex
(--hex, --fps). Exit status: 0 on success, 1 when a query or molecule was skipped or a
file could not be read, 2 for a bad command line (an unknown option, or a
value an option cannot take: -t 1.5, --alpha 2, --alpha without --metric
tversky).

--plot FILE also draws a histogram of the hits' scores into FILE (PNG, or
the format its suffix names: .svg, .pdf), in 20 bins of 0.05 from 0 to 1, as
the search page of korvane serve does; titled by the query, or "N queries"
when there are several, whose hits are then counted together. It needs
matplotlib (pip install matplotlib), and is refused before any search when
matplotlib is missing or the file's folder is not there.

Examples:
  korvane search db.h5 "c1ccccc1O" --threshold 0.5
  korvane search db.h5 "c1ccccc1O" -k 10                   # the 10 nearest
  korvane search db.h5 "c1ccccc1O" -k 10 -t 0.6            # at most 10 hits of at least 0.6
  korvane search db.h5 --queries q.smi --disk --times > hits.tsv
  korvane search db.h5 --fps queries.fps -k 10             # fingerprints made elsewhere
  korvane search db.h5 "c1ccccc1O" -t 0.3 --plot scores.png # and a histogram of the scores
"""



def add_parser(sub) -> None:
    p = sub.add_parser("search", help="search a database", epilog=SEARCH_EPILOG,
                       formatter_class=Formatter,
                       description="Find the molecules similar to one or more queries.")
    p.add_argument("database", help="database file")
    p.add_argument("query", nargs="*", help="query SMILES (or fingerprint texts)")
    p.add_argument("--queries", metavar="FILE", help="molecule file of queries (.smi, .csv, .tsv, .sdf, .gz)")
    p.add_argument("--fps", metavar="FILE", help="FPS file of query fingerprints (ids from the file; its "
                   "#num_bits and korvane #type must be the database's)")
    p.add_argument("--hex", action="append", default=[], metavar="HEX",
                   help="a query fingerprint in FPS hex (bit j in byte j // 8 at bit j %% 8); repeatable")
    p.add_argument("--id-column", metavar="NAME", help="id column of a CSV/TSV query file (default: guessed)")
    p.add_argument("--smiles-column", metavar="NAME", help="SMILES column of a CSV/TSV query file (default: guessed)")
    p.add_argument("--delimiter", metavar="CHAR", help="field delimiter of a CSV/TSV query file (default: guessed)")
    p.add_argument("-t", "--threshold", type=float, default=None, metavar="T",
                   help="lowest Tanimoto score (default: 0.7; with -k and no -t: 0, the N nearest)")
    p.add_argument("-k", type=int, default=None, metavar="N",
                   help="at most N hits per query, best first (with -t, those that reach T)")
    p.add_argument("--metric", choices=list(METRICS), default=DEFAULT_METRIC,
                   help="similarity to rank by (default tanimoto); scores as RDKit's DataStructs functions")
    p.add_argument("--alpha", type=float, default=None, metavar="A",
                   help="with --metric tversky: weight of the query's own bits, 0 to 1 (default 0.5)")
    p.add_argument("--beta", type=float, default=None, metavar="B",
                   help="with --metric tversky: weight of the molecule's own bits, 0 to 1 (default 0.5)")
    p.add_argument("--disk", action="store_true", help="read members from disk (little memory, slower)")
    p.add_argument("--batch", action="store_true",
                   help="search all queries in one batch (by default a file's queries are searched 256 at a time, "
                        "their hits written as they come)")
    p.add_argument("--format", choices=["tsv", "csv", "json", "sdf"], default="tsv",
                   help="output format (default: %(default)s; json: one object a query; sdf: an SD record a hit, "
                        "the molecule drawn in 2D with query, rank, id, score and smiles as tags)")
    p.add_argument("--empty", action="store_true", help="a row for each query without hits too (rank 0)")
    p.add_argument("--no-smiles", action="store_true", help="leave out the hits' SMILES")
    p.add_argument("--no-properties", action="store_true",
                   help="leave out the properties the database keeps (korvane build --keep)")
    p.add_argument("--no-header", action="store_true", help="leave out the header line")
    p.add_argument("--times", action="store_true", help="report each query's hits and time on standard error")
    p.add_argument("--plot", metavar="FILE",
                   help="also write a histogram of the hits' scores to FILE.png (20 bins of 0.05; with several "
                        "queries, the hits of all of them together, titled \"N queries\"); needs matplotlib: "
                        "pip install matplotlib")
    add_dask_options(p)


def _queries(args: argparse.Namespace) -> List[Tuple[str, object]]:
    """(name, query) of each query: SMILES or fingerprint texts from the
    command line and --queries, FPS bytes from --hex and --fps."""
    from ..sources import read_molecules

    queries: List[Tuple[str, object]] = [(q, q) for q in args.query]
    for h in args.hex:
        try:
            queries.append((h, bytes.fromhex(h)))
        except ValueError:
            raise UsageError(f"--hex {h!r} is not hex") from None
    if args.queries:
        for m in read_molecules(args.queries, auto_ids=False, id_column=args.id_column,
                                smiles_column=args.smiles_column, delimiter=args.delimiter):
            if m.problem is not None:
                print(f"korvane: skipped line {m.line} of {args.queries}: {m.problem}", file=sys.stderr)
                continue
            queries.append((m.id if m.id else m.smiles, m.smiles))  # an id-less query is shown by its SMILES
    return queries


def _fps_queries(path: str, engine: Engine) -> List[Tuple[str, object]]:
    """The fingerprints of an FPS query file as FPS bytes, named by their ids
    (by line where a line has none); UsageError for a header whose length or
    korvane type is not the database's. A line that holds no fingerprint is
    reported and skipped, as the encoder skips one of another length."""
    from pathlib import Path

    from ..fps import TYPE_PREFIX, fingerprint_type_of, fps_lines, read_fps_header

    fps_path = Path(path)
    try:
        header = read_fps_header(fps_path)
        own = engine.fingerprint_type
        bits = own.bits if own is not None else engine.encoder.bits
        if header.num_bits is not None and header.num_bits != bits:
            raise UsageError(f"{path}: the FPS header says #num_bits={header.num_bits}; the database holds "
                             f"{bits}-bit fingerprints")
        if header.type.startswith(TYPE_PREFIX) and own is not None and fingerprint_type_of(header, fps_path) != own:
            raise UsageError(f"{path}: the FPS #type is {header.type!r}; the database's fingerprints are "
                             f"{TYPE_PREFIX}{' '.join(f'{k}={v}' for k, v in own.parameters().items())}")
    except (OSError, ValueError) as e:
        raise UsageError(str(e)) from None
    out: List[Tuple[str, object]] = []
    for n, hexed, mol_id in fps_lines(fps_path):
        try:
            out.append((mol_id or f"line {n}", bytes.fromhex(hexed)))
        except ValueError:
            print(f"korvane: skipped line {n} of {path}: the fingerprint is not hex", file=sys.stderr)
    return out


#: Queries searched together when they come from a file.
_CHUNK = 256


def _search(args: argparse.Namespace) -> int:
    from tqdm.auto import tqdm

    from ..output import HitWriter

    request = _request(args)
    if args.plot:
        _check_plot(args.plot)
    queries = _queries(args)
    if not queries and not args.fps:
        raise UsageError("no queries: give SMILES after the database, --queries FILE, --fps FILE or --hex HEX")
    status = 0
    # The scores of every hit and the queries searched, for --plot.
    plotted: Optional[_Plotted] = _Plotted() if args.plot else None
    t0 = time.perf_counter()
    with open_engine(args.database, "disk" if args.disk else "memory", scheduler=args.scheduler) as engine:
        writer = HitWriter(sys.stdout, args.format, header=not args.no_header, empty=args.empty,
                           smiles=not args.no_smiles, properties=() if args.no_properties else engine.property_names)
        if args.times:
            print(f"korvane: opened {engine.num_mols} molecules ({engine.mode} mode) in "
                  f"{(time.perf_counter() - t0) * 1000:.0f} ms", file=sys.stderr)
        if args.fps:
            queries += _fps_queries(args.fps, engine)
        chunk = len(queries) if args.batch else (1 if args.times else _CHUNK)
        with tqdm(total=len(queries), desc="searching", unit=" query",
                  disable=None if args.queries or args.fps else True,
                  file=sys.stderr) as bar:
            for start in range(0, len(queries), chunk):
                part = queries[start : start + chunk]
                status |= _search_part(engine, part, request, args, writer, plotted)
                bar.update(len(part))
    writer.close()
    if plotted is not None:
        from ..plots import plot_score_histogram

        plot_score_histogram(np.concatenate(plotted.scores) if plotted.scores else np.empty(0), args.plot,
                             plotted.title())
    return status


class _Plotted:
    """What --plot draws, gathered as the queries' hits are written."""

    def __init__(self) -> None:
        self.scores: List[np.ndarray] = []
        self.names: List[str] = []

    def add(self, name: str, hits) -> None:
        self.names.append(name)
        self.scores.append(np.fromiter((h.score for h in hits), dtype=np.float64, count=len(hits)))

    def title(self) -> str:
        return self.names[0] if len(self.names) == 1 else f"{len(self.names)} queries"


def _check_plot(path: str) -> None:
    """Refuses a --plot file that could not be written, before any search:
    a suffix matplotlib cannot write is a bad command line (exit status 2);
    a missing folder, or matplotlib not installed, a failure (1)."""
    from ..plots import check_plot_target

    try:
        check_plot_target(path)
    except ValueError as e:
        raise UsageError(f"--plot: {e}") from None


def _search_part(engine: Engine, part: List[Tuple[str, object]], request: SearchRequest, args: argparse.Namespace,
                 writer, plotted: Optional[_Plotted] = None) -> int:
    """Searches some queries together and writes their hits; a query that is
    not one is reported and skipped. Returns 1 when one was skipped."""
    status = 0
    names: List[str] = []
    rows: List[np.ndarray] = []
    for name, q in part:
        try:
            rows.append(engine.encoder.encode_packed(q))
        except ValueError as e:
            print(f"korvane: skipped query {name}: {e}", file=sys.stderr)
            status = 1
            continue
        names.append(name)
    if not rows:
        return status
    t = time.perf_counter()
    results = engine.search_packed(np.stack(rows), request, smiles=not args.no_smiles,
                                   properties=not args.no_properties)
    if args.times:
        ms = (time.perf_counter() - t) * 1000
        if len(names) == 1:
            print(f"korvane: query {names[0]}: {len(results[0])} hits in {ms:.2f} ms", file=sys.stderr)
        else:
            print(f"korvane: {len(names)} queries in {ms:.1f} ms ({ms / len(names):.2f} ms a query)",
                  file=sys.stderr)
    for name, hits in zip(names, results):
        writer.write(name, hits)
        if plotted is not None:
            plotted.add(name, hits)
    return status


def _request(args: argparse.Namespace) -> SearchRequest:
    """The search's options checked; a bad one is a usage error that names
    the option."""
    for option, value in (("--alpha", args.alpha), ("--beta", args.beta)):
        if value is not None and args.metric != "tversky":
            raise UsageError(f"{option} weighs Tversky's score only: give it with --metric tversky "
                             f"(the metric is {args.metric})")
    if args.threshold is None:
        args.threshold = 0.0 if args.k is not None else 0.7
    alpha = 0.5 if args.alpha is None else args.alpha
    beta = 0.5 if args.beta is None else args.beta
    try:
        return SearchRequest.check(args.threshold, args.k, args.metric, alpha, beta)
    except (ValueError, TypeError) as e:
        message = str(e)
        for name in ("alpha", "beta"):
            if message.startswith(name + " "):
                message = "--" + message
        raise UsageError(message) from e


def _search_command(args: argparse.Namespace) -> int:
    check_options(args)
    return _search(args)


COMMANDS = {"search": _search_command}
