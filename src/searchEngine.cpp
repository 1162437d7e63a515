// Similarity search over a clustered database file.

#include "searchEngine.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>
#include <numeric>

#include "codec.h"
#include "h5_utils.h"
#include "popcnt.h"
#include "searchHelper.h"
#include "searchPlan.h"

using search::HitBuffer;

namespace {

using Candidate = FPSearchEngine::Candidate;
// Answers similarity queries by bounding first and scoring later. The constructor turns the
// store's image into bins with cluster fingerprints, run ORs and cluster columns. A search
// prepares the query, works out per bin how many common bits a hit needs, scans the cluster
// fingerprints for candidates, and then visits those in file order or best bound first, feeding a
// bounded hit buffer. Bins hold raw pointers into the image, so searches take the lifecycle lock
// shared while closing takes it exclusively. Plan and scratch objects carry the working lists
// between steps and are reused across queries.
constexpr uint32_t kWholeCluster = UINT32_MAX;

// Max-heap order: the best bound on top; among equal bounds, the earlier in
// the file (the order of the members' keys).
bool visitsAfter(const Candidate& a, const Candidate& b) {
    // True means a leaves the heap later than b, which is what the standard heap functions expect
    // of a "less than" for the largest element to sit in front. The later keys compare the other
    // way round, so that a lower bin, cluster or run counts as larger and comes out first.
    if (a.bound != b.bound) return a.bound < b.bound;
    if (a.bin != b.bin) return a.bin > b.bin;
    if (a.cluster != b.cluster) return a.cluster > b.cluster;
    return a.run > b.run;
}

constexpr int kNone = INT_MAX;  // a bit threshold that no count reaches
// Disk mode reads neighbouring candidate clusters of a bin in one call when
// the gap between them is at most this many words...
constexpr uint64_t kCoalesceGapWords = 4096;
// ...and the read stays within this many words.
constexpr uint64_t kCoalesceMaxWords = uint64_t{1} << 20;
// Also the size of the scratch lists that one scan step fills, and the unit in which a scan is
// divided into shares.
constexpr size_t kClusterBlock = ClusterColumns::kBlock;

// Lists the query's set bits, which a scan through cluster columns reads.
void setBits(FPSearchEngine::Query& q) {
    q.bits.clear();
    for (size_t w = 0; w < q.words.size(); ++w) {
        // Clearing the lowest set bit on each turn makes the loop run once per set bit. A word of
        // binary 101 at index 1 gives positions 64 and 66, in ascending order.
        for (uint64_t word = q.words[w]; word != 0; word &= word - 1) {
            q.bits.push_back(static_cast<uint16_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
        }
    }
}

}  // namespace

// The arguments are checked before the store is opened, so a wrong mode or path fails without
// touching the file.
FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode) {
    if (mode != "memory" && mode != "disk") {
        throw std::invalid_argument("the search mode must be 'memory' or 'disk', not '" + mode + "'");
    }
    if (!std::filesystem::exists(filename)) {
        throw FileNotFoundException("Database file not found: '" + filename + "'");
    }
    // Held until the constructor ends, because _buildIndex also opens the disk readers through the
    // store.
    std::lock_guard<std::recursive_mutex> h5(utils::h5Mutex());
    _ownedStore = std::make_unique<FingerprintStore>(filename, 15, "r", 0, "", "", 0.2f, "memory", false);
    _store = _ownedStore.get();
    _layout = _store->layout();
    _mode = mode;
    _diskMode = mode == "disk";
    _image = _store->readImage(_diskMode);
    _buildIndex();
}

// Builds the searchable bins from the image's records. In memory mode a bin also gets member
// pointers, run ORs and, if the fingerprints are short enough, cluster columns; in disk mode those
// stay empty and readers of members are opened instead.
void FPSearchEngine::_buildIndex() {
    std::vector<int> clustered;
    std::vector<uint64_t> members;
    const std::vector<utils::dt_inner_clusters_fingerprints>& records = _image->bins();
    for (size_t i = 0; i < records.size(); ++i) {
        const utils::dt_inner_clusters_fingerprints& record = records[i];
        // Skipped records leave no gap: with record 1 of 0, 1, 2 empty, record 2 becomes bin 1.
        // The lists given to the disk readers skip the same records, so a bin number means the
        // same bin in _bins and in _diskMembers.
        if (record.num_clusters == 0 || record.clusterFp == nullptr) continue;
        Bin bin;
        // A negative popcount becomes 0 here; cast directly to unsigned it would turn into a huge
        // value.
        bin.popCount = static_cast<uint32_t>(std::max(record.popCount, 0));
        bin.numClusters = record.num_clusters;
        bin.clusterFp = record.clusterFp;
        bin.numMembers = record.num_fps;
        _numClusters += bin.numClusters;
        if (_diskMode) {
            clustered.push_back(record.popCount);
            members.push_back(record.num_fps);
        } else {
            // Points into the image without copying, so the image must outlive the bins.
            bin.members = record.fp;
            if (_image->memberSmiles()[i].present) bin.smiles = &_image->memberSmiles()[i];
            _indexRuns(bin);
            // A fingerprint with no more bits than this cannot yield a query with too many set
            // bits for the columns. Longer ones go without columns, and _passingClusters compares
            // their clusters directly.
            if (_layout.fpWords * 64 <= ClusterColumns::kMaxQueryBits) {
                bin.columns = ClusterColumns(bin.clusterFp, bin.numClusters, _layout.recordWords, _layout.idWords,
                                             _layout.fpWords);
                _indexBytes += bin.columns.bytes();
            }
        }
        _bins.push_back(std::move(bin));
    }
    if (_diskMode) {
        _diskMembers = _store->openDiskMembers(clustered);
        _diskSmiles = _store->openDiskSmiles(clustered, members);
    }
}

// OR fingerprints of runs of kRunLength members, for clusters larger than one run.
void FPSearchEngine::_indexRuns(Bin& bin) {
    // Works in two passes: the first counts runs and fills runBegin, which fixes the size of
    // runOr; the second ORs the members into it.
    const size_t cfp = _layout.recordWords, off = _layout.idWords, words = _layout.fpWords;
    bin.runBegin.assign(bin.numClusters + 1, 0);
    uint64_t start = 0, runs = 0;
    for (size_t c = 0; c < bin.numClusters; ++c) {
        // The first word of a cluster record is the word offset where its members end, and the
        // previous cluster's end is where they begin. Dividing the difference by the record length
        // gives the member count.
        const uint64_t end = bin.clusterFp[c * cfp];
        const uint64_t m = (end - start) / cfp;
        bin.runBegin[c] = static_cast<uint32_t>(runs);
        // Rounds up: if kRunLength were 4, 10 members would make 3 runs of 4, 4 and 2. A cluster
        // that fits in one run adds none, so its runBegin equals the next one's, which the search
        // reads as "score the members directly".
        if (m > kRunLength) runs += (m + kRunLength - 1) / kRunLength;
        start = end;
    }
    // The extra last entry lets runBegin[c + 1] be read for the last cluster too.
    bin.runBegin[bin.numClusters] = static_cast<uint32_t>(runs);
    bin.runOr.assign(runs * words, 0);
    start = 0;
    for (size_t c = 0; c < bin.numClusters; ++c) {
        const uint64_t end = bin.clusterFp[c * cfp];
        const uint64_t m = (end - start) / cfp;
        uint64_t* out = bin.runOr.data() + static_cast<size_t>(bin.runBegin[c]) * words;
        for (uint32_t r = bin.runBegin[c]; r < bin.runBegin[c + 1]; ++r, out += words) {
            const uint64_t first = (r - bin.runBegin[c]) * kRunLength;
            const uint64_t last = std::min<uint64_t>(first + kRunLength, m);
            for (uint64_t k = first; k < last; ++k) {
                const uint64_t* member = bin.members + start + k * cfp + off;
                // The OR contains every bit of every member in the run, so its common bits with a
                // query are an upper bound for each of them. That is what allows a whole run to be
                // skipped.
                for (size_t w = 0; w < words; ++w) out[w] |= member[w];
            }
        }
        start = end;
    }
    _indexBytes += bin.runBegin.size() * sizeof(uint32_t) + bin.runOr.size() * sizeof(uint64_t);
}

FPSearchEngine::~FPSearchEngine() {
    // An exception leaving a destructor would end the program, so errors from closing are dropped
    // here. Callers who need them must call close() themselves.
    try {
        close();
    } catch (...) {
    }
}

void FPSearchEngine::close() {
    // Waits for running searches to finish and holds off new ones, which then find the store null
    // and throw.
    std::unique_lock<std::shared_mutex> exclusive(_lifecycle);
    if (_store == nullptr) return;
    std::lock_guard<std::recursive_mutex> h5(utils::h5Mutex());
    _diskMembers.reset();
    _diskSmiles.reset();
    _keyOfId.clear();
    // The bins go before the image because they point into it, and the disk readers go before the
    // store they were opened from is closed.
    _bins.clear();
    _image.reset();
    _indexBytes = 0;
    _store->close();
    _store = nullptr;
}

void FPSearchEngine::_requireOpen(const char* what) const {
    // Callers hold the lifecycle lock, so the store cannot be closed between this check and their
    // use of it.
    if (_store == nullptr) throw std::runtime_error(std::string("the search engine is closed: cannot ") + what);
}

uint64_t FPSearchEngine::getNumberOfMolecules() {
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _requireOpen("count molecules");
    return _store->getNumberOfMolecules();
}

FPSearchEngine::Query FPSearchEngine::_prepareQuery(const std::string& query) const {
    // The text is converted into a full compact record with "_" in place of an id. The fingerprint
    // words are then cut out from between the id words and the popcount word, and the popcount is
    // taken from the record itself.
    std::vector<uint64_t> cfp(_layout.recordWords);
    utils::BitStrToCompactFPArray(query, "_", cfp.data(), static_cast<int>(_layout.idWords),
                                  static_cast<int>(_layout.recordWords));
    Query q;
    q.words.assign(cfp.begin() + static_cast<long>(_layout.idWords),
                   cfp.begin() + static_cast<long>(_layout.popCountIndex));
    q.pop = static_cast<uint32_t>(cfp[_layout.popCountIndex]);
    setBits(q);
    return q;
}

std::vector<FPSearchEngine::Query> FPSearchEngine::_preparePacked(const PackedQueries& queries,
                                                                  const search::Metric& metric) const {
    // The width is counted in bytes or in words depending on the input kind, whereas rowStride is
    // in bytes for both, as it is added to a byte pointer.
    const size_t expected = queries.bytes ? _layout.fpWords * 8 : _layout.fpWords;
    if (queries.width != expected) {
        throw std::invalid_argument("the query fingerprints have " + std::to_string(queries.width) +
                                    (queries.bytes ? " bytes" : " words") + "; this database holds fingerprints of " +
                                    std::to_string(expected) + (queries.bytes ? " bytes" : " words"));
    }
    std::vector<Query> prepared(queries.rows);
    for (size_t i = 0; i < queries.rows; ++i) {
        const unsigned char* row = static_cast<const unsigned char*>(queries.data) + i * queries.rowStride;
        Query& q = prepared[i];
        q.metric = metric;
        q.words.resize(_layout.fpWords);
        q.pop = static_cast<uint32_t>(queries.bytes ? utils::packedBytesToFp(row, _layout.fpWords, q.words.data())
                                                    : utils::packedWordsToFp(reinterpret_cast<const uint64_t*>(row),
                                                                             _layout.fpWords, q.words.data()));
        setBits(q);
    }
    return prepared;
}

void FPSearchEngine::_plan(const Query& q, float threshold, Plan& plan) const {
    // One entry per bin: the fewest common bits with which a member of that popcount reaches the
    // threshold. A negative entry means the bin cannot reach it, and the scan leaves it out.
    plan.minCommon.resize(_bins.size());
    for (size_t b = 0; b < _bins.size(); ++b)
        plan.minCommon[b] = search::minCommonBits(_bins[b].popCount, q.pop, threshold, q.metric);
}

// Compares each query of the group with the cluster fingerprints of the bins
// it selected, a block of clusters at a time for all queries, and lists the
// clusters that can hold a hit.
void FPSearchEngine::_scanClusters(const std::vector<const Query*>& group, float threshold, std::vector<Plan>& plans,
                                   Scratch& scratch, size_t share, size_t shares) const {
    const size_t cfp = _layout.recordWords;
    // Every share computes the same plan from the same group and threshold. The block numbering
    // below depends on that, as it counts blocks of selected bins only.
    for (size_t g = 0; g < group.size(); ++g) _plan(*group[g], threshold, plans[g]);
    scratch.counts.resize(kClusterBlock);
    scratch.passing.resize(kClusterBlock);
    size_t blockNumber = 0;
    for (size_t b = 0; b < _bins.size(); ++b) {
        const Bin& bin = _bins[b];
        bool any = false;
        for (size_t g = 0; g < group.size(); ++g) {
            if (plans[g].minCommon[b] >= 0) {
                any = true;
                ++plans[g].stats.binsSelected;
                plans[g].stats.clustersTested += bin.numClusters;
            }
        }
        if (!any) continue;
        for (size_t c0 = 0; c0 < bin.numClusters; c0 += kClusterBlock) {
            // Deals the blocks out in turn: with 3 shares, share 1 takes blocks 1, 4, 7 and so on.
            // The counter runs on across bins, and each block falls to exactly one share.
            if (blockNumber++ % shares != share) continue;
            const size_t n = std::min(kClusterBlock, bin.numClusters - c0);
            for (size_t g = 0; g < group.size(); ++g) {
                const int need = plans[g].minCommon[b];
                if (need < 0) continue;
                const Query& q = *group[g];
                const size_t found = _passingClusters(bin, c0, n, q, need, scratch);
                for (size_t i = 0; i < found; ++i) {
                    const size_t c = scratch.passing[i];
                    // A cluster's OR can share more bits with the query than a single member has,
                    // so the count is capped by both popcounts. With 45 common bits, a bin of
                    // popcount 40 and a query of 50, best is 40, and the Tanimoto bound is 40 /
                    // (40 + 50 - 40) = 0.8.
                    const uint32_t best = std::min({scratch.counts[i], bin.popCount, q.pop});
                    const uint64_t begin = c == 0 ? 0 : bin.clusterFp[(c - 1) * cfp];
                    const uint64_t end = bin.clusterFp[c * cfp];
                    plans[g].candidates.push_back({q.metric.score(best, bin.popCount, q.pop), static_cast<uint32_t>(b),
                                                   static_cast<uint32_t>(c), kWholeCluster});
                    // Kept parallel to candidates, entry for entry; _orderByBound uses it as a
                    // sort key and relies on it being at most q.pop.
                    plans[g].commons.push_back(static_cast<uint16_t>(best));
                    // This total later decides between visiting in file order and visiting best
                    // bound first.
                    plans[g].candidateMembers += (end - begin) / cfp;
                }
            }
        }
    }
}

// The clusters c0 <= c < c0 + n of `bin` that share at least `need` bits with
// q: their numbers into scratch.passing and their common bits into
// scratch.counts, in file order; returns how many. Through the bin's cluster
// columns where it has them, else by comparing each cluster fingerprint.
size_t FPSearchEngine::_passingClusters(const Bin& bin, size_t c0, size_t n, const Query& q, int need,
                                        Scratch& scratch) const {
    if (!bin.columns.empty() && q.bits.size() <= ClusterColumns::kMaxQueryBits) {
        return bin.columns.scan(q.bits, c0, n, need, scratch.passing.data(), scratch.counts.data());
    }
    const size_t cfp = _layout.recordWords;
    popcnt::kernel().and_count_many(bin.clusterFp + c0 * cfp + _layout.idWords, n, cfp, q.words.data(), _layout.fpWords,
                                    scratch.counts.data());
    size_t found = 0;
    for (size_t k = 0; k < n; ++k) {
        if (static_cast<int>(scratch.counts[k]) < need) continue;
        scratch.passing[found] = static_cast<uint32_t>(c0 + k);
        // Compacts the counts in place. found never passes k, so no count is overwritten before it
        // has been read.
        scratch.counts[found++] = scratch.counts[k];
    }
    return found;
}

const uint64_t* FPSearchEngine::_fetch(size_t b, uint64_t begin, uint64_t end, Scratch& scratch) const {
    // Memory mode returns a pointer into the image and ignores the end. In disk mode the words
    // land in the scratch buffer, so the pointer holds only until the next fetch with the same
    // scratch.
    if (!_diskMode) return _bins[b].members + begin;
    // At least one word, so that the buffer has an address even for an empty range.
    scratch.buffer.resize(std::max<uint64_t>(end - begin, 1));
    _diskMembers->read(b, begin, end, scratch.buffer.data());
    return scratch.buffer.data();
}

namespace {

// The common bits a member of a bin of popcount p needs to enter `hits`: at
// least `minCommon` (the threshold's), and once the buffer is full, enough to
// reach its cut score (kNone when no count can).
int neededBits(const HitBuffer& hits, uint32_t p, uint32_t qpop, int minCommon, const search::Metric& metric) {
    // Until the buffer is full any hit above the threshold is kept, so the threshold's count is
    // enough.
    if (!hits.full()) return minCommon;
    const int cut = search::minCommonBits(p, qpop, hits.cutScore(), metric);
    // Example with Tanimoto: for popcounts 40 and 50 and a cut score of 0.5, c / (90 - c) reaches
    // 0.5 at c = 30, so a minCommon of 20 rises to 30.
    return cut < 0 ? kNone : std::max(minCommon, cut);
}

// Scores members of one bin for one query into its hit buffer.
struct MemberScorer {
    // Kernel and metric are held by reference, so a scorer must not outlive the query it was built
    // for.
    const popcnt::Kernel& kernel;
    size_t cfp, off, words;
    const search::Metric& metric;

    // The n members from `records` on; the first is member `firstMember` of bin b.
    void members(const FPSearchEngine::Bin& bin, uint32_t b, const uint64_t* records, uint64_t firstMember, size_t n,
                 const uint64_t* q, uint32_t qpop, int minCommon, HitBuffer& hits, std::vector<uint32_t>& counts,
                 SearchStats& stats) const {
        const uint32_t p = bin.popCount;
        int need = neededBits(hits, p, qpop, minCommon, metric);
        if (need == kNone || n == 0) return;
        if (counts.size() < n) counts.resize(n);
        kernel.and_count_many(records + off, n, cfp, q, words, counts.data());
        stats.membersScored += n;
        for (size_t k = 0; k < n; ++k) {
            // The integer comparison rejects a member before its score and key are computed.
            if (static_cast<int>(counts[k]) < need) continue;
            const float score = metric.score(counts[k], p, qpop);
            const uint64_t key = memberKey(b, firstMember + k);
            if (!hits.admits(score, key, records + k * cfp)) continue;
            const uint64_t version = hits.version();
            hits.add(score, key, records + k * cfp);
            // The needed count depends on the buffer's state, so it is worked out again only when
            // an add has changed the version. As the cut rises, the rest of this batch is filtered
            // more strictly.
            if (hits.version() != version) need = neededBits(hits, p, qpop, minCommon, metric);
        }
    }

    // Every member of cluster c (records from `records`, member words
    // [begin, end) of the bin) that can enter the buffer: runs whose OR
    // fingerprint shares too few bits with the query are skipped.
    void cluster(const FPSearchEngine::Bin& bin, uint32_t b, uint32_t c, const uint64_t* records, uint64_t begin,
                 uint64_t end, const uint64_t* q, uint32_t qpop, int minCommon, HitBuffer& hits,
                 std::vector<uint32_t>& runCounts, std::vector<uint32_t>& counts, SearchStats& stats) const {
        if (neededBits(hits, bin.popCount, qpop, minCommon, metric) == kNone) return;
        ++stats.clustersOpened;
        const uint64_t firstMember = begin / cfp;
        const size_t m = static_cast<size_t>((end - begin) / cfp);
        // Disk mode builds no runs and leaves runBegin empty; both ends are then 0 and the whole
        // cluster is scored.
        const uint32_t r0 = bin.runBegin.empty() ? 0 : bin.runBegin[c];
        const uint32_t r1 = bin.runBegin.empty() ? 0 : bin.runBegin[c + 1];
        if (r1 == r0) {
            members(bin, b, records, firstMember, m, q, qpop, minCommon, hits, counts, stats);
            return;
        }
        const size_t runs = r1 - r0;
        if (runCounts.size() < runs) runCounts.resize(runs);
        kernel.and_count_many(bin.runOr.data() + static_cast<size_t>(r0) * words, runs, words, q, words,
                              runCounts.data());
        stats.runsTested += runs;
        for (size_t r = 0; r < runs; ++r) {
            // Asked again for each run, since the runs before it may have filled the buffer or
            // raised the cut. If nothing in the bin can enter any more, the answer is kNone and
            // the remaining runs are passed over.
            if (static_cast<int>(runCounts[r]) < neededBits(hits, bin.popCount, qpop, minCommon, metric)) continue;
            const size_t from = r * FPSearchEngine::kRunLength;
            members(bin, b, records + from * cfp, firstMember + from, std::min(FPSearchEngine::kRunLength, m - from), q,
                    qpop, minCommon, hits, counts, stats);
        }
    }
};

}  // namespace

// Every hit is kept: visits the candidates in file order; disk mode reads
// neighbouring candidates of a bin together.
void FPSearchEngine::_visitInFileOrder(const Query& q, Plan& plan, HitBuffer& hits, Scratch& scratch) const {
    const size_t cfp = _layout.recordWords;
    const MemberScorer score{popcnt::kernel(), cfp, _layout.idWords, _layout.fpWords, q.metric};
    const std::vector<Candidate>& cands = plan.candidates;
    // The member words of a candidate's cluster, as a begin and end offset within its bin.
    auto range = [&](const Candidate& c) {
        const Bin& bin = _bins[c.bin];
        return std::make_pair(c.cluster == 0 ? uint64_t{0} : bin.clusterFp[(c.cluster - 1) * cfp],
                              bin.clusterFp[c.cluster * cfp]);
    };
    for (size_t i = 0; i < cands.size();) {
        const auto [begin, end] = range(cands[i]);
        size_t j = i + 1;
        uint64_t spanEnd = end;
        if (_diskMode) {
            while (j < cands.size() && cands[j].bin == cands[i].bin) {
                const auto next = range(cands[j]);
                // With a span ending at word 3500, a cluster starting at 7000 joins it (gap 3500),
                // while one starting at 8000 (gap 4500) begins a new read. The candidates must be
                // in file order, or the unsigned gap would wrap. A single cluster above the size
                // limit is still read whole, as the limit applies only to joining.
                if (next.first - spanEnd > kCoalesceGapWords || next.second - begin > kCoalesceMaxWords) break;
                spanEnd = next.second;
                ++j;
            }
        }
        const uint64_t* span = _fetch(cands[i].bin, begin, spanEnd, scratch);
        for (size_t k = i; k < j; ++k) {
            const Candidate& c = cands[k];
            const auto r = range(c);
            // The span starts at the first candidate's begin, so each cluster is found at its own
            // offset minus that.
            score.cluster(_bins[c.bin], c.bin, c.cluster, span + (r.first - begin), r.first, r.second, q.words.data(),
                          q.pop, plan.minCommon[c.bin], hits, scratch.runCounts, scratch.memberCounts, plan.stats);
        }
        i = j;
    }
}

// The plan's clusters in visiting order (best bound first; equal bounds in
// file order) into scratch.ordered: a counting sort on (bin, common bits),
// whose few distinct values alone are sorted by the bound they give.
void FPSearchEngine::_orderByBound(const Query& q, const Plan& plan, Scratch& scratch) const {
    const size_t width = static_cast<size_t>(q.pop) + 1;  // a candidate shares at most q.pop bits
    // The counters must be zero on entry. Growing fills only the new ones with zeros; the others
    // were reset at the end of the previous call.
    if (scratch.bucket.size() < _bins.size() * width) scratch.bucket.resize(_bins.size() * width, 0);
    std::vector<uint32_t>& distinct = scratch.distinct;
    distinct.clear();
    const std::vector<Candidate>& cands = plan.candidates;
    for (size_t i = 0; i < cands.size(); ++i) {
        // Packs bin and common bits into one number: with q.pop 50 the width is 51, and 30 common
        // bits in bin 2 give slot 132. Division and remainder by 51 give back 2 and 30.
        const uint32_t slot = static_cast<uint32_t>(cands[i].bin * width + plan.commons[i]);
        if (scratch.bucket[slot]++ == 0) distinct.push_back(slot);
    }
    auto bound = [&](uint32_t slot) { return q.metric.score(slot % width, _bins[slot / width].popCount, q.pop); };
    std::sort(distinct.begin(), distinct.end(), [&](uint32_t a, uint32_t b) {
        const float ba = bound(a), bb = bound(b);
        return ba != bb ? ba > bb : a < b;  // a < b: the lower bin first
    });
    uint32_t start = 0;
    for (uint32_t slot : distinct) {
        const uint32_t n = scratch.bucket[slot];
        // Turns counts into starting positions: slots holding 3 and 2 candidates start at 0 and 3.
        // The next loop moves each start forward as it places candidates, which keeps file order
        // within a slot.
        scratch.bucket[slot] = start;
        start += n;
    }
    scratch.ordered.resize(cands.size());
    for (size_t i = 0; i < cands.size(); ++i) {
        scratch.ordered[scratch.bucket[cands[i].bin * width + plan.commons[i]]++] = cands[i];
    }
    // Clears only the slots that were used, which is cheaper than wiping the table for every
    // query.
    for (uint32_t slot : distinct) scratch.bucket[slot] = 0;
}

// Best bound first, clusters and then runs of their members, until nothing
// unvisited can beat the kept hits. Clusters come in the order of
// _orderByBound; the runs of opened clusters wait in a heap, and whichever of
// the two comes first in the order of visitsAfter is visited next.
void FPSearchEngine::_visitBestFirst(const Query& q, Plan& plan, HitBuffer& hits, Scratch& scratch) const {
    const size_t cfp = _layout.recordWords;
    _orderByBound(q, plan, scratch);
    const std::vector<Candidate>& ordered = scratch.ordered;
    std::vector<Candidate>& runs = scratch.runs;
    runs.clear();
    size_t next = 0;
    while (next < ordered.size() || !runs.empty()) {
        // Merges two sorted sources: the ordered clusters and the heap of runs. A run is taken
        // when the clusters are used up or when the next cluster would come later.
        const bool takeRun = !runs.empty() && (next == ordered.size() || visitsAfter(ordered[next], runs.front()));
        // A copy, because popping the heap and queueing new runs both move its elements.
        const Candidate top = takeRun ? runs.front() : ordered[next];
        const Bin& bin = _bins[top.bin];
        const uint64_t begin = top.cluster == 0 ? 0 : bin.clusterFp[(top.cluster - 1) * cfp];
        const uint64_t firstMember = begin / cfp + (top.run == kWholeCluster ? 0 : top.run * kRunLength);
        // Tests the candidate's best case: its bound together with the key of its first member,
        // the lowest it holds. Whatever is left comes later in the order, and a run's bits are a
        // part of its cluster's, so opening clusters cannot bring up a better bound. Stopping here
        // therefore loses nothing.
        if (!hits.canBeat(top.bound, memberKey(top.bin, firstMember))) break;
        // Strictly below: a hit at the shared cut itself may still win its tie.
        if (scratch.sharedCut != nullptr && top.bound < scratch.sharedCut->load(std::memory_order_relaxed)) break;
        if (takeRun) {
            std::pop_heap(runs.begin(), runs.end(), visitsAfter);
            runs.pop_back();
        } else {
            ++next;
        }
        _openCandidate(q, top, plan, hits, scratch);
        // Only a full buffer may publish its cut: it proves that enough hits of at least that
        // score exist.
        if (scratch.sharedCut != nullptr && hits.full()) {
            float seen = scratch.sharedCut->load(std::memory_order_relaxed);
            // Raises the shared cut to this buffer's and never lowers it. A failed exchange
            // reloads seen, and the loop ends once another thread's value is as high.
            while (hits.cutScore() > seen && !scratch.sharedCut->compare_exchange_weak(seen, hits.cutScore())) {
            }
        }
    }
}

// Visits one candidate: a cluster with member runs queues its runs with their
// own bounds (scratch.runs); a run, or a cluster without runs, has its members
// scored.
void FPSearchEngine::_openCandidate(const Query& q, const Candidate& top, Plan& plan, HitBuffer& hits,
                                    Scratch& scratch) const {
    const size_t cfp = _layout.recordWords, words = _layout.fpWords;
    const MemberScorer score{popcnt::kernel(), cfp, _layout.idWords, words, q.metric};
    std::vector<Candidate>& heap = scratch.runs;
    const Bin& bin = _bins[top.bin];
    const uint64_t begin = top.cluster == 0 ? 0 : bin.clusterFp[(top.cluster - 1) * cfp];
    const uint64_t end = bin.clusterFp[top.cluster * cfp];
    const int minCommon = plan.minCommon[top.bin];
    const size_t m = static_cast<size_t>((end - begin) / cfp);
    const uint32_t r0 = bin.runBegin.empty() ? 0 : bin.runBegin[top.cluster];
    const uint32_t r1 = bin.runBegin.empty() ? 0 : bin.runBegin[top.cluster + 1];
    // Only a whole cluster can be split; a queued run goes on to have its members scored.
    if (top.run == kWholeCluster && r1 > r0) {
        ++plan.stats.clustersOpened;
        const size_t runs = r1 - r0;
        if (scratch.runCounts.size() < runs) scratch.runCounts.resize(runs);
        score.kernel.and_count_many(bin.runOr.data() + static_cast<size_t>(r0) * words, runs, words, q.words.data(),
                                    words, scratch.runCounts.data());
        plan.stats.runsTested += runs;
        const int need = neededBits(hits, bin.popCount, q.pop, minCommon, q.metric);
        for (size_t r = 0; r < runs; ++r) {
            const uint32_t common = scratch.runCounts[r];
            if (static_cast<int>(common) < need) continue;
            const float bound = q.metric.score(std::min({common, bin.popCount, q.pop}), bin.popCount, q.pop);
            // Leaves out runs that already cannot beat the kept hits. Those queued are tested
            // again when their turn comes, as the cut may have risen by then.
            if (!hits.canBeat(bound, memberKey(top.bin, begin / cfp + r * kRunLength))) continue;
            heap.push_back({bound, top.bin, top.cluster, static_cast<uint32_t>(r)});
            std::push_heap(heap.begin(), heap.end(), visitsAfter);
        }
        return;
    }
    // Without runs, as in disk mode, the candidate is a whole cluster: from is 0 and the full
    // range to end is fetched. A run covers kRunLength members, or what is left in the last one.
    const size_t from = top.run == kWholeCluster ? 0 : static_cast<size_t>(top.run) * kRunLength;
    const size_t count = top.run == kWholeCluster ? m : std::min(kRunLength, m - from);
    const uint64_t* records = _fetch(top.bin, begin + from * cfp, end, scratch);
    // For a run the cluster was already counted when its runs were queued.
    if (top.run == kWholeCluster) ++plan.stats.clustersOpened;
    score.members(bin, top.bin, records, begin / cfp + from, count, q.words.data(), q.pop, minCommon, hits,
                  scratch.memberCounts, plan.stats);
}

void FPSearchEngine::_searchPlanned(const Query& q, Plan& plan, int limits, Ties ties, Scratch& scratch,
                                    SearchStats* stats, std::vector<Found>& out) const {
    out.clear();
    if (limits <= 0) return;
    HitBuffer hits(static_cast<size_t>(limits), _layout.idWords, ties == Ties::ById);
    // If the limit covers every candidate member, no hit can be pushed out and no cut helps, so
    // sorting by bound would be wasted work and sequential access is better.
    if (static_cast<uint64_t>(limits) >= plan.candidateMembers) {
        _visitInFileOrder(q, plan, hits, scratch);
    } else {
        _visitBestFirst(q, plan, hits, scratch);
    }
    const auto& sorted = hits.sorted();
    out.reserve(sorted.size());
    for (const auto& h : sorted) {
        // Ids are decoded only for the hits that remain, not for each member scored.
        out.push_back({utils::getMolIdFromCompactFPArray(hits.idWords(h), _layout.molIdMaxLength), h.score, h.key});
    }
    if (stats != nullptr) *stats = plan.stats;
}

void FPSearchEngine::_checkSearch(float threshold, int threads) const {
    // Comparisons with NaN are false, so a NaN threshold would slip through range checks instead
    // of failing.
    if (std::isnan(threshold)) throw std::invalid_argument("the threshold must be a number, not NaN");
    if (threads < 0)
        throw std::invalid_argument("threads must be 0 (one per core) or more, not " + std::to_string(threads));
    _requireOpen("search");
}

std::vector<FPSearchEngine::Result> FPSearchEngine::_results(std::vector<Found>&& found) {
    std::vector<Result> out;
    out.reserve(found.size());
    // Drops the key, which served only for ordering, and moves the ids out of the list.
    for (Found& f : found) out.emplace_back(std::move(f.id), f.score);
    return out;
}

std::vector<FPSearchEngine::Result> FPSearchEngine::search(const std::string& query, float threshold, int limits,
                                                           SearchStats* stats, Ties ties, int threads) {
    // Taken before the open check and held until the results are built, so the engine cannot be
    // closed in between.
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _checkSearch(threshold, threads);
    return _results(_searchQuery(_prepareQuery(query), threshold, limits, stats, ties, threads));
}

std::vector<FPSearchEngine::Result> FPSearchEngine::searchPacked(const PackedQueries& query, float threshold,
                                                                 int limits, Ties ties, int threads,
                                                                 const search::Metric& metric) {
    // The single prepared query is read by index below, so zero rows must be refused first.
    if (query.rows != 1) throw std::invalid_argument("a search takes one query fingerprint");
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _checkSearch(threshold, threads);
    return _results(_searchQuery(_preparePacked(query, metric)[0], threshold, limits, nullptr, ties, threads));
}

std::vector<FPSearchEngine::Found> FPSearchEngine::_searchQuery(const Query& q, float threshold, int limits,
                                                                SearchStats* stats, Ties ties, int threads) const {
    std::vector<Found> out;
    if (limits <= 0) {
        if (stats != nullptr) *stats = SearchStats();
        return out;
    }
    const int threadCount = threads > 0 ? threads : omp_get_num_procs();
    // The parallel path is taken only in memory mode, for enough clusters, and when no statistics
    // are asked for; a caller passing stats gets the single-threaded search.
    if (threadCount > 1 && !_diskMode && stats == nullptr && _numClusters >= kSharedSearchMinClusters) {
        return _searchShared(q, threshold, limits, ties, threadCount);
    }
    // Kept per thread: a top-k search lists nearly every cluster, and reusing
    // the lists' memory spares a few megabytes of page faults per query.
    thread_local std::vector<Plan> plans(1);
    thread_local Scratch scratch;
    // The plan still holds the previous query's candidates from this thread, and the scan only
    // appends.
    plans[0].reset();
    _scanClusters({&q}, threshold, plans, scratch);
    _searchPlanned(q, plans[0], limits, ties, scratch, stats, out);
    // Above 4,194,304 candidates the lists are given back, so that one huge query does not pin its
    // memory for the thread's lifetime. Swapping with an empty vector frees the storage, which
    // clear() would keep.
    if (plans[0].candidates.capacity() > (size_t{1} << 22)) {
        std::vector<Candidate>().swap(plans[0].candidates);
        std::vector<uint16_t>().swap(plans[0].commons);
        std::vector<Candidate>().swap(scratch.ordered);
    }
    return out;
}
