// Deleting molecules, and listing what a file holds (for export).

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "store/fpstore.h"
#include "utils/h5_utils.h"
#include "format/smilesStore.h"
#include "store/storeOperation.h"

namespace store {

std::vector<std::string> FingerprintStore::deleteMolecules(const std::vector<std::string>& ids) {
    return _operation("delete molecules", "delete_molecules", true, [&] {
        std::vector<std::string> unknown;
        std::set<std::string> seen;
        std::vector<hsize_t> rows;
        std::vector<format::TMolData> stored;
        for (const std::string& id : ids) {
            uint64_t row;
            if (!seen.insert(id).second) continue;
            if (_molDataTable->findRowOfId(id, &row)) {
                rows.push_back(row);
            } else {
                unknown.push_back(id);
            }
        }
        if (rows.empty()) return unknown;
        std::sort(rows.begin(), rows.end());
        stored.resize(rows.size());
        _molDataTable->readRows(rows, stored.data());
        // Vacate the entries (id words kept, everything else zero), as an
        // update that moves a molecule does.
        std::set<int> touched;
        H5::Group binsGroup = _root_group->openGroup(format::names::kPopCountBins);
        std::vector<uint64_t> record(_layout.recordWords);
        for (const format::TMolData& row : stored) {
            if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), row.popcount) ||
                row.fpIndex % _layout.recordWords != 0) {
                _throwDamaged("MoleculeDataTable names popcount " + std::to_string(row.popcount) + " and word offset " +
                              std::to_string(row.fpIndex) + ", which is no entry of a listed bin");
            }
            H5::Group bin = binsGroup.openGroup(format::names::binGroup(row.popcount));
            H5::DataSet data = bin.openDataSet(format::names::kBinData);
            utils::readWordsAt(data, row.fpIndex, record.size(), record.data());
            std::fill(record.begin() + static_cast<long>(_layout.idWords), record.end(), 0);
            utils::writeWordsAt(data, row.fpIndex, record.size(), record.data());
            format::smiles::replaceEntry(bin, row.fpIndex / _layout.recordWords, "");
            touched.insert(row.popcount);
        }
        _molDataTable->removeRows(rows);
        _molDataTable->rebuildMolIdToIndexMap();
        _cluster(std::vector<int>(touched.begin(), touched.end()), false, nullptr);
        return unknown;
    });
}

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
        if (record[_layout.popCountIndex] == 0) continue;  // vacated
        const char* id = reinterpret_cast<const char*>(record);
        out.first.emplace_back(id, strnlen(id, _layout.idBytes()));
        out.second.insert(out.second.end(), record + _layout.idWords, record + _layout.popCountIndex);
    }
    return out;
}

}  // namespace store
