/*
 * Counts the bits that two word arrays have in common, four 64-bit words at a time. Each 256-bit
 * AND result goes through byte_counts, the byte counts are widened into four 64-bit sums, and hsum
 * folds those into one number. and_count takes any length and finishes leftovers word by word,
 * while and_count_many compares one query with a row of fingerprints, using and_count16 when they
 * have 16 words. Nothing is shared between calls, and the loads need no alignment.
 */
#pragma once
// AVX2 population-count kernels: nibble lookup with VPSHUFB, bytes summed with
// VPSADBW (Mula's method). Compiled for AVX2 by function attribute only; the
// dispatcher in popcnt.h calls them only where the processor has AVX2.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace kernels::avx2 {

// Functions that use these intrinsics carry the attribute themselves, so code that includes this
// header can be built without AVX2.
#define KORVANE_AVX2 __attribute__((target("avx2,popcnt")))

// Byte-wise bit counts of a 256-bit vector (each byte 0..8).
KORVANE_AVX2 inline __m256i byte_counts(__m256i v) {
    // VPSHUFB looks up within each 128-bit half, so the 16-entry table stands twice. Byte 0xB7
    // gives 3 for nibble 7 and 3 for nibble 0xB, 6 in all.
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i lo = _mm256_and_si256(v, low);
    // The shift works on 16-bit units and drags in bits of the neighbouring byte; the mask removes
    // them.
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    return _mm256_add_epi8(_mm256_shuffle_epi8(lut, lo), _mm256_shuffle_epi8(lut, hi));
}

KORVANE_AVX2 inline uint64_t hsum(__m256i v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}

KORVANE_AVX2 inline uint64_t and_count(const uint64_t* a, const uint64_t* b, size_t n) {
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i x = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(byte_counts(x), _mm256_setzero_si256()));
    }
    uint64_t total = hsum(acc);
    // With n = 10, two vector steps cover words 0 to 7 and this loop adds words 8 and 9.
    for (; i < n; ++i) total += static_cast<uint64_t>(_mm_popcnt_u64(a[i] & b[i]));
    return total;
}

// 1024-bit fingerprints: four vectors, byte counts summed before one VPSADBW
// (at most 32 per byte).
KORVANE_AVX2 inline uint32_t and_count16(const uint64_t* a, const __m256i q0, const __m256i q1, const __m256i q2,
                                         const __m256i q3) {
    const __m256i* p = reinterpret_cast<const __m256i*>(a);
    __m256i c = byte_counts(_mm256_and_si256(_mm256_loadu_si256(p), q0));
    c = _mm256_add_epi8(c, byte_counts(_mm256_and_si256(_mm256_loadu_si256(p + 1), q1)));
    c = _mm256_add_epi8(c, byte_counts(_mm256_and_si256(_mm256_loadu_si256(p + 2), q2)));
    c = _mm256_add_epi8(c, byte_counts(_mm256_and_si256(_mm256_loadu_si256(p + 3), q3)));
    return static_cast<uint32_t>(hsum(_mm256_sad_epu8(c, _mm256_setzero_si256())));
}

KORVANE_AVX2 inline void and_count_many(const uint64_t* base, size_t count, size_t stride, const uint64_t* q,
                                        size_t words, uint32_t* out) {
    if (words == 16) {
        const __m256i* qv = reinterpret_cast<const __m256i*>(q);
        const __m256i q0 = _mm256_loadu_si256(qv), q1 = _mm256_loadu_si256(qv + 1);
        const __m256i q2 = _mm256_loadu_si256(qv + 2), q3 = _mm256_loadu_si256(qv + 3);
        for (size_t k = 0; k < count; ++k, base += stride) out[k] = and_count16(base, q0, q1, q2, q3);
        return;
    }
    for (size_t k = 0; k < count; ++k, base += stride) out[k] = static_cast<uint32_t>(and_count(base, q, words));
}

#undef KORVANE_AVX2

}  // namespace kernels::avx2
