// One query on several threads. The clusters are cut into shares (a run of
// each bin's blocks, so that every share gets clusters of every bin), one per
// thread (kSharesPerThread); the calling thread and the helpers that join it
// (helperPool.h) take the shares one at a time from a counter, scan each and
// visit its candidates with a hit buffer of its own, best first or in file
// order as a single thread would. The best `limits` hits of all are among the
// best `limits` of each share, so merging the shares' hits in the order of
// search::better gives exactly the single-thread answer. A limited search's
// shares also share the best `limits` scores found by any of them
// (SharedCut): below the last of them no share can add a hit, so each prunes
// as one thread alone would.

#include <algorithm>
#include <atomic>
#include <memory>

#include "search/helperPool.h"
#include "search/searchEngine.h"
#include "search/searchPlan.h"

namespace search {

std::vector<Found> FPSearchEngine::_searchShared(const Query& q, float threshold, int limits, Ties ties,
                                                 int threads) const {
    const size_t shareCount = static_cast<size_t>(threads) * kSharesPerThread;
    std::vector<std::vector<Found>> shares(shareCount);
    // Sharing scores pays for a short list; a long one is seldom full.
    std::unique_ptr<SharedCut> shared;
    if (limits <= kSharedScoresMax) shared = std::make_unique<SharedCut>(static_cast<size_t>(limits));
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        // Kept per thread, as in a search on one thread.
        thread_local std::vector<Plan> plans(1);
        thread_local Scratch scratch;
        struct Detach {
            Scratch& s;
            ~Detach() { s.shared = nullptr; }
        } detach{scratch};
        for (size_t share; !failed.load(std::memory_order_relaxed) &&
                           (share = next.fetch_add(1, std::memory_order_relaxed)) < shareCount;) {
            try {
                Plan& plan = plans[0];
                plan.reset();
                _scanClusters({&q}, threshold, limits, plans, scratch, share, shareCount);
                scratch.shared = shared.get();
                _searchPlanned(q, plan, limits, ties, scratch, nullptr, shares[share]);
                scratch.shared = nullptr;
            } catch (...) {
                failed.store(true, std::memory_order_relaxed);
                throw;
            }
        }
    };
    HelperPool::instance().run(threads - 1, work);
    // Each share's hits come sorted: a merge of the shares, best first, cut
    // at the limit.
    auto before = [ties](const Found& a, const Found& b) {
        if (a.score != b.score) return a.score > b.score;
        return ties == Ties::ById ? a.id < b.id : a.key < b.key;
    };
    std::vector<size_t> head(shareCount, 0);
    std::vector<Found> out;
    size_t total = 0;
    for (const std::vector<Found>& share : shares) total += share.size();
    out.reserve(std::min(total, static_cast<size_t>(limits)));
    while (out.size() < static_cast<size_t>(limits)) {
        size_t best = shareCount;
        for (size_t k = 0; k < shareCount; ++k) {
            if (head[k] == shares[k].size()) continue;
            if (best == shareCount || before(shares[k][head[k]], shares[best][head[best]])) best = k;
        }
        if (best == shareCount) break;
        out.push_back(std::move(shares[best][head[best]++]));
    }
    return out;
}

}  // namespace search
