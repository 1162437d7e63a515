#pragma once
// The records of the search: the bins as the engine holds them, a prepared
// query, the clusters that can hold a hit, the hits found, and each thread's
// scratch space. They know nothing of the engine that fills them.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "format/smilesStore.h"
#include "search/clusterColumns.h"
#include "search/hitBuffer.h"
#include "search/scoring.h"

namespace search {

// What one search looked at; filled only when asked for.
struct SearchStats {
    uint64_t binsSelected = 0;    // popcount bins in which a hit is possible
    uint64_t clustersTested = 0;  // cluster fingerprints compared with the query
    uint64_t clustersOpened = 0;  // clusters whose members (or member runs) were looked at
    uint64_t runsTested = 0;      // member-run fingerprints compared with the query
    uint64_t membersScored = 0;   // member fingerprints compared with the query
};

// One popcount bin that has clusters, as the search reads it.
struct Bin {
    uint32_t popCount = 0;
    size_t numClusters = 0;
    // numClusters records (word 0: member end offset), released once the
    // columns hold the fingerprints
    const uint64_t* clusterFp = nullptr;
    std::vector<uint64_t> ends;  // per cluster: the end of its members, in words
    uint64_t memberBegin(size_t c) const { return c == 0 ? 0 : ends[c - 1]; }
    uint64_t memberEnd(size_t c) const { return ends[c]; }
    const uint64_t* members = nullptr;  // memory mode only
    std::vector<uint32_t> runBegin;     // memory mode: cluster c's runs are [runBegin[c], runBegin[c + 1])
    std::vector<uint64_t> runOr;        // memory mode: one OR fingerprint of _fpSize words per run
    ClusterColumns columns;             // the cluster fingerprints by bit
    // Memory mode: the member fingerprints by bit, made by the first search
    // that scans ranges of the bin's members through them (memberColumns()).
    struct LazyColumns {
        std::once_flag made;
        ClusterColumns columns;
    };
    std::unique_ptr<LazyColumns> lazyMemberColumns;
    uint64_t numMembers = 0;
    const format::smiles::MemberSmiles* smiles = nullptr;  // memory mode, when the file has them
};
// A hit as the search finds it: key = bin index << 40 | member index.
struct Found {
    std::string id;
    float score;
    uint64_t key;
};

// A query as the search takes it: checked, and its set bits listed.
struct Query {
    std::vector<uint64_t> words;  // the fingerprint words only
    std::vector<uint16_t> bits;   // the positions of its set bits, ascending
    uint32_t pop = 0;
    search::Metric metric;
};

// The run of a candidate that is a whole cluster.
constexpr uint32_t kWholeCluster = UINT32_MAX;

// A cluster that can hold a hit, with the best score a member can reach.
// Small, as a top-k search lists nearly every cluster of the file.
struct Candidate {
    float bound;
    uint32_t bin;
    uint32_t cluster;
    uint32_t run;  // kWholeCluster, or the index of a run of the cluster's members
};

struct Plan {
    std::vector<int> minCommon;         // per bin: common bits needed for the threshold, -1 when the bin is skipped
    std::vector<Candidate> candidates;  // in file order
    std::vector<uint16_t> commons;      // per candidate: the bits it can share with the query, at most its popcount
    uint64_t candidateMembers = 0;
    // Ranges of members [first, last) of a bin whose clusters nearly all
    // pass: their members are scanned by bit (Bin::lazyMemberColumns)
    // instead of cluster by cluster. Only a search that keeps every hit
    // lists them.
    struct Range {
        uint32_t bin;
        uint32_t clusters;  // that hold its members
        uint64_t first, last;
    };
    std::vector<Range> ranges;
    // While the clusters are scanned: the blocks whose passing clusters hold
    // enough of their members to be scanned by bit, with the span of their
    // candidates in the list.
    struct Dense {
        size_t candBegin, candEnd;
        Range range;
    };
    std::vector<Dense> dense;
    SearchStats stats;
    // A limited search of the memory engine keeps the common-bit counts of
    // its clusters (ClusterColumns planes) instead of listing candidates, and
    // draws the clusters from them level by level in visiting order.
    bool byLevels = false;
    int planeCount = 0;
    struct Block {
        uint32_t bin, c0, n;
        uint32_t most;  // the highest count of its clusters
    };
    std::vector<Block> blocks;     // in file order
    std::vector<uint64_t> planes;  // per block: planeCount planes of 8 words

    // Empty for the next query, keeping the lists' memory (a thread's plan
    // is reused: a top-k search lists nearly every cluster).
    void reset() {
        candidates.clear();
        commons.clear();
        ranges.clear();
        dense.clear();
        candidateMembers = 0;
        stats = SearchStats();
        byLevels = false;
        blocks.clear();
        planes.clear();
    }
};

// The best `k` scores that the threads of one limited search have found
// between them. No hit of the whole search scores below the k-th of them, so
// every thread leaves out candidates whose bound, and members whose score, is
// below it: each prunes as one thread searching everything would, instead of
// by the k-th best of its own share only.
class SharedCut {
public:
    explicit SharedCut(size_t k) : _k(k) { _best.reserve(k); }
    // The k-th best score so far, -1 until k scores are in.
    float cut() const { return _cut.load(std::memory_order_relaxed); }
    void offer(float score) {
        if (score <= cut()) return;
        std::lock_guard<std::mutex> lock(_mutex);
        auto worseFirst = std::greater<float>();  // a min-heap: the k-th best on top
        if (_best.size() < _k) {
            _best.push_back(score);
            std::push_heap(_best.begin(), _best.end(), worseFirst);
        } else if (score > _best.front()) {
            std::pop_heap(_best.begin(), _best.end(), worseFirst);
            _best.back() = score;
            std::push_heap(_best.begin(), _best.end(), worseFirst);
        }
        if (_best.size() == _k) _cut.store(_best.front(), std::memory_order_relaxed);
    }

private:
    size_t _k;
    std::mutex _mutex;
    std::vector<float> _best;
    std::atomic<float> _cut{-1.0f};
};

struct Scratch {
    std::vector<uint32_t> counts, runCounts, memberCounts;
    std::vector<uint32_t> passing;  // clusters of a block found through the columns
    std::vector<uint64_t> buffer;   // disk reads
    // Best-first visits: the candidates in visiting order, the queue of
    // member runs, and the buckets of the counting sort (kept zeroed).
    std::vector<Candidate> ordered, runs;
    std::vector<uint32_t> bucket, distinct;
    // Drawing by levels: one level of common bits per bin, best bound first.
    struct Level {
        float bound;
        uint32_t bin;
        int common, top, lowest;
        uint32_t firstBlock, endBlock;
    };
    std::vector<Level> levels;
    // A limited search shared out to threads: the best scores all of them
    // have found (null on one thread).
    SharedCut* shared = nullptr;
};

// A hit's key: its bin's index among the engine's bins, and its member index.
constexpr unsigned kKeyShift = 40;
inline uint64_t memberKey(uint32_t bin, uint64_t member) { return (static_cast<uint64_t>(bin) << kKeyShift) + member; }
inline uint32_t binOfKey(uint64_t key) { return static_cast<uint32_t>(key >> kKeyShift); }
inline uint64_t memberOfKey(uint64_t key) { return key & ((uint64_t{1} << kKeyShift) - 1); }

}  // namespace search
