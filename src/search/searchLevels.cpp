// A limited search's clusters drawn level by level. The plan keeps the
// common-bit counts of every cluster it selected, as ClusterColumns planes;
// a level is one count of one bin, and the clusters of a level share one
// bound. Levels are drawn best bound first (equal bounds: the lower bin
// first), each bin's from its highest count down, and a level's clusters in
// file order: the order in which the candidates of a listing search are
// visited, without listing the clusters that the search never reaches.

#include <algorithm>
#include <climits>

#include "search/searchEngine.h"
#include "search/searchPlan.h"

namespace search {

namespace {

using Level = Scratch::Level;

// Heap order: the best bound on top; among equal bounds, the lower bin.
bool drawnAfter(const Level& a, const Level& b) {
    if (a.bound != b.bound) return a.bound < b.bound;
    return a.bin > b.bin;
}

}  // namespace

void FPSearchEngine::_startLevels(const Query& q, const Plan& plan, Scratch& scratch) const {
    std::vector<Level>& levels = scratch.levels;
    levels.clear();
    for (size_t i = 0; i < plan.blocks.size();) {
        const uint32_t b = plan.blocks[i].bin;
        size_t end = i + 1;
        while (end < plan.blocks.size() && plan.blocks[end].bin == b) ++end;
        const uint32_t p = _bins[b].popCount;
        // A cluster shares at most the query's bits, and its members at most
        // their own; and no cluster of the bin more than its blocks' highest.
        uint32_t most = 0;
        for (size_t k = i; k < end; ++k) most = std::max(most, plan.blocks[k].most);
        const int top = static_cast<int>(std::min({p, q.pop, most}));
        const int lowest = std::max(plan.minCommon[b], 0);
        if (top >= lowest) {
            levels.push_back({q.metric.score(static_cast<uint32_t>(top), p, q.pop), b, top, top, lowest,
                              static_cast<uint32_t>(i), static_cast<uint32_t>(end)});
        }
        i = end;
    }
    std::make_heap(levels.begin(), levels.end(), drawnAfter);
}

void FPSearchEngine::_nextLevel(const Query& q, const Plan& plan, const search::HitBuffer& hits,
                                Scratch& scratch) const {
    std::vector<Level>& levels = scratch.levels;
    std::vector<Candidate>& ordered = scratch.ordered;
    ordered.clear();
    scratch.passing.resize(ClusterColumns::kBlock);
    scratch.counts.resize(ClusterColumns::kBlock);
    const size_t planeWords = static_cast<size_t>(plan.planeCount) * 8;
    while (!levels.empty()) {
        std::pop_heap(levels.begin(), levels.end(), drawnAfter);
        const Level level = levels.back();
        levels.pop_back();
        // No later level can do better: their bounds are no higher, and
        // equal bounds are of later bins (ties by place) or tie alike (by id).
        const bool beaten = !hits.canBeat(level.bound, memberKey(level.bin, 0)) ||
                            (scratch.shared != nullptr && level.bound < scratch.shared->cut());
        if (beaten) {
            levels.clear();
            return;
        }
        const int most = level.common == level.top ? INT_MAX : level.common;
        for (uint32_t k = level.firstBlock; k < level.endBlock; ++k) {
            const Plan::Block& block = plan.blocks[k];
            if (static_cast<int>(block.most) < level.common) continue;
            const size_t found =
                ClusterColumns::select(plan.planes.data() + k * planeWords, plan.planeCount, block.c0, block.n,
                                       level.common, most, scratch.passing.data(), scratch.counts.data());
            for (size_t i = 0; i < found; ++i)
                ordered.push_back({level.bound, level.bin, scratch.passing[i], kWholeCluster});
        }
        if (level.common > level.lowest) {
            Level lower = level;
            --lower.common;
            lower.bound = q.metric.score(static_cast<uint32_t>(lower.common), _bins[level.bin].popCount, q.pop);
            levels.push_back(lower);
            std::push_heap(levels.begin(), levels.end(), drawnAfter);
        }
        if (!ordered.empty()) return;
    }
}

}  // namespace search
