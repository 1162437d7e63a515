// The SMILES store's upgrade: files written before the store existed get it
// from the molecule table, once, when they are next clustered or on request.

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "format/smilesStore.h"
#include "store/fpstore.h"
#include "utils/h5_utils.h"

namespace store {

namespace {

// Rows read from the molecule table per call.
constexpr uint64_t kRowsPerScan = 16384;

// A text that fills its whole field has no terminating zero, so the search for the end stops at
// size. An 8-byte field holding CCO and five zeros gives 3 characters.
std::string textOf(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

// Which bins lack which part of the SMILES store.
struct FingerprintStore::SmilesNeeds {
    std::map<int, uint64_t> entries;  // bin -> its entries, for bins without entry SMILES
    std::map<int, uint64_t> members;  // bin -> its members, for clustered bins without member SMILES
    bool empty() const { return entries.empty() && members.empty(); }
};

// Compares what each bin holds with the SMILES parts present beside it. A part is needed only
// where there is data for it, so empty bins and files without a bins group need nothing.
FingerprintStore::SmilesNeeds FingerprintStore::_smilesNeeds() {
    SmilesNeeds needs;
    if (!_root_group->nameExists(format::names::kPopCountBins)) return needs;
    H5::Group binsGroup = _root_group->openGroup(format::names::kPopCountBins);
    for (int p : _popCountBins) {
        H5::Group bin = binsGroup.openGroup(format::names::binGroup(p));
        // The dataset size is in words: 350 words of 35-word records are 10 entries.
        const uint64_t entries =
            utils::sizeOfFingerPrintDatasetInH5(&bin, format::names::kBinData) / _layout.recordWords;
        if (entries > 0 && !format::smiles::hasEntries(bin)) needs.entries[p] = entries;
        if (!bin.nameExists(format::names::kClusters)) continue;
        H5::Group clusters = bin.openGroup(format::names::kClusters);
        const uint64_t members =
            utils::sizeOfFingerPrintDatasetInH5(&clusters, format::names::kClusterMembers) / _layout.recordWords;
        if (members > 0 && !format::smiles::hasMembers(clusters)) needs.members[p] = members;
    }
    return needs;
}

uint64_t FingerprintStore::binsWithoutSmiles() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("look at the SMILES store");
    const SmilesNeeds needs = _smilesNeeds();
    // A set counts a bin that lacks both parts once: entries for bins 5 and 7 and members for bin
    // 7 give 2.
    std::set<int> bins;
    for (const auto& need : needs.entries) bins.insert(need.first);
    for (const auto& need : needs.members) bins.insert(need.first);
    return bins.size();
}

void FingerprintStore::upgradeSmilesStore() {
    _operation("upgrade the SMILES store", "upgrade_smiles_store", true, [&] { _upgradeSmilesStore(); });
}

// Collects all texts in memory first and writes only after the scan. Entry SMILES are placed by
// the row's word offset; member SMILES are matched by id, because a row does not say where its
// molecule lies among the clusters. With nothing missing it returns before reading the table.
void FingerprintStore::_upgradeSmilesStore() {
    const SmilesNeeds needs = _smilesNeeds();
    if (needs.empty()) return;
    // One scan of the table: the SMILES of every entry of a bin that needs
    // them, and of every id of a bin whose members need them.
    std::map<int, std::vector<std::string>> byEntry;
    // Slots start empty, and an entry to which no row points stays so. An update leaves such
    // entries behind when it moves a molecule to another bin, and it empties their SMILES too.
    for (const auto& [p, entries] : needs.entries) byEntry[p].resize(entries);
    std::map<int, std::unordered_map<std::string, std::string>> byId;
    // Creates an empty map for the bin; the scan uses find and would otherwise skip its rows.
    for (const auto& need : needs.members) byId[need.first];
    const uint64_t rows = _molDataTable->_nrecords;
    std::vector<format::TMolData> block(std::min<uint64_t>(rows, kRowsPerScan));
    std::vector<hsize_t> numbers;
    for (uint64_t r0 = 0; r0 < rows; r0 += block.size()) {
        // The last block may be short: 20000 rows are read as 16384 and then 3616. With no rows
        // the block is empty, but the loop does not start, so the zero step does no harm.
        const uint64_t count = std::min<uint64_t>(block.size(), rows - r0);
        numbers.resize(count);
        for (uint64_t j = 0; j < count; ++j) numbers[j] = r0 + j;
        _molDataTable->readRows(numbers, block.data());
        for (uint64_t j = 0; j < count; ++j) {
            const format::TMolData& row = block[j];
            const auto entries = byEntry.find(row.popcount);
            // fpIndex is a word offset, so with 35-word records offset 70 is entry 2. The bound
            // below skips a row that points past the bin's entries instead of writing outside the
            // list.
            const uint64_t e = row.fpIndex / _layout.recordWords;
            if (entries != byEntry.end() && e < entries->second.size()) {
                entries->second[e] = textOf(row.smiles, sizeof(row.smiles));
            }
            const auto ids = byId.find(row.popcount);
            if (ids != byId.end()) ids->second[textOf(row.id, sizeof(row.id))] = textOf(row.smiles, sizeof(row.smiles));
        }
    }
    H5::Group binsGroup = _root_group->openGroup(format::names::kPopCountBins);
    for (const auto& [p, smilesOfEntries] : byEntry) {
        H5::Group bin = binsGroup.openGroup(format::names::binGroup(p));
        std::vector<const std::string*> pointers;
        for (const std::string& s : smilesOfEntries) pointers.push_back(&s);
        // Starts at entry 0 because these bins have no entry SMILES yet; the list covers each
        // entry of the bin in order.
        format::smiles::appendEntries(bin, 0, pointers);
    }
    for (const auto& [p, members] : needs.members) {
        H5::Group clusters = binsGroup.openGroup(format::names::binGroup(p)).openGroup(format::names::kClusters);
        H5::DataSet records = clusters.openDataSet(format::names::kClusterMembers);
        // Holds all member records of one bin at a time, since each id is taken from the start of
        // its record.
        std::vector<uint64_t> words(members * _layout.recordWords);
        utils::readWordsAt(records, 0, words.size(), words.data());
        const std::unordered_map<std::string, std::string>& ids = byId[p];
        // The returned view points into the strings of ids, which outlives this call. A view of a
        // temporary string would dangle.
        format::smiles::writeMembers(clusters, members, [&](uint64_t k) -> std::string_view {
            const char* id = reinterpret_cast<const char*>(words.data() + k * _layout.recordWords);
            // The id is cut at its zero padding so that it equals the key made from the table row.
            // A member whose id has no row in this bin gets an empty SMILES.
            const auto it = ids.find(textOf(id, _layout.idBytes()));
            return it == ids.end() ? std::string_view() : std::string_view(it->second);
        });
    }
}

}  // namespace store
