// Clustering a bin again from the clusters it has (innerClustering.h,
// ClusterJob::extend): the members whose entries are unchanged keep their
// clusters, and only the entries that no cluster holds yet are clustered.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/messages.h"
#include "clustering/innerClustering.h"
#include "format/smilesStore.h"
#include "utils/codec.h"
#include "utils/h5_utils.h"

namespace clustering {

namespace {

// Entries clustered between two reports of progress.
constexpr uint64_t kReportEvery = 1000;

// The member ends of a bin's clusters, checked to step up to the end of its
// members; empty when they do not.
std::vector<uint64_t> memberEnds(const std::vector<uint64_t>& clusterFp, size_t members, size_t rw) {
    std::vector<uint64_t> ends;
    if (clusterFp.size() % rw != 0 || members % rw != 0) return {};
    uint64_t previous = 0;
    for (size_t c = 0; c * rw < clusterFp.size(); ++c) {
        const uint64_t end = clusterFp[c * rw];
        if (end <= previous || end % rw != 0 || end > members) return {};
        ends.push_back(end);
        previous = end;
    }
    if (previous != members) return {};
    return ends;
}

}  // namespace

bool InnerClusteringAgent::_extendClusters(int popCount, H5::Group* bin, Run& run) {
    namespace names = format::names;
    const ClusterJob& job = run.job;
    const format::RecordLayout& l = job.layout;
    const size_t rw = l.recordWords;
    if (!bin->nameExists(names::kClusters) || !bin->attrExists(names::kThresholdAttr) ||
        utils::get_scaler_attribute<float>(bin, names::kThresholdAttr) != job.threshold) {
        return false;
    }
    std::vector<uint64_t> clusterFp, members;
    {
        H5::Group clusters = bin->openGroup(names::kClusters);
        if (!clusters.nameExists(names::kClusterFp) || !clusters.nameExists(names::kClusterMembers)) return false;
        clusterFp = utils::readAllWords(clusters, names::kClusterFp);
        members = utils::readAllWords(clusters, names::kClusterMembers);
    }
    const std::vector<uint64_t> ends = memberEnds(clusterFp, members.size(), rw);
    if (ends.empty()) return false;
    std::vector<uint64_t> words = utils::readAllWords(*bin, names::kBinData);
    if (words.size() % rw != 0) return false;

    // The live entries by id (a vacated entry has no popcount).
    std::unordered_map<std::string, uint64_t> entryOf;
    for (uint64_t w = 0; w < words.size(); w += rw) {
        if (words[w + l.popCountIndex] != 0)
            entryOf.emplace(utils::getMolIdFromCompactFPArray(&words[w], l.molIdMaxLength), w);
    }
    BinClusters clusters;
    clusters.binSize = words.size() / rw;
    std::vector<uint8_t> clustered(clusters.binSize, 0);
    // The members whose entry holds the same words stay, in their clusters
    // and in their order; a cluster's fingerprint is the OR of those.
    uint64_t begin = 0;
    for (const uint64_t end : ends) {
        std::vector<uint64_t> record(rw, 0);
        uint64_t kept = 0;
        for (uint64_t m = begin; m < end; m += rw) {
            const auto entry = entryOf.find(utils::getMolIdFromCompactFPArray(&members[m], l.molIdMaxLength));
            if (entry == entryOf.end() || clustered[entry->second / rw] != 0 ||
                !std::equal(&members[m], &members[m] + rw, &words[entry->second])) {
                continue;
            }
            clustered[entry->second / rw] = 1;
            for (size_t k = l.idWords; k < l.popCountIndex; ++k) record[k] |= members[m + k];
            clusters.visits.push_back(entry->second);
            clusters.visits.push_back(clusters.size());
            ++kept;
        }
        begin = end;
        if (kept == 0) continue;
        for (size_t k = l.idWords; k < l.popCountIndex; ++k) record[l.popCountIndex] += __builtin_popcountll(record[k]);
        clusters.positions.push_back(static_cast<uint32_t>(clusters.size()));
        clusters.ids.push_back(clusters.size());
        clusters.counts.push_back(kept);
        clusters.fps.insert(clusters.fps.end(), record.begin(), record.end());
    }
    members.clear();
    members.shrink_to_fit();
    run.advance(clusters.visits.size() / 2);
    // The rest join them as in a clustering of the whole bin.
    uint64_t joined = 0;
    for (uint64_t w = 0; w < words.size(); w += rw) {
        if (words[w + l.popCountIndex] == 0 || clustered[w / rw] != 0) continue;
        _addFingerprintToCluster(&words[w], w, clusters, job);
        if (++joined % kReportEvery == 0) run.advance(kReportEvery);
    }
    run.advance(joined % kReportEvery);
    _writeClusters(popCount, bin, clusters, &words, job);
    base::emitLine(base::MessageStream::Out, "PopCount: " + std::to_string(popCount) +
                                                 "; No. of FPs: " + std::to_string(clusters.binSize) +
                                                 "; No. of clusters: " + std::to_string(clusters.size()));
    return true;
}

}  // namespace clustering
