"""What the commands share: the usage error, the options several commands
take, and their checks."""

from __future__ import annotations

import argparse
import os
import re
import sys
import textwrap
from contextlib import contextmanager
from typing import IO, Iterator, List, Optional, Tuple

from ..limits import MAX_ID_BYTES
from ..fingerprints import FingerprintType


class UsageError(ValueError):
    """An option or argument the command cannot take: exit status 2."""


class Formatter(argparse.HelpFormatter):
    """--help with descriptions and epilogs as they are written: prose filled
    to the terminal's width, and indented lines (examples, tables) kept as
    they are, which argparse's default would run into the prose."""

    _INDENTED = re.compile(r"^\s")

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        lines: List[str] = []
        prose: List[str] = []

        def flush() -> None:
            if prose:
                lines.append(textwrap.fill(" ".join(prose), width, initial_indent=indent,
                                           subsequent_indent=indent, break_on_hyphens=False,
                                           break_long_words=False))
                prose.clear()

        for line in text.strip("\n").split("\n"):
            if line.strip() and not self._INDENTED.match(line):
                prose.append(line.strip())
                continue
            flush()
            lines.append((indent + line).rstrip())
        flush()
        return "\n".join(lines)


def add_dask_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="Dask scheduler for a sharded database (default: a local cluster)")


def add_source_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("input", help="molecule file (.smi, .csv, .tsv, .sdf, .fps, optionally .gz)")
    p.add_argument("database", help="database file (HDF5)")
    p.add_argument("--id-column", metavar="NAME", help="id column of a CSV/TSV file (default: guessed)")
    p.add_argument("--smiles-column", metavar="NAME", help="SMILES column of a CSV/TSV file (default: guessed)")
    p.add_argument("--delimiter", metavar="CHAR",
                   help="field delimiter of a CSV/TSV file (default: guessed from the header: , ; or tab)")
    p.add_argument("--id-property", metavar="NAME", help="SD-file property holding the ids (default: the title line)")
    p.add_argument("--auto-ids", nargs="?", const=True, default=None, metavar="PREFIX",
                   help="number the molecules by line, after PREFIX if given (a file without ids is numbered "
                        "anyway)")
    p.add_argument("--keep", action="append", default=[], metavar="NAMES",
                   help="CSV/TSV columns or SD tags to keep beside each molecule, comma-separated (repeatable); "
                        "their values come back with the hits")
    p.add_argument("--keep-all", action="store_true",
                   help="keep every column or SD tag but the id's and the SMILES'")
    p.add_argument("--batch-size", type=int, default=50_000, metavar="N",
                   help="molecules read and written at a time (default: %(default)s)")
    p.add_argument("--workers", type=int, default=None, metavar="N",
                   help="fingerprinting processes (default: one per core)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bars")


def check_options(args: argparse.Namespace) -> None:
    """UsageError for a threshold, -k or thread count that a command cannot
    take, naming the option."""
    threshold = getattr(args, "threshold", None)
    if threshold is not None and not 0.0 <= threshold <= 1.0:
        raise UsageError(f"--threshold must be between 0 and 1, not {threshold}")
    if getattr(args, "k", None) is not None and args.k < 1:
        raise UsageError(f"-k must be at least 1, not {args.k}")
    if getattr(args, "threads", 0) < 0:
        raise UsageError(f"--threads must be at least 0, not {args.threads}")


def check_at_least_one(*options: Tuple[str, Optional[int]]) -> None:
    """UsageError for the first (option, value) whose value is below 1."""
    for option, value in options:
        if value is not None and value < 1:
            raise UsageError(f"{option} must be at least 1, not {value}")


def fingerprint_type(args: argparse.Namespace) -> Optional[FingerprintType]:
    """The fingerprint options as a type, None when none is given (the
    default type, or an FPS file's own); a value they cannot take is a bad
    command line (exit status 2)."""
    given = {"kind": args.fingerprint, "fp_size": args.bits, "radius": args.radius, "min_path": args.min_path,
             "max_path": args.max_path}
    given = {k: v for k, v in given.items() if v is not None}
    if not given and not args.chiral and not args.counts:
        return None
    try:
        return FingerprintType(**given, chiral=args.chiral, counts=args.counts)
    except ValueError as e:
        raise UsageError(str(e)) from None


def check_write_options(args: argparse.Namespace) -> None:
    """The options of the writing commands that a value can get wrong, checked
    before any work: UsageError (exit status 2) naming the option."""
    if getattr(args, "id_chars", None) is not None and not 1 <= args.id_chars <= MAX_ID_BYTES:
        raise UsageError(f"--id-chars must be between 1 and {MAX_ID_BYTES}, not {args.id_chars}")
    threshold = getattr(args, "cluster_threshold", None)
    if threshold is not None and not 0.0 <= threshold <= 1.0:
        raise UsageError(f"--cluster-threshold must be between 0 and 1, not {threshold}")
    if getattr(args, "batch_size", 1) < 1:
        raise UsageError(f"--batch-size must be at least 1, not {args.batch_size}")
    if getattr(args, "workers", None) is not None and args.workers < 1:
        raise UsageError(f"--workers must be at least 1, not {args.workers}")
    if getattr(args, "keep_all", False) and getattr(args, "keep", None):
        raise UsageError("--keep names what to keep and --keep-all keeps everything: give one of them")


def kept(args: argparse.Namespace):
    """What --keep and --keep-all ask to keep: None, True or the names."""
    if getattr(args, "keep_all", False):
        return True
    names = [n.strip() for option in getattr(args, "keep", []) for n in option.split(",")]
    if any(not n for n in names):
        raise UsageError(f"--keep {','.join(args.keep)!r} names an empty column")
    return names or None


def print_report(report, verb: str) -> int:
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


@contextmanager
def output(path: Optional[str]) -> Iterator[IO[str]]:
    """Standard output, or a file written beside ``path`` and moved there
    when the command succeeds."""
    if not path:
        yield sys.stdout
        return
    partial = path + ".partial"
    try:
        with open(partial, "w", encoding="utf-8") as out:
            yield out
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
