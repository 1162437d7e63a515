"""The README's Python example runs as written: saved as a script (without a
main guard), read from standard input, and with ``python -c``; fingerprinting
runs on several processes in each. The command lines of its command-line
section run as written too."""

import os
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
    (tmp_path / "vendor.csv").write_text("id,smiles,price,catalog_id\n" + "".join(
        f"{i},{s},{n * 0.5:.2f},V-{n}\n" for n, (i, s) in enumerate(pairs[:50])))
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


def readme_command_lines():
    """The ``korvane`` lines of the command-line section's shell block, as
    written (comments and all: a shell reads them)."""
    text = README.read_text()
    section = text[text.index("## The command line"):]
    section = section[: section.index("\n## ", 1)]
    block = re.search(r"```bash\n(.*?)```", section, re.S).group(1)
    return [line for line in block.splitlines() if line.startswith("korvane ")]


#: Commands that need more than a file: a Dask cluster or a running server.
NEEDS_A_CLUSTER_OR_SERVER = re.compile(r"^korvane serve\b|--scheduler|\.shards\b|--shards\b")


@pytest.fixture
def command_files(workdir):
    """The files the command lines name, made from the test molecules:
    molecules.smi (300 molecules) and new.smi (the rest and CHEMBL25), a
    ChEMBL-style export, a MOSES-style CSV without ids, queries, corrections
    and ids to delete."""
    import gzip

    pairs = read_smi()
    (workdir / "chembl_export.csv").write_text(
        '"Molecule ChEMBL ID";"Name";"Smiles"\n' + "".join(f'"{i}";"";"{s}"\n' for i, s in pairs[:40]))
    (workdir / "moses.csv").write_text("SMILES,SPLIT\n" + "".join(f"{s},train\n" for _, s in pairs[:40]))
    (workdir / "queries.smi").write_text("".join(f"{s} q{i}\n" for i, (_, s) in enumerate(pairs[:3])))
    with gzip.open(workdir / "corrected.csv.gz", "wt") as out:
        out.write("id,smiles\n" + "".join(f"{i},{s}\n" for (i, _), (_, s) in zip(pairs[:5], pairs[350:])))
    (workdir / "gone.txt").write_text(f"{pairs[7][0]}\n{pairs[8][0]}\n")
    from rdkit import Chem, DataStructs
    from rdkit.Chem import rdFingerprintGenerator

    generator = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=2048)
    (workdir / "rdkit.fps").write_text("#FPS1\n#num_bits=2048\n" + "".join(
        f"{DataStructs.BitVectToFPSText(generator.GetFingerprint(Chem.MolFromSmiles(s)))}\t{i}\n"
        for i, s in pairs[:40]))
    with Chem.SDWriter(str(workdir / "vendor.sdf")) as w:
        for n, (i, s) in enumerate(pairs[:40]):
            m = Chem.MolFromSmiles(s)
            m.SetProp("_Name", i)
            m.SetProp("price", f"{n * 0.5:.2f}")
            m.SetProp("catalog_id", f"V-{n}")
            w.write(m)
    return workdir


def test_the_command_line_section_runs_as_written(command_files):
    """Each ``korvane`` line of the README's command-line section runs in a
    shell as written, in order, against files made from the test molecules,
    and succeeds. None of them is skipped today; a line that needs a Dask
    cluster (``--scheduler``, ``--shards``, a ``.shards`` folder) or starts a
    server (``korvane serve``) would be, as those are shown in sections of
    their own."""
    lines = readme_command_lines()
    assert len(lines) > 15
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    for line in lines:
        if NEEDS_A_CLUSTER_OR_SERVER.search(line):
            continue
        done = subprocess.run(["bash", "-c", line], cwd=command_files, env=env, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, f"{line}\n{done.stderr[-2000:]}"
        assert "Traceback" not in done.stderr, line
    assert (command_files / "hits.tsv").read_text().startswith("query\trank\tid\tscore\tsmiles\n")
