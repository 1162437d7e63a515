"""The ``korvane`` command: build, add, update, search and describe databases.

Results go to standard output as tab-separated text; progress bars, timings
and messages go to standard error. The exit status is 0 on success, 1 when
something failed or was skipped, 2 for a usage error (see :data:`EXIT_STATUS`).

Each module holds a family of commands (:mod:`.build`, :mod:`.search`,
:mod:`.inspect`, :mod:`.serve`, :mod:`.analysis`): its parsers and the
functions that run them; :mod:`.args` holds what they share.
"""

from __future__ import annotations

import argparse
import logging
import os
import signal
import sys
from typing import Callable, Dict, Optional, Sequence

from .._signals import STOPPING
from .._version import __version__
from . import analysis, build, inspect, maintenance, search, serve
from .args import Formatter, UsageError

__all__ = ["UsageError", "main"]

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
--id-property), optionally gzipped (.gz); build and add also take FPS files
of korvane's fingerprint types (.fps, as export --format fps writes them:
ids and fingerprints, no SMILES). A file without ids is numbered
from 1 in file order (--auto-ids PREFIX to choose). Run "korvane COMMAND --help" for the
options of a command.
"""

#: The one exit-status rule of every command, as --help states it.
EXIT_STATUS = """\
Exit status, the same for every command:
  0    success: everything asked for was done
  1    bad data or a failed operation: a molecule or query skipped, a file
       that cannot be read or is damaged, a database of the wrong kind, a
       port in use
  2    a bad command line: an unknown command or option, a missing argument,
       or a value an option cannot take (-t 1.5, --alpha 2, --alpha without
       --metric tversky)
  130  interrupted (Ctrl-C); 143: stopped by SIGTERM. A command that changes
       a database file leaves it as it was, or says that the change was made
       (serve stops cleanly, with 0)
"""


# maintenance's repair and upgrade, which say when there was nothing to do,
# take the place of build's.
_COMMANDS: Dict[str, Callable[[argparse.Namespace], int]] = {
    **build.COMMANDS, **search.COMMANDS, **inspect.COMMANDS, **serve.COMMANDS, **analysis.COMMANDS,
    **maintenance.COMMANDS}


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="korvane", description=DESCRIPTION, epilog=EXIT_STATUS,
                                     formatter_class=Formatter)
    parser.add_argument("--version", action="version", version=f"korvane {__version__}")
    parser.add_argument("-v", "--verbose", action="store_true", help="also log the core's progress lines")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    # In the order that --help lists them.
    build.add_writing_parsers(sub)
    search.add_parser(sub)
    build.add_delete_parser(sub)
    inspect.add_export_parsers(sub)
    build.add_repair_parsers(sub)
    inspect.add_info_parser(sub)
    serve.add_parser(sub)
    analysis.add_parsers(sub)
    return parser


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
    previous = {signum: signal.signal(signum, _stopping) for signum in STOPPING}
    _received.clear()
    try:
        return _COMMANDS[args.command](args)
    except KeyboardInterrupt as e:
        return _stopped(args, terminated=isinstance(e, Terminated))
    except UsageError as e:
        print(f"korvane: error: {e}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        return 1
    except (OSError, ValueError, TypeError, RuntimeError, KeyError, ImportError) as e:
        if _received:  # what stopping left behind failed too: the stop is the news
            return _stopped(args, terminated=signal.SIGTERM in _received)
        # A KeyError's text is the repr of its message.
        message = e.args[0] if isinstance(e, KeyError) and e.args else e
        print(f"korvane: error: {message}", file=sys.stderr)
        return 1
    finally:
        build_log.setLevel(level)
        for signum, action in previous.items():
            signal.signal(signum, action)


class Terminated(KeyboardInterrupt):
    """SIGTERM, turned into an exception so that a command ends as after a
    Ctrl-C: what it had begun is undone, and it says so."""


#: The stopping signals this command received.
_received: set = set()


def _stopping(signum: int, frame: object) -> None:
    _received.add(signum)
    raise Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()


def _stopped(args: argparse.Namespace, terminated: bool) -> int:
    print(f"korvane: {'terminated' if terminated else 'interrupted'}{_what_was_kept(args)}", file=sys.stderr)
    return 143 if terminated else 130


#: Commands that change a database as one change (the database is the one
#: before them until they finish), and build, which writes a new file beside it.
_CHANGING = ("add", "update", "delete", "upgrade", "repair")


def _what_was_kept(args: argparse.Namespace) -> str:
    from ..atomic import was_changed

    database = getattr(args, "database", None)
    if database is None or getattr(args, "shards", None) or os.path.isdir(database):
        return ""
    if was_changed(database):
        return f" after the change was made: {database} holds it"
    if args.command in _CHANGING:
        return f": nothing was changed, {database} is as it was before the command"
    if args.command == "build":
        return f": no database was written at {database}" + (" (the one there is kept)" if getattr(
            args, "overwrite", False) else "")
    return ""

