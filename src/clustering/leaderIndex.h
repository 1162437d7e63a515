#pragma once
// An index of one bin's cluster fingerprints by small sets of set bits, so
// that leader clustering compares a fingerprint only with the clusters it can
// join.
//
// Every fingerprint of a bin has the bin's popcount p, and every cluster
// fingerprint (the OR of members of the bin) at least p bits; a fingerprint
// joins a cluster only if they share at least `minCommon` bits (the least
// count that passes against a cluster of p bits). The bit positions are dealt
// into G groups (position modulo G). With G = floor((minCommon - 1) / (k - 1)),
// two fingerprints sharing minCommon bits share k bits of one group, by the
// pigeonhole principle. The index lists, for each set of k bits of one group
// (a key), the clusters whose fingerprint has them all; the clusters that
// share a key with a fingerprint are the only ones it can join.
//
// k is 2 (pairs) or 3 (triples), whichever makes a lookup cheaper for the
// size of the bin (triples within a memory budget). A random pair of
// fingerprints shares a triple far more rarely than a pair, but each
// fingerprint has more triples: on dissimilar bins of 40 bits of 1024 at
// 0.15, a fingerprint has about 400 triples in 5 groups and meets about 2%
// of the clusters through them, against 80 pairs in 10 groups and 12%.
//
// Clusters are named by their founding number, which stays with a cluster
// when the clustering re-sorts them. Memory: the lists hold about C(p, k) /
// G^(k-1) entries per cluster of p bits, in one arena of 4-byte entries,
// each list a contiguous region of a header word and room for about 1.5
// times its length at most (freed regions are reused); and one head of 4 bytes per key, or,
// where the keys outnumber twice the entries the bin can hold (or
// kMaxHeads), per hash of a key (clusters of keys sharing a head are extra
// candidates).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace clustering {

namespace leaderIndexDetail {
// Frees a block of LeaderIndex memory of `bytes`.
struct Release {
    size_t bytes = 0;
    void operator()(void* p) const;
};
}  // namespace leaderIndexDetail

// Cluster fingerprints by founding number, folded to at most 512 bits (word
// w ORed into word w mod 8): from one cache line, an upper bound of the bits
// a fingerprint shares with a cluster. A folded bit stands for the
// fingerprint's bits that fold onto it, so the bound counts each of those.
// On 40 bits of 1024, two random fingerprints have a bound of about 3:
// checking it before the full count drops nearly every candidate.
class FoldedClusters {
public:
    FoldedClusters(size_t fpWords, size_t clusters);
    void set(uint32_t id, const uint64_t* fp);
    // Makes `fp` the fingerprint that bound() compares.
    void compareWith(const uint64_t* fp);
    unsigned bound(uint32_t id) const {
        const uint64_t* row = _rows.get() + static_cast<size_t>(id) * _words;
        const uint64_t* level = _levelsOfFp.data();
        unsigned n = 0;
        for (size_t t = 0; t < _levels; ++t, level += _words) {
            for (size_t w = 0; w < _words; ++w) n += static_cast<unsigned>(__builtin_popcountll(level[w] & row[w]));
        }
        return n;
    }
    void prefetch(uint32_t id) const { __builtin_prefetch(_rows.get() + id * _words); }
    size_t bytes() const { return _capacity * _words * sizeof(uint64_t); }

private:
    size_t _fpWords, _words, _levels;  // levels: fingerprint words folded onto one
    size_t _capacity = 0;
    std::unique_ptr<uint64_t[], leaderIndexDetail::Release> _rows;
    // The compared fingerprint: level t has the folded bits that t + 1 or
    // more of its bits fold onto.
    std::vector<uint64_t> _levelsOfFp;
};

class LeaderIndex {
public:
    // For fingerprints of `fpWords` 64-bit words and `popCount` bits whose
    // clusters need `minCommon` shared bits; minCommon must be at least 3
    // (see usable()). `clusters`, the most clusters the bin can have, sizes
    // the heads and picks k.
    LeaderIndex(size_t fpWords, unsigned minCommon, unsigned popCount, size_t clusters);

    // Whether an index helps at that count: below 3 there is no pair to ask for.
    static bool usable(unsigned minCommon) { return minCommon >= 3; }

    // Cluster `id` now has the bits of `after`; `before` is what it had (null
    // for a new cluster). Only the new keys are listed.
    void add(uint32_t id, const uint64_t* before, const uint64_t* after);

    // The clusters that share k bits of one group with `fp` and pass the
    // folded bound, into `out` (cleared first): every cluster that fp can
    // join is one. A cluster
    // sharing several keys is listed once per key (on dissimilar bins nearly
    // all share one); checking it again is cheaper than remembering it.
    void candidates(const uint64_t* fp, std::vector<uint32_t>& out);

    size_t groups() const { return _groups; }
    unsigned subsetSize() const { return _k; }  // k: bits per key
    // Entries in all lists.
    size_t entries() const { return _entries; }
    // Bytes held by the heads, the arena and the folded clusters.
    size_t bytes() const;
    // A list outgrew the arena's largest region, or the arena its offsets:
    // the index misses entries and must be dropped.
    bool exhausted() const { return _exhausted; }

    static constexpr size_t kMaxHeads = size_t{1} << 23;
    // Triples are used only where a fingerprint has at most this many of them.
    static constexpr size_t kMaxTriplesPerFp = 448;

private:
    static constexpr unsigned kChunkBits = 24;  // arena chunks of 16M entries; a region never spans two

    size_t _fpWords, _groups, _side;  // positions per group, rounded up
    unsigned _k, _minCommon;
    uint64_t _perGroup;      // keys per group: C(_side, _k)
    bool _hashed;            // more keys than heads
    unsigned _headBits = 0;  // log2 of the heads when hashed
    // Large blocks of memory, on huge pages where the system offers them:
    // the lists are reached at random, and 4 KB pages would cost a TLB miss
    // per list.
    template <class T>
    using Block = std::unique_ptr<T[], leaderIndexDetail::Release>;

    // Per key (or hash of one): the offset of its list in the arena, 0 for
    // none. A list is a region of one size class: a word of its class and
    // length, then its clusters.
    Block<uint32_t> _heads;
    size_t _headCount = 0;
    std::vector<Block<uint32_t>> _chunks;
    uint64_t _arenaEnd = 0;                    // next free entry (chunk * 2^kChunkBits + offset)
    std::vector<std::vector<uint32_t>> _free;  // by region class: freed regions
    std::vector<uint64_t> _choose[4];          // _choose[j][l] = C(l, j)
    size_t _entries = 0;
    bool _exhausted = false;
    FoldedClusters _folded;
    // Scratch: the set bits of a fingerprint by group (positions within the group).
    std::vector<std::vector<uint16_t>> _bits;
    std::vector<uint32_t> _keys;  // head slots of a fingerprint's keys
    std::vector<uint8_t> _old;    // per bit of a group: set before the update
    std::vector<uint32_t> _walk;  // the lists of a query's keys

    uint32_t* _at(uint64_t offset) { return _chunks[offset >> kChunkBits].get() + (offset & ((1u << kChunkBits) - 1)); }
    uint64_t _allocate(unsigned regionClass);
    void _push(uint32_t& head, uint32_t id);
    size_t _slot(uint64_t key) const;
    void _bitsByGroup(const uint64_t* fp);
    // The keys of `fp` (after _bitsByGroup) into _keys; with `before`, only
    // those with a bit not in `before`.
    void _collectKeys(const uint64_t* before);
};

}  // namespace clustering
