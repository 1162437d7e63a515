// Deleting molecules: their entries vacated, their rows removed and their
// bins clustered again, as one operation.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "format/smilesStore.h"
#include "store/fpstore.h"
#include "utils/h5_utils.h"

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

}  // namespace store
