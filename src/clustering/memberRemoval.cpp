// Taking molecules out of a bin's clusters (memberRemoval.h).

#include "clustering/memberRemoval.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "format/damageChecks.h"
#include "format/smilesStore.h"
#include "utils/codec.h"
#include "utils/h5_utils.h"

namespace clustering {

namespace {

// The clusters of a bin as they are rewritten.
struct Kept {
    std::vector<uint64_t> clusterFp;  // records: word 0 the end of the members, then the OR and its popcount
    std::vector<uint64_t> members;    // member records, cluster after cluster
    std::vector<uint64_t> memberOf;   // per kept member, its place among the old members
};

// Rebuilds each cluster's fingerprint from its remaining members, because a bit cannot be cleared
// from an OR without knowing whether another member also has it. Clusters and members keep their
// order. The member ends must already be checked, as they index `members` directly.
Kept keepMembers(const std::vector<uint64_t>& clusterFp, const std::vector<uint64_t>& members,
                 const format::RecordLayout& l, const std::unordered_set<std::string>& gone) {
    const size_t rw = l.recordWords;
    Kept out;
    uint64_t begin = 0;
    for (size_t c = 0; c * rw < clusterFp.size(); ++c) {
        // Ends are word offsets, not member counts: with records of 18 words, ends of 36 and 54
        // mean clusters of two members and one.
        const uint64_t end = clusterFp[c * rw];
        std::vector<uint64_t> record(rw, 0);
        uint64_t kept = 0;
        for (uint64_t w = begin; w < end; w += rw) {
            const uint64_t* member = members.data() + w;
            if (gone.count(utils::getMolIdFromCompactFPArray(member, l.molIdMaxLength)) != 0) continue;
            for (size_t k = l.idWords; k < l.popCountIndex; ++k) record[k] |= member[k];
            out.members.insert(out.members.end(), member, member + rw);
            out.memberOf.push_back(w / rw);
            ++kept;
        }
        // Advanced before the test for an empty cluster, since the next one starts here in the old
        // array even when this one is dropped.
        begin = end;
        if (kept == 0) continue;
        uint64_t popcount = 0;
        for (size_t k = l.idWords; k < l.popCountIndex; ++k) popcount += __builtin_popcountll(record[k]);
        record[l.popCountIndex] = popcount;
        // The end is measured in the rewritten array: if the first of those clusters loses one
        // member, its end drops from 36 to 18.
        record[0] = out.members.size();
        out.clusterFp.insert(out.clusterFp.end(), record.begin(), record.end());
    }
    return out;
}

}  // namespace

// Returns the number of member records dropped, 0 when none matched and nothing is written, or -1
// when the clusters are absent or fail a check. Each -1 is returned before the bin is changed.
int64_t removeMembers(H5::Group& bin, int popCount, const format::RecordLayout& layout,
                      const std::unordered_set<std::string>& gone, const std::string& file) {
    namespace names = format::names;
    if (!bin.nameExists(names::kClusters)) return -1;
    const size_t rw = layout.recordWords;
    std::vector<uint64_t> clusterFp, members;
    format::smiles::MemberSmiles smiles;
    {
        // The enclosing scope closes this handle before the group is unlinked or replaced below.
        H5::Group clusters = bin.openGroup(names::kClusters);
        if (!clusters.nameExists(names::kClusterFp) || !clusters.nameExists(names::kClusterMembers) ||
            !clusters.nameExists(names::kClusterIds)) {
            return -1;
        }
        clusterFp = utils::readAllWords(clusters, names::kClusterFp);
        members = utils::readAllWords(clusters, names::kClusterMembers);
        if (clusterFp.size() % rw != 0) return -1;
        // The member ends must step up to the end of the members, as a search reads them.
        try {
            format::damage::checkClusterOffsets(layout, file, popCount, clusterFp.data(), clusterFp.size() / rw,
                                                members.size());
        } catch (const std::runtime_error&) {
            return -1;
        }
        if (format::smiles::hasMembers(clusters)) {
            smiles = format::smiles::readMembers(clusters, members.size() / rw, file, popCount);
        }
    }
    const uint64_t memberCount = members.size() / rw;
    const Kept kept = keepMembers(clusterFp, members, layout, gone);
    const int64_t removed = static_cast<int64_t>(memberCount - kept.memberOf.size());
    if (removed == 0) return 0;
    // A bin left without members loses the whole group instead of keeping empty datasets.
    if (kept.members.empty()) {
        bin.unlink(names::kClusters);
        return removed;
    }
    // The old datasets go here, so the new ones are written from the arrays already in memory.
    std::unique_ptr<H5::Group> group(utils::removeAndOpenGroup(&bin, names::kClusters));
    utils::appendFingerPrintDatasetToH5(group.get(), names::kClusterFp, kept.clusterFp.data(), kept.clusterFp.size(),
                                        rw);
    utils::createEmptyFpDataset(group.get(), names::kClusterMembers, kept.members.size(), rw);
    utils::updateFingerprintAtIndex(group.get(), names::kClusterMembers, 0, kept.members.size(), kept.members.data());
    std::vector<int> ids(kept.clusterFp.size() / rw);
    // Ids are dealt out afresh: three clusters kept out of five become 0, 1 and 2, whatever their
    // ids were.
    std::iota(ids.begin(), ids.end(), 0);
    utils::addDataSetToH5(group.get(), names::kClusterIds, H5::PredType::NATIVE_INT, ids.data(),
                          {static_cast<unsigned long>(ids.size())});
    if (smiles.present) {
        format::smiles::writeMembers(*group, kept.memberOf.size(),
                                     [&](uint64_t k) { return smiles.at(kept.memberOf[k]); });
    }
    return removed;
}

}  // namespace clustering
