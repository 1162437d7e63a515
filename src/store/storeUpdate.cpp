// Updating molecules: new fingerprints and SMILES for stored ids (in place,
// or moved to another bin when the popcount changes), new ids appended, and
// every touched bin clustered again, all as one operation.

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "format/smilesStore.h"
#include "store/fpstore.h"
#include "store/storeBatch.h"
#include "utils/h5_utils.h"

namespace store {

namespace {

// Rows read or rewritten per call.
constexpr size_t kRowsPerBlock = 4096;

// Throws std::invalid_argument naming the first id that the batch holds twice.
void refuseRepeatedIds(const std::vector<FingerprintTriple>& fingerprints) {
    std::unordered_map<std::string, size_t> firstSeen;
    firstSeen.reserve(fingerprints.size());
    for (size_t i = 0; i < fingerprints.size(); ++i) {
        const auto inserted = firstSeen.emplace(std::get<0>(fingerprints[i]), i);
        if (!inserted.second) {
            throw std::invalid_argument("molecule " + shownId(std::get<0>(fingerprints[i])) +
                                        " appears twice in the update batch (positions " +
                                        std::to_string(inserted.first->second) + " and " + std::to_string(i) + ")");
        }
    }
}

}  // namespace

// What an update does, worked out before its first write.
struct FingerprintStore::UpdatePlan {
    // A molecule of the batch whose id has a row.
    struct Found {
        uint32_t pos;  // batch position
        hsize_t row;
        int popcount = 0;     // stored, then current
        hsize_t fpIndex = 0;  // stored, then current
        bool smilesChanged = false;
        bool moved = false;
    };
    std::vector<Found> found;
    std::vector<uint32_t> fresh;  // batch positions of new ids, by popcount
    std::set<int> modifiedPopCounts;
    // Rows to rewrite: (row, index into `found`); the row takes the new
    // SMILES and the molecule's current popcount and word offset.
    std::vector<std::pair<hsize_t, size_t>> rowWrites;
};

void FingerprintStore::updateFingerprints(const std::vector<FingerprintTriple>& fingerprints) {
    MoleculeView view;
    view.triples = &fingerprints;
    _update(view, nullptr);
}

std::vector<Refusal> FingerprintStore::updatePacked(const PackedBatch& batch) {
    MoleculeView view;
    view.packed = &batch;
    std::vector<Refusal> refusals;
    _update(view, &refusals);
    sortByPosition(refusals);
    return refusals;
}

void FingerprintStore::_update(const MoleculeView& batch, std::vector<Refusal>* refusals) {
    _operation("update fingerprints", "update_fingerprints", true, [&] {
        if (batch.triples != nullptr) refuseRepeatedIds(*batch.triples);
        EncodedBatch encoded = _encodeWidening(batch, refusals, false);  // ids not stored yet are appended
        sortByPopcount(encoded.accepted, encoded.cfps, _layout);
        UpdatePlan plan;
        _findStored(batch, encoded, plan);
        _rewriteStoredEntries(batch, encoded, plan);
        _moveEntries(batch, encoded, plan);
        _rewriteRows(batch, plan);
        _saveFpMolData(batch, encoded, plan.fresh);
        _cluster(std::vector<int>(plan.modifiedPopCounts.begin(), plan.modifiedPopCounts.end()), false, nullptr);
    });
}

// Sorts the batch into stored and new molecules and reads the stored rows, in
// row order a block at a time: consecutive rows share a compressed chunk.
void FingerprintStore::_findStored(const MoleculeView& batch, const EncodedBatch& encoded, UpdatePlan& plan) {
    const size_t cfp = _layout.recordWords;
    for (uint32_t pos : encoded.accepted) {
        // The lookup that reports an unknown id: a new molecule of an update
        // is named on standard error.
        const std::vector<unsigned long> rows = _molDataTable->getIndexOfMolDataFromID(batch.id(pos));
        if (!rows.empty()) {
            plan.found.push_back({pos, rows[0]});
        } else {
            plan.fresh.push_back(pos);
            plan.modifiedPopCounts.insert(static_cast<int>(encoded.cfps[pos * cfp + _layout.popCountIndex]));
        }
    }
    std::vector<size_t> byRow(plan.found.size());
    for (size_t k = 0; k < byRow.size(); ++k) byRow[k] = k;
    std::sort(byRow.begin(), byRow.end(), [&](size_t a, size_t b) { return plan.found[a].row < plan.found[b].row; });
    std::vector<format::TMolData> stored(std::min(byRow.size(), kRowsPerBlock));
    std::vector<hsize_t> rows;
    for (size_t begin = 0; begin < byRow.size(); begin += stored.size()) {
        const size_t count = std::min(stored.size(), byRow.size() - begin);
        rows.clear();
        for (size_t j = 0; j < count; ++j) rows.push_back(plan.found[byRow[begin + j]].row);
        _molDataTable->readRows(rows, stored.data());
        for (size_t j = 0; j < count; ++j) {
            UpdatePlan::Found& f = plan.found[byRow[begin + j]];
            const format::TMolData& row = stored[j];
            f.popcount = row.popcount;
            f.fpIndex = row.fpIndex;
            if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), row.popcount) ||
                row.fpIndex % cfp != 0) {
                _throwDamaged("MoleculeDataTable row " + std::to_string(f.row) + " ('" + batch.id(f.pos) +
                              "') names popcount " + std::to_string(row.popcount) + " and word offset " +
                              std::to_string(row.fpIndex) + ", which is no entry of a listed bin");
            }
            f.smilesChanged = batch.smiles(f.pos) != std::string(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
        }
    }
}

// Visits the stored entries bin by bin in word order, through one open
// dataset per bin, so that each chunk is read and written once: an entry
// keeps its place when its popcount stays (rewritten only when its bits
// change) and is vacated (id words kept, all other words zero) when it moves.
// The bin's new and emptied SMILES are written together when it is left.
void FingerprintStore::_rewriteStoredEntries(const MoleculeView& batch, const EncodedBatch& encoded, UpdatePlan& plan) {
    const size_t cfp = _layout.recordWords, idWords = _layout.idWords;
    std::vector<size_t> byEntry(plan.found.size());
    for (size_t k = 0; k < byEntry.size(); ++k) byEntry[k] = k;
    std::sort(byEntry.begin(), byEntry.end(), [&](size_t a, size_t b) {
        return std::make_pair(plan.found[a].popcount, plan.found[a].fpIndex) <
               std::make_pair(plan.found[b].popcount, plan.found[b].fpIndex);
    });
    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group.get(), format::names::kPopCountBins));
    std::vector<uint64_t> existing(cfp);
    std::unique_ptr<H5::Group> binGroup;
    H5::DataSet data;
    hsize_t dataWords = 0;
    // The SMILES changes of the open bin, in entry order, written together.
    std::vector<format::smiles::EntryChange> smilesChanges;
    const auto writeSmilesChanges = [&] {
        if (binGroup) format::smiles::replaceEntries(*binGroup, smilesChanges);
        smilesChanges.clear();
    };
    for (size_t j = 0; j < byEntry.size(); ++j) {
        const size_t k = byEntry[j];
        UpdatePlan::Found& f = plan.found[k];
        const uint64_t* record = encoded.cfps.data() + static_cast<size_t>(f.pos) * cfp;
        const int newPopcount = static_cast<int>(record[_layout.popCountIndex]);
        plan.modifiedPopCounts.insert(newPopcount);
        plan.modifiedPopCounts.insert(f.popcount);
        if (j == 0 || f.popcount != plan.found[byEntry[j - 1]].popcount) {
            writeSmilesChanges();
            const std::string bin = format::names::binGroup(f.popcount);
            if (!binsGroup->nameExists(bin) || !binsGroup->openGroup(bin).nameExists(format::names::kBinData)) {
                _throwDamaged(format::names::binPath(f.popcount) + "/cfpData is missing");
            }
            binGroup = std::make_unique<H5::Group>(binsGroup->openGroup(bin));
            data = binGroup->openDataSet(format::names::kBinData);
            dataWords = utils::checkedWordDataset(data);
        }
        if (f.fpIndex + cfp > dataWords) {
            _throwDamaged("MoleculeDataTable row " + std::to_string(f.row) + " names word " +
                          std::to_string(f.fpIndex) + " of " + format::names::binPath(f.popcount) +
                          "/cfpData, which has " + std::to_string(dataWords) + " words");
        }
        utils::readElements(data, H5::PredType::NATIVE_UINT64, f.fpIndex, cfp, existing.data());
        if (!std::equal(existing.begin(), existing.begin() + idWords, record)) {
            _throwDamaged("MoleculeDataTable row " + std::to_string(f.row) + " ('" + batch.id(f.pos) +
                          "') points to the entry at word " + std::to_string(f.fpIndex) + " of " +
                          format::names::binPath(f.popcount) + "/cfpData, which holds another id");
        }
        if (newPopcount == f.popcount) {
            if (!std::equal(existing.begin() + idWords, existing.begin() + _layout.popCountIndex, record + idWords)) {
                utils::writeElements(data, H5::PredType::NATIVE_UINT64, f.fpIndex, cfp, record);
            }
            if (f.smilesChanged) {
                plan.rowWrites.emplace_back(f.row, k);
                smilesChanges.push_back({f.fpIndex / cfp, batch.smiles(f.pos)});
            }
        } else {
            std::fill(existing.begin() + idWords, existing.end(), 0);
            utils::writeElements(data, H5::PredType::NATIVE_UINT64, f.fpIndex, cfp, existing.data());
            smilesChanges.push_back({f.fpIndex / cfp, std::string_view()});
            f.moved = true;
        }
    }
    writeSmilesChanges();
}

// Appends the moved molecules to their new bins, one extension per bin in
// batch order.
void FingerprintStore::_moveEntries(const MoleculeView& batch, const EncodedBatch& encoded, UpdatePlan& plan) {
    const size_t cfp = _layout.recordWords;
    std::map<int, std::vector<size_t>> moves;  // new popcount -> indices into `found`
    for (size_t k = 0; k < plan.found.size(); ++k) {
        const UpdatePlan::Found& f = plan.found[k];
        if (f.moved) moves[static_cast<int>(encoded.cfps[f.pos * cfp + _layout.popCountIndex])].push_back(k);
    }
    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group.get(), format::names::kPopCountBins));
    bool newBins = false;
    std::vector<uint64_t> run;
    for (const auto& [popcount, members] : moves) {
        std::unique_ptr<H5::Group> bin(utils::createOrOpenGroup(binsGroup.get(), format::names::binGroup(popcount)));
        const hsize_t index = utils::sizeOfFingerPrintDatasetInH5(bin.get(), format::names::kBinData);
        run.resize(members.size() * cfp);
        std::vector<const std::string*> runSmiles;
        for (size_t j = 0; j < members.size(); ++j) {
            UpdatePlan::Found& f = plan.found[members[j]];
            std::copy_n(encoded.cfps.data() + static_cast<size_t>(f.pos) * cfp, cfp, run.data() + j * cfp);
            runSmiles.push_back(&batch.smiles(f.pos));
            f.popcount = popcount;
            f.fpIndex = index + j * cfp;
            plan.rowWrites.emplace_back(f.row, members[j]);
        }
        utils::appendFingerPrintDatasetToH5(bin.get(), format::names::kBinData, run.data(), run.size(), cfp);
        format::smiles::appendEntries(*bin, index / cfp, runSmiles);
        if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), popcount)) {
            _popCountBins.insert(std::lower_bound(_popCountBins.begin(), _popCountBins.end(), popcount), popcount);
            newBins = true;
        }
    }
    if (newBins) _writePopCountArray();
}

// Rewrites the rows of molecules that moved or got a new SMILES, in row order.
void FingerprintStore::_rewriteRows(const MoleculeView& batch, UpdatePlan& plan) {
    std::sort(plan.rowWrites.begin(), plan.rowWrites.end());
    std::vector<format::TMolData> block(std::min(plan.rowWrites.size(), kRowsPerBlock));
    std::vector<hsize_t> rows;
    for (size_t begin = 0; begin < plan.rowWrites.size(); begin += block.size()) {
        const size_t count = std::min(block.size(), plan.rowWrites.size() - begin);
        rows.clear();
        for (size_t j = 0; j < count; ++j) {
            const UpdatePlan::Found& f = plan.found[plan.rowWrites[begin + j].second];
            fillRow(block[j], batch.id(f.pos), batch.smiles(f.pos), f.popcount, f.fpIndex);
            rows.push_back(plan.rowWrites[begin + j].first);
        }
        _molDataTable->writeRows(rows, block.data());
    }
}

}  // namespace store
