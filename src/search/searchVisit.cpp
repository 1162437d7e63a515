// Visiting a search's candidate clusters: in file order when every hit is
// kept, best bound first for a limited search; scoring the members of the
// clusters and member runs that can hold a hit.

#include <algorithm>
#include <atomic>
#include <climits>

#include "kernels/popcnt.h"
#include "search/scoring.h"
#include "search/searchEngine.h"
#include "search/searchPlan.h"

namespace search {

using search::HitBuffer;

namespace {

using Candidate = Candidate;

// Max-heap order: the best bound on top; among equal bounds, the earlier in
// the file (the order of the members' keys).
bool visitsAfter(const Candidate& a, const Candidate& b) {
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
// Memory mode prefetches the member offsets of the candidate this many ahead
// of the one visited, and the run fingerprints (or members) of the one this
// many ahead, at most kPrefetchMaxWords of them.
constexpr size_t kPrefetchOffsets = 8, kPrefetchData = 3;
constexpr size_t kPrefetchMaxWords = 256;
// A run queued for a visit has the start of its members prefetched.
constexpr size_t kPrefetchRunLines = 4;

}  // namespace

void FPSearchEngine::_prefetchAhead(const std::vector<Candidate>& list, size_t next) const {
    if (_diskMode) return;
    if (next + kPrefetchOffsets < list.size()) _prefetch(list[next + kPrefetchOffsets], false);
    if (next + kPrefetchData < list.size()) _prefetch(list[next + kPrefetchData], true);
}

// Memory mode: asks the processor to load what visiting candidate c will
// read, ahead of the visit: its member offsets and run index first, then (once
// those have arrived) its run fingerprints, or its members if it has no runs.
void FPSearchEngine::_prefetch(const Candidate& c, bool data) const {
    const Bin& bin = _bins[c.bin];
    if (!data) {
        __builtin_prefetch(bin.ends.data() + c.cluster);
        if (c.cluster > 0) __builtin_prefetch(bin.ends.data() + c.cluster - 1);
        if (!bin.runBegin.empty()) __builtin_prefetch(bin.runBegin.data() + c.cluster);
        return;
    }
    const uint64_t* from;
    const uint64_t* to;
    if (!bin.runBegin.empty() && bin.runBegin[c.cluster + 1] > bin.runBegin[c.cluster]) {
        from = bin.runOr.data() + static_cast<size_t>(bin.runBegin[c.cluster]) * _layout.fpWords;
        to = bin.runOr.data() + static_cast<size_t>(bin.runBegin[c.cluster + 1]) * _layout.fpWords;
    } else {
        from = bin.members + bin.memberBegin(c.cluster);
        to = bin.members + bin.memberEnd(c.cluster);
    }
    to = std::min(to, from + kPrefetchMaxWords);
    for (const uint64_t* line = from; line < to; line += 8) __builtin_prefetch(line);
}

const uint64_t* FPSearchEngine::_fetch(size_t b, uint64_t begin, uint64_t end, Scratch& scratch) const {
    if (!_diskMode) return _bins[b].members + begin;
    scratch.buffer.resize(std::max<uint64_t>(end - begin, 1));
    _diskMembers->read(b, begin, end, scratch.buffer.data());
    return scratch.buffer.data();
}

namespace {

// The common bits a member of a bin of popcount p needs to enter `hits`: at
// least `minCommon` (the threshold's), and once the buffer is full, enough to
// reach its cut score (kNone when no count can).
// With `shared`, the cut score of all threads counts too.
int neededBits(const HitBuffer& hits, uint32_t p, uint32_t qpop, int minCommon, const search::Metric& metric,
               const SharedCut* shared = nullptr) {
    float cutScore = hits.full() ? hits.cutScore() : -1.0f;
    if (shared != nullptr) cutScore = std::max(cutScore, shared->cut());
    if (cutScore < 0.0f) return minCommon;
    const int cut = search::minCommonBits(p, qpop, cutScore, metric);
    return cut < 0 ? kNone : std::max(minCommon, cut);
}

// Scores members of one bin for one query into its hit buffer.
struct MemberScorer {
    const kernels::Kernel& kernel;
    size_t cfp, off, words;
    const search::Metric& metric;
    SharedCut* shared;  // the threads' best scores, or null

    // The n members from `records` on; the first is member `firstMember` of bin b.
    void members(const Bin& bin, uint32_t b, const uint64_t* records, uint64_t firstMember, size_t n, const uint64_t* q,
                 uint32_t qpop, int minCommon, HitBuffer& hits, std::vector<uint32_t>& counts,
                 SearchStats& stats) const {
        const uint32_t p = bin.popCount;
        int need = neededBits(hits, p, qpop, minCommon, metric, shared);
        if (need == kNone || n == 0) return;
        if (counts.size() < n) counts.resize(n);
        kernel.and_count_many(records + off, n, cfp, q, words, counts.data());
        stats.membersScored += n;
        for (size_t k = 0; k < n; ++k) {
            if (static_cast<int>(counts[k]) < need) continue;
            const float score = metric.score(counts[k], p, qpop);
            const uint64_t key = memberKey(b, firstMember + k);
            if (!hits.admits(score, key, records + k * cfp)) continue;
            const uint64_t version = hits.version();
            hits.add(score, key, records + k * cfp);
            if (shared != nullptr) shared->offer(score);
            if (hits.version() != version || shared != nullptr)
                need = neededBits(hits, p, qpop, minCommon, metric, shared);
        }
    }

    // Every member of cluster c (records from `records`, member words
    // [begin, end) of the bin) that can enter the buffer: runs whose OR
    // fingerprint shares too few bits with the query are skipped.
    void cluster(const Bin& bin, uint32_t b, uint32_t c, const uint64_t* records, uint64_t begin, uint64_t end,
                 const uint64_t* q, uint32_t qpop, int minCommon, HitBuffer& hits, std::vector<uint32_t>& runCounts,
                 std::vector<uint32_t>& counts, SearchStats& stats) const {
        if (neededBits(hits, bin.popCount, qpop, minCommon, metric, shared) == kNone) return;
        ++stats.clustersOpened;
        const uint64_t firstMember = begin / cfp;
        const size_t m = static_cast<size_t>((end - begin) / cfp);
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
        const int need = neededBits(hits, bin.popCount, qpop, minCommon, metric, shared);
        for (size_t r = 0; r < runs; ++r) {  // the members of the runs to score, loaded together
            if (static_cast<int>(runCounts[r]) < need) continue;
            const uint64_t* first = records + r * FPSearchEngine::kRunLength * cfp;
            for (size_t line = 0; line < kPrefetchRunLines; ++line) __builtin_prefetch(first + line * 8);
        }
        for (size_t r = 0; r < runs; ++r) {
            if (static_cast<int>(runCounts[r]) < neededBits(hits, bin.popCount, qpop, minCommon, metric, shared))
                continue;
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
    const MemberScorer score{kernels::kernel(), cfp, _layout.idWords, _layout.fpWords, q.metric, scratch.shared};
    const std::vector<Candidate>& cands = plan.candidates;
    auto range = [&](const Candidate& c) {
        const Bin& bin = _bins[c.bin];
        return std::make_pair(bin.memberBegin(c.cluster), bin.memberEnd(c.cluster));
    };
    for (size_t i = 0; i < cands.size();) {
        const auto [begin, end] = range(cands[i]);
        size_t j = i + 1;
        uint64_t spanEnd = end;
        if (_diskMode) {
            while (j < cands.size() && cands[j].bin == cands[i].bin) {
                const auto next = range(cands[j]);
                if (next.first - spanEnd > kCoalesceGapWords || next.second - begin > kCoalesceMaxWords) break;
                spanEnd = next.second;
                ++j;
            }
        }
        _prefetchAhead(cands, i);
        const uint64_t* span = _fetch(cands[i].bin, begin, spanEnd, scratch);
        for (size_t k = i; k < j; ++k) {
            const Candidate& c = cands[k];
            const auto r = range(c);
            score.cluster(_bins[c.bin], c.bin, c.cluster, span + (r.first - begin), r.first, r.second, q.words.data(),
                          q.pop, plan.minCommon[c.bin], hits, scratch.runCounts, scratch.memberCounts, plan.stats);
        }
        i = j;
    }
    _visitRanges(q, plan, hits, scratch);
}

const ClusterColumns& FPSearchEngine::_memberColumns(const Bin& bin) const {
    Bin::LazyColumns& lazy = *bin.lazyMemberColumns;
    std::call_once(lazy.made, [&] {
        lazy.columns =
            ClusterColumns(bin.members, bin.numMembers, _layout.recordWords, _layout.idWords, _layout.fpWords);
    });
    return lazy.columns;
}

// The plan's member ranges: every member that shares enough bits with the
// query, found by bit, is scored and kept.
void FPSearchEngine::_visitRanges(const Query& q, Plan& plan, HitBuffer& hits, Scratch& scratch) const {
    const size_t cfp = _layout.recordWords;
    for (const Plan::Range& range : plan.ranges) {
        const Bin& bin = _bins[range.bin];
        const size_t n = static_cast<size_t>(range.last - range.first);
        if (scratch.passing.size() < n) scratch.passing.resize(n);
        if (scratch.counts.size() < n) scratch.counts.resize(n);
        const size_t found = _memberColumns(bin).scanRange(q.bits, range.first, range.last, plan.minCommon[range.bin],
                                                           scratch.passing.data(), scratch.counts.data());
        plan.stats.clustersOpened += range.clusters;
        plan.stats.membersScored += n;
        for (size_t i = 0; i < found; ++i) {
            const uint64_t member = scratch.passing[i];
            const uint64_t* record = bin.members + member * cfp;
            hits.add(q.metric.score(scratch.counts[i], bin.popCount, q.pop), memberKey(range.bin, member), record);
        }
    }
}

// The plan's clusters in visiting order (best bound first; equal bounds in
// file order) into scratch.ordered: a counting sort on (bin, common bits),
// whose few distinct values alone are sorted by the bound they give.
void FPSearchEngine::_orderByBound(const Query& q, const Plan& plan, Scratch& scratch) const {
    const size_t width = static_cast<size_t>(q.pop) + 1;  // a candidate shares at most q.pop bits
    if (scratch.bucket.size() < _bins.size() * width) scratch.bucket.resize(_bins.size() * width, 0);
    std::vector<uint32_t>& distinct = scratch.distinct;
    distinct.clear();
    const std::vector<Candidate>& cands = plan.candidates;
    for (size_t i = 0; i < cands.size(); ++i) {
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
        scratch.bucket[slot] = start;
        start += n;
    }
    scratch.ordered.resize(cands.size());
    for (size_t i = 0; i < cands.size(); ++i) {
        scratch.ordered[scratch.bucket[cands[i].bin * width + plan.commons[i]]++] = cands[i];
    }
    for (uint32_t slot : distinct) scratch.bucket[slot] = 0;
}

// Best bound first, clusters and then runs of their members, until nothing
// unvisited can beat the kept hits. Clusters come in the order of
// _orderByBound; the runs of opened clusters wait in a heap, and whichever of
// the two comes first in the order of visitsAfter is visited next.
void FPSearchEngine::_visitBestFirst(const Query& q, Plan& plan, HitBuffer& hits, Scratch& scratch) const {
    const size_t cfp = _layout.recordWords;
    std::vector<Candidate>& ordered = scratch.ordered;
    if (plan.byLevels) {
        _startLevels(q, plan, scratch);
        ordered.clear();
    } else {
        _orderByBound(q, plan, scratch);
    }
    std::vector<Candidate>& runs = scratch.runs;
    runs.clear();
    size_t next = 0;
    while (true) {
        if (next == ordered.size() && plan.byLevels) {
            _nextLevel(q, plan, hits, scratch);
            next = 0;
        }
        if (next == ordered.size() && runs.empty()) break;
        const bool takeRun = !runs.empty() && (next == ordered.size() || visitsAfter(ordered[next], runs.front()));
        const Candidate top = takeRun ? runs.front() : ordered[next];
        const Bin& bin = _bins[top.bin];
        const uint64_t begin = bin.memberBegin(top.cluster);
        const uint64_t firstMember = begin / cfp + (top.run == kWholeCluster ? 0 : top.run * kRunLength);
        if (!hits.canBeat(top.bound, memberKey(top.bin, firstMember))) break;
        // Strictly below: a hit at the shared cut itself may still win its tie.
        if (scratch.shared != nullptr && top.bound < scratch.shared->cut()) break;
        if (takeRun) {
            std::pop_heap(runs.begin(), runs.end(), visitsAfter);
            runs.pop_back();
        } else {
            _prefetchAhead(ordered, ++next);
        }
        _openCandidate(q, top, plan, hits, scratch);
    }
}

// Visits one candidate: a cluster with member runs queues its runs with their
// own bounds (scratch.runs); a run, or a cluster without runs, has its members
// scored.
void FPSearchEngine::_openCandidate(const Query& q, const Candidate& top, Plan& plan, HitBuffer& hits,
                                    Scratch& scratch) const {
    const size_t cfp = _layout.recordWords, words = _layout.fpWords;
    const MemberScorer score{kernels::kernel(), cfp, _layout.idWords, words, q.metric, scratch.shared};
    std::vector<Candidate>& heap = scratch.runs;
    const Bin& bin = _bins[top.bin];
    const uint64_t begin = bin.memberBegin(top.cluster), end = bin.memberEnd(top.cluster);
    const int minCommon = plan.minCommon[top.bin];
    const size_t m = static_cast<size_t>((end - begin) / cfp);
    const uint32_t r0 = bin.runBegin.empty() ? 0 : bin.runBegin[top.cluster];
    const uint32_t r1 = bin.runBegin.empty() ? 0 : bin.runBegin[top.cluster + 1];
    if (top.run == kWholeCluster && r1 > r0) {
        ++plan.stats.clustersOpened;
        const size_t runs = r1 - r0;
        if (scratch.runCounts.size() < runs) scratch.runCounts.resize(runs);
        score.kernel.and_count_many(bin.runOr.data() + static_cast<size_t>(r0) * words, runs, words, q.words.data(),
                                    words, scratch.runCounts.data());
        plan.stats.runsTested += runs;
        const int need = neededBits(hits, bin.popCount, q.pop, minCommon, q.metric, scratch.shared);
        for (size_t r = 0; r < runs; ++r) {
            const uint32_t common = scratch.runCounts[r];
            if (static_cast<int>(common) < need) continue;
            const float bound = q.metric.score(std::min({common, bin.popCount, q.pop}), bin.popCount, q.pop);
            if (!hits.canBeat(bound, memberKey(top.bin, begin / cfp + r * kRunLength))) continue;
            heap.push_back({bound, top.bin, top.cluster, static_cast<uint32_t>(r)});
            std::push_heap(heap.begin(), heap.end(), visitsAfter);
            if (!_diskMode) {
                const uint64_t* first = bin.members + begin + r * kRunLength * cfp;
                for (size_t line = 0; line < kPrefetchRunLines; ++line) __builtin_prefetch(first + line * 8);
            }
        }
        return;
    }
    const size_t from = top.run == kWholeCluster ? 0 : static_cast<size_t>(top.run) * kRunLength;
    const size_t count = top.run == kWholeCluster ? m : std::min(kRunLength, m - from);
    const uint64_t* records = _fetch(top.bin, begin + from * cfp, end, scratch);
    if (top.run == kWholeCluster) ++plan.stats.clustersOpened;
    score.members(bin, top.bin, records, begin / cfp + from, count, q.words.data(), q.pop, minCommon, hits,
                  scratch.memberCounts, plan.stats);
}

}  // namespace search
