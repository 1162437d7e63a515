#pragma once
// The fingerprint codec: fingerprint texts of '0'/'1' characters to compact
// fingerprints (the store's record layout, layout.h) and back, and packed
// fingerprints (64-bit words or bytes) to the same records.
//
// Bit order: character j of a text (0-based) is bit 63 - j % 64 of
// fingerprint word j / 64, so a chunk of 64 characters reads as a binary
// number, most significant bit first. Packed bytes follow the same order:
// byte j holds characters [8j, 8j + 8), character 8j in its most significant
// bit (numpy.packbits' default), so 8 bytes are one big-endian word.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace utils {

// Encodes a fingerprint text of '0'/'1' characters and a molecule id into the
// caller's array of total_size words (store layout): id bytes in words
// [0, id_offset), fingerprint chunks of 64 characters from word id_offset on,
// popcount in word total_size - 1. A last chunk shorter than 64 characters is
// read as a binary number aligned to bit 0.
// Throws std::invalid_argument, with the array untouched, when the text has
// more characters than the (total_size - id_offset - 1) fingerprint words
// hold or holds a character other than '0' and '1' (naming it and its index).
void BitStrToCompactFPArray(const std::string& bit_string, std::string mol_id, uint64_t* cfp_arr, int id_offset,
                            int total_size);

// The molecule id of a store-layout compact fingerprint: the bytes before the
// first zero byte among its first max_mol_id_size + 1 bytes (all of them when
// there is none). Reads nothing beyond those bytes.
std::string getMolIdFromCompactFPArray(const uint64_t* cfp_arr, int max_mol_id_size);

// Python-side layout: L / 64 + 1 words for a text of L characters, no id
// words, the popcount in the last word (over a short last chunk, if any).
// Throws std::invalid_argument("stoull") for a chunk without a leading digit.
std::vector<uint64_t> getCompactFingerPrintArray(const std::string& bit_string);

// Common set bits of two word vectors; -1 for unequal lengths or a length
// that is not a multiple of 8 words.
int bitwiseAndPopcount(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// Copies one packed fingerprint into a record's fingerprint words and returns
// its popcount. `words` native 64-bit words, or `bytes` bytes in text order
// (see above), fill exactly fpWords words: the caller checks the width.
uint64_t packedWordsToFp(const uint64_t* words, size_t fpWords, uint64_t* out);
uint64_t packedBytesToFp(const unsigned char* bytes, size_t fpWords, uint64_t* out);

}  // namespace utils
