"""Shared helpers of the Python tests."""

import random


def random_fp(rng: random.Random, bits: int = 1024, on_bits: int = 40) -> str:
    """A fingerprint text of `bits` characters with `on_bits` ones."""
    chars = ["0"] * bits
    for i in rng.sample(range(bits), on_bits):
        chars[i] = "1"
    return "".join(chars)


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
        return {k: np.asarray(v).tobytes() if not isinstance(v, str) else v for k, v in obj.attrs.items()}

    with h5py.File(path, "r") as f:
        result["/"] = ("group", attrs_of(f))

        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                result[name] = ("dataset", attrs_of(obj), obj[()].tobytes(), obj.shape)
            else:
                result[name] = ("group", attrs_of(obj))

        f.visititems(visit)
    return result
