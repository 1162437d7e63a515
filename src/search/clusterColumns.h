#pragma once
// The cluster fingerprints of one popcount bin, stored by bit: for each
// fingerprint bit, a bitmap over the bin's clusters (bit c of column i is bit
// i of cluster c's fingerprint).
//
// The common bits of a query with a cluster are then the number of the
// query's columns that have the cluster's bit set, so a pass over all
// clusters reads only the query's columns (a 40-bit query reads 40 of 1,024)
// instead of every cluster fingerprint. The columns are added up bit-sliced
// (a binary counter whose digit p is a bitmap, "plane" p, over the clusters),
// 512 clusters at a time, and compared with the count needed without leaving
// that form; only the clusters that pass have their count read out.
//
// Memory: one bit per fingerprint bit and cluster, rounded up to whole blocks
// of 512 clusters per bin (for 1,024-bit fingerprints, 128 bytes a cluster,
// as many as one cluster fingerprint, and at most 64 kB more per bin).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace search {

class ClusterColumns {
public:
    // Clusters added up together: eight 64-bit words of each column.
    static constexpr size_t kBlock = 512;
    // Queries of more set bits than this need more planes than are kept.
    static constexpr size_t kMaxQueryBits = 65535;

    ClusterColumns() = default;
    // From `numClusters` records of `recordWords` words at `records`, whose
    // fingerprint words are [offset, offset + fpWords).
    ClusterColumns(const uint64_t* records, size_t numClusters, size_t recordWords, size_t offset, size_t fpWords);

    // The clusters c0 <= c < c0 + n (c0 a multiple of kBlock, n <= kBlock)
    // that share at least `need` bits with the query whose set bits are
    // `bits` (positions in any order, at most kMaxQueryBits of them): their
    // numbers into `clusters` and their common bits into `commons`, in
    // ascending order. Returns how many. Reads only; safe on any thread.
    size_t scan(const std::vector<uint16_t>& bits, size_t c0, size_t n, int need, uint32_t* clusters,
                uint32_t* commons) const;

    // The same in two steps, so that the counts can be kept and asked again:
    // count() writes the common-bit counts of the block as planes(bits.size())
    // planes of 8 words (planes[p * 8 + w]: digit p of the counts of clusters
    // c0 + 64 w ... c0 + 64 w + 63), exact for every cluster that shares at
    // least `need` bits and below `need` for the others; select() lists the
    // clusters of such a block whose count lies in [least, most].
    static int planes(size_t queryBits);
    // count() returns false when it found that no cluster of the block
    // shares `need` bits (its planes then hold nothing select() would list).
    bool count(const std::vector<uint16_t>& bits, size_t c0, size_t n, int need, uint64_t* planes) const;
    static size_t select(const uint64_t* planes, int planeCount, size_t c0, size_t n, int least, int most,
                         uint32_t* clusters, uint32_t* commons);

    // The same for the clusters first <= c < last, in ascending order, with no
    // alignment asked of either: those of the blocks that overlap the range.
    // `clusters` and `commons` take up to last - first entries.
    size_t scanRange(const std::vector<uint16_t>& bits, size_t first, size_t last, int need, uint32_t* clusters,
                     uint32_t* commons) const;

    // The highest count among the first n clusters of such a block.
    static int maxCount(const uint64_t* planes, int planeCount, size_t n);

    // Adds to counts[i] the clusters that have bit i (counts grows to fit).
    void addBitCounts(std::vector<uint64_t>& counts) const;

    size_t bytes() const { return _bits.size() * sizeof(uint64_t); }
    bool empty() const { return _bits.empty(); }

private:
    size_t _count = 0;            // clusters
    size_t _words = 0;            // per column, whole blocks
    std::vector<uint64_t> _bits;  // column i: words [i * _words, (i + 1) * _words)
};

}  // namespace search
