#pragma once
// Adding up columns of bits, bit-sliced.
//
// A column is a bitmap over 512 items (eight 64-bit words): bit c says
// whether item c has some property, such as a fingerprint bit. Adding up n
// columns gives each item's count of the columns it is in; the counts are
// kept bit-sliced, as a binary counter whose digit p is itself a bitmap over
// the items ("plane" p), so that 512 items are counted with a few word
// operations per column. Each instruction set has its adder (the one chosen
// by kernels::kernel(), so that KORVANE_SIMD chooses it too).

#include <cstddef>
#include <cstdint>

namespace kernels {

// Items of a block: eight words of each column.
constexpr size_t kColumnBlock = 512;
// Planes kept at most: counts of up to 65,535 columns.
constexpr int kMaxColumnPlanes = 16;

// The planes that counts of up to `columns` take.
int columnPlanes(size_t columns);

// Adds the n columns at base + bits[i] * stride (eight words each) into
// planeCount = columnPlanes(n) planes of eight words (planes[p * 8 + w]: digit
// p of the counts of items 64 w ... 64 w + 63). The counts are exact for every
// item counted in `need` columns or more and below `need` for the others (the
// adding stops early where no item can reach it). Returns false when no item
// reaches `need`.
bool addColumns(const uint64_t* base, size_t stride, const uint16_t* bits, size_t n, int need, int planeCount,
                uint64_t* planes);

// The items of word w (0 to 7) whose count in `planes` is at least need >= 1.
uint64_t atLeast(const uint64_t* planes, size_t w, int planeCount, int need);

// The count of item 64 w + k.
inline uint32_t countOf(const uint64_t* planes, size_t w, unsigned k, int planeCount) {
    uint32_t count = 0;
    for (int p = 0; p < planeCount; ++p)
        count |= static_cast<uint32_t>((planes[static_cast<size_t>(p) * 8 + w] >> k) & 1) << p;
    return count;
}

}  // namespace kernels
