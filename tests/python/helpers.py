"""Shared helpers of the Python tests."""

import csv
import io
import random
import subprocess
import sys
from pathlib import Path


def random_fp(rng: random.Random, bits: int = 1024, on_bits: int = 40) -> str:
    """A fingerprint text of `bits` characters with `on_bits` ones."""
    chars = ["0"] * bits
    for i in rng.sample(range(bits), on_bits):
        chars[i] = "1"
    return "".join(chars)


def count_while(call) -> int:
    """Runs call() while another Python thread counts; returns how far it got.
    A call that holds the interpreter lock throughout leaves it near zero."""
    import threading
    import time

    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    thread = threading.Thread(target=count)
    thread.start()
    try:
        time.sleep(0.02)
        before = counter[0]
        call()
        return counter[0] - before
    finally:
        stop.set()
        thread.join()


def encode_words(text: str, fp_words: int = 16) -> list:
    """Independent encoding of a fingerprint text into its fingerprint words:
    chunks of 64 characters, the first character the most significant bit, a
    short last chunk read as a binary number."""
    words = [int(text[i : i + 64], 2) for i in range(0, len(text), 64)]
    return words + [0] * (fp_words - len(words))


def id_words(mol_id: str, id_words_count: int = 2) -> list:
    raw = mol_id.encode()[: 8 * id_words_count].ljust(8 * id_words_count, b"\0")
    return [int.from_bytes(raw[8 * k : 8 * k + 8], "little") for k in range(id_words_count)]


def snapshot(path) -> dict:
    """Every object of an HDF5 file with its attributes and data, read with
    h5py, for comparing a file before and after an operation."""
    import h5py
    import numpy as np

    result = {}

    def attrs_of(obj):
        # A database's random id tells two files apart that are otherwise the same.
        return {k: np.asarray(v).tobytes() if not isinstance(v, str) else v for k, v in obj.attrs.items()
                if k != "database_id"}

    with h5py.File(path, "r") as f:
        result["/"] = ("group", attrs_of(f))

        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                result[name] = ("dataset", attrs_of(obj), obj[()].tobytes(), obj.shape)
            else:
                result[name] = ("group", attrs_of(obj))

        f.visititems(visit)
    return result


def clustered_fps(rng: random.Random, n: int, centroids: int = 20, bits: int = 1024, on_bits=(20, 60),
                  flip: int = 4, keep_popcount: bool = False) -> list:
    """Fingerprint texts drawn around a few centroids: each text is a centroid
    with up to `flip` of its bits dropped and up to `flip` bits added (as many
    as were dropped with keep_popcount)."""
    centres = [rng.sample(range(bits), rng.randint(*on_bits)) for _ in range(centroids)]
    texts = []
    for _ in range(n):
        on = set(rng.choice(centres))
        dropped = rng.sample(sorted(on), min(len(on) - 1, rng.randint(0, flip)))
        on.difference_update(dropped)
        if keep_popcount:
            on.update(rng.sample(sorted(set(range(bits)) - on - set(dropped)), len(dropped)))
        else:
            on.update(rng.sample(range(bits), rng.randint(0, flip)))
        chars = ["0"] * bits
        for b in on:
            chars[b] = "1"
        texts.append("".join(chars))
    return texts


def popcount64(words):
    """Bit counts of an array of uint64 words, elementwise."""
    import numpy as np

    words = np.asarray(words, dtype=np.uint64)
    if hasattr(np, "bitwise_count"):
        return np.bitwise_count(words).astype(np.int64)
    table = np.array([bin(i).count("1") for i in range(256)], dtype=np.int64)
    return table[words[..., None].view(np.uint8)].sum(axis=-1)


def break_first_member(path) -> None:
    """Damages the file at ``path`` as a reader must refuse it: the first
    clustered member's popcount word no longer counts its bits."""
    import h5py

    with h5py.File(path, "r+") as f:
        bins = f["popCountBins"]
        members = next(bins[b]["clusters/fpArrayInCluster"] for b in bins
                       if "fpArrayInCluster" in bins[b].get("clusters", {}))
        words = members[:]
        words[f.attrs["CFPPopCountIndex"]] += 1
        members[...] = words


# ------------------------------------------------------- the command line --

#: The korvane command of the interpreter running the tests.
KORVANE = [str(Path(sys.executable).with_name("korvane"))]


def run(*args, ok=True):
    """Runs the korvane command with ``args``; with ``ok``, asserts exit 0."""
    done = subprocess.run(KORVANE + [str(a) for a in args], capture_output=True, text=True, timeout=300)
    if ok:
        assert done.returncode == 0, done.stderr
    return done


def run_expecting(*args, status=0):
    """Runs the korvane command with ``args``; asserts its exit status and
    that it printed no traceback."""
    done = subprocess.run(KORVANE + [str(a) for a in args], capture_output=True, text=True, timeout=300)
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr
    return done


def tsv(text):
    """Rows of tab-separated text with a header, as dicts."""
    return list(csv.DictReader(io.StringIO(text), delimiter="\t"))
