// Similarity search over a clustered database file.

#include "searchEngine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <numeric>

#include "popcnt.h"
#include "searchHelper.h"

ThresholdBuffer generate_threshold_steps(float threshold) {
    constexpr float kStep = 0.1f;
    ThresholdBuffer steps;
    const float tenths = std::ceil(threshold * 10.0f);
    const int min_tenth = tenths <= 0.0f ? 0 : tenths >= 10.0f ? 10 : static_cast<int>(tenths);
    for (int tenth = 9; tenth >= min_tenth; --tenth) steps.data[steps.size++] = static_cast<float>(tenth) * kStep;
    if (steps.size == 0 || steps.data[steps.size - 1] > threshold) steps.data[steps.size++] = threshold;
    return steps;
}

namespace {

// Members of a cluster from the in-memory image.
struct MemoryMembers {
    const uint64_t* fetch(const utils::dt_inner_clusters_fingerprints& bin, uint64_t start, uint64_t) const {
        return bin.fp + start;
    }
};

// Members of a cluster read from the file into a buffer reused for every cluster.
struct DiskMembers {
    FingerprintStore* store;
    std::vector<uint64_t> buffer;

    const uint64_t* fetch(const utils::dt_inner_clusters_fingerprints& bin, uint64_t start, uint64_t end) {
        // The store addresses member words with 32-bit offsets.
        if (end > static_cast<uint64_t>(INT_MAX)) {
            throw std::runtime_error("cannot search popcount bin " + std::to_string(bin.popCount) +
                                     " in disk mode: its member array reaches " + std::to_string(end) +
                                     " words, and disk mode reads at most 2^31 - 1 words per bin; use memory mode");
        }
        buffer.resize(end - start);
        store->readClusterMembers(bin.popCount, start, end, buffer.data());
        return buffer.data();
    }
};

std::vector<FPSearchEngine::Result> sortedResults(std::vector<float>& scores, std::vector<std::string>& ids,
                                                  size_t keep) {
    std::vector<size_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    // Stable: equal scores keep their discovery order, the same in both modes.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    if (order.size() > keep) order.resize(keep);
    std::vector<FPSearchEngine::Result> results;
    results.reserve(order.size());
    for (size_t k : order) results.emplace_back(std::move(ids[k]), scores[k]);
    return results;
}

}  // namespace

FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode) {
    if (mode != "memory" && mode != "disk") {
        throw std::invalid_argument("the search mode must be 'memory' or 'disk', not '" + mode + "'");
    }
    if (!std::filesystem::exists(filename)) {
        throw FileNotFoundException("Database file not found: '" + filename + "'");
    }
    std::lock_guard<std::recursive_mutex> h5(utils::h5Mutex());
    _ownedStore = std::make_unique<FingerprintStore>(filename, 15, "r", 0, "", "", 0.2f, "memory", false);
    _fpStore = _ownedStore.get();
    _molIdMaxLength = _fpStore->_molIdMaxLength;
    _fpSize = static_cast<int>(_fpStore->_fpSize);
    _CFPSize = static_cast<int>(_fpStore->_CFPSize);
    _molIdOffset = static_cast<int>(_fpStore->_molIdOffset);
    _CFPPopCountIndex = static_cast<int>(_fpStore->_CFPPopCountIndex);
    _fpEndIndex = _molIdOffset + _fpSize;
    if (_CFPSize != _CFPPopCountIndex + 1 || _CFPPopCountIndex != _fpEndIndex || _molIdOffset < 1 ||
        _molIdMaxLength < 0 || _molIdMaxLength >= _molIdOffset * 8) {
        throw std::runtime_error("database file '" + filename + "' has an inconsistent fingerprint layout");
    }
    _mode = mode;
    _diskMode = mode == "disk";
    _fpStore->loadDataInMemory(_diskMode);
    if (_diskMode) _fpStore->initH5GroupsMappingForPopCountBins();
    _fpStore->_imageInUse = true;

    const size_t entries = static_cast<size_t>(_fpSize) * 128 + 2;
    _div_lookup_table.assign(entries, 0.0f);
    for (size_t i = 0; i + 1 < entries; ++i) _div_lookup_table[i + 1] = 1.0f / static_cast<float>(i + 1);
}

FPSearchEngine::~FPSearchEngine() {
    try {
        close();
    } catch (...) {
    }
}

void FPSearchEngine::close() {
    std::unique_lock<std::shared_mutex> exclusive(_lifecycle);
    if (_fpStore == nullptr) return;
    std::lock_guard<std::recursive_mutex> h5(utils::h5Mutex());
    _fpStore->_imageInUse = false;
    _fpStore->freeMemory();
    _fpStore->close();
    _fpStore = nullptr;
}

void FPSearchEngine::_requireOpen(const char* what) const {
    if (_fpStore == nullptr) throw std::runtime_error(std::string("the search engine is closed: cannot ") + what);
}

uint64_t FPSearchEngine::getNumberOfMolecules() {
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _requireOpen("count molecules");
    return _fpStore->getNumberOfMolecules();
}

FPSearchEngine::QueryPtr FPSearchEngine::prepareQuery(const std::string& query) const {
    QueryPtr cfp(new uint64_t[static_cast<size_t>(_CFPSize)]);
    utils::BitStrToCompactFPArray(query, "_", cfp.get(), _molIdOffset, _CFPSize);
    return cfp;
}

std::vector<utils::dt_inner_clusters_fingerprints_maxscore> FPSearchEngine::filterPopcountBins(uint64_t queryPopcount,
                                                                                               float threshold) const {
    const std::vector<int>& popcounts = _fpStore->_popCountBins;
    const int q = static_cast<int>(queryPopcount);
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> bins;
    for (size_t i = 0; i < popcounts.size(); ++i) {
        const int p = popcounts[i];
        const int lo = std::min(p, q), hi = std::max(p, q);
        const float maxScore = static_cast<float>(lo) / static_cast<float>(hi);
        if (!(maxScore >= threshold)) continue;  // 0/0 is NaN: never selected
        utils::dt_inner_clusters_fingerprints_maxscore bin;
        bin.inner_clusters_fingerprints = _fpStore->_fp_inner_clusters_by_popcount[i];
        bin.score = maxScore;
        bin.maxPopCountWithQuery = hi;
        bins.push_back(bin);
    }
    std::stable_sort(bins.begin(), bins.end(), [q](const auto& a, const auto& b) {
        if (a.score != b.score) return a.score > b.score;
        return std::abs(a.inner_clusters_fingerprints.popCount - q) <
               std::abs(b.inner_clusters_fingerprints.popCount - q);
    });
    return bins;
}

template <class Members>
void FPSearchEngine::_stepped(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                              const uint64_t* queryCFp, float threshold, int limits, std::vector<float>& scores,
                              std::vector<std::string>& ids, Members& members) const {
    PopcntCache bin_common_popcnt_cache = create_popcnt_clusters_cache(bins);
    ClustersDoneCache clusters_done = create_clusters_done_cache(bins);
    const ThresholdBuffer thresholds_vec = generate_threshold_steps(threshold);
    const size_t off = static_cast<size_t>(_molIdOffset), words = static_cast<size_t>(_fpSize);
    const size_t pc = static_cast<size_t>(_CFPPopCountIndex), cfpSize = static_cast<size_t>(_CFPSize);
    const uint64_t queryPopcount = queryCFp[pc];
    auto count_hits_at_least = [&scores](float t) {
        long n = 0;
        for (float s : scores) n += s >= t ? 1 : 0;
        return n;
    };

    for (size_t t = 0; t < thresholds_vec.size; ++t) {
        const float running_threshold = thresholds_vec.data[t];
        // Every hit scoring at least the previous step is known by now: stop
        // once `limits` of them are, as nothing unscanned can beat them.
        const float completed = t == 0 ? running_threshold : thresholds_vec.data[t - 1];
        if (count_hits_at_least(completed) >= limits) return;
        for (size_t i = 0; i < bins.size(); ++i) {
            const float maxScore = bins[i].score;
            if (maxScore < running_threshold || count_hits_at_least(maxScore) >= limits) break;
            if (running_threshold < 0.0f) continue;  // no cluster passes a negative step
            const uint64_t commonPopCountThreshold =
                static_cast<uint64_t>(std::ceil(static_cast<float>(bins[i].maxPopCountWithQuery) * running_threshold));
            const utils::dt_inner_clusters_fingerprints& bin = bins[i].inner_clusters_fingerprints;
            uint64_t* common = bin_common_popcnt_cache.view[i];
            uint8_t* done = clusters_done.view[i];
            const uint64_t* clusterFp_ptr = bin.clusterFp;
            uint64_t inner_start = 0;
            for (unsigned long cid = 0; cid < bin.num_clusters; ++cid, clusterFp_ptr += cfpSize) {
                if (common[cid] == 0) common[cid] = bitwise_and_popcount(clusterFp_ptr + off, queryCFp + off, words);
                const uint64_t inner_end = clusterFp_ptr[0];
                if (common[cid] >= commonPopCountThreshold && !done[cid]) {
                    const uint64_t* base = members.fetch(bin, inner_start, inner_end);
                    for (uint64_t w = 0; w < inner_end - inner_start; w += cfpSize) {
                        const uint64_t* fp_ptr = base + w;
                        const uint64_t c = bitwise_and_popcount(fp_ptr + off, queryCFp + off, words);
                        const float coeff = coefficient(c, fp_ptr[pc], queryPopcount);
                        if (coeff >= threshold) {
                            scores.push_back(coeff);
                            ids.push_back(utils::getMolIdFromCompactFPArray(fp_ptr, _molIdMaxLength));
                        }
                    }
                    done[cid] = 1;
                }
                inner_start = inner_end;
            }
        }
    }
}

std::vector<FPSearchEngine::Result> FPSearchEngine::search(const std::string& query, float threshold, int limits) {
    if (std::isnan(threshold)) throw std::invalid_argument("the threshold must be a number, not NaN");
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _requireOpen("search");
    const QueryPtr queryCFp = prepareQuery(query);
    const auto bins = filterPopcountBins(queryCFp[_CFPPopCountIndex], threshold);
    std::vector<float> scores;
    std::vector<std::string> ids;
    if (_diskMode) {
        DiskMembers members{_fpStore, {}};
        _stepped(bins, queryCFp.get(), threshold, limits, scores, ids, members);
    } else {
        MemoryMembers members;
        _stepped(bins, queryCFp.get(), threshold, limits, scores, ids, members);
    }
    const size_t keep = limits > 0 ? static_cast<size_t>(limits) : 0;
    return sortedResults(scores, ids, keep);
}

template <class Members>
void FPSearchEngine::_batch(utils::dt_batch_data& batch_data, float threshold, int limits, Members& members) const {
    const size_t off = static_cast<size_t>(_molIdOffset), words = static_cast<size_t>(_fpSize);
    const size_t pc = static_cast<size_t>(_CFPPopCountIndex), cfpSize = static_cast<size_t>(_CFPSize);
    const int queriesPopcount = static_cast<int>(batch_data.popCount);
    for (const auto& selected : batch_data.filteredPopCountBinsWithMaxScore) {
        const float maxScore = selected.score;
        bool all_done = true;
        int queries_left = 0;
        for (auto& query : batch_data.qdata) {
            maybe_mark_batch_query_done(&query, maxScore, limits);
            if (!query.done) {
                all_done = false;
                ++queries_left;
            }
        }
        if (all_done) return;
        const utils::dt_inner_clusters_fingerprints& bin = selected.inner_clusters_fingerprints;
        const float product = static_cast<float>(std::max(bin.popCount, queriesPopcount)) * threshold;
        const uint64_t commonPopCountThreshold = product <= 0.0f ? 0 : static_cast<uint64_t>(std::ceil(product));
        const uint64_t* clusterFp_ptr = bin.clusterFp;
        uint64_t inner_start = 0;
        for (unsigned long cid = 0; cid < bin.num_clusters && !all_done; ++cid, clusterFp_ptr += cfpSize) {
            uint64_t max_common_popcnt = 0;
            for (const auto& query : batch_data.qdata) {
                if (query.done) continue;
                max_common_popcnt =
                    std::max(max_common_popcnt, bitwise_and_popcount(clusterFp_ptr + off, query.cfp + off, words));
            }
            const uint64_t inner_end = clusterFp_ptr[0];
            if (max_common_popcnt >= commonPopCountThreshold) {
                const uint64_t* base = members.fetch(bin, inner_start, inner_end);
                for (uint64_t w = 0; w < inner_end - inner_start && !all_done; w += cfpSize) {
                    const uint64_t* fp_ptr = base + w;
                    for (auto& query : batch_data.qdata) {
                        if (query.done) continue;
                        const uint64_t c = bitwise_and_popcount(fp_ptr + off, query.cfp + off, words);
                        if (c < commonPopCountThreshold) continue;
                        const float coeff = coefficient(c, fp_ptr[pc], query.cfp[pc]);
                        if (coeff < threshold) continue;
                        query.results.push_back({utils::getMolIdFromCompactFPArray(fp_ptr, _molIdMaxLength), coeff});
                        if (coeff > query.max_coeff) query.max_coeff = coeff;
                        if (query.max_coeff >= maxScore && static_cast<long>(query.results.size()) >= limits) {
                            maybe_mark_batch_query_done(&query, maxScore, limits);
                            if (query.done) {
                                --queries_left;
                                all_done = queries_left == 0;
                            }
                        }
                    }
                }
            }
            inner_start = inner_end;
        }
    }
}

std::vector<std::vector<FPSearchEngine::Result>> FPSearchEngine::batchSearch(const std::vector<std::string>& queries,
                                                                             float threshold, int limits) {
    if (std::isnan(threshold)) throw std::invalid_argument("the threshold must be a number, not NaN");
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _requireOpen("search");
    std::vector<QueryPtr> queriesCFp;
    queriesCFp.reserve(queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        try {
            queriesCFp.push_back(prepareQuery(queries[i]));
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            throw std::invalid_argument(
                "query " + std::to_string(i) + " of the batch: " +
                (what == "stoull" ? "the fingerprint text is not a text of '0' and '1' characters (stoull)" : what));
        }
        queriesCFp.back()[0] = i;
    }
    std::vector<size_t> order(queries.size());
    std::iota(order.begin(), order.end(), 0);
    const size_t pc = static_cast<size_t>(_CFPPopCountIndex);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return queriesCFp[a][pc] > queriesCFp[b][pc]; });

    std::vector<utils::dt_batch_data> batch_data;
    for (size_t k : order) {
        const uint64_t p = queriesCFp[k][pc];
        if (batch_data.empty() || batch_data.back().popCount != p) {
            batch_data.emplace_back();
            batch_data.back().popCount = p;
            batch_data.back().filteredPopCountBinsWithMaxScore = filterPopcountBins(p, threshold);
        }
        utils::dt_batch_query_data query;
        query.cfp = queriesCFp[k].get();
        batch_data.back().qdata.push_back(std::move(query));
    }

    std::vector<std::vector<Result>> finalResults(queries.size());
    DiskMembers disk{_fpStore, {}};
    MemoryMembers memory;
    for (auto& group : batch_data) {
        if (_diskMode) {
            _batch(group, threshold, limits, disk);
        } else {
            _batch(group, threshold, limits, memory);
        }
        for (auto& query : group.qdata) {
            std::stable_sort(query.results.begin(), query.results.end(),
                             [](const utils::dt_result& a, const utils::dt_result& b) { return a.score > b.score; });
            auto& list = finalResults[query.cfp[0]];
            list.reserve(query.results.size());
            for (auto& r : query.results) list.emplace_back(std::move(r.id), r.score);
            query.results.clear();
        }
    }
    return finalResults;
}
