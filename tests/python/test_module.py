"""The module surface: docstring, exception type and the codec functions."""

import builtins

import pytest

import korvaneLib
from helpers import random_fp

MODULE_DOC = (
    "\n        korvaneLib\n        ---------\n        .. currentmodule:: korvaneLib\n"
    "        .. autosummary::\n           :toctree: _generate\n    "
)


def test_module_doc_and_exception_type():
    assert korvaneLib.__doc__ == MODULE_DOC
    exc = korvaneLib.FileNotFoundError
    assert issubclass(exc, builtins.FileNotFoundError)
    assert issubclass(exc, OSError)
    assert exc.__module__ == "korvaneLib"
    assert exc.__name__ == "FileNotFoundError"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", [0]),
        ("1" + "0" * 63, [0x8000000000000000, 1]),
        ("0" * 63 + "1", [1, 1]),
        # short last chunk: counted, then overwritten by the popcount
        ("1" * 64 + "000011", [0xFFFFFFFFFFFFFFFF, 66]),
        ("101", [2]),  # only the popcount word survives
        ("1" * 128, [0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 128]),
        ("0101x" + "0" * 59, [5, 2]),  # conversion stops at the first non-digit
    ],
)
def test_get_compact_fingerprint_array(text, expected):
    assert korvaneLib.getCompactFingerPrintArray(text) == expected


def test_compact_fingerprint_of_1024_bits(rng):
    text = random_fp(rng, 1024, 57)
    words = korvaneLib.getCompactFingerPrintArray(text)
    assert len(words) == 17
    assert words[-1] == 57
    for c in range(16):
        assert words[c] == int(text[64 * c : 64 * c + 64], 2)


@pytest.mark.parametrize("text", ["2" + "0" * 63, "1" * 64 + "x1", "abc"])
def test_bad_fingerprint_text_raises_value_error(text):
    with pytest.raises(ValueError, match="^stoull$"):
        korvaneLib.getCompactFingerPrintArray(text)


def test_codec_functions_are_positional_only():
    with pytest.raises(TypeError):
        korvaneLib.getCompactFingerPrintArray(bit_string="1")
    with pytest.raises(TypeError):
        korvaneLib.getCompactFingerPrintArray(1)


def test_bitwise_and_popcount():
    one_bit_each = [1 << i for i in range(8)]
    assert korvaneLib.doBitwiseAndGetOnesCount(one_bit_each, [w | (w << 1) for w in one_bit_each]) == 8
    assert korvaneLib.doBitwiseAndGetOnesCount([1], [1]) == -1
    assert korvaneLib.doBitwiseAndGetOnesCount([1] * 8, [1] * 16) == -1
    assert korvaneLib.doBitwiseAndGetOnesCount([], []) == 0
    full = [2**64 - 1] * 16
    assert korvaneLib.doBitwiseAndGetOnesCount(full, full) == 1024
    assert korvaneLib.doBitwiseAndGetOnesCount(tuple(full), full) == 1024
    # Python-side arrays of 1024-bit texts have 17 words: refused.
    cfp = korvaneLib.getCompactFingerPrintArray("1" * 1024)
    assert korvaneLib.doBitwiseAndGetOnesCount(cfp, cfp) == -1


@pytest.mark.parametrize(
    "a",
    [[-1] + [0] * 7, [1.0] + [0] * 7, [2**64] + [0] * 7, "01234567", b"01234567"],
)
def test_bitwise_and_popcount_rejects_bad_items(a):
    with pytest.raises(TypeError):
        korvaneLib.doBitwiseAndGetOnesCount(a, [0] * 8)
