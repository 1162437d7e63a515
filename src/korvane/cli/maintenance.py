"""The repair and upgrade commands, which say what they did: a sound or
current database gets "nothing to do", not a claim of work.

Their parsers are :func:`korvane.cli.build.add_repair_parsers`; these
functions run them.
"""

from __future__ import annotations

import argparse
import sys

from ..opener import is_sharded


def _repair(args: argparse.Namespace) -> int:
    if is_sharded(args.database):
        from ..distributed import repair as sharded_repair

        manifest = sharded_repair(args.database)
        print(f"korvane: repaired {args.database} ({len(manifest.shards)} shards, {manifest.molecules} molecules)",
              file=sys.stderr)
        return 0
    from ..maintenance import repair

    print(f"korvane: {repair(args.database).summary()}", file=sys.stderr)
    return 0


def _upgrade(args: argparse.Namespace) -> int:
    from ..maintenance import upgrade

    paths = [args.database]
    if is_sharded(args.database):
        from ..distributed.manifest import read_manifest

        manifest = read_manifest(args.database)
        paths = [manifest.path(k) for k in range(len(manifest.shards))]
    reports = [upgrade(path) for path in paths]
    changed = [r for r in reports if r]
    if not changed:
        what = "it is" if len(paths) == 1 else f"all {len(paths)} files are"
        print(f"korvane: nothing to do: {what} already current", file=sys.stderr)
        return 0
    for report in changed:
        print(f"korvane: {report.summary()}", file=sys.stderr)
    return 0


COMMANDS = {"repair": _repair, "upgrade": _upgrade}
