#pragma once
// The cluster fingerprints of the bin being clustered, stored by bit, so that
// the first cluster a fingerprint can join is found by adding up only the
// fingerprint's own bit columns (a 40-bit fingerprint reads 40 of 1,024) over
// 512 clusters at a time, instead of comparing it with each cluster
// fingerprint in turn.
//
// Block b holds clusters 512 b ... 512 b + 511: for each fingerprint bit i,
// eight words whose bit c says whether cluster 512 b + c has bit i. Blocks are
// appended as clusters are founded; a cluster's bits are only ever set (a
// member joining ORs its bits into the cluster), and the whole is rebuilt
// after the clusters are re-sorted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/columnAdder.h"

namespace clustering {

class LeaderColumns {
public:
    explicit LeaderColumns(size_t fpWords = 0) : _fpWords(fpWords) {}

    // Sets the bits of `fp` (fpWords words) in cluster c's columns and
    // records `popCount` as the cluster's popcount; c is at most one past the
    // highest cluster set so far. A cluster's popcount only grows.
    void set(size_t c, const uint64_t* fp, uint32_t popCount);
    // Empties and sets clusters 0 ... n - 1 from `fps`: record k at
    // fps + k * recordWords, its fingerprint words from `offset` and its
    // popcount at `popCountIndex`.
    void rebuild(const uint64_t* fps, size_t n, size_t recordWords, size_t offset, size_t popCountIndex);

    // The first cluster c of [first, end) (end at most the clusters set) for
    // which accept(common, popcount) holds, where common is the number of bits
    // it shares with the fingerprint whose set bits are `bits`; `end` when
    // there is none. needFor(p) is the least `common` that accept can take
    // from a cluster of p or more bits: a block of clusters is added up only
    // as far as its smallest cluster allows.
    template <class NeedFor, class Accept>
    size_t firstAccepted(const std::vector<uint16_t>& bits, size_t first, size_t end, NeedFor needFor,
                         Accept accept) const;

private:
    static constexpr size_t kBlock = 512;
    size_t _fpWords;
    std::vector<uint64_t> _bits;      // block b, bit i: words [(b * bits + i) * 8, + 8)
    std::vector<uint32_t> _pops;      // per cluster: its popcount
    std::vector<uint32_t> _leastPop;  // per block: at most the popcount of each of its clusters

    // Adds up the columns of block b; false when no cluster reaches `need`.
    bool _count(const std::vector<uint16_t>& bits, size_t b, int need, int planeCount, uint64_t* planes) const;
};

template <class NeedFor, class Accept>
size_t LeaderColumns::firstAccepted(const std::vector<uint16_t>& bits, size_t first, size_t end, NeedFor needFor,
                                    Accept accept) const {
    const int planeCount = kernels::columnPlanes(bits.size());
    if (planeCount == 0) {  // a fingerprint without bits shares none
        for (size_t c = first; c < end; ++c) {
            if (accept(0u, _pops[c])) return c;
        }
        return end;
    }
    uint64_t planes[kernels::kMaxColumnPlanes * 8];
    for (size_t b = first / kBlock; b * kBlock < end; ++b) {
        // A need of 0 or less takes every cluster to accept(): counted with a
        // need of 1, each count is exact (a cluster below 1 shares nothing).
        const int need = needFor(_leastPop[b]), counted = need < 1 ? 1 : need;
        const bool possible = counted <= static_cast<int>(bits.size()) && _count(bits, b, counted, planeCount, planes);
        if (!possible && need >= 1) continue;
        if (!possible) std::fill(planes, planes + static_cast<size_t>(planeCount) * 8, 0);
        const size_t c0 = b * kBlock;
        for (size_t w = 0; w < 8 && c0 + w * 64 < end; ++w) {
            uint64_t pass = need < 1 ? ~uint64_t{0} : kernels::atLeast(planes, w, planeCount, need);
            const size_t lo = c0 + w * 64;
            if (first > lo) pass &= first - lo >= 64 ? 0 : ~uint64_t{0} << (first - lo);
            if (end - lo < 64) pass &= (uint64_t{1} << (end - lo)) - 1;
            for (; pass != 0; pass &= pass - 1) {
                const unsigned k = static_cast<unsigned>(__builtin_ctzll(pass));
                if (accept(kernels::countOf(planes, w, k, planeCount), _pops[lo + k])) return lo + k;
            }
        }
    }
    return end;
}

}  // namespace clustering
