// Similarity search over a clustered database file.

#include "search/searchEngine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>
#include <numeric>

#include "kernels/popcnt.h"
#include "search/helperPool.h"
#include "search/scoring.h"
#include "search/searchPlan.h"
#include "utils/codec.h"
#include "utils/h5_utils.h"

namespace search {

using search::HitBuffer;

namespace {

// Scans step through a bin in blocks of this many clusters, and the scratch arrays hold one
// block's counts and cluster numbers.
constexpr size_t kClusterBlock = ClusterColumns::kBlock;

// Lists the query's set bits, which a scan through cluster columns reads:
// the bits that fewest clusters have first (`clustersWith`, per bit), so that
// the sums of most clusters stay low and a block is left early.
void setBits(Query& q, const std::vector<uint64_t>& clustersWith) {
    q.bits.clear();
    for (size_t w = 0; w < q.words.size(); ++w) {
        // Each pass takes the lowest set bit and then clears it. In word 1, the value 0b1010 gives
        // bits 65 and 67. The loop ends at 0, for which __builtin_ctzll is undefined.
        for (uint64_t word = q.words[w]; word != 0; word &= word - 1) {
            q.bits.push_back(static_cast<uint16_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
        }
    }
    // Without counts the bits stay in ascending order. With them, equal counts fall back to the
    // bit number, so one query always gets the same order.
    if (clustersWith.empty()) return;
    std::sort(q.bits.begin(), q.bits.end(), [&](uint16_t a, uint16_t b) {
        return clustersWith[a] != clustersWith[b] ? clustersWith[a] < clustersWith[b] : a < b;
    });
}

}  // namespace

// Arguments are checked before anything is opened. The HDF5 mutex is then held to the end, because
// reading the image and building the index both go through the store.
FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode) {
    if (mode != "memory" && mode != "disk") {
        throw std::invalid_argument("the search mode must be 'memory' or 'disk', not '" + mode + "'");
    }
    if (!std::filesystem::exists(filename)) {
        throw base::FileNotFoundException("Database file not found: '" + filename + "'");
    }
    std::lock_guard<std::recursive_mutex> h5(utils::h5Mutex());
    _filename = filename;
    _ownedStore = std::make_unique<store::FingerprintStore>(filename, 15, "r", 0, "", "", 0.2f, "memory", false);
    // _store doubles as the open flag: close() sets it to null while _ownedStore keeps the object,
    // and _requireOpen() tests it.
    _store = _ownedStore.get();
    _layout = _store->layout();
    _mode = mode;
    _diskMode = mode == "disk";
    _image = _store->readImage(_diskMode);
    _buildIndex();
}

// Turns the image's records into _bins. In disk mode a bin gets only its cluster data and the
// members are reached through the disk readers; in memory mode it points at the record's members
// and gets run fingerprints as well.
void FPSearchEngine::_buildIndex() {
    std::vector<int> clustered;
    std::vector<uint64_t> members;
    std::vector<utils::dt_inner_clusters_fingerprints>& records = _image->bins();
    for (size_t i = 0; i < records.size(); ++i) {
        utils::dt_inner_clusters_fingerprints& record = records[i];
        // Skipped records make positions in _bins differ from positions in the image, so `i` is
        // right only for the image's own arrays.
        if (record.num_clusters == 0 || record.clusterFp == nullptr) continue;
        Bin bin;
        bin.popCount = static_cast<uint32_t>(std::max(record.popCount, 0));
        bin.numClusters = record.num_clusters;
        bin.clusterFp = record.clusterFp;
        bin.numMembers = record.num_fps;
        bin.ends.resize(bin.numClusters);
        // The first word of a cluster record is the offset, in words, at which its members end;
        // they begin where the previous cluster's end. The copy lets the search do without the
        // cluster records.
        for (size_t c = 0; c < bin.numClusters; ++c) bin.ends[c] = bin.clusterFp[c * _layout.recordWords];
        _indexBytes += bin.ends.size() * sizeof(uint64_t);
        _numClusters += bin.numClusters;
        _numMembers += bin.numMembers;
        if (_diskMode) {
            // One entry per kept bin, in the order of _bins, so that the disk readers opened below
            // follow the same numbering.
            clustered.push_back(record.popCount);
            members.push_back(record.num_fps);
        } else {
            bin.members = record.fp;
            if (_byColumns()) bin.lazyMemberColumns = std::make_unique<Bin::LazyColumns>();
            // This points into the image, so _image has to live as long as _bins; close() drops
            // them in that order.
            if (_image->memberSmiles()[i].present) bin.smiles = &_image->memberSmiles()[i];
            // Has to run before the cluster records are freed below, as it reads their popcounts.
            _indexRuns(bin);
        }
        if (_byColumns()) {
            bin.columns =
                ClusterColumns(bin.clusterFp, bin.numClusters, _layout.recordWords, _layout.idWords, _layout.fpWords);
            _indexBytes += bin.columns.bytes();
            // Sums over all bins, for each bit, the clusters that have it; setBits() orders query
            // bits by these totals.
            bin.columns.addBitCounts(_clustersWithBit);
            // The columns and ends hold all that the search reads of them.
            std::free(record.clusterFp);
            // The image still holds this record, so its pointer is cleared too and cannot lead to
            // the freed array. From here on, a bin with columns can be scanned only through them.
            record.clusterFp = nullptr;
            bin.clusterFp = nullptr;
        }
        _bins.push_back(std::move(bin));
    }
    if (_diskMode) {
        _diskMembers = _store->openDiskMembers(clustered);
        _diskSmiles = _store->openDiskSmiles(clustered, members);
    }
}

// OR fingerprints of runs of kRunLength members, for clusters larger than one
// run whose fingerprint is loose: kLooseCluster times a member's bits or more.
// Tighter clusters (those of a clustering threshold of 0.3 or more, whose
// fingerprints hold at most 1 / 0.3 times a member's bits) gain nothing from
// runs: measured on 1.76 million molecules, the same search times with and
// without them.
void FPSearchEngine::_indexRuns(Bin& bin) {
    // Two passes over the clusters: the first counts runs and fills runBegin, so that runOr can be
    // allocated once; the second ORs the members in.
    const size_t cfp = _layout.recordWords, off = _layout.idWords, words = _layout.fpWords;
    bin.runBegin.assign(bin.numClusters + 1, 0);
    uint64_t start = 0, runs = 0;
    for (size_t c = 0; c < bin.numClusters; ++c) {
        const uint64_t end = bin.ends[c];
        // Ends are offsets in words, so the difference divided by the record length is the number
        // of members.
        const uint64_t m = (end - start) / cfp;
        bin.runBegin[c] = static_cast<uint32_t>(runs);
        const uint64_t orBits = bin.clusterFp[c * cfp + _layout.popCountIndex];
        // Rounds up, so the last run may be short: were kRunLength 8, a cluster of 20 members
        // would get 3 runs of 8, 8 and 4. A cluster that fails the test adds none, and its
        // runBegin equals the next one's.
        if (m > kRunLength && orBits >= kLooseCluster * bin.popCount) runs += (m + kRunLength - 1) / kRunLength;
        start = end;
    }
    // The extra last entry gives the final cluster an end, so runBegin[c + 1] can be read for
    // every cluster.
    bin.runBegin[bin.numClusters] = static_cast<uint32_t>(runs);
    // The zeros matter: the second pass only ORs into these words.
    bin.runOr.assign(runs * words, 0);
    start = 0;
    for (size_t c = 0; c < bin.numClusters; ++c) {
        const uint64_t end = bin.ends[c];
        const uint64_t m = (end - start) / cfp;
        uint64_t* out = bin.runOr.data() + static_cast<size_t>(bin.runBegin[c]) * words;
        for (uint32_t r = bin.runBegin[c]; r < bin.runBegin[c + 1]; ++r, out += words) {
            const uint64_t first = (r - bin.runBegin[c]) * kRunLength;
            const uint64_t last = std::min<uint64_t>(first + kRunLength, m);
            for (uint64_t k = first; k < last; ++k) {
                const uint64_t* member = bin.members + start + k * cfp + off;
                for (size_t w = 0; w < words; ++w) out[w] |= member[w];
            }
        }
        start = end;
    }
    _indexBytes += bin.runBegin.size() * sizeof(uint32_t) + bin.runOr.size() * sizeof(uint64_t);
}

FPSearchEngine::~FPSearchEngine() {
    // An exception leaving a destructor would end the process, so a failing close is swallowed
    // here; call close() directly to see the error.
    try {
        close();
    } catch (...) {
    }
}

void FPSearchEngine::close() {
    // Searches hold _lifecycle shared, so this waits for those under way. The order is _lifecycle
    // first, then the HDF5 mutex, as in reopen(); taking them the other way round could deadlock.
    std::unique_lock<std::shared_mutex> exclusive(_lifecycle);
    // Makes a second close, and the destructor after an explicit close, do nothing.
    if (_store == nullptr) return;
    std::lock_guard<std::recursive_mutex> h5(utils::h5Mutex());
    // What depends on the store or the image goes first: the disk readers before the store is
    // closed, the bins before the image they point into.
    _diskMembers.reset();
    _diskSmiles.reset();
    _keyOfId.clear();
    _bins.clear();
    _clustersWithBit.clear();
    _image.reset();
    _indexBytes = 0;
    _store->close();
    _store = nullptr;
}

void FPSearchEngine::reopen() {
    {
        // Only an early check, so that a closed engine fails before the costly load. The lock is
        // released again, and searches go on while the new state is built.
        std::shared_lock<std::shared_mutex> shared(_lifecycle);
        _requireOpen("open the file again");
    }
    // If loading throws, nothing of this engine has changed yet and it keeps serving the old
    // state.
    FPSearchEngine fresh(_filename, _mode);
    std::unique_lock<std::shared_mutex> exclusive(_lifecycle);
    // Checked again because close() may have run while no lock was held.
    _requireOpen("open the file again");
    std::lock_guard<std::recursive_mutex> h5(utils::h5Mutex());
    // Everything built from the file has to be swapped, under one exclusive lock: _store points at
    // _ownedStore's object and the bins point into _image, so a member left out would mix two
    // loads. A new member derived from the file belongs in this list.
    std::swap(_ownedStore, fresh._ownedStore);
    std::swap(_store, fresh._store);
    std::swap(_layout, fresh._layout);
    std::swap(_image, fresh._image);
    std::swap(_bins, fresh._bins);
    std::swap(_diskMembers, fresh._diskMembers);
    std::swap(_diskSmiles, fresh._diskSmiles);
    std::swap(_keyOfId, fresh._keyOfId);
    std::swap(_keyOfIdBuilt, fresh._keyOfIdBuilt);
    std::swap(_indexBytes, fresh._indexBytes);
    std::swap(_clustersWithBit, fresh._clustersWithBit);
    std::swap(_numClusters, fresh._numClusters);
    std::swap(_numMembers, fresh._numMembers);
    // The old state goes with `fresh`; its store stays, closed.
    fresh.close();
    // Moving the store out keeps the object alive after `fresh` is destroyed, so a pointer to it
    // does not dangle.
    _retiredStores.push_back(std::move(fresh._ownedStore));
}

// Call with _lifecycle held, or the engine may be closed right after the check.
void FPSearchEngine::_requireOpen(const char* what) const {
    if (_store == nullptr) throw std::runtime_error(std::string("the search engine is closed: cannot ") + what);
}

uint64_t FPSearchEngine::getNumberOfMolecules() {
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _requireOpen("count molecules");
    return _store->getNumberOfMolecules();
}

Query FPSearchEngine::_prepareQuery(const std::string& query) const {
    std::vector<uint64_t> cfp(_layout.recordWords);
    // Parses the text into a whole record with "_" as a placeholder id, so the query gets the same
    // word layout as the stored fingerprints. Only the words between the id and the popcount are
    // kept.
    utils::BitStrToCompactFPArray(query, "_", cfp.data(), static_cast<int>(_layout.idWords),
                                  static_cast<int>(_layout.recordWords));
    Query q;
    q.words.assign(cfp.begin() + static_cast<long>(_layout.idWords),
                   cfp.begin() + static_cast<long>(_layout.popCountIndex));
    q.pop = static_cast<uint32_t>(cfp[_layout.popCountIndex]);
    setBits(q, _clustersWithBit);
    return q;
}

std::vector<Query> FPSearchEngine::_preparePacked(const PackedQueries& queries, const search::Metric& metric) const {
    // The width is counted in the caller's own unit: for fingerprints of 32 words it must be 256
    // when they come as bytes and 32 when they come as words.
    const size_t expected = queries.bytes ? _layout.fpWords * 8 : _layout.fpWords;
    if (queries.width != expected) {
        throw std::invalid_argument("the query fingerprints have " + std::to_string(queries.width) +
                                    (queries.bytes ? " bytes" : " words") + "; this database holds fingerprints of " +
                                    std::to_string(expected) + (queries.bytes ? " bytes" : " words"));
    }
    std::vector<Query> prepared(queries.rows);
    for (size_t i = 0; i < queries.rows; ++i) {
        // rowStride is in bytes for both forms, so rows may lie apart in the caller's array.
        const unsigned char* row = static_cast<const unsigned char*>(queries.data) + i * queries.rowStride;
        Query& q = prepared[i];
        q.metric = metric;
        q.words.resize(_layout.fpWords);
        // Both converters fill the words and return the popcount.
        q.pop = static_cast<uint32_t>(queries.bytes ? utils::packedBytesToFp(row, _layout.fpWords, q.words.data())
                                                    : utils::packedWordsToFp(reinterpret_cast<const uint64_t*>(row),
                                                                             _layout.fpWords, q.words.data()));
        setBits(q, _clustersWithBit);
    }
    return prepared;
}

void FPSearchEngine::_plan(const Query& q, float threshold, int limits, Plan& plan) const {
    plan.minCommon.resize(_bins.size());
    uint64_t selectedMembers = 0;
    for (size_t b = 0; b < _bins.size(); ++b) {
        // A -1 leaves the bin out. With Tanimoto, threshold 0.5 and a query of 40 bits, a bin of
        // popcount 60 needs 34 common bits (34/66 passes, 33/67 does not), while one of popcount
        // 100 reaches 40/100 at best and gets -1.
        plan.minCommon[b] = search::minCommonBits(_bins[b].popCount, q.pop, threshold, q.metric);
        if (plan.minCommon[b] >= 0) selectedMembers += _bins[b].numMembers;
    }
    // Listing every candidate pays when most of their members are wanted.
    plan.byLevels = _byColumns() && static_cast<uint64_t>(limits) < selectedMembers;
    plan.planeCount = ClusterColumns::planes(q.bits.size());
}

// Compares each query of the group with the cluster fingerprints of the bins
// it selected, a block of clusters at a time for all queries, and lists the
// clusters that can hold a hit.
void FPSearchEngine::_scanClusters(const std::vector<const Query*>& group, float threshold, int limits,
                                   std::vector<Plan>& plans, Scratch& scratch, size_t share, size_t shares) const {
    const size_t cfp = _layout.recordWords;
    // `plans` must already have an entry for each query of the group. Results are appended to
    // them, so a reused plan has to be reset first.
    for (size_t g = 0; g < group.size(); ++g) _plan(*group[g], threshold, limits, plans[g]);
    scratch.counts.resize(kClusterBlock);
    scratch.passing.resize(kClusterBlock);
    // Every hit is kept: the visit goes in file order, and blocks whose
    // clusters nearly all pass may be scanned member by member instead.
    const bool byMembers = !_diskMode && _byColumns() && static_cast<uint64_t>(limits) >= _numMembers;
    // A plan by levels needs `limits` below the selected members, so it never occurs together with
    // byMembers.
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
        // This share's blocks of the bin: a run of them, so that the next
        // block read is the one prefetched.
        const size_t blocks = (bin.numClusters + kClusterBlock - 1) / kClusterBlock;
        // Neighbouring shares meet without gap or overlap: 10 blocks in 4 shares give 0-2, 2-5,
        // 5-7 and 7-10, ends excluded.
        const size_t firstBlock = share * blocks / shares, endBlock = (share + 1) * blocks / shares;
        for (size_t c0 = firstBlock * kClusterBlock; c0 < endBlock * kClusterBlock; c0 += kClusterBlock) {
            const size_t n = std::min(kClusterBlock, bin.numClusters - c0);
            for (size_t g = 0; g < group.size(); ++g) {
                const int need = plans[g].minCommon[b];
                if (need < 0) continue;
                const Query& q = *group[g];
                if (plans[g].byLevels) {
                    Plan& plan = plans[g];
                    // Each listed block owns planeCount * 8 words, in the order of plan.blocks. A
                    // rejected block gives its words back below, which keeps the two lists in
                    // step.
                    plan.planes.resize(plan.planes.size() + static_cast<size_t>(plan.planeCount) * 8);
                    // Taken after the resize, which may move the array, and valid only until the
                    // next one.
                    uint64_t* planes = plan.planes.data() + plan.planes.size() - plan.planeCount * 8;
                    // A block that count() gives up on gets -1, which is below any `need` here,
                    // even 0.
                    const bool possible = bin.columns.count(q.bits, c0, n, need, planes);
                    const int most = possible ? ClusterColumns::maxCount(planes, plan.planeCount, n) : -1;
                    if (most < need) {  // no cluster of the block can hold a hit
                        plan.planes.resize(plan.planes.size() - static_cast<size_t>(plan.planeCount) * 8);
                        continue;
                    }
                    plan.blocks.push_back({static_cast<uint32_t>(b), static_cast<uint32_t>(c0),
                                           static_cast<uint32_t>(n), static_cast<uint32_t>(most)});
                    continue;
                }
                const size_t found = _passingClusters(bin, c0, n, q, need, scratch);
                const size_t listed = plans[g].candidates.size();
                // Remembered so that the density test below sees this block's members alone.
                const uint64_t membersBefore = plans[g].candidateMembers;
                for (size_t i = 0; i < found; ++i) {
                    const size_t c = scratch.passing[i];
                    // A cluster's OR fingerprint can share more bits than one member has. If it
                    // shares 38 with a query of 45 bits in a bin of popcount 30, a member can
                    // share at most 30, so the Tanimoto bound is 30/45.
                    const uint32_t best = std::min({scratch.counts[i], bin.popCount, q.pop});
                    const uint64_t begin = bin.memberBegin(c), end = bin.memberEnd(c);
                    plans[g].candidates.push_back({q.metric.score(best, bin.popCount, q.pop), static_cast<uint32_t>(b),
                                                   static_cast<uint32_t>(c), kWholeCluster});
                    // commons runs parallel to candidates; whatever adds, moves or drops an entry
                    // must do so in both.
                    plans[g].commons.push_back(static_cast<uint16_t>(best));
                    plans[g].candidateMembers += (end - begin) / cfp;
                }
                const uint64_t first = bin.memberBegin(c0) / cfp, last = bin.memberEnd(c0 + n - 1) / cfp;
                // A block is dense when its passing clusters hold at least 1 / kMemberScanShare of
                // its members. It is only noted here, with its slice of the candidate list, since
                // whether the query is loose is known after the last bin.
                if (byMembers && found > 0 &&
                    (plans[g].candidateMembers - membersBefore) * kMemberScanShare >= last - first) {
                    plans[g].dense.push_back({listed,
                                              plans[g].candidates.size(),
                                              {static_cast<uint32_t>(b), static_cast<uint32_t>(n), first, last}});
                }
            }
        }
    }
    if (byMembers) {
        for (Plan& plan : plans) _scanDenseByMembers(plan, shares);
    }
}

// A loose query (its candidate clusters hold more than 1 / kLooseQuery of the
// molecules) has the members of its dense blocks scanned by bit: their
// candidates leave the list for a range each. A tighter one visits its
// candidates as listed, and builds no member columns.
void FPSearchEngine::_scanDenseByMembers(Plan& plan, size_t shares) const {
    // A share sees only its part of the molecules, so its count is scaled up by `shares`. Were
    // kLooseQuery 4, one of 4 shares over 1,000,000 molecules would go on from 62,500 candidate
    // members.
    if (plan.dense.empty() || plan.candidateMembers * shares * kLooseQuery < _numMembers) return;
    size_t kept = 0;
    auto keep = [&](size_t from, size_t to) {  // candidates [from, to) stay, moved to the front
        // `kept` never passes `i`, so the move to the front overwrites no entry still to be read.
        for (size_t i = from; i < to; ++i, ++kept) {
            plan.candidates[kept] = plan.candidates[i];
            plan.commons[kept] = plan.commons[i];
        }
    };
    size_t from = 0;
    // Dense blocks were noted in scan order and do not overlap, so one cursor is enough. Of 10
    // candidates with dense slices [2, 5) and [7, 9), numbers 0, 1, 5, 6 and 9 stay.
    for (const Plan::Dense& d : plan.dense) {
        keep(from, d.candBegin);
        from = d.candEnd;
        plan.ranges.push_back(d.range);
    }
    keep(from, plan.candidates.size());
    // candidateMembers is not lowered: it still counts the members now covered by ranges, which
    // _searchPlanned() compares with the limit.
    plan.candidates.resize(kept);
    plan.commons.resize(kept);
}

// The clusters c0 <= c < c0 + n of `bin` that share at least `need` bits with
// q: their numbers into scratch.passing and their common bits into
// scratch.counts, in file order; returns how many. Through the bin's cluster
// columns where it has them, else by comparing each cluster fingerprint.
size_t FPSearchEngine::_passingClusters(const Bin& bin, size_t c0, size_t n, const Query& q, int need,
                                        Scratch& scratch) const {
    if (_byColumns()) {
        return bin.columns.scan(q.bits, c0, n, need, scratch.passing.data(), scratch.counts.data());
    }
    const size_t cfp = _layout.recordWords;
    // The stride is a whole record and the start skips the id words, so only fingerprint words are
    // compared.
    kernels::kernel().and_count_many(bin.clusterFp + c0 * cfp + _layout.idWords, n, cfp, q.words.data(),
                                     _layout.fpWords, scratch.counts.data());
    size_t found = 0;
    for (size_t k = 0; k < n; ++k) {
        if (static_cast<int>(scratch.counts[k]) < need) continue;
        scratch.passing[found] = static_cast<uint32_t>(c0 + k);
        // Packs the counts in place; `found` is at most `k`, so no count is lost before it is
        // read.
        scratch.counts[found++] = scratch.counts[k];
    }
    return found;
}

void FPSearchEngine::_searchPlanned(const Query& q, Plan& plan, int limits, Ties ties, Scratch& scratch,
                                    SearchStats* stats, std::vector<Found>& out) const {
    out.clear();
    if (limits <= 0) return;
    HitBuffer hits(static_cast<size_t>(limits), _layout.idWords, ties == Ties::ById);
    // When the limit covers every candidate member, no hit can be crowded out and visiting the
    // best first gains nothing. byLevels is tested first because such a plan lists blocks, leaving
    // candidateMembers at 0, which would pass the comparison.
    if (!plan.byLevels && static_cast<uint64_t>(limits) >= plan.candidateMembers) {
        _visitInFileOrder(q, plan, hits, scratch);
    } else {
        _visitBestFirst(q, plan, hits, scratch);
    }
    const auto& sorted = hits.sorted();
    out.reserve(sorted.size());
    for (const auto& h : sorted) {
        // Id texts are made here, while `hits` still holds the id words.
        out.push_back({utils::getMolIdFromCompactFPArray(hits.idWords(h), _layout.molIdMaxLength), h.score, h.key});
    }
    if (stats != nullptr) *stats = plan.stats;
}

void FPSearchEngine::_checkSearch(float threshold, int threads) const {
    // Every comparison with NaN is false, so each bin would get -1 and the search would quietly
    // find nothing.
    if (std::isnan(threshold)) throw std::invalid_argument("the threshold must be a number, not NaN");
    if (threads < 0)
        throw std::invalid_argument("threads must be 0 (one per core) or more, not " + std::to_string(threads));
    // Needs _lifecycle held by the caller, who keeps it until the search is over.
    _requireOpen("search");
}

// Drops the keys and moves the id texts out, keeping the order of `found`.
std::vector<FPSearchEngine::Result> FPSearchEngine::_results(std::vector<Found>&& found) {
    std::vector<Result> out;
    out.reserve(found.size());
    for (Found& f : found) out.emplace_back(std::move(f.id), f.score);
    return out;
}

std::vector<FPSearchEngine::Result> FPSearchEngine::search(const std::string& query, float threshold, int limits,
                                                           SearchStats* stats, Ties ties, int threads) {
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _checkSearch(threshold, threads);
    return _results(_searchQuery(_prepareQuery(query), threshold, limits, stats, ties, threads));
}

std::vector<FPSearchEngine::Result> FPSearchEngine::searchPacked(const PackedQueries& query, float threshold,
                                                                 int limits, Ties ties, int threads,
                                                                 const search::Metric& metric) {
    // The call below takes element 0 of the prepared queries, so an empty set must be turned away
    // here.
    if (query.rows != 1) throw std::invalid_argument("a search takes one query fingerprint");
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _checkSearch(threshold, threads);
    return _results(_searchQuery(_preparePacked(query, metric)[0], threshold, limits, nullptr, ties, threads));
}

std::vector<Found> FPSearchEngine::_searchQuery(const Query& q, float threshold, int limits, SearchStats* stats,
                                                Ties ties, int threads) const {
    std::vector<Found> out;
    if (limits <= 0) {
        // Cleared so that the caller does not read counts left from an earlier search.
        if (stats != nullptr) *stats = SearchStats();
        return out;
    }
    // Asking for stats keeps the search on one thread, as do disk mode and a small database. The
    // batch passes threads = 1, so its searches never start a shared search inside a helper.
    if (threads != 1 && !_diskMode && stats == nullptr && _numClusters >= kSharedSearchMinClusters) {
        const int threadCount = threadsFor(threads);
        // With no idle core threadsFor(0) gives 1, and the search goes on below on this thread.
        if (threadCount > 1) return _searchShared(q, threshold, limits, ties, threadCount);
    }
    // Kept per thread: a top-k search lists nearly every cluster, and reusing
    // the lists' memory spares a few megabytes of page faults per query.
    thread_local std::vector<Plan> plans(1);
    thread_local Scratch scratch;
    // The lists may hold entries of this thread's previous query, even one on another engine, and
    // the scan appends to them.
    plans[0].reset();
    _scanClusters({&q}, threshold, limits, plans, scratch);
    _searchPlanned(q, plans[0], limits, ties, scratch, stats, out);
    // Above 4,194,304 entries the memory is given back, so one huge search does not pin it for the
    // life of the thread. Swapping with an empty vector frees it, where clear() would keep the
    // capacity.
    if (plans[0].candidates.capacity() > (size_t{1} << 22)) {
        std::vector<Candidate>().swap(plans[0].candidates);
        std::vector<uint16_t>().swap(plans[0].commons);
        std::vector<Candidate>().swap(scratch.ordered);
    }
    return out;
}

}  // namespace search
