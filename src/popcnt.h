#pragma once
// Population count of the common bits of two word arrays: the innermost loop
// of clustering and search. Built with -mpopcnt, so __builtin_popcountll is
// the single POPCNT instruction.

#include <cstddef>
#include <cstdint>

// Returns the number of bits set in both a[0..n) and b[0..n); n counts 64-bit
// words, n = 0 gives 0. Reads only, allocates nothing, safe on any thread.
inline uint64_t bitwise_and_popcount(const uint64_t* a, const uint64_t* b, const size_t n) {
    uint64_t common_popcnt = 0;
    for (size_t i = 0; i < n; ++i) common_popcnt += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
    return common_popcnt;
}
