#pragma once
// Leader clustering of the popcount bins of a database file.
//
// Each bin is read once in stored order; every fingerprint joins the first
// cluster (in the current cluster order) whose cluster fingerprint it
// resembles at the store's threshold, or founds a new one. A cluster
// fingerprint is the OR of its members. Clusters are periodically re-sorted
// by member count so that the first-match scan tries the large ones first.
// Past kIndexFrom clusters, the clusters after the first kIndexFrom are
// looked up in a LeaderIndex instead of scanned: the same first match, in
// time that grows far more slowly with the number of clusters on dissimilar
// data.

#include <H5Cpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/progress.h"
#include "clustering/leaderColumns.h"
#include "clustering/leaderIndex.h"
#include "format/layout.h"

namespace clustering {

class InnerClusteringAgent {
public:
    // Throws std::runtime_error for a mode other than "memory", "disk" and
    // "cuda".
    InnerClusteringAgent(std::string mode, bool parallel);

    // Throws the constructor's error for an invalid mode; lets a store refuse
    // the mode before it touches the file.
    static void checkMode(const std::string& mode);

    // What to cluster: bins of a file (under `root`, with records of `layout`)
    // at `threshold`.
    struct ClusterJob {
        H5::Group* root = nullptr;
        format::RecordLayout layout;
        float threshold = 0.0f;
        std::vector<int> popCounts;  // the bins to cluster
        // Skip bins whose "innerClusteringThreshold" attribute is `threshold`
        // and whose clusters hold exactly their entries.
        bool onlyOutdated = true;
        const base::Progress* progress = nullptr;  // molecules of the bins to cluster; may stop the job
        std::string file;                          // for messages
    };

    // Clusters the job's bins and writes each bin's "clusters" group and its
    // threshold attribute. Prints "Performing inner clustering ...", a
    // "PopCount: " line per bin and the time taken. Throws OperationStopped
    // when the job's progress asks to stop (bins written so far stay written:
    // the caller's operation rolls them back).
    //
    // With `parallel` in memory mode, the bins are clustered on one thread per
    // core, each bin on one thread; the calling thread alone reads and writes
    // the file, and writes the bins in order. Each bin's clusters are the same
    // as on one thread, so the file is too.
    void clusterBins(const ClusterJob& job);

    // The clusters of one bin while it is being clustered. Cluster k's
    // fingerprint occupies fps[k * CFPSize, (k + 1) * CFPSize) in the compact
    // fingerprint layout (id words zero, popcount word maintained); the arrays
    // are contiguous so that the first-match scan streams through memory.
    struct BinClusters {
        std::vector<uint64_t> fps;
        std::vector<uint64_t> counts;  // members per cluster
        std::vector<uint64_t> ids;     // founding number: stays with the cluster across re-sorts
        // Two words per clustered fingerprint, in visit order: its word offset
        // in the bin's "cfpData" and the founding number of its cluster.
        std::vector<uint64_t> visits;
        std::vector<uint32_t> positions;     // by founding number: the cluster's current index
        size_t binSize = 0;                  // fingerprints of the bin: the most clusters it can have
        std::unique_ptr<LeaderIndex> index;  // once there are more than kIndexFrom clusters
        bool indexRetired = false;           // the index grew past its budget: scans only from then on
        std::vector<uint32_t> candidates;    // scratch of the index
        std::vector<uint64_t> before;        // scratch: a cluster fingerprint before a member joins
        LeaderColumns columns;               // the cluster fingerprints by bit, in current order
        size_t fpOffset = 0;                 // where a record's fingerprint words start
        size_t popCountIndex = 0;            // and its popcount word
        std::vector<uint16_t> fpBits;        // scratch: the set bits of the fingerprint being placed
        size_t size() const { return counts.size(); }
    };

    // Clusters scanned in order before the index is asked.
    static constexpr size_t kIndexFrom = 1024;
    // The index's budget, in entries per cluster (about 6.4 bytes each with
    // the lists' spare room): past it (cluster fingerprints grown large) it
    // is dropped and the bin scanned.
    static constexpr size_t kIndexEntriesPerCluster = 512;

    // The first cluster that fp passes, as findCluster, with the clusters
    // after the first kIndexFrom taken from clusters.index.
    static long findIndexed(BinClusters& clusters, const uint64_t* fp, size_t cfpSize, size_t molIdOffset,
                            size_t fpSize, float threshold);

    // The first cluster that fp passes, as findCluster, with the clusters
    // after the first few found through clusters.columns.
    static long findByColumns(BinClusters& clusters, const uint64_t* fp, size_t cfpSize, size_t molIdOffset,
                              size_t fpSize, float threshold);

    // The least number of common bits with which a fingerprint of popcount p
    // passes a cluster fingerprint of p bits at `threshold` (p + 1: none).
    static unsigned minCommonBits(uint64_t p, float threshold);

    // Index of the first cluster (in current order) that fp passes at
    // `threshold`, or -1. With `parallel` and more than 16384 clusters, the
    // clusters after the first 8192 are split into one contiguous range per
    // OpenMP thread; the result is
    // still the lowest passing index, so parallel and sequential clustering
    // write the same file.
    static long findCluster(const BinClusters& clusters, const uint64_t* fp, size_t cfpSize, size_t molIdOffset,
                            size_t fpSize, float threshold, bool parallel);

private:
    std::string _mode = "memory";
    bool _parallel = false;

    // The progress of one clusterBins call across its bins.
    struct Run {
        const ClusterJob& job;
        uint64_t done = 0, total = 0;
        // Reports `more` molecules done; throws OperationStopped when asked to stop.
        void advance(uint64_t more);
    };
    using BinList = std::vector<std::pair<int, std::unique_ptr<H5::Group>>>;
    // The words [offset, offset + size) of the bin being clustered.
    using ChunkSource = std::function<const uint64_t*(uint64_t offset, uint64_t size)>;

    // Clusters one bin and writes its "clusters" group.
    void _doInnerClustering(int popCount, H5::Group* popcountGroup, Run& run);
    // Clusters and writes the bins of `todo` on `threads` threads (memory
    // mode); see clusterBins.
    void _clusterBinsInParallel(BinList& todo, Run& run, size_t threads);
    // The clustering of one bin of `totalSize` words, read a chunk of 1000
    // fingerprints at a time; calls advance(fingerprints) after each chunk,
    // which may throw to stop. Touches no file.
    BinClusters _clusterBin(uint64_t totalSize, const ChunkSource& chunkAt, const ClusterJob& job,
                            const std::function<void(uint64_t)>& advance) const;
    static std::vector<uint64_t> readBinWords(H5::Group* popcountGroup);
    // Writes the bin's clusters (_writeClusters) and prints its line.
    void _writeBin(int popCount, H5::Group* popcountGroup, BinClusters& clusters, const std::vector<uint64_t>* binWords,
                   const ClusterJob& job);
    [[noreturn]] void _doInnerClusteringCUDA(int popCount, H5::Group* popcountGroup);
    void _addFingerprintToCluster(const uint64_t* currentFP, uint64_t cfpIndex, BinClusters& clusters,
                                  const ClusterJob& job) const;
    static void _sortClusters(BinClusters& clusters, size_t cfpSize);
    // Builds, keeps or drops the bin's LeaderIndex after a fingerprint of
    // `popCount` bits was clustered.
    static void _keepIndex(BinClusters& clusters, unsigned popCount, const ClusterJob& job);
    // Writes clusters, cluster fingerprints and members; members come from
    // `binWords` (the whole "cfpData" in memory) or, when it is null, are read
    // back from the file.
    bool _writeClusters(int popCount, H5::Group* popCountGroup, BinClusters& clusters,
                        const std::vector<uint64_t>* binWords, const ClusterJob& job);
    // Writes the members' SMILES (smilesStore.h) when the bin has its
    // entries' SMILES: member target[v] / CFPSize is the entry visited v-th.
    void _writeMemberSmiles(int popCount, H5::Group* bin, H5::Group* clustersGroup, const BinClusters& clusters,
                            const std::vector<uint64_t>& target, const ClusterJob& job) const;
};

}  // namespace clustering
