"""A short demonstration of korvaneLib's fingerprint codec."""

import random

import korvaneLib


def random_fingerprint(rng: random.Random, bits: int, on_bits: int) -> str:
    chars = ["0"] * bits
    for i in rng.sample(range(bits), on_bits):
        chars[i] = "1"
    return "".join(chars)


def main() -> None:
    rng = random.Random(7)
    a = random_fingerprint(rng, 1024, 40)
    b = random_fingerprint(rng, 1024, 55)
    cfp_a = korvaneLib.getCompactFingerPrintArray(a)
    cfp_b = korvaneLib.getCompactFingerPrintArray(b)
    print(f"fingerprint A: {len(a)} bits -> {len(cfp_a)} words, popcount {cfp_a[-1]}")
    print(f"fingerprint B: {len(b)} bits -> {len(cfp_b)} words, popcount {cfp_b[-1]}")
    common = korvaneLib.doBitwiseAndGetOnesCount(cfp_a[:-1], cfp_b[:-1])
    tanimoto = common / (cfp_a[-1] + cfp_b[-1] - common)
    print(f"common bits {common}, Tanimoto {tanimoto:.4f}")


if __name__ == "__main__":
    main()
