#pragma once
// The layout of a database file, as one value: the words of a compact
// fingerprint record and the names of the groups and datasets. The store
// derives it from the file's root attributes and hands it to the clustering
// and the search; nothing else reads the store's settings.
//
// A record of recordWords (CFPSize) 64-bit words: idWords (molIdOffset) words
// of the molecule id's bytes, zero-padded; fpWords fingerprint words; the
// popcount word at popCountIndex (CFPPopCountIndex) = recordWords - 1. Every
// offset into a fingerprint dataset counts words and is a multiple of
// recordWords.

#include <cstddef>
#include <string>

namespace format {

struct RecordLayout {
    int molIdMaxLength = 0;    // id bytes, without the terminating zero
    size_t idWords = 0;        // molIdOffset
    size_t fpWords = 0;        // fingerprint words
    size_t popCountIndex = 0;  // CFPPopCountIndex
    size_t recordWords = 0;    // CFPSize

    // The layout of ids of at most molIdMaxLength bytes and fingerprints of
    // fpWords words.
    static RecordLayout forSizes(int molIdMaxLength, size_t fpWords) {
        RecordLayout l;
        l.molIdMaxLength = molIdMaxLength;
        l.idWords = static_cast<size_t>((molIdMaxLength + 8) / 8);
        l.fpWords = fpWords;
        l.popCountIndex = l.idWords + fpWords;
        l.recordWords = l.popCountIndex + 1;
        return l;
    }
    size_t fpBits() const { return fpWords * 64; }
    // Bytes of the id field that hold an id and its terminating zero.
    size_t idBytes() const { return static_cast<size_t>(molIdMaxLength) + 1; }
};

// Names in the file: the root group holds the bins group, "popCountArray"
// (the sorted popcounts that have a bin) and the molecule table; each bin
// group holds "cfpData" (its records in append order) and, once clustered,
// a "clusters" group.
namespace names {
constexpr const char* kPopCountArray = "popCountArray";
constexpr const char* kPopCountBins = "popCountBins";
constexpr const char* kBinData = "cfpData";
constexpr const char* kClusters = "clusters";
constexpr const char* kClusterIds = "clusterIDs";
constexpr const char* kClusterFp = "clusterFP";
constexpr const char* kClusterMembers = "fpArrayInCluster";
constexpr const char* kThresholdAttr = "innerClusteringThreshold";
// The SMILES store (smilesStore.h): per bin, the SMILES of its entries; per
// "clusters" group, the SMILES of its members in member order.
constexpr const char* kSmilesHeap = "smilesHeap";
constexpr const char* kSmilesSpan = "smilesSpan";
constexpr const char* kMemberSmiles = "memberSmiles";
constexpr const char* kMemberSmilesEnd = "memberSmilesEnd";
// Kept properties (propertyStore.h): a root group, by molecule-table row.
constexpr const char* kProperties = "MoleculeProperties";
constexpr const char* kPropertyNames = "names";
constexpr const char* kPropertyHeap = "valueHeap";
constexpr const char* kPropertySpan = "valueSpan";

// A bin's group name: "popCountBin_" + popCount.
inline std::string binGroup(int popCount) { return "popCountBin_" + std::to_string(popCount); }
// A bin's path from the root group, for messages.
inline std::string binPath(int popCount) { return std::string(kPopCountBins) + "/" + binGroup(popCount); }
}  // namespace names

}  // namespace format
