#pragma once
// An index of one bin's cluster fingerprints by pairs of set bits, so that
// leader clustering compares a fingerprint only with the clusters it can join.
//
// Every fingerprint of a bin has the bin's popcount p, and every cluster
// fingerprint (the OR of members of the bin) at least p bits; a fingerprint
// joins a cluster only if they share at least `minCommon` bits (the least
// count that passes against a cluster of p bits). The bit positions are dealt
// into G = minCommon - 1 groups (position modulo G): sharing minCommon bits,
// the two share two bits of one group, by the pigeonhole principle. The index
// lists, for each pair of bits of one group, the clusters whose fingerprint
// has both; the clusters that share such a pair with a fingerprint are the
// only ones it can join.
//
// Clusters are named by their founding number, which stays with a cluster
// when the clustering re-sorts them. Memory: one list per pair of bits of a
// group (about fpBits^2 / G lists) and one entry per pair of a cluster
// fingerprint.

#include <cstddef>
#include <cstdint>
#include <vector>

class LeaderIndex {
public:
    // For fingerprints of `fpWords` 64-bit words whose clusters need
    // `minCommon` shared bits; minCommon must be at least 3 (see usable()).
    LeaderIndex(size_t fpWords, unsigned minCommon);

    // Whether an index helps at that count: below 3 there is no pair to ask for.
    static bool usable(unsigned minCommon) { return minCommon >= 3; }

    // Cluster `id` now has the bits of `after`; `before` is what it had (null
    // for a new cluster). Only the new pairs are listed.
    void add(uint32_t id, const uint64_t* before, const uint64_t* after);

    // The clusters that share two bits of one group with `fp`, each once, into
    // `out` (cleared first): every cluster that fp can join is one.
    void candidates(const uint64_t* fp, std::vector<uint32_t>& out);

    size_t groups() const { return _groups; }
    // Entries in all lists: the index's size, in 4-byte words.
    size_t entries() const { return _entries; }

private:
    size_t _fpWords, _groups, _side;  // positions per group, rounded up
    std::vector<std::vector<uint32_t>> _lists;
    std::vector<uint32_t> _seen;  // per cluster id: the stamp of the last query that listed it
    uint32_t _stamp = 0;
    size_t _entries = 0;
    // Scratch: the set bits of a fingerprint by group, and the new ones.
    std::vector<std::vector<uint16_t>> _bits, _fresh;

    size_t _key(size_t i, size_t j) const {  // i < j, both of group i % _groups
        const size_t g = i % _groups;
        return (g * _side + i / _groups) * _side + j / _groups;
    }
    void _bitsByGroup(const uint64_t* fp, std::vector<std::vector<uint16_t>>& out) const;
};
