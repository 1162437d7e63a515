#pragma once
// Similarity search over a clustered database file.
//
// A search selects the popcount bins in which a molecule can reach the
// threshold, compares the query with every cluster fingerprint of those bins
// (the OR of the cluster's members) and scores only the members of clusters
// that share enough bits with the query for a hit: all members of a bin have
// the bin's popcount p, so with a query of popcount q a member scores at least
// t only if it shares at least about t(p + q) / (1 + t) bits with the query,
// and it shares no more with the query than the cluster's OR does (the exact
// count is search::minCommonBits). That pass reads the cluster fingerprints by
// bit (ClusterColumns): only the query's bits of every cluster, added up 512
// clusters at a time. In memory mode, runs of
// kRunLength consecutive members of a loose cluster have OR fingerprints too,
// computed when the image is loaded, and are tested the same way before their
// members. Searches with a limit visit clusters best bound first, keep the
// best hits in a bounded buffer and stop once no unvisited cluster can beat
// them. Members are held in memory ("memory" mode) or read from the file per
// cluster ("disk" mode).
//
// Results are exact: every hit scores search::tanimoto (the correctly rounded
// single-precision c / (a + b - c)) and a list holds the best `limits` hits in
// the order of search::better (score, then place in the file) or, when asked,
// of score and then id, whatever the mode, single or batch, and the batch's
// thread count.
//
// The engine owns what it reads: its own store (mode "r"), the image of the
// clusters (StoreImage) and, in disk mode, the reader of members (DiskMembers).

#include <H5Cpp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "format/layout.h"
#include "format/smilesStore.h"
#include "search/clusterColumns.h"
#include "search/scoring.h"
#include "search/searchPlan.h"
#include "store/fpstore.h"
#include "store/storeImage.h"

namespace search {

// Query fingerprints given packed: `rows` rows of `width` elements from
// `data`, row k at byte k * rowStride; native 64-bit words, or bytes in text
// order (codec.h) when `bytes`. A row fills exactly the database's
// fingerprint. The caller keeps the array alive during the call.
struct PackedQueries {
    const void* data = nullptr;
    size_t rows = 0;
    size_t width = 0;
    size_t rowStride = 0;
    bool bytes = false;
};

class FPSearchEngine {
public:
    using Result = std::tuple<std::string, float>;
    // A hit with its SMILES.
    using SmilesResult = std::tuple<std::string, float, std::string>;
    // How hits of equal score are ordered (and cut at a limit): by their
    // place in the file, or by id.
    enum class Ties { ByPlace, ById };
    // Members per run whose OR fingerprint is kept in memory mode, for
    // clusters whose fingerprint holds at least kLooseCluster times the bits
    // of a member.
    static constexpr size_t kRunLength = 8;
    static constexpr uint64_t kLooseCluster = 4;
    // Queries that a batch thread handles together.
    static constexpr size_t kBatchGroup = 16;
    // A single search shares its clusters out to several threads only in a
    // database of at least this many: below, waking the threads costs more
    // than it saves (on a busy machine, a scheduler time slice).
    static constexpr size_t kSharedSearchMinClusters = 16384;
    // A single search on several threads is cut into this many shares per
    // thread, which the threads take one at a time (a share that a helper
    // has not started when the calling thread is done goes to the calling
    // thread). More shares cost more than they balance: each plans the
    // search and keeps hits of its own (measured on 1.76 million molecules,
    // two threads: one share each 1.4 to 1.6 times one thread, four each
    // 1.0 to 1.2 times).
    static constexpr size_t kSharesPerThread = 1;
    // A search that keeps every hit scans the members of a block of clusters
    // by bit (memory mode) when the clusters that pass hold at least
    // 1 / kMemberScanShare of the block's members: by bit, a member costs a
    // small part of comparing its fingerprint (measured on 1.76 million
    // molecules: 16 to 32 are best from threshold 0.3 to 0.6).
    static constexpr uint64_t kMemberScanShare = 16;
    // ...and only for a loose query, whose candidate clusters hold at least
    // 1 / kLooseQuery of all molecules: the member columns a bin needs cost
    // as much memory as its fingerprints, made once, and only loose queries
    // gain from them (measured on 1.76 million molecules: threshold 0.3 twice
    // as fast, 0.5 no faster).
    static constexpr uint64_t kLooseQuery = 20;
    // The threads of a search with a limit up to this share their best scores.
    static constexpr int kSharedScoresMax = 4096;

    // Opens `filename` read-only for searching. mode "disk" keeps only the
    // cluster fingerprints in memory and reads members per cluster; "memory"
    // loads all members. Throws std::invalid_argument for any other mode,
    // FileNotFoundException for a missing file and the store's errors
    // (std::runtime_error "damaged database file ...") for a file it cannot use.
    FPSearchEngine(const std::string& filename, std::string mode);
    ~FPSearchEngine();
    FPSearchEngine(const FPSearchEngine&) = delete;
    FPSearchEngine& operator=(const FPSearchEngine&) = delete;

    // Releases the image and closes the file. The store object stays alive
    // (closed) until the engine is destroyed, so that references to it fail
    // cleanly instead of dangling. A second call does nothing.
    void close();

    // Opens the file again (by its name: a new file moved over the old one is
    // the one opened) and answers from it from then on: the new state is
    // loaded while searches go on from the old one, and takes its place once
    // the searches under way are done. Throws what the constructor throws,
    // leaving the engine as it was; std::runtime_error after close().
    void reopen();

    // Throw std::runtime_error after close().
    uint64_t getNumberOfMolecules();

    // The molecules whose Tanimoto coefficient to `query` is at least
    // `threshold`, best first (search::better), exactly the best `limits` of
    // them; limits <= 0 gives an empty list. Throws std::invalid_argument for
    // a query text that is not a fingerprint text or is longer than the
    // database's fingerprints. `stats`, when given, receives the counts of
    // what the search looked at.
    //
    // `threads` (memory mode; disk mode and files of fewer than
    // kSharedSearchMinClusters clusters always use one): 1 searches on the
    // calling thread, 0 on the calling thread and one more for each core that
    // is idle when the search starts (helperPool.h). The clusters are dealt to
    // the threads in shares; each keeps its own best hits, and these are
    // merged, so the answer is the same for every thread count.
    std::vector<Result> search(const std::string& query, float threshold, int limits, SearchStats* stats = nullptr,
                               Ties ties = Ties::ByPlace, int threads = 1);

    // For each query, in the caller's order, exactly what search() returns for
    // it, on `threads` threads (0: the calling thread and one for each idle
    // core), each taking the next query from a counter: in memory mode each
    // query is searched as on one thread; in disk mode queries of similar
    // popcount share the cluster scans in groups, which run on the threads,
    // and their members are read on the calling thread. The result does not
    // depend on the thread count.
    std::vector<std::vector<Result>> batchSearch(const std::vector<std::string>& queries, float threshold, int limits,
                                                 int threads = 0, Ties ties = Ties::ByPlace);

    // The same for packed fingerprints: std::invalid_argument for rows of
    // another width than the database's fingerprints. They rank by `metric`
    // (search::Metric): its score takes the Tanimoto coefficient's place in
    // everything above, bounds included.
    std::vector<Result> searchPacked(const PackedQueries& query, float threshold, int limits, Ties ties = Ties::ByPlace,
                                     int threads = 1, const search::Metric& metric = search::Metric());
    std::vector<std::vector<Result>> batchSearchPacked(const PackedQueries& queries, float threshold, int limits,
                                                       int threads = 0, Ties ties = Ties::ByPlace,
                                                       const search::Metric& metric = search::Metric());

    // The same with each hit's SMILES: from the member SMILES of the file
    // (loaded with the image in memory mode, read per hit in disk mode), or
    // from the molecule table for a bin that has none (an older file).
    std::vector<SmilesResult> searchPackedSmiles(const PackedQueries& query, float threshold, int limits,
                                                 Ties ties = Ties::ByPlace, int threads = 1,
                                                 const search::Metric& metric = search::Metric());
    std::vector<std::vector<SmilesResult>> batchSearchPackedSmiles(const PackedQueries& queries, float threshold,
                                                                   int limits, int threads = 0,
                                                                   Ties ties = Ties::ByPlace,
                                                                   const search::Metric& metric = search::Metric());
    // The SMILES of each id, nullopt for an unknown one: in memory mode from
    // the member SMILES (an id map is built on the first call), else from the
    // molecule table.
    std::vector<std::optional<std::string>> smilesForIds(const std::vector<std::string>& ids);

    // The engine's store (open in mode "r"), or null after close().
    store::FingerprintStore* store() const { return _store; }

    // Bytes of the search index built when the image is loaded: member
    // offsets and the cluster columns (which replace the image's cluster
    // fingerprints) and, in memory mode, member-run OR fingerprints.
    uint64_t indexBytes() const { return _indexBytes; }

private:
    std::unique_ptr<store::FingerprintStore> _ownedStore;
    store::FingerprintStore* _store = nullptr;  // null after close()
    std::string _mode = "memory";
    format::RecordLayout _layout;
    bool _diskMode = false;
    std::unique_ptr<store::StoreImage> _image;
    std::vector<Bin> _bins;
    // Disk mode: reads members of _bins[i] from the file, under HDF5's lock.
    std::unique_ptr<store::DiskMembers> _diskMembers;
    // Disk mode: reads single members' SMILES of _bins[i].
    std::unique_ptr<format::smiles::DiskReader> _diskSmiles;
    // Memory mode, made by the first smilesForIds: id -> key of its member.
    std::unordered_map<std::string, uint64_t> _keyOfId;
    std::unique_ptr<std::once_flag> _keyOfIdBuilt = std::make_unique<std::once_flag>();
    // Stores of the states that reopen() replaced, closed: kept until the
    // engine goes, as references to them may still be held.
    std::vector<std::unique_ptr<store::FingerprintStore>> _retiredStores;
    std::string _filename;
    uint64_t _indexBytes = 0;
    std::vector<uint64_t> _clustersWithBit;  // per fingerprint bit: the clusters that have it, in all bins
    size_t _numClusters = 0;                 // over all bins
    uint64_t _numMembers = 0;                // over all bins
    // Searches share it; close() takes it exclusively, so the image is never
    // released under a running search.
    mutable std::shared_mutex _lifecycle;

    void _requireOpen(const char* what) const;
    // Whether every bin keeps its cluster fingerprints by bit: for all but
    // fingerprints too wide for the columns' counts.
    bool _byColumns() const { return _layout.fpWords * 64 <= ClusterColumns::kMaxQueryBits; }
    Query _prepareQuery(const std::string& query) const;
    std::vector<Query> _preparePacked(const PackedQueries& queries,
                                      const search::Metric& metric = search::Metric()) const;
    std::vector<Found> _searchQuery(const Query& q, float threshold, int limits, SearchStats* stats, Ties ties,
                                    int threads = 1) const;
    // One query on `threads` threads, each searching its share of the clusters.
    std::vector<Found> _searchShared(const Query& q, float threshold, int limits, Ties ties, int threads) const;
    std::vector<std::vector<Found>> _batch(const std::vector<Query>& prepared, float threshold, int limits, int threads,
                                           Ties ties) const;
    static std::vector<Result> _results(std::vector<Found>&& found);
    // The hits of several searches with their SMILES.
    std::vector<std::vector<SmilesResult>> _withSmiles(std::vector<std::vector<Found>>&& found);
    void _checkSearch(float threshold, int threads) const;
    void _buildIndex();
    void _indexRuns(Bin& bin);
    void _plan(const Query& q, float threshold, int limits, Plan& plan) const;
    void _scanDenseByMembers(Plan& plan, size_t shares) const;
    // `share` of `shares`: the blocks of clusters this scan takes, a run of
    // each bin's blocks.
    void _scanClusters(const std::vector<const Query*>& group, float threshold, int limits, std::vector<Plan>& plans,
                       Scratch& scratch, size_t share = 0, size_t shares = 1) const;
    void _searchPlanned(const Query& q, Plan& plan, int limits, Ties ties, Scratch& scratch, SearchStats* stats,
                        std::vector<Found>& out) const;
    void _visitInFileOrder(const Query& q, Plan& plan, search::HitBuffer& hits, Scratch& scratch) const;
    void _visitRanges(const Query& q, Plan& plan, search::HitBuffer& hits, Scratch& scratch) const;
    // Memory mode: bin's member fingerprints by bit, made on first use.
    const ClusterColumns& _memberColumns(const Bin& bin) const;
    void _orderByBound(const Query& q, const Plan& plan, Scratch& scratch) const;
    // Drawing by levels: the heap of levels, and the clusters of the next
    // level that has any into scratch.ordered (emptied first; left empty when
    // no level left can beat the hits).
    void _startLevels(const Query& q, const Plan& plan, Scratch& scratch) const;
    void _nextLevel(const Query& q, const Plan& plan, const search::HitBuffer& hits, Scratch& scratch) const;
    void _visitBestFirst(const Query& q, Plan& plan, search::HitBuffer& hits, Scratch& scratch) const;
    void _openCandidate(const Query& q, const Candidate& top, Plan& plan, search::HitBuffer& hits,
                        Scratch& scratch) const;
    size_t _passingClusters(const Bin& bin, size_t c0, size_t n, const Query& q, int need, Scratch& scratch) const;
    // Memory mode: prefetches what the candidates some way after list[next] will read.
    void _prefetchAhead(const std::vector<Candidate>& list, size_t next) const;
    void _prefetch(const Candidate& c, bool data) const;
    const uint64_t* _fetch(size_t bin, uint64_t begin, uint64_t end, Scratch& scratch) const;
};

}  // namespace search
