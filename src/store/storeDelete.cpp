// Deleting molecules: their entries vacated, their rows removed and their
// members taken out of their bins' clusters, as one operation. The work is
// done bin by bin and a block of rows at a time, so that it grows with the
// molecules deleted and the bins they leave, not one file access per
// molecule.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "clustering/memberRemoval.h"
#include "format/damageChecks.h"
#include "format/smilesStore.h"
#include "store/fpstore.h"
#include "utils/codec.h"
#include "utils/h5_utils.h"

namespace store {

namespace {

// Rows read per call.
constexpr size_t kRowsPerBlock = 4096;

}  // namespace

// A molecule to delete: its row and entry.
struct FingerprintStore::DeletedEntry {
    hsize_t row;
    const std::string* id;
    int popcount = 0;
    hsize_t fpIndex = 0;
};

std::vector<std::string> FingerprintStore::deleteMolecules(const std::vector<std::string>& ids) {
    return _operation("delete molecules", "delete_molecules", true, [&] {
        std::vector<std::string> unknown;
        std::vector<DeletedEntry> doomed;
        std::unordered_set<std::string_view> seen;
        seen.reserve(ids.size());
        for (const std::string& id : ids) {
            uint64_t row;
            if (!seen.insert(id).second) continue;
            if (_molDataTable->findRowOfId(id, &row)) {
                doomed.push_back({row, &id});
            } else {
                unknown.push_back(id);
            }
        }
        if (doomed.empty()) return unknown;
        std::sort(doomed.begin(), doomed.end(),
                  [](const DeletedEntry& a, const DeletedEntry& b) { return a.row < b.row; });
        _readDeletedRows(doomed);
        std::vector<std::pair<hsize_t, std::string>> rows(doomed.size());
        for (size_t k = 0; k < doomed.size(); ++k) rows[k] = {doomed[k].row, *doomed[k].id};
        std::sort(doomed.begin(), doomed.end(), [](const DeletedEntry& a, const DeletedEntry& b) {
            return std::make_pair(a.popcount, a.fpIndex) < std::make_pair(b.popcount, b.fpIndex);
        });
        _vacateEntries(doomed);
        format::properties::moveRows(*_root_group, _molDataTable->removeRows(rows), getNumberOfMolecules());
        _propertyReader.reset();
        // The id index in memory follows the removal: stored again as it is,
        // without a scan of the table.
        _molDataTable->buildMolIdToIndexMap();
        _leaveClusters(doomed);
        return unknown;
    });
}

// Fills in the popcount and word offset of each molecule (in row order) from
// its row, a block of rows at a time, checking that the row is the id's and
// names an entry of a listed bin. Writes nothing.
void FingerprintStore::_readDeletedRows(std::vector<DeletedEntry>& doomed) {
    std::vector<format::TMolData> block(std::min(doomed.size(), kRowsPerBlock));
    std::vector<hsize_t> rows;
    for (size_t begin = 0; begin < doomed.size(); begin += block.size()) {
        const size_t count = std::min(block.size(), doomed.size() - begin);
        rows.clear();
        for (size_t j = 0; j < count; ++j) rows.push_back(doomed[begin + j].row);
        _molDataTable->readRows(rows, block.data());
        for (size_t j = 0; j < count; ++j) {
            DeletedEntry& d = doomed[begin + j];
            const format::TMolData& row = block[j];
            const std::string held(row.id, strnlen(row.id, sizeof(row.id)));
            if (held != *d.id) {
                _throwDamaged("the molecule-id index maps " + shownId(*d.id) + " to row " + std::to_string(d.row) +
                              " of MoleculeDataTable, which holds " + shownId(held) +
                              "; open the file in mode 'a' and call build_mol_id_index_table() to rebuild it");
            }
            if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), row.popcount) ||
                row.fpIndex % _layout.recordWords != 0) {
                _throwDamaged("MoleculeDataTable names popcount " + std::to_string(row.popcount) + " and word offset " +
                              std::to_string(row.fpIndex) + ", which is no entry of a listed bin");
            }
            d.popcount = row.popcount;
            d.fpIndex = row.fpIndex;
        }
    }
}

// Vacates the entries of `doomed` (sorted by popcount and word offset): id
// words kept, everything else zero, as an update that moves a molecule does,
// and their SMILES emptied. Each bin's records are visited in word order
// through one open dataset (its element type checked once), so that each
// chunk is read and written once.
void FingerprintStore::_vacateEntries(const std::vector<DeletedEntry>& doomed) {
    const size_t cfp = _layout.recordWords;
    H5::Group binsGroup = _root_group->openGroup(format::names::kPopCountBins);
    std::vector<uint64_t> record(cfp);
    std::vector<format::smiles::EntryChange> emptied;
    for (size_t begin = 0; begin < doomed.size();) {
        const int popcount = doomed[begin].popcount;
        size_t end = begin;
        while (end < doomed.size() && doomed[end].popcount == popcount) ++end;
        const std::string name = format::names::binGroup(popcount);
        if (!binsGroup.nameExists(name) || !binsGroup.openGroup(name).nameExists(format::names::kBinData)) {
            _throwDamaged(format::names::binPath(popcount) + "/cfpData is missing");
        }
        H5::Group bin = binsGroup.openGroup(name);
        H5::DataSet data = bin.openDataSet(format::names::kBinData);
        const hsize_t dataWords = utils::checkedWordDataset(data);
        emptied.clear();
        for (size_t k = begin; k < end; ++k) {
            const DeletedEntry& d = doomed[k];
            if (d.fpIndex + cfp > dataWords) {
                _throwDamaged("MoleculeDataTable row " + std::to_string(d.row) + " names word " +
                              std::to_string(d.fpIndex) + " of " + format::names::binPath(popcount) +
                              "/cfpData, which has " + std::to_string(dataWords) + " words");
            }
            utils::readElements(data, H5::PredType::NATIVE_UINT64, d.fpIndex, cfp, record.data());
            if (utils::getMolIdFromCompactFPArray(record.data(), _layout.molIdMaxLength) != *d.id) {
                _throwDamaged("MoleculeDataTable row " + std::to_string(d.row) + " (" + shownId(*d.id) +
                              ") points to the entry at word " + std::to_string(d.fpIndex) + " of " +
                              format::names::binPath(popcount) + "/cfpData, which holds another id");
            }
            std::fill(record.begin() + static_cast<long>(_layout.idWords), record.end(), 0);
            utils::writeElements(data, H5::PredType::NATIVE_UINT64, d.fpIndex, cfp, record.data());
            emptied.push_back({d.fpIndex / cfp, std::string_view()});
        }
        format::smiles::replaceEntries(bin, emptied);
        begin = end;
    }
}

// Takes the deleted molecules (`doomed`, sorted by popcount) out of their
// bins' clusters; a bin whose clusters cannot be pruned (none yet, or not
// matching its entries) is clustered again instead.
void FingerprintStore::_leaveClusters(const std::vector<DeletedEntry>& doomed) {
    H5::Group binsGroup = _root_group->openGroup(format::names::kPopCountBins);
    std::vector<int> again;
    for (size_t next = 0; next < doomed.size();) {
        const int popcount = doomed[next].popcount;
        std::unordered_set<std::string> gone;
        for (; next < doomed.size() && doomed[next].popcount == popcount; ++next) gone.insert(*doomed[next].id);
        H5::Group bin = binsGroup.openGroup(format::names::binGroup(popcount));
        if (clustering::removeMembers(bin, popcount, _layout, gone, _filename) < 0 ||
            !format::damage::binClustersMatchMembers(bin, popcount, _layout)) {
            again.push_back(popcount);
        }
    }
    if (!again.empty()) _cluster(again, false, nullptr);
}

}  // namespace store
