// The SMILES store: entry SMILES per bin, member SMILES per clusters group.

#include "format/smilesStore.h"

#include <mutex>
#include <stdexcept>

#include "format/damageChecks.h"
#include "utils/h5_utils.h"

namespace format {

namespace smiles {

namespace {

// Chunks: small enough that a disk-mode lookup inflates a few kilobytes.
constexpr hsize_t kByteChunk = 16384;
// 2048 words are 16384 bytes, the size of a byte chunk; that covers the spans of 1024 entries or
// the ends of 2048 members.
constexpr hsize_t kWordChunk = 2048;

const H5::PredType& bytesType() { return H5::PredType::NATIVE_UINT8; }
const H5::PredType& wordsType() { return H5::PredType::NATIVE_UINT64; }

std::string where(int popCount, const char* name) { return names::binPath(popCount) + "/" + name; }

// Reads n elements of a SMILES dataset from `start`; data that HDF5 cannot
// read back (a damaged compressed chunk) is reported as damage to `what`.
void readOrDamaged(H5::DataSet& data, const H5::PredType& type, uint64_t start, uint64_t n, void* out,
                   const std::string& file, const std::string& what) {
    try {
        utils::readElements(data, type, start, n, out);
    } catch (const H5::Exception&) {
        damage::throwDamaged(file, what +
                                       ": its stored data cannot be read back (a damaged chunk); the hits' "
                                       "SMILES are kept there, so the file must be restored from a backup or "
                                       "built again from its molecules");
    }
}

}  // namespace

// Both datasets are needed, since neither can be used alone; half a pair counts as no store.
bool hasEntries(H5::Group& bin) { return bin.nameExists(names::kSmilesHeap) && bin.nameExists(names::kSmilesSpan); }

// Adds the texts of a batch in order, one span per text. entriesBefore is the number of entries
// the bin held before this batch, and an empty text still gets its span, with length 0.
void appendEntries(H5::Group& bin, uint64_t entriesBefore, const std::vector<const std::string*>& smiles) {
    if (!hasEntries(bin)) {
        if (entriesBefore > 0) return;  // older entries without a store: the upgrade adds it
        // One dataset of the pair may be there alone, and its name must be free before both are
        // created. No entry loses anything, as the bin has none yet.
        if (bin.nameExists(names::kSmilesHeap)) bin.unlink(names::kSmilesHeap);
        if (bin.nameExists(names::kSmilesSpan)) bin.unlink(names::kSmilesSpan);
        utils::createExtendible(bin, names::kSmilesHeap, bytesType(), kByteChunk, true);
        utils::createExtendible(bin, names::kSmilesSpan, wordsType(), kWordChunk, true);
    }
    H5::DataSet heap = bin.openDataSet(names::kSmilesHeap);
    H5::DataSet span = bin.openDataSet(names::kSmilesSpan);
    // Spans are found by entry number alone, so a count that is off by even one entry would give
    // every new text to the wrong entry.
    if (utils::checkedElements(span, 8) != 2 * entriesBefore) {
        utils::throwDamaged(span.getId(), "has " + std::to_string(utils::checkedElements(span, 8)) + " words for " +
                                              std::to_string(entriesBefore) + " entries");
    }
    // New texts start at the heap's present end. With 100 bytes stored, "CCO" and "C" get the
    // spans (100, 3) and (103, 1).
    uint64_t offset = utils::checkedElements(heap, 1);
    std::vector<char> bytes;
    std::vector<uint64_t> spans;
    spans.reserve(2 * smiles.size());
    for (const std::string* s : smiles) {
        spans.push_back(offset + bytes.size());
        spans.push_back(s->size());
        bytes.insert(bytes.end(), s->begin(), s->end());
    }
    // The heap grows before the spans: if the second write fails, some bytes are left that no span
    // names, rather than spans that point past the heap.
    utils::appendElements(heap, bytesType(), bytes.data(), bytes.size());
    utils::appendElements(span, wordsType(), spans.data(), spans.size());
}

// A bin without a store is left alone without an error, just as appendEntries skips a bin whose
// older entries have none.
void replaceEntries(H5::Group& bin, const std::vector<EntryChange>& changes) {
    if (changes.empty() || !hasEntries(bin)) return;
    H5::DataSet heap = bin.openDataSet(names::kSmilesHeap);
    H5::DataSet span = bin.openDataSet(names::kSmilesSpan);
    writeIndexedTexts(heap, span, changes);
}

// Loads the whole store of a bin into memory. The caller checks hasEntries first, because opening
// a dataset that does not exist throws an HDF5 exception rather than a damage report.
EntrySmiles readEntries(H5::Group& bin, uint64_t entries, const std::string& file, int popCount) {
    EntrySmiles out;
    H5::DataSet heap = bin.openDataSet(names::kSmilesHeap);
    H5::DataSet span = bin.openDataSet(names::kSmilesSpan);
    const hsize_t words = utils::checkedElements(span, 8);
    if (words != 2 * entries) {
        damage::throwDamaged(file, where(popCount, names::kSmilesSpan) + " has " + std::to_string(words) +
                                       " words for " + std::to_string(entries) + " entries");
    }
    out.heap.resize(utils::checkedElements(heap, 1));
    out.spans.resize(words);
    readOrDamaged(heap, bytesType(), 0, out.heap.size(), out.heap.data(), file, where(popCount, names::kSmilesHeap));
    readOrDamaged(span, wordsType(), 0, words, out.spans.data(), file, where(popCount, names::kSmilesSpan));
    for (uint64_t e = 0; e < entries; ++e) {
        const uint64_t begin = out.spans[2 * e], length = out.spans[2 * e + 1];
        // Every span is checked here, so the result can be sliced without further tests. The
        // subtraction cannot wrap, as begin is known to be within the heap by then. An empty text
        // may start exactly at the heap's end.
        if (begin > out.heap.size() || length > out.heap.size() - begin) {
            damage::throwDamaged(file, where(popCount, names::kSmilesSpan) + ": entry " + std::to_string(e) +
                                           " names bytes outside the heap");
        }
    }
    return out;
}

bool hasMembers(H5::Group& clusters) {
    return clusters.nameExists(names::kMemberSmiles) && clusters.nameExists(names::kMemberSmilesEnd);
}

// Replaces both datasets as a whole. The texts lie end to end in member order and end[k] is the
// byte after member k: "CC" and "CCO" are stored as CCCCO with the ends 2 and 5.
void writeMemberBytes(H5::Group& clusters, const std::vector<char>& bytes, const std::vector<uint64_t>& end) {
    for (const char* name : {names::kMemberSmiles, names::kMemberSmilesEnd}) {
        if (clusters.nameExists(name)) clusters.unlink(name);
    }
    H5::DataSet b = utils::createExtendible(clusters, names::kMemberSmiles, bytesType(), kByteChunk, true);
    H5::DataSet e = utils::createExtendible(clusters, names::kMemberSmilesEnd, wordsType(), kWordChunk, true);
    utils::appendElements(b, bytesType(), bytes.data(), bytes.size());
    utils::appendElements(e, wordsType(), end.data(), end.size());
}

namespace {

// A member starts where the one before it ends, so the ends must number one per member, never
// decrease, and finish at the last byte. Ends 2, 5, 5 over 5 bytes give texts of 2, 3 and 0 bytes.
void checkEnds(const std::vector<uint64_t>& end, uint64_t members, uint64_t bytes, const std::string& file,
               int popCount) {
    const std::string at = where(popCount, "clusters/memberSmilesEnd");
    if (end.size() != members) {
        damage::throwDamaged(
            file, at + " has " + std::to_string(end.size()) + " ends for " + std::to_string(members) + " members");
    }
    uint64_t previous = 0;
    for (uint64_t k = 0; k < members; ++k) {
        if (end[k] < previous || end[k] > bytes) {
            damage::throwDamaged(file, at + ": member " + std::to_string(k) + " ends at byte " +
                                           std::to_string(end[k]) + " (previous " + std::to_string(previous) + ", " +
                                           std::to_string(bytes) + " bytes)");
        }
        previous = end[k];
    }
    // Bytes after the last end would belong to no member. With no members, previous is still 0, so
    // the byte dataset has to be empty too.
    if (previous != bytes) {
        damage::throwDamaged(file, at + ": the members' SMILES end at byte " + std::to_string(previous) + " of " +
                                       std::to_string(bytes));
    }
}

}  // namespace

// Groups without the pair return early, before present is set; it becomes true only after the ends
// have passed checkEnds.
MemberSmiles readMembers(H5::Group& clusters, uint64_t members, const std::string& file, int popCount) {
    MemberSmiles out;
    if (!hasMembers(clusters)) return out;
    H5::DataSet b = clusters.openDataSet(names::kMemberSmiles);
    H5::DataSet e = clusters.openDataSet(names::kMemberSmilesEnd);
    out.bytes.resize(utils::checkedElements(b, 1));
    out.end.resize(utils::checkedElements(e, 8));
    const std::string at = names::binPath(popCount) + "/" + names::kClusters + "/";
    readOrDamaged(b, bytesType(), 0, out.bytes.size(), out.bytes.data(), file, at + names::kMemberSmiles);
    readOrDamaged(e, wordsType(), 0, out.end.size(), out.end.data(), file, at + names::kMemberSmilesEnd);
    checkEnds(out.end, members, out.bytes.size(), file, popCount);
    out.present = true;
    return out;
}

// Position i in both lists stands for the same bin, so members needs a count for each group. A
// null group marks a bin without clusters. Only dataset handles are kept, not the group pointers.
DiskReader::DiskReader(std::vector<H5::Group*> clusters, std::vector<uint64_t> members, std::string file)
    : _present(clusters.size(), 0),
      _bytes(clusters.size()),
      _end(clusters.size()),
      _members(std::move(members)),
      _size(clusters.size(), 0),
      _where(clusters.size()),
      _file(std::move(file)) {
    // A small chunk cache: neighbouring hits share a chunk.
    H5::DSetAccPropList access;
    // The cache is per dataset: 1 MiB holds 64 inflated chunks of 16 KiB. The weight 1.0 makes
    // HDF5 evict chunks that were read in full first.
    access.setChunkCache(521, 1 << 20, 1.0);
    for (size_t i = 0; i < clusters.size(); ++i) {
        if (clusters[i] == nullptr || !hasMembers(*clusters[i])) continue;
        _where[i] = clusters[i]->getObjName().substr(1) + "/";  // without the leading "/"
        _bytes[i] = clusters[i]->openDataSet(names::kMemberSmiles, access);
        _end[i] = clusters[i]->openDataSet(names::kMemberSmilesEnd, access);
        _size[i] = utils::checkedElements(_bytes[i], 1);
        // _present[i] stays 0 here although the datasets are open, so it is the flag, not the
        // handles, that tells whether this bin can be read.
        if (utils::checkedElements(_end[i], 8) != _members[i]) continue;  // a mismatch: the table answers instead
        _present[i] = 1;
    }
}

// Fills out[k] with the SMILES of members[k]. The bin must be one whose datasets were opened.
// Ascending members give the fewest reads; a step backwards wraps the unsigned difference to a
// huge value and merely starts a new run, and a repeated member shares its run.
void DiskReader::readMany(size_t bin, const std::vector<uint64_t>& members, std::vector<std::string>& out) {
    // Members at most this far apart share one read.
    constexpr uint64_t kGap = 64;
    // The lock is held for the whole call because the dataset handles and HDF5's own state are
    // shared; being recursive, it lets a thread that already holds it call in.
    const std::lock_guard<std::recursive_mutex> h5(utils::h5Mutex());
    utils::silenceH5Errors();
    out.resize(members.size());
    std::vector<uint64_t> ends;
    std::string bytes;
    for (size_t i = 0; i < members.size();) {
        size_t j = i + 1;
        while (j < members.size() && members[j] - members[j - 1] <= kGap) ++j;
        // Members 10, 50, 200 make two runs: 50 - 10 = 40 is within the gap, 200 - 50 = 150 is
        // not.
        const uint64_t first = members[i], last = members[j - 1];
        // ends[0] is the end of the member before `first` (0 for member 0).
        ends.assign(last - first + 2, 0);
        const std::string at = _where[bin] + names::kMemberSmilesEnd;
        // Member 0 has no predecessor to read, so its start stays the 0 set above and the stored
        // ends go in from ends[1] on.
        if (first == 0) {
            readOrDamaged(_end[bin], wordsType(), 0, last + 1, ends.data() + 1, _file, at);
        } else {
            // For members 10 to 50 this reads 42 ends, those of members 9 to 50.
            readOrDamaged(_end[bin], wordsType(), first - 1, last - first + 2, ends.data(), _file, at);
        }
        // Only the ends of this run are checked, unlike checkEnds, which goes through all of them.
        // It has to come before the subtractions below, which would wrap on decreasing ends.
        for (size_t k = 1; k < ends.size(); ++k) {
            if (ends[k] < ends[k - 1] || ends[k] > _size[bin]) {
                damage::throwDamaged(_file, at + ": member " + std::to_string(first + k - 1) + " ends at byte " +
                                                std::to_string(ends[k]) + " of " + std::to_string(_size[bin]));
            }
        }
        // One read covers the whole run, including the texts of members in the gaps that were not
        // asked for.
        bytes.resize(ends.back() - ends.front());
        readOrDamaged(_bytes[bin], bytesType(), ends.front(), bytes.size(), bytes.data(), _file,
                      _where[bin] + names::kMemberSmiles);
        // Ends are offsets in the dataset while bytes begins at ends.front(), hence the
        // subtraction. In the run from 10 to 50, member 50 has m = 40 and lies between ends[40]
        // and ends[41].
        for (size_t k = i; k < j; ++k) {
            const uint64_t m = members[k] - first;
            out[k].assign(bytes, ends[m] - ends.front(), ends[m + 1] - ends[m]);
        }
        i = j;
    }
}

}  // namespace smiles

}  // namespace format
