"""RDKit Morgan fingerprints (radius 2, 1024 bits, or another length) of the
MOSES molecules, cached as a numpy file in ~/.cache/korvane/ so that reruns
are fast.

Database: train.smi + test_scaffolds.smi (1,760,888 molecules); held-out
queries: test.smi. The SMILES files come from scripts/get_moses.py.
Fingerprints are packed big-endian (np.packbits): byte 0's top bit is bit 0,
the order of both korvane's fingerprint texts and FPSim2's words.
"""

import os
import subprocess
import sys
from multiprocessing import Pool
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
CACHE = Path.home() / ".cache" / "korvane"
FP_FILE = CACHE / "moses_morgan2_1024.npz"


def fp_file(bits: int = 1024) -> Path:
    return CACHE / f"moses_morgan2_{bits}.npz"


def _fps_of(lines, bits=1024):
    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdFingerprintGenerator

    RDLogger.DisableLog("rdApp.*")
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=bits)
    packed, ids, bad = [], [], 0
    for line in lines:
        smiles, mol_id = line.split()
        mol = Chem.MolFromSmiles(smiles)
        if mol is None:
            bad += 1
            continue
        packed.append(np.packbits(gen.GetFingerprintAsNumPy(mol).astype(np.uint8)))
        ids.append(mol_id)
    return np.array(packed, dtype=np.uint8).reshape(-1, bits // 8), ids, bad


def _fingerprint_file(path: Path, pool, bits: int = 1024) -> tuple:
    lines = path.read_text().splitlines()
    chunks = [(lines[i : i + 20000], bits) for i in range(0, len(lines), 20000)]
    parts = pool.starmap(_fps_of, chunks)
    packed = np.concatenate([p[0] for p in parts])
    ids = [i for p in parts for i in p[1]]
    bad = sum(p[2] for p in parts)
    print(f"  {path.name}: {len(ids):,} fingerprints ({bad} unparsable)", flush=True)
    return packed, ids


def moses_dir() -> Path:
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "get_moses.py")], check=True, capture_output=True,
                         text=True).stdout.strip().splitlines()[-1]
    return Path(out)


def load(bits: int = 1024) -> dict:
    """{'db_bits', 'db_ids', 'q_bits', 'q_ids'}: packed (n, bits / 8) uint8 rows and their MOSES ids."""
    path = fp_file(bits)
    if not path.exists():
        src = moses_dir()
        print(f"fingerprinting the MOSES molecules from {src} (cached in {path}) ...", flush=True)
        with Pool(os.cpu_count()) as pool:
            train = _fingerprint_file(src / "train.smi", pool, bits)
            scaffolds = _fingerprint_file(src / "test_scaffolds.smi", pool, bits)
            test = _fingerprint_file(src / "test.smi", pool, bits)
        CACHE.mkdir(parents=True, exist_ok=True)
        tmp = path.with_suffix(".tmp.npz")
        np.savez(tmp, db_bits=np.concatenate([train[0], scaffolds[0]]), db_ids=np.array(train[1] + scaffolds[1]),
                 q_bits=test[0], q_ids=np.array(test[1]))
        os.replace(tmp, path)
    data = np.load(path)
    return {k: data[k] for k in data.files}


if __name__ == "__main__":
    d = load(int(sys.argv[1]) if len(sys.argv) > 1 else 1024)
    print({k: v.shape for k, v in d.items()})
