// Damage checks: the cheap checks made while a file is opened and while its
// clusters are read.

#include "format/damageChecks.h"

#include <H5Cpp.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/errors.h"
#include "utils/h5_utils.h"

namespace format {

namespace damage {

// Checks a bin's members and cluster offsets against the record layout and the bin's popcount.
// checkMembers and checkClusterOffsets stop at the first contradiction and raise it through
// throwDamaged, with the bin's path and the position in the message. binClustersMatchMembers reads
// a bin's datasets itself, compares their sizes, and runs the offset check last, when the sizes
// are known to fit.
void throwDamaged(const std::string& file, const std::string& what) { throw base::DamagedFileError(file, what); }

// `words` may be one block of a larger dataset; firstWord only shifts the reported position, so an
// entry at word 35 of a block starting at 350 is named as word 385.
void checkMembers(const RecordLayout& layout, const std::string& file, int popCount, const uint64_t* words,
                  uint64_t count, uint64_t firstWord) {
    const size_t idBytes = layout.idBytes();
    for (uint64_t w = 0; w + layout.recordWords <= count; w += layout.recordWords) {
        const uint64_t* entry = words + w;
        uint64_t bits = 0;
        for (size_t k = layout.idWords; k < layout.popCountIndex; ++k)
            bits += static_cast<uint64_t>(__builtin_popcountll(entry[k]));
        const uint64_t stored = entry[layout.popCountIndex];
        // Both tests are needed: a damaged fingerprint may still carry the right popcount word,
        // and an intact record may sit in the wrong bin.
        if (stored != static_cast<uint64_t>(popCount) || bits != stored) {
            throwDamaged(file, names::binPath(popCount) + "/clusters/fpArrayInCluster: the entry at word " +
                                   std::to_string(firstWord + w) + " has popcount word " + std::to_string(stored) +
                                   " and " + std::to_string(bits) + " set bits in a bin of popcount " +
                                   std::to_string(popCount));
        }
        // memchr finding nothing means the id has no terminating zero in its field; a zero in the
        // first byte means the id is empty.
        if (std::memchr(entry, 0, idBytes) == nullptr || reinterpret_cast<const char*>(entry)[0] == '\0') {
            throwDamaged(file, names::binPath(popCount) + "/clusters/fpArrayInCluster: the id of the entry at word " +
                                   std::to_string(firstWord + w) + " is empty or not terminated within " +
                                   std::to_string(idBytes) + " bytes");
        }
    }
}

void checkClusterOffsets(const RecordLayout& layout, const std::string& file, int popCount, const uint64_t* clusterFp,
                         uint64_t numClusters, uint64_t memberWords) {
    const std::string where = names::binPath(popCount) + "/clusters";
    const size_t cfp = layout.recordWords;
    if (memberWords % cfp != 0) {
        throwDamaged(file, where + "/fpArrayInCluster has " + std::to_string(memberWords) +
                               " words, not a whole number of entries");
    }
    // Starting from 0 makes the first cluster obey the same rule as the others: its end must be at
    // least one whole record.
    uint64_t previous = 0;
    for (uint64_t c = 0; c < numClusters; ++c) {
        const uint64_t end = clusterFp[c * cfp];
        if (end <= previous || end % cfp != 0 || end > memberWords) {
            throwDamaged(file, where + "/clusterFP: the member end offset of cluster " + std::to_string(c) + " is " +
                                   std::to_string(end) + " (previous " + std::to_string(previous) + ", members " +
                                   std::to_string(memberWords) + " words of " + std::to_string(cfp) + ")");
        }
        previous = end;
    }
    if (previous != memberWords) {
        throwDamaged(file, where + ": the clusters cover " + std::to_string(previous) + " of " +
                               std::to_string(memberWords) + " member words");
    }
}

namespace {

// Entries of the bin with a non-zero popcount word (vacated entries have none).
uint64_t liveEntries(H5::Group& bin, const RecordLayout& layout) {
    if (!bin.nameExists(names::kBinData)) return 0;
    const std::vector<uint64_t> words = utils::readAllWords(bin, names::kBinData);
    uint64_t entries = 0;
    // Starts at the first record's popcount word and steps by whole records, so it lands on
    // popcount words only.
    for (size_t w = layout.popCountIndex; w < words.size(); w += layout.recordWords) entries += words[w] != 0 ? 1 : 0;
    return entries;
}

}  // namespace

bool binClustersMatchMembers(H5::Group& bin, int popCount, const RecordLayout& layout) {
    try {
        const uint64_t entries = liveEntries(bin, layout);
        if (!bin.nameExists(names::kClusters)) return entries == 0;
        H5::Group clusters = bin.openGroup(names::kClusters);
        std::vector<int> ids;
        if (!utils::readDataSetFromH5<int>(&clusters, names::kClusterIds, H5::PredType::NATIVE_INT, ids)) {
            return false;
        }
        // Without live entries no cluster may be left, and the other cluster datasets are not
        // looked at.
        if (entries == 0) return ids.empty();
        if (!clusters.nameExists(names::kClusterFp) || !clusters.nameExists(names::kClusterMembers)) return false;
        const std::vector<uint64_t> clusterFp = utils::readAllWords(clusters, names::kClusterFp);
        const uint64_t memberWords = utils::checkedWordDataset(clusters.openDataSet(names::kClusterMembers));
        // One cluster record per cluster id and one member record per live entry; the first
        // equality also keeps the offset check below inside clusterFp.
        if (clusterFp.size() != ids.size() * layout.recordWords || memberWords != entries * layout.recordWords) {
            return false;
        }
        checkClusterOffsets(layout, "", popCount, clusterFp.data(), ids.size(), memberWords);
        return true;
    } catch (const std::exception&) {
        return false;
    } catch (const H5::Exception&) {
        return false;
    }
}

}  // namespace damage

}  // namespace format
