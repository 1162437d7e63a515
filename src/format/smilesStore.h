#pragma once
// The SMILES store: the molecules' SMILES kept where a search finds them,
// beside the molecule table (which stays the specified record of each
// molecule, and what older builds read).
//
// Per bin group, for its entries (the records of "cfpData", in order):
//   "smilesHeap"  uint8   SMILES bytes, appended; a replaced SMILES leaves its
//                         old bytes behind until the bin is written afresh
//   "smilesSpan"  uint64  two words per entry: offset in the heap, length
//                         (0, 0 for a vacated entry)
// Per "clusters" group, for its members (the records of "fpArrayInCluster",
// in order), written with the clusters:
//   "memberSmiles"     uint8   the members' SMILES end to end
//   "memberSmilesEnd"  uint64  per member, the end offset of its SMILES
// A hit of a search is a member: its SMILES is one slice of "memberSmiles",
// next to those of the other members of its cluster. All four are chunked and
// compressed with shuffle + deflate. A bin whose entries predate the store
// has none of them: readers fall back to the molecule table, and the store's
// upgrade (FingerprintStore::upgradeSmilesStore) fills them in.

#include <H5Cpp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/heapSpans.h"
#include "format/layout.h"

namespace format {

namespace smiles {

// Whether the bin has the entry store (both datasets).
bool hasEntries(H5::Group& bin);

// Appends the SMILES of the bin's newest entries; `entriesBefore` is the
// number of entries the bin had before them. Creates the store when the bin
// had none; does nothing for a bin whose older entries have no store.
void appendEntries(H5::Group& bin, uint64_t entriesBefore, const std::vector<const std::string*>& smiles);

// New SMILES for entries of a bin (empty: vacated), in increasing entry
// order, each entry once: the new bytes are appended to the heap in one
// piece and the spans rewritten through one open dataset, a run of
// neighbouring entries at a time. Does nothing for a bin without the store.
using EntryChange = IndexedText;  // entry, SMILES
void replaceEntries(H5::Group& bin, const std::vector<EntryChange>& changes);

// A bin's entry store in memory.
struct EntrySmiles {
    std::vector<char> heap;
    std::vector<uint64_t> spans;  // offset, length per entry
    size_t entries() const { return spans.size() / 2; }
    std::string_view at(uint64_t entry) const {
        return std::string_view(heap.data() + spans[2 * entry], spans[2 * entry + 1]);
    }
};
// Reads it whole. Throws std::runtime_error "damaged database file ..." when
// a span lies outside the heap or the spans are not `entries` pairs.
EntrySmiles readEntries(H5::Group& bin, uint64_t entries, const std::string& file, int popCount);

// Writes (replacing) the members' SMILES of a clusters group: member k's is
// `smilesOf(k)`, for k below `members`.
template <class SmilesOf>
void writeMembers(H5::Group& clusters, uint64_t members, SmilesOf smilesOf);
void writeMemberBytes(H5::Group& clusters, const std::vector<char>& bytes, const std::vector<uint64_t>& end);

// A clusters group's member SMILES in memory; `present` false when the group
// has none.
struct MemberSmiles {
    bool present = false;
    std::vector<char> bytes;
    std::vector<uint64_t> end;
    std::string_view at(uint64_t member) const {
        const uint64_t begin = member == 0 ? 0 : end[member - 1];
        return std::string_view(bytes.data() + begin, end[member] - begin);
    }
};
// Reads them whole, checked against the number of members: throws
// std::runtime_error "damaged database file ..." for ends that are not
// `members` increasing offsets ending at the bytes' end.
MemberSmiles readMembers(H5::Group& clusters, uint64_t members, const std::string& file, int popCount);
bool hasMembers(H5::Group& clusters);

// Reads single members' SMILES from the file, for disk-mode searches: holds
// the datasets of some clusters groups open (close it before the file).
class DiskReader {
public:
    // Group i of `clusters` (null: no member SMILES) serves bin i.
    DiskReader(std::vector<H5::Group*> clusters, std::vector<uint64_t> members, std::string file);
    bool has(size_t bin) const { return _present[bin]; }
    // The SMILES of members[k] (increasing) of bin `bin` into out[k], under
    // HDF5's lock: neighbouring members are read together, a range of ends
    // and of bytes per stretch. Damage throws.
    void readMany(size_t bin, const std::vector<uint64_t>& members, std::vector<std::string>& out);

private:
    std::vector<uint8_t> _present;
    std::vector<H5::DataSet> _bytes, _end;
    std::vector<uint64_t> _members, _size;
    std::vector<std::string> _where;  // each clusters group's path, for messages
    std::string _file;
};

template <class SmilesOf>
void writeMembers(H5::Group& clusters, uint64_t members, SmilesOf smilesOf) {
    std::vector<char> bytes;
    std::vector<uint64_t> end(members);
    for (uint64_t k = 0; k < members; ++k) {
        const std::string_view s = smilesOf(k);
        bytes.insert(bytes.end(), s.begin(), s.end());
        end[k] = bytes.size();
    }
    writeMemberBytes(clusters, bytes, end);
}

}  // namespace smiles

}  // namespace format
