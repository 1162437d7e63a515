// One query on several threads. Each thread scans its share of the cluster
// blocks (dealt in turn, so that every thread gets clusters of every bin) and
// visits its candidates with a hit buffer of its own, best first or in file
// order as a single thread would. The best `limits` hits of all are among the
// best `limits` of each share, so merging the shares' hits in the order of
// search::better gives exactly the single-thread answer. A limited search's
// threads also share the best `limits` scores found by any of them
// (SharedCut): below the last of them no share can add a hit, so each prunes
// as one thread alone would.

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>

#include "search/searchEngine.h"
#include "search/searchPlan.h"

namespace search {

std::vector<Found> FPSearchEngine::_searchShared(const Query& q, float threshold, int limits, Ties ties,
                                                 int threads) const {
    std::vector<std::vector<Found>> shares(static_cast<size_t>(threads));
    // Sharing scores pays for a short list; a long one is seldom full.
    std::unique_ptr<SharedCut> shared;
    if (limits <= kSharedScoresMax) shared = std::make_unique<SharedCut>(static_cast<size_t>(limits));
    std::exception_ptr error;
    std::mutex errorMutex;
#pragma omp parallel num_threads(threads)
    {
        const size_t share = static_cast<size_t>(omp_get_thread_num());
        const size_t count = static_cast<size_t>(omp_get_num_threads());
        // Kept per thread, as in a search on one thread.
        thread_local std::vector<Plan> plans(1);
        thread_local Scratch scratch;
        try {
            Plan& plan = plans[0];
            plan.reset();
            _scanClusters({&q}, threshold, limits, plans, scratch, share, count);
            scratch.shared = shared.get();
            _searchPlanned(q, plan, limits, ties, scratch, nullptr, shares[share]);
            scratch.shared = nullptr;
        } catch (...) {
            scratch.shared = nullptr;
            std::lock_guard<std::mutex> lock(errorMutex);
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
    std::vector<Found> out;
    for (std::vector<Found>& s : shares) std::move(s.begin(), s.end(), std::back_inserter(out));
    // Ids compare as the hit buffer compares their zero-padded words.
    auto before = [ties](const Found& a, const Found& b) {
        if (a.score != b.score) return a.score > b.score;
        return ties == Ties::ById ? a.id < b.id : a.key < b.key;
    };
    const size_t keep = std::min(out.size(), static_cast<size_t>(limits));
    std::partial_sort(out.begin(), out.begin() + static_cast<long>(keep), out.end(), before);
    out.resize(keep);
    return out;
}

}  // namespace search
