#pragma once
// A batch being appended or updated: molecules given as (id, text, SMILES)
// triples or as packed fingerprints, one view over both, the batch encoded
// into records, and the molecules refused with their reasons.

#include <H5Cpp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "format/layout.h"
#include "format/molDataTable.h"

namespace store {

// (molecule id, fingerprint text of '0'/'1', SMILES)
using FingerprintTriple = std::tuple<std::string, std::string, std::string>;

// A batch of molecules with packed fingerprints: n = ids->size() ids and
// SMILES, and n rows of `width` elements from `fps`, row k at byte
// k * rowStride. Elements are native 64-bit words, or bytes in text order
// (codec.h) when `bytes`; a row fills exactly the store's fingerprint. The
// caller keeps every array alive during the call.
struct PackedBatch {
    const std::vector<std::string>* ids = nullptr;
    const std::vector<std::string>* smiles = nullptr;
    const void* fps = nullptr;
    size_t rows = 0;
    size_t width = 0;
    size_t rowStride = 0;
    bool bytes = false;
};

// A molecule of a packed batch that was not stored, and why: what kind of
// fault it has (the kinds' names, as Python sees them, in refusalKindName)
// and the text that the text calls would have thrown for it.
enum class RefusalKind { EmptyId, IdTooLong, IdNul, SmilesNul, SmilesTooLong, Fingerprint, Repeated, Stored };
const char* refusalKindName(RefusalKind kind);

struct Refusal {
    size_t position;
    RefusalKind kind;
    std::string reason;
};

// Refusals in the order of the batch they came from.
inline void sortByPosition(std::vector<Refusal>& refusals) {
    std::sort(refusals.begin(), refusals.end(),
              [](const Refusal& a, const Refusal& b) { return a.position < b.position; });
}

// One view over a batch given as triples or packed.
struct MoleculeView {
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

// A batch encoded into records, and the molecules of it to store.
struct EncodedBatch {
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
void sortByPopcount(std::vector<uint32_t>& positions, const std::vector<uint64_t>& cfps,
                    const format::RecordLayout& layout);

}  // namespace store
