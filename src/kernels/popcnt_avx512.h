/*
 * Counts common bits eight 64-bit words at a time, keeping one running count per lane and folding
 * the lanes with hsum at the end. and_count covers any length, with a masked load in place of a
 * scalar tail. and_count_many runs one query over fingerprints spaced `stride` words apart:
 * 16-word fingerprints are handled in pairs against a query held in two registers, other sizes by
 * one and_count call each.
 */
#pragma once
// AVX-512 population-count kernels with VPOPCNTQ (AVX512_VPOPCNTDQ): eight
// words per instruction. Compiled for AVX-512 by function attribute only; the
// dispatcher in popcnt.h calls them only where the processor has it.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace kernels::avx512 {

#define KORVANE_AVX512 __attribute__((target("avx512f,avx512vpopcntdq,avx2,popcnt")))

// Sum of the eight lanes (the maskz extract avoids GCC 12's spurious
// uninitialised-value warning in _mm512_reduce_add_epi64).
KORVANE_AVX512 inline uint64_t hsum(__m512i v) {
    // Folds 512 bits to 256, then to 128, then to one 64-bit sum; mask 0xff keeps every extracted
    // lane.
    const __m256i s =
        _mm256_add_epi64(_mm512_maskz_extracti64x4_epi64(0xff, v, 0), _mm512_maskz_extracti64x4_epi64(0xff, v, 1));
    const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(t)) + static_cast<uint64_t>(_mm_extract_epi64(t, 1));
}

KORVANE_AVX512 inline uint64_t and_count(const uint64_t* a, const uint64_t* b, size_t n) {
    __m512i acc = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        acc = _mm512_add_epi64(
            acc, _mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i))));
    }
    if (i < n) {
        // Here 1 to 7 words are left. With n = 11, i is 8 and the mask is 0b111: three words are
        // loaded, the other lanes become zero, and memory past the arrays' ends is not touched.
        const __mmask8 m = static_cast<__mmask8>((1u << (n - i)) - 1u);
        acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_and_si512(_mm512_maskz_loadu_epi64(m, a + i),
                                                                         _mm512_maskz_loadu_epi64(m, b + i))));
    }
    return hsum(acc);
}

KORVANE_AVX512 inline void and_count_many(const uint64_t* base, size_t count, size_t stride, const uint64_t* q,
                                          size_t words, uint32_t* out) {
    if (words == 16) {
        const __m512i q0 = _mm512_loadu_si512(q), q1 = _mm512_loadu_si512(q + 8);
        size_t k = 0;
        // Two fingerprints per step; their counts are reduced together.
        for (; k + 2 <= count; k += 2, base += 2 * stride) {
            const __m512i a = _mm512_add_epi64(_mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(base), q0)),
                                               _mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(base + 8), q1)));
            const uint64_t* n = base + stride;
            const __m512i b = _mm512_add_epi64(_mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(n), q0)),
                                               _mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(n + 8), q1)));
            // a and b are folded separately, so each output holds the count of its own
            // fingerprint.
            out[k] = static_cast<uint32_t>(hsum(a));
            out[k + 1] = static_cast<uint32_t>(hsum(b));
        }
        // An odd count leaves one over: for count = 5 the pairs cover 0 to 3, and this step does
        // 4, with base already moved on to it.
        if (k < count) {
            const __m512i a = _mm512_add_epi64(_mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(base), q0)),
                                               _mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(base + 8), q1)));
            out[k] = static_cast<uint32_t>(hsum(a));
        }
        return;
    }
    for (size_t k = 0; k < count; ++k, base += stride) out[k] = static_cast<uint32_t>(and_count(base, q, words));
}

#undef KORVANE_AVX512

}  // namespace kernels::avx512
