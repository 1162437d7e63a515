// Listing what a file holds, for export: the molecule table's rows and a
// bin's entries, read only.

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "store/fpstore.h"
#include "utils/h5_utils.h"

namespace store {

std::vector<std::pair<std::string, std::string>> FingerprintStore::molecules(uint64_t start, uint64_t count) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("list molecules");
    const uint64_t rows = getNumberOfMolecules();
    std::vector<std::pair<std::string, std::string>> out;
    if (start >= rows) return out;
    count = std::min(count, rows - start);
    std::vector<hsize_t> numbers(count);
    for (uint64_t k = 0; k < count; ++k) numbers[k] = start + k;
    std::vector<format::TMolData> data(count);
    _molDataTable->readRows(numbers, data.data());
    out.reserve(count);
    for (const format::TMolData& row : data) {
        out.emplace_back(std::string(row.id, strnlen(row.id, sizeof(row.id))),
                         std::string(row.smiles, strnlen(row.smiles, sizeof(row.smiles))));
    }
    return out;
}

std::pair<std::vector<std::string>, std::vector<uint64_t>> FingerprintStore::binEntries(int popCount) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("read a bin");
    std::pair<std::vector<std::string>, std::vector<uint64_t>> out;
    if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), popCount)) return out;
    H5::Group bin = _root_group->openGroup(format::names::kPopCountBins).openGroup(format::names::binGroup(popCount));
    H5::DataSet data = bin.openDataSet(format::names::kBinData);
    std::vector<uint64_t> words(utils::checkedWordDataset(data));
    if (!words.empty()) utils::readWordsAt(data, 0, words.size(), words.data());
    for (size_t w = 0; w + _layout.recordWords <= words.size(); w += _layout.recordWords) {
        const uint64_t* record = words.data() + w;
        const char* id = reinterpret_cast<const char*>(record);
        const std::string text(id, strnlen(id, _layout.idBytes()));
        // A vacated entry keeps its id words and zeros the rest, as the
        // record of a molecule without a bit set looks: in the bin of
        // popcount 0 only the molecule table tells them apart.
        if (record[_layout.popCountIndex] == 0 && (popCount != 0 || !_holdsEntry(text, w))) continue;
        out.first.push_back(text);
        out.second.insert(out.second.end(), record + _layout.idWords, record + _layout.popCountIndex);
    }
    return out;
}

bool FingerprintStore::_holdsEntry(const std::string& id, uint64_t fpIndex) {
    uint64_t row = 0;
    format::TMolData data;
    return _molDataTable->findRowOfId(id, &row) && _molDataTable->readRow(row, &data) && data.popcount == 0 &&
           data.fpIndex == fpIndex;
}

}  // namespace store
