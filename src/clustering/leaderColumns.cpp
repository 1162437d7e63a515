// Cluster fingerprints by bit for the leader clustering (leaderColumns.h).

#include "clustering/leaderColumns.h"

#include <algorithm>
#include <climits>

namespace clustering {

// Stores cluster fingerprints as bit columns and adds up one block of them at a time. rebuild()
// clears the arrays and replays set() for each record, while set() on its own grows them as
// clusters are appended. _count() only reads them, so a cluster must be set before it is scanned.
static_assert(kernels::kColumnBlock == 512, "a block of columns is 512 clusters");

void LeaderColumns::set(size_t c, const uint64_t* fp, uint32_t popCount) {
    const size_t bits = _fpWords * 64, block = c / kBlock;
    if (_bits.size() < (block + 1) * bits * 8) _bits.resize((block + 1) * bits * 8, 0);
    if (_leastPop.size() <= block) _leastPop.resize(block + 1, UINT32_MAX);
    if (_pops.size() <= c) _pops.resize(c + 1, 0);
    _pops[c] = popCount;
    // Once a cluster grows, this minimum may lie below the block's true least popcount. It remains
    // a valid lower bound.
    _leastPop[block] = std::min(_leastPop[block], popCount);
    // With 1,024-bit fingerprints, cluster 600 falls in block 1 at place 88: word 1 of each column
    // there, bit 600 % 64 = 24.
    uint64_t* column0 = _bits.data() + block * bits * 8 + (c % kBlock) / 64;
    const uint64_t mask = uint64_t{1} << (c % 64);
    for (size_t w = 0; w < _fpWords; ++w) {
        for (uint64_t word = fp[w]; word != 0; word &= word - 1) {
            // ORing keeps the bits set earlier for this cluster.
            column0[(w * 64 + static_cast<size_t>(__builtin_ctzll(word))) * 8] |= mask;
        }
    }
}

void LeaderColumns::rebuild(const uint64_t* fps, size_t n, size_t recordWords, size_t offset, size_t popCountIndex) {
    const size_t blocks = (n + kBlock - 1) / kBlock;
    _bits.assign(blocks * _fpWords * 64 * 8, 0);
    _leastPop.assign(blocks, UINT32_MAX);
    _pops.assign(n, 0);
    for (size_t c = 0; c < n; ++c) {
        const uint64_t* record = fps + c * recordWords;
        set(c, record + offset, static_cast<uint32_t>(record[popCountIndex]));
    }
}

bool LeaderColumns::_count(const std::vector<uint16_t>& bits, size_t b, int need, int planeCount,
                           uint64_t* planes) const {
    const size_t blockWords = _fpWords * 64 * 8;
    const uint64_t* base = _bits.data() + b * blockWords;
    // The next block's columns, which a scan that finds nothing here reads
    // next: loaded while this one is added up.
    if ((b + 2) * blockWords <= _bits.size()) {
        for (uint16_t bit : bits) __builtin_prefetch(base + blockWords + static_cast<size_t>(bit) * 8);
    }
    return kernels::addColumns(base, 8, bits.data(), bits.size(), need, planeCount, planes);
}

}  // namespace clustering
