"""Helpers for the guides, whose code runs while the site builds.

Each guide works in a folder of its own (``enter``), holding copies of the
molecules the tests use; ``run`` runs korvane's command line there and prints
the command and what it wrote, as a terminal shows them; ``svg`` turns a
matplotlib figure into markup the page shows inline.
"""

from __future__ import annotations

import io
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"


def enter(name: str) -> Path:
    """Makes a fresh folder for the guide ``name`` with ``molecules.smi``
    (400 MOSES molecules) and ``queries.smi`` in it, and makes it the
    current folder, so the guide's code reads as a user would type it."""
    global _folder
    folder = Path(tempfile.mkdtemp(prefix=f"korvane-docs-{name}-"))
    shutil.copy(DATA / "moses_400.smi", folder / "molecules.smi")
    shutil.copy(DATA / "moses_queries.smi", folder / "queries.smi")
    os.chdir(folder)
    _folder = folder
    return folder


def leave() -> None:
    """Goes back to the checkout, where the rest of the site is read from,
    and removes the guide's folder."""
    global _folder
    os.chdir(ROOT)
    if _folder is not None:
        shutil.rmtree(_folder, ignore_errors=True)
        _folder = None


_folder: "Path | None" = None


def run(command: str, expect: int = 0, lines: int = 12) -> str:
    """Runs one korvane command line in the current folder and returns it with
    its output (standard output, then standard error), at most ``lines`` lines
    of each, for the page to print. A different exit status than ``expect``
    stops the build."""
    argv = shlex.split(command)
    assert argv[0] == "korvane", command
    done = subprocess.run([sys.executable, "-m", "korvane", *argv[1:]], capture_output=True, text=True,
                          timeout=600, env={**os.environ, "COLUMNS": "100"})
    shown = [f"$ {command}"]
    for stream in (done.stdout, done.stderr):
        text = stream.rstrip("\n").split("\n") if stream.strip() else []
        shown += text[:lines]
        if len(text) > lines:
            shown.append(f"... ({len(text) - lines} more lines)")
    if done.returncode != expect:
        raise RuntimeError(f"{command!r} exited with {done.returncode}, not {expect}:\n{done.stderr}")
    if expect:
        shown.append(f"(exit status {done.returncode})")
    return "\n".join(shown)


def svg(figure) -> str:
    """The figure as inline SVG markup (text kept as text), then closed."""
    import matplotlib.pyplot as plt

    out = io.StringIO()
    with plt.rc_context({"svg.fonttype": "none"}):
        figure.savefig(out, format="svg", bbox_inches="tight")
    plt.close(figure)
    text = out.getvalue()
    return text[text.index("<svg"):]
