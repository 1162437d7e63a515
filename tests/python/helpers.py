"""Shared helpers of the Python tests."""

import random


def random_fp(rng: random.Random, bits: int = 1024, on_bits: int = 40) -> str:
    """A fingerprint text of `bits` characters with `on_bits` ones."""
    chars = ["0"] * bits
    for i in rng.sample(range(bits), on_bits):
        chars[i] = "1"
    return "".join(chars)
