// Damage checks: the cheap checks made while a file is opened and while its
// clusters are read.

#include "damageChecks.h"

#include <H5Cpp.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fpstore.h"
#include "h5_utils.h"

namespace damage {

// Tests what is read from a database file for values that cannot be right, and names the damage in
// the error it raises. The functions in namespace damage judge member records and cluster end
// offsets already in memory, and binClustersMatchMembers turns the offset test into a yes or no
// for a whole bin. The FingerprintStore methods judge the file's settings: first the record
// layout, then the list of popcount bins, whose upper limit comes from that layout. Errors go
// through throwDamaged, so the messages share one form.
void throwDamaged(const std::string& file, const std::string& what) {
    throw std::runtime_error("damaged database file '" + file + "': " + what);
}

// Looks at whole records only; words left over after the last full record are ignored. recordWords
// must not be zero, or the loop would not advance.
void checkMembers(const RecordLayout& layout, const std::string& file, int popCount, const uint64_t* words,
                  uint64_t count, uint64_t firstWord) {
    const size_t idBytes = layout.idBytes();
    for (uint64_t w = 0; w + layout.recordWords <= count; w += layout.recordWords) {
        const uint64_t* entry = words + w;
        uint64_t bits = 0;
        // With molIdMaxLength 15 and 32 fingerprint words, idWords is 2 and popCountIndex 34, so
        // this counts the bits of words 2 to 33 of a 35-word record.
        for (size_t k = layout.idWords; k < layout.popCountIndex; ++k)
            bits += static_cast<uint64_t>(__builtin_popcountll(entry[k]));
        const uint64_t stored = entry[layout.popCountIndex];
        if (stored != static_cast<uint64_t>(popCount) || bits != stored) {
            throwDamaged(file, names::binPath(popCount) + "/clusters/fpArrayInCluster: the entry at word " +
                                   std::to_string(firstWord + w) + " has popcount word " + std::to_string(stored) +
                                   " and " + std::to_string(bits) + " set bits in a bin of popcount " +
                                   std::to_string(popCount));
        }
        // idBytes can be less than the id words hold: with molIdMaxLength 9 there are 16 bytes of
        // id words, but the zero must be among the first 10.
        if (std::memchr(entry, 0, idBytes) == nullptr || reinterpret_cast<const char*>(entry)[0] == '\0') {
            throwDamaged(file, names::binPath(popCount) + "/clusters/fpArrayInCluster: the id of the entry at word " +
                                   std::to_string(firstWord + w) + " is empty or not terminated within " +
                                   std::to_string(idBytes) + " bytes");
        }
    }
}

// Word 0 of each cluster record holds the end of its members, in words, and the start is the
// previous cluster's end. With 35-word records, ends of 70, 105 and 210 over 210 member words mean
// clusters of 2, 1 and 3 members.
void checkClusterOffsets(const RecordLayout& layout, const std::string& file, int popCount, const uint64_t* clusterFp,
                         uint64_t numClusters, uint64_t memberWords) {
    const std::string where = names::binPath(popCount) + "/clusters";
    const size_t cfp = layout.recordWords;
    if (memberWords % cfp != 0) {
        throwDamaged(file, where + "/fpArrayInCluster has " + std::to_string(memberWords) +
                               " words, not a whole number of entries");
    }
    uint64_t previous = 0;
    for (uint64_t c = 0; c < numClusters; ++c) {
        const uint64_t end = clusterFp[c * cfp];
        // An end equal to the previous one would be a cluster without members, so it is refused
        // just like a decreasing one.
        if (end <= previous || end % cfp != 0 || end > memberWords) {
            throwDamaged(file, where + "/clusterFP: the member end offset of cluster " + std::to_string(c) + " is " +
                                   std::to_string(end) + " (previous " + std::to_string(previous) + ", members " +
                                   std::to_string(memberWords) + " words of " + std::to_string(cfp) + ")");
        }
        previous = end;
    }
    // Members after the last cluster show up only here; with no clusters at all, only an empty
    // member array passes.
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
    for (size_t w = layout.popCountIndex; w < words.size(); w += layout.recordWords) entries += words[w] != 0 ? 1 : 0;
    return entries;
}

}  // namespace

// Compares counts and offsets, not contents: it does not test that the ids or fingerprints in the
// clusters are those of the bin's entries.
bool binClustersMatchMembers(H5::Group& bin, int popCount, const RecordLayout& layout) {
    try {
        const uint64_t entries = liveEntries(bin, layout);
        // A bin with no live entries may lack the group, or have one whose id list is empty
        // (below).
        if (!bin.nameExists(names::kClusters)) return entries == 0;
        H5::Group clusters = bin.openGroup(names::kClusters);
        std::vector<int> ids;
        if (!utils::readDataSetFromH5<int>(&clusters, names::kClusterIds, H5::PredType::NATIVE_INT, ids)) {
            return false;
        }
        if (entries == 0) return ids.empty();
        if (!clusters.nameExists(names::kClusterFp) || !clusters.nameExists(names::kClusterMembers)) return false;
        const std::vector<uint64_t> clusterFp = utils::readAllWords(clusters, names::kClusterFp);
        const uint64_t memberWords = utils::checkedWordDataset(clusters.openDataSet(names::kClusterMembers));
        if (clusterFp.size() != ids.size() * layout.recordWords || memberWords != entries * layout.recordWords) {
            return false;
        }
        // The file name is left empty because the message is dropped by the catch below.
        checkClusterOffsets(layout, "", popCount, clusterFp.data(), ids.size(), memberWords);
        return true;
    } catch (const std::exception&) {
        return false;
    } catch (const H5::Exception&) {
        // HDF5's C++ exceptions do not derive from std::exception, so they need a handler of their
        // own.
        return false;
    }
}

}  // namespace damage

// ------------------------------------------------ the store's opening checks --

void FingerprintStore::_throwDamaged(const std::string& what) const { damage::throwDamaged(_filename, what); }

void FingerprintStore::_checkLayoutValues() {
    H5::Group* root = _root_group.get();
    for (const char* name :
         {"molIdMaxLength", "fpSize", "CFPSize", "CFPPopCountIndex", "molIdOffset", "innerClusteringThreshold"}) {
        if (!root->attrExists(name)) _throwDamaged("the root attribute '" + std::string(name) + "' is missing");
    }
    const auto show = [](size_t v) { return std::to_string(v); };
    const RecordLayout& l = _layout;
    if (l.molIdMaxLength < 0 || l.molIdMaxLength > 63) {
        _throwDamaged("root attribute 'molIdMaxLength' is " + std::to_string(l.molIdMaxLength) + ", outside 0 to 63");
    }
    // Room for the longest id and its terminating zero, in whole words: lengths 0 and 7 need 1
    // word, 8 needs 2 and 63 needs 8. The range test above comes first, so the sum is never
    // negative.
    if (l.idWords != static_cast<size_t>((l.molIdMaxLength + 8) / 8)) {
        _throwDamaged("root attribute 'molIdOffset' is " + show(l.idWords) + ", but 'molIdMaxLength' " +
                      std::to_string(l.molIdMaxLength) + " needs " + show((l.molIdMaxLength + 8) / 8) + " id words");
    }
    if (l.fpWords < 1 || l.fpWords > kMaxFpWords) {
        _throwDamaged("root attribute 'fpSize' is " + show(l.fpWords) + ", outside 1 to " + show(kMaxFpWords) +
                      " words");
    }
    if (l.popCountIndex != l.idWords + l.fpWords || l.recordWords != l.popCountIndex + 1) {
        _throwDamaged("root attributes 'CFPSize' " + show(l.recordWords) + " and 'CFPPopCountIndex' " +
                      show(l.popCountIndex) + " do not fit 'molIdOffset' " + show(l.idWords) + " and 'fpSize' " +
                      show(l.fpWords));
    }
    // A NaN compares false with both limits, so only isfinite catches it.
    if (!std::isfinite(_innerClusteringThreshold) || _innerClusteringThreshold < 0.0f ||
        _innerClusteringThreshold > 1.0f) {
        _throwDamaged("root attribute 'innerClusteringThreshold' is " + std::to_string(_innerClusteringThreshold) +
                      ", outside 0 to 1");
    }
}

// The layout values are checked first because the popcount limit below is computed from them: 32
// fingerprint words give 2048 bits, so popcounts 0 to 2048 pass.
void FingerprintStore::_checkLayout() {
    _checkLayoutValues();
    const auto show = [](size_t v) { return std::to_string(v); };
    const int maxPopcount = static_cast<int>(_layout.fpBits());
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        const int p = _popCountBins[i];
        if (p < 0 || p > maxPopcount) {
            _throwDamaged("popCountArray[" + show(i) + "] is " + std::to_string(p) + ", outside 0 to " +
                          std::to_string(maxPopcount));
        }
        if (i > 0 && p <= _popCountBins[i - 1]) {
            _throwDamaged("popCountArray is not strictly increasing at position " + show(i) + " (" +
                          std::to_string(_popCountBins[i - 1]) + ", " + std::to_string(p) + ")");
        }
    }
    if (_popCountBins.empty()) return;
    if (!_root_group->nameExists(MolDataTable::table_name)) {
        _throwDamaged("popCountArray lists " + show(_popCountBins.size()) + " bins, but MoleculeDataTable is missing");
    }
    if (!_root_group->nameExists(names::kPopCountBins)) _throwDamaged("the group popCountBins is missing");
    H5::Group bins = _root_group->openGroup(names::kPopCountBins);
    for (int p : _popCountBins) {
        if (!bins.nameExists(names::binGroup(p))) {
            _throwDamaged("popCountArray lists popcount " + std::to_string(p) + ", but the group " + names::binPath(p) +
                          " is missing");
        }
    }
}

void FingerprintStore::_checkRowCount() const {
    // Even compressed, a row takes more than a byte of the file: a larger
    // count comes from a damaged table, and would size allocations.
    hsize_t fileSize = 0;
    // The check is skipped when the file size cannot be obtained. A table claiming 5000000 rows in
    // a file of 1000000 bytes is refused.
    if (H5Fget_filesize(_file->getId(), &fileSize) >= 0 && getNumberOfMolecules() > fileSize) {
        _throwDamaged("MoleculeDataTable claims " + std::to_string(getNumberOfMolecules()) + " rows in a file of " +
                      std::to_string(fileSize) + " bytes");
    }
}
