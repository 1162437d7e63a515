#pragma once
// A batch being appended or updated, for the store's own sources: one view
// over molecules given as (id, text, SMILES) triples or as packed
// fingerprints, and the batch encoded into records.

#include <cstdint>
#include <string>
#include <vector>

#include "store/fpstore.h"

namespace store {

struct FingerprintStore::MoleculeView {
    const std::vector<FingerprintTriple>* triples = nullptr;
    const PackedBatch* packed = nullptr;

    size_t size() const { return triples ? triples->size() : packed->rows; }
    const std::string& id(size_t i) const { return triples ? std::get<0>((*triples)[i]) : (*packed->ids)[i]; }
    const std::string& smiles(size_t i) const { return triples ? std::get<2>((*triples)[i]) : (*packed->smiles)[i]; }
    // Writes molecule i's record (id, fingerprint, popcount) into `record`, of
    // layout.recordWords words. Throws std::invalid_argument for a fingerprint
    // text that is not one, or is longer than the layout's fingerprint.
    void encode(size_t i, const format::RecordLayout& layout, uint64_t* record) const;
};

struct FingerprintStore::EncodedBatch {
    std::vector<uint64_t> cfps;      // one record per molecule of the batch, in batch order
    std::vector<uint32_t> accepted;  // positions of the molecules to store, by popcount, stable
};

// "molecule '<id>' (position <i> in the batch)", for messages; control bytes
// of the id are shown as \xNN and a long id is shortened.
std::string moleculeAt(const std::string& id, size_t position);
std::string shownId(const std::string& id);

// Fills a table row: the molecule's id and SMILES (checked to fit), popcount
// and word offset in its bin; every other byte zero.
void fillRow(format::TMolData& row, const std::string& id, const std::string& smiles, int popcount, hsize_t fpIndex);

// Orders positions by the popcount word of their records: a counting sort,
// linear, keeping batch order within a popcount.
void sortByPopcount(std::vector<uint32_t>& positions, const std::vector<uint64_t>& cfps, const format::RecordLayout& layout);

}  // namespace store
