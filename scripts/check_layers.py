"""Checks the core's layering from its own includes: every C++ file lives in
a subsystem folder of src/ and includes only headers of its own subsystem or
of one below it, and no circle runs between rooms (a room is a header and the
source of the same name). Run by the test suite; prints every offence.

    python scripts/check_layers.py
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
# Bottom to top: a subsystem may include those before it.
LAYERS = ["base", "kernels", "utils", "journal", "format", "clustering", "store", "search", "analysis", "python"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def problems():
    found = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(SRC)
        if len(rel.parts) != 2 or rel.parts[0] not in LAYERS:
            found.append(f"{rel}: C++ file outside a subsystem folder ({', '.join(LAYERS)})")
            continue
        own = LAYERS.index(rel.parts[0])
        for target in INCLUDE.findall(path.read_text()):
            parts = Path(target).parts
            if len(parts) == 1 and rel.parts[0] == "python":
                continue  # the binding's own headers, beside it
            if len(parts) != 2 or parts[0] not in LAYERS:
                found.append(f"{rel}: includes {target!r}, which is not in a subsystem folder")
            elif LAYERS.index(parts[0]) > own:
                found.append(f"{rel}: includes {target!r}, a layer above {rel.parts[0]}")
    return found + circles()


def circles():
    """Circles between rooms, each as "a -> b -> a"."""
    edges = {}
    for path in SRC.rglob("*"):
        if path.suffix not in (".h", ".cpp"):
            continue
        room = str(path.relative_to(SRC).with_suffix(""))
        for target in INCLUDE.findall(path.read_text()):
            if len(Path(target).parts) == 1:
                target = str(path.parent.relative_to(SRC) / target)
            other = str(Path(target).with_suffix(""))
            if other != room:
                edges.setdefault(room, set()).add(other)
    found, state = [], {}

    def visit(room, trail):
        state[room] = "open"
        for nxt in sorted(edges.get(room, ())):
            if state.get(nxt) == "open":
                found.append(" -> ".join(trail[trail.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[room] = "done"

    for room in sorted(edges):
        if room not in state:
            visit(room, [room])
    return [f"circle: {c}" for c in found]


if __name__ == "__main__":
    bad = problems()
    print("\n".join(bad) if bad else f"layers respected: {' < '.join(LAYERS)}")
    sys.exit(1 if bad else 0)
