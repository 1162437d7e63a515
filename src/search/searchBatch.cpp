// Batch search: queries of similar popcount searched together, sharing the
// cluster scans, on several threads.

#include <omp.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <numeric>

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
    const int threadCount = threads > 0 ? threads : omp_get_num_procs();
    std::exception_ptr error;
    std::mutex errorMutex;
    auto groupQueries = [&](size_t g) {
        std::vector<const Query*> group;
        for (size_t k = g * kBatchGroup; k < std::min((g + 1) * kBatchGroup, order.size()); ++k) {
            group.push_back(&prepared[order[k]]);
        }
        return group;
    };
    // Memory mode: each thread takes whole groups and searches their queries
    // one by one. Disk mode keeps
    // HDF5 out of the parallel region: a wave of groups is scanned in
    // parallel, then their members are read and scored on this thread.
    const size_t wave = _diskMode ? static_cast<size_t>(threadCount) : groups;
    for (size_t w0 = 0; w0 < groups && !error; w0 += wave) {
        const size_t w1 = std::min(groups, w0 + wave);
        std::vector<std::vector<Plan>> plans(_diskMode ? w1 - w0 : 0);  // disk mode: the scanned groups
#pragma omp parallel for schedule(dynamic, 1) num_threads(threadCount)
        for (size_t g = w0; g < w1; ++g) {
            try {
                const std::vector<const Query*> group = groupQueries(g);
                if (_diskMode) {
                    std::vector<Plan>& groupPlans = plans[g - w0];
                    groupPlans.resize(group.size());
                    Scratch scratch;
                    _scanClusters(group, threshold, limits, groupPlans, scratch);
                    continue;
                }
                // Memory mode: the group's queries one after another, each as a
                // search on one thread (the cluster columns leave nothing for
                // the queries of a group to share), reusing the thread's plan.
                for (size_t k = 0; k < group.size(); ++k) {
                    results[order[g * kBatchGroup + k]] = _searchQuery(*group[k], threshold, limits, nullptr, ties, 1);
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!error) error = std::current_exception();
            }
        }
        if (!_diskMode || error) continue;
        Scratch scratch;
        for (size_t g = w0; g < w1; ++g) {
            const std::vector<const Query*> group = groupQueries(g);
            for (size_t k = 0; k < group.size(); ++k) {
                _searchPlanned(*group[k], plans[g - w0][k], limits, ties, scratch, nullptr,
                               results[order[g * kBatchGroup + k]]);
            }
        }
    }
    if (error) std::rethrow_exception(error);
    return results;
}

}  // namespace search
