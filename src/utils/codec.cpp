// Fingerprint codec: fingerprint texts to compact fingerprints and back.

#include "utils/codec.h"

#include <immintrin.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "kernels/popcnt.h"
#include "utils/binRecord.h"

namespace {

inline bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A chunk of exactly 64 '0'/'1' characters: the common case, done 16
// characters at a time. The first character becomes bit 63. Returns false
// when any character is not '0' or '1' (the caller then takes the slow path).
inline bool parseFullChunk(const char* p, uint64_t& out) {
    const __m128i one = _mm_set1_epi8(1);
    const __m128i chOne = _mm_set1_epi8('1');
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    uint64_t v = 0;
    for (int block = 0; block < 4; ++block) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * block));
        // '0' | 1 == '1' and '1' | 1 == '1'; no other byte maps to '1'.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(x, one), chOne)) != 0xFFFF) return false;
        const int bits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_shuffle_epi8(x, reverse), chOne));
        v = (v << 16) | static_cast<uint32_t>(bits);
    }
    out = v;
    return true;
}

// Reads a chunk of at most 64 characters as an unsigned base-2 number with the
// rules of strtoull: leading white space, one optional sign ('-' negates
// modulo 2^64), digits up to the first character that is not '0' or '1'.
// No digit where the number must start throws std::invalid_argument("stoull").
uint64_t parseChunk(const char* p, size_t n) {
    uint64_t v = 0;
    if (n == 64 && parseFullChunk(p, v)) return v;
    size_t i = 0;
    while (i < n && isCSpace(p[i])) ++i;
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) {
        negative = p[i] == '-';
        ++i;
    }
    if (i >= n || (p[i] != '0' && p[i] != '1')) throw std::invalid_argument("stoull");
    for (; i < n && (p[i] == '0' || p[i] == '1'); ++i) v = (v << 1) | static_cast<uint64_t>(p[i] - '0');
    return negative ? uint64_t{0} - v : v;
}

}  // namespace

namespace utils {

void BitStrToCompactFPArray(const std::string& bit_string, std::string mol_id, uint64_t* cfp_arr, int id_offset,
                            int total_size) {
    if (id_offset < 0 || total_size < id_offset + 1) {
        throw std::invalid_argument("invalid compact fingerprint layout: id_offset " + std::to_string(id_offset) +
                                    ", total_size " + std::to_string(total_size));
    }
    const size_t length = bit_string.size();
    const size_t fpWords = static_cast<size_t>(total_size - id_offset - 1);
    const size_t capacityBits = fpWords * 64;
    if (length > capacityBits) {
        throw std::invalid_argument(
            "fingerprint text is longer than the store's fingerprint length: " + std::to_string(length) +
            " characters for " + std::to_string(capacityBits) + " bits");
    }

    // Only '0' and '1': the strtoull rules of getCompactFingerPrintArray would
    // quietly read "0x1", "-1" or "1 0" as other bits.
    const char* text = bit_string.data();
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '0' && text[i] != '1') {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            char shown[8];
            std::snprintf(shown, sizeof(shown), c >= 0x20 && c < 0x7f ? "'%c'" : "0x%02x", c);
            throw std::invalid_argument("the fingerprint text holds " + std::string(shown) + " at character " +
                                        std::to_string(i) + "; only '0' and '1' are allowed");
        }
    }
    uint64_t* words = cfp_arr + id_offset;
    uint64_t popcount = 0;
    size_t chunk = 0;
    for (size_t i = 0; i < length; i += 64, ++chunk) {
        const size_t n = length - i < 64 ? length - i : 64;
        const uint64_t value = parseChunk(text + i, n);
        words[chunk] = value;
        popcount += static_cast<uint64_t>(__builtin_popcountll(value));
    }
    for (; chunk < fpWords; ++chunk) words[chunk] = 0;

    const size_t idBytes = static_cast<size_t>(id_offset) * 8;
    char* idArea = reinterpret_cast<char*>(cfp_arr);
    const size_t copied = mol_id.size() < idBytes ? mol_id.size() : idBytes;
    std::memcpy(idArea, mol_id.data(), copied);
    std::memset(idArea + copied, 0, idBytes - copied);

    cfp_arr[total_size - 1] = popcount;
}

std::string getMolIdFromCompactFPArray(const uint64_t* cfp_arr, int max_mol_id_size) {
    const size_t n = static_cast<size_t>(max_mol_id_size) + 1;
    const char* bytes = reinterpret_cast<const char*>(cfp_arr);
    const void* zero = std::memchr(bytes, 0, n);
    return std::string(bytes, zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : n);
}

std::vector<uint64_t> getCompactFingerPrintArray(const std::string& bit_string) {
    const size_t length = bit_string.size();
    std::vector<uint64_t> cfp(length / 64 + 1, 0);
    int popcount = 0;
    for (size_t i = 0; i < length; i += 64) {
        const size_t n = length - i < 64 ? length - i : 64;
        const uint64_t value = parseChunk(bit_string.data() + i, n);
        cfp[i / 64] = value;
        popcount += __builtin_popcountll(value);
    }
    // When L is not a multiple of 64 this overwrites the short last chunk;
    // its bits stay counted.
    cfp[length / 64] = static_cast<uint64_t>(popcount);
    return cfp;
}

int bitwiseAndPopcount(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    if (a.size() != b.size()) return -1;
    if (a.size() % 8 != 0) return -1;
    return static_cast<int>(kernels::bitwise_and_popcount(a.data(), b.data(), a.size()));
}

void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& inner_clusters_fingerprints) {
    if (inner_clusters_fingerprints.clusterFp != nullptr) std::free(inner_clusters_fingerprints.clusterFp);
    if (inner_clusters_fingerprints.fp != nullptr) std::free(inner_clusters_fingerprints.fp);
}

}  // namespace utils

namespace utils {

uint64_t packedWordsToFp(const uint64_t* words, size_t fpWords, uint64_t* out) {
    uint64_t popcount = 0;
    for (size_t w = 0; w < fpWords; ++w) {
        out[w] = words[w];
        popcount += static_cast<uint64_t>(__builtin_popcountll(words[w]));
    }
    return popcount;
}

uint64_t packedBytesToFp(const unsigned char* bytes, size_t fpWords, uint64_t* out) {
    uint64_t popcount = 0;
    for (size_t w = 0; w < fpWords; ++w) {
        uint64_t word;
        std::memcpy(&word, bytes + 8 * w, 8);
        out[w] = __builtin_bswap64(word);  // big-endian: character 8j in the top bit of byte j
        popcount += static_cast<uint64_t>(__builtin_popcountll(out[w]));
    }
    return popcount;
}

}  // namespace utils
