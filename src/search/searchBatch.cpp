// Batch search: queries of similar popcount searched together, sharing the
// cluster scans, on several threads.

#include <algorithm>
#include <atomic>
#include <numeric>

#include "search/helperPool.h"
#include "search/searchEngine.h"
#include "search/searchPlan.h"

namespace search {

std::vector<std::vector<FPSearchEngine::Result>> FPSearchEngine::batchSearch(const std::vector<std::string>& queries,
                                                                             float threshold, int limits, int threads,
                                                                             Ties ties) {
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _checkSearch(threshold, threads);
    std::vector<Query> prepared;
    prepared.reserve(queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        try {
            prepared.push_back(_prepareQuery(queries[i]));
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            throw std::invalid_argument(
                "query " + std::to_string(i) + " of the batch: " +
                (what == "stoull" ? "the fingerprint text is not a text of '0' and '1' characters (stoull)" : what));
        }
    }
    std::vector<std::vector<Found>> found = _batch(prepared, threshold, limits, threads, ties);
    std::vector<std::vector<Result>> results(found.size());
    for (size_t i = 0; i < found.size(); ++i) results[i] = _results(std::move(found[i]));
    return results;
}

std::vector<std::vector<FPSearchEngine::Result>> FPSearchEngine::batchSearchPacked(const PackedQueries& queries,
                                                                                   float threshold, int limits,
                                                                                   int threads, Ties ties,
                                                                                   const search::Metric& metric) {
    std::shared_lock<std::shared_mutex> shared(_lifecycle);
    _checkSearch(threshold, threads);
    std::vector<std::vector<Found>> found = _batch(_preparePacked(queries, metric), threshold, limits, threads, ties);
    std::vector<std::vector<Result>> results(found.size());
    for (size_t i = 0; i < found.size(); ++i) results[i] = _results(std::move(found[i]));
    return results;
}

std::vector<std::vector<Found>> FPSearchEngine::_batch(const std::vector<Query>& prepared, float threshold, int limits,
                                                       int threads, Ties ties) const {
    std::vector<std::vector<Found>> results(prepared.size());
    if (limits <= 0 || prepared.empty()) return results;
    // Groups of queries with similar popcounts select similar bins.
    std::vector<size_t> order(prepared.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return prepared[a].pop > prepared[b].pop; });
    const size_t groups = (order.size() + kBatchGroup - 1) / kBatchGroup;
    const int threadCount = threadsFor(threads);
    // Runs body(i) for first <= i < last on this thread and the helpers that
    // join it, each taking the next i from a counter.
    auto share = [threadCount](size_t first, size_t last, const auto& body) {
        std::atomic<size_t> next{first};
        HelperPool::instance().run(std::min<int>(threadCount, static_cast<int>(last - first)) - 1, [&] {
            for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < last;) body(i);
        });
    };
    if (!_diskMode) {
        // Memory mode: the queries one by one, in the order of their
        // popcounts, each as a search on one thread (the cluster columns
        // leave nothing for the queries of a group to share), reusing the
        // thread's plan.
        share(0, order.size(), [&](size_t i) {
            results[order[i]] = _searchQuery(prepared[order[i]], threshold, limits, nullptr, ties, 1);
        });
        return results;
    }
    // Disk mode keeps HDF5 on this thread: a wave of groups is scanned on
    // the threads, then their members are read and scored here.
    auto groupQueries = [&](size_t g) {
        std::vector<const Query*> group;
        for (size_t k = g * kBatchGroup; k < std::min((g + 1) * kBatchGroup, order.size()); ++k) {
            group.push_back(&prepared[order[k]]);
        }
        return group;
    };
    const size_t wave = static_cast<size_t>(threadCount);
    for (size_t w0 = 0; w0 < groups; w0 += wave) {
        const size_t w1 = std::min(groups, w0 + wave);
        std::vector<std::vector<Plan>> plans(w1 - w0);
        share(w0, w1, [&](size_t g) {
            const std::vector<const Query*> group = groupQueries(g);
            std::vector<Plan>& groupPlans = plans[g - w0];
            groupPlans.resize(group.size());
            Scratch scratch;
            _scanClusters(group, threshold, limits, groupPlans, scratch);
        });
        Scratch scratch;
        for (size_t g = w0; g < w1; ++g) {
            const std::vector<const Query*> group = groupQueries(g);
            for (size_t k = 0; k < group.size(); ++k) {
                _searchPlanned(*group[k], plans[g - w0][k], limits, ties, scratch, nullptr,
                               results[order[g * kBatchGroup + k]]);
            }
        }
    }
    return results;
}

}  // namespace search
