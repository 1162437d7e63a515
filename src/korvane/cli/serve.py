"""The serve command: a search page and a JSON API over one database."""

from __future__ import annotations

import argparse
import sys

from .args import Formatter, UsageError, add_dask_options, check_at_least_one

SERVE_EPILOG = """\
Output: nothing on standard output. Once the database is loaded, standard
error gets "serving DATABASE (...) at URL (API: URLdocs)", and "stopped"
when the server stops. Exit status: 0 when stopped by Ctrl-C or SIGTERM, 1
when the server cannot start (no database at DATABASE, the port in use, the
server extra not installed), 2 for a bad command line (--port 70000,
--max-batch-hits below --max-k).

A search page at / (hits as structure drawings, a CSV
download) and a JSON API described at /docs: /api/search, /api/batch,
/api/molecules/ID, /api/info, /api/depict.svg. Read-only. Bound to
127.0.0.1 unless --host says otherwise: anyone who can reach the address can
search the database. Needs the server extra: pip install '.[server]' from a
checkout.

  korvane serve molecules.h5
  korvane serve library.shards --port 9000 --workers 8 --scheduler tcp://head:8786
  curl 'http://127.0.0.1:8765/api/search?q=c1ccccc1O&threshold=0.6&k=5'
"""


def add_parser(sub) -> None:
    p = sub.add_parser("serve", help="serve a search page and a JSON API", epilog=SERVE_EPILOG,
                       formatter_class=Formatter,
                       description="Serve a database over HTTP until interrupted (Ctrl-C).")
    p.add_argument("database", help="database file or sharded folder")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default: %(default)s)")
    p.add_argument("--port", type=int, default=8765, help="port (default: %(default)s; 0: any free port)")
    p.add_argument("--mode", choices=["memory", "disk"], default="memory",
                   help="memory: every fingerprint in memory (fastest); disk: read members from the file "
                        "(default: %(default)s)")
    p.add_argument("--workers", type=int, default=None, metavar="N",
                   help="threads that run searches at once, in each process (default: one per core)")
    p.add_argument("--processes", type=int, default=None, metavar="N",
                   help="server processes, forked once the database is loaded so that they share its memory "
                        "(default: one per core; one for a sharded folder)")
    p.add_argument("--max-k", type=int, default=1000, metavar="N", help="most hits a query may ask for "
                   "(default: %(default)s)")
    p.add_argument("--max-batch", type=int, default=256, metavar="N",
                   help="most queries in one batch request (default: %(default)s)")
    p.add_argument("--max-batch-hits", type=int, default=None, metavar="N",
                   help="most hits one batch request may ask for, its queries times k (default: 50000, or "
                        "--max-k when larger)")
    p.add_argument("--max-query-chars", type=int, default=2000, metavar="N",
                   help="longest query SMILES (default: %(default)s)")
    add_dask_options(p)


def _serve(args: argparse.Namespace) -> int:
    try:
        from ..server import ServerLimits, serve
    except ImportError as e:
        raise ImportError(f"korvane serve needs the server extra: pip install '.[server]' from a checkout "
                          f"({e})") from e

    check_at_least_one(("--workers", args.workers), ("--processes", args.processes), ("--max-k", args.max_k),
                       ("--max-batch", args.max_batch), ("--max-batch-hits", args.max_batch_hits),
                       ("--max-query-chars", args.max_query_chars))
    if not 0 <= args.port <= 65535:
        raise UsageError(f"--port must be between 0 and 65535, not {args.port}")
    batch_hits = args.max_batch_hits
    if batch_hits is None:
        batch_hits = max(ServerLimits.max_batch_hits, args.max_k)
    elif batch_hits < args.max_k:
        raise UsageError(f"--max-batch-hits must be at least --max-k ({args.max_k}), not {batch_hits}")
    limits = ServerLimits(max_k=args.max_k, max_batch=args.max_batch, max_smiles_chars=args.max_query_chars,
                          max_batch_hits=batch_hits)

    def ready(url: str, holder) -> None:
        print(f"korvane: serving {args.database} ({holder.engine.num_mols} molecules, {holder.engine.mode} mode, "
              f"{holder.processes} processes of {holder.threads} search threads) at {url} (API: {url}docs); "
              f"Ctrl-C stops", file=sys.stderr,
              flush=True)

    serve(args.database, host=args.host, port=args.port, mode=args.mode, threads=args.workers,
          scheduler=args.scheduler, limits=limits, log_level="info" if args.verbose else "warning", ready=ready,
          processes=args.processes)
    print("korvane: stopped", file=sys.stderr)
    return 0


COMMANDS = {"serve": _serve}
