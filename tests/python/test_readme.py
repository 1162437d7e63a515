"""The README's Python example runs as written: saved as a script (without a
main guard), read from standard input, and with ``python -c``; fingerprinting
runs on several processes in each."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from chem import read_smi

README = Path(__file__).resolve().parents[2] / "README.md"


def readme_example() -> str:
    text = README.read_text()
    section = text[text.index("## The Python package"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


@pytest.fixture
def workdir(tmp_path):
    pairs = read_smi()
    (tmp_path / "molecules.smi").write_text("".join(f"{s} {i}\n" for i, s in pairs[:300]))
    new = pairs[300:] + [("CHEMBL25", "CC(=O)Oc1ccccc1C(=O)O")]
    (tmp_path / "new.smi").write_text("".join(f"{s} {i}\n" for i, s in new))
    return tmp_path


@pytest.mark.parametrize("how", ["script", "stdin", "-c"])
def test_the_readme_example_runs_as_written(workdir, how):
    code = readme_example()
    assert "__main__" not in code
    # Batches small enough for the worker pool to be used on 300 molecules.
    code = code.replace('korvane.build("molecules.smi", "molecules.h5", progress=True)',
                        'korvane.build("molecules.smi", "molecules.h5", progress=True, workers=2, batch_size=100)')
    if how == "script":
        (workdir / "example.py").write_text(code)
        args, stdin = [sys.executable, "example.py"], None
    elif how == "stdin":
        args, stdin = [sys.executable, "-"], code
    else:
        args, stdin = [sys.executable, "-c", code], None
    done = subprocess.run(args, cwd=workdir, input=stdin, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "bootstrapping" not in done.stderr and "could not start" not in done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "300 no molecules skipped"
    assert len(lines) > 1 and all(len(line.split()) == 3 for line in lines[1:])
