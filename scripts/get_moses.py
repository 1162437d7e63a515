"""Fetches the MOSES molecules and caches them as SMILES files.

The PyPI distribution ``molsets`` carries the MOSES data set as package data.
Installing it would drag in old, heavy dependencies, so only its wheel is
downloaded (``pip download --no-deps``) and the three CSV files are read from
it. The result is written outside the repository, to ``$KORVANE_DATA`` or
``~/.cache/korvane/moses``:

    train.smi            1,584,663 molecules   ids MOSES_TR0000001 ...
    test_scaffolds.smi     176,225 molecules   ids MOSES_SC0000001 ...
    test.smi               176,074 molecules   ids MOSES_TE0000001 ...

Each line is "SMILES<space>id". Running it again reuses the cache.

    python scripts/get_moses.py            # prints the cache folder
"""

from __future__ import annotations

import gzip
import io
import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

MOLSETS = "molsets==0.3.1"
PARTS = {  # file name in the wheel -> (cached SMILES file, id prefix)
    "train.csv.gz": ("train.smi", "MOSES_TR"),
    "test_scaffolds.csv.gz": ("test_scaffolds.smi", "MOSES_SC"),
    "test.csv.gz": ("test.smi", "MOSES_TE"),
}


def cache_dir() -> Path:
    """The folder that holds the cached SMILES files."""
    env = os.environ.get("KORVANE_DATA")
    return Path(env) if env else Path.home() / ".cache" / "korvane" / "moses"


def _convert(raw: bytes, prefix: str) -> str:
    lines = gzip.decompress(raw).decode("ascii").splitlines()
    if not lines or lines[0].strip().split(",")[0] != "SMILES":
        raise RuntimeError(f"unexpected MOSES CSV header: {lines[:1]!r}")
    out = io.StringIO()
    for i, line in enumerate(lines[1:], start=1):
        smiles = line.split(",")[0].strip()
        if smiles:
            out.write(f"{smiles} {prefix}{i:07d}\n")
    return out.getvalue()


def fetch(folder: Path | None = None) -> Path:
    """Makes sure the SMILES files are in ``folder`` (default: the cache) and returns it."""
    folder = Path(folder) if folder else cache_dir()
    if all((folder / smi).is_file() for smi, _ in PARTS.values()):
        return folder
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        print(f"== downloading {MOLSETS} (about 52 MB, package data only)", file=sys.stderr)
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--disable-pip-version-check",
             MOLSETS, "-d", tmp],
            check=True,
        )
        wheel = next(Path(tmp).glob("molsets-*.whl"))
        with zipfile.ZipFile(wheel) as zf:
            for name, (smi, prefix) in PARTS.items():
                text = _convert(zf.read(f"moses/dataset/data/{name}"), prefix)
                partial = folder / (smi + ".part")
                partial.write_text(text)
                partial.replace(folder / smi)  # whole file or none
    return folder


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", nargs="?", type=Path, help="where to keep the SMILES files (default: the cache)")
    print(fetch(parser.parse_args().folder))
