// Appending molecules: checking and encoding a batch, then one extension of
// each touched bin and one append to the molecule table.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "base/limits.h"
#include "base/messages.h"
#include "format/smilesStore.h"
#include "store/fpstore.h"
#include "store/storeBatch.h"
#include "utils/codec.h"
#include "utils/h5_utils.h"

namespace store {

namespace {

// Rows handed to the table per call: bounds the row buffer at about 70 MB.
constexpr size_t kRowsPerTableAppend = 65536;

// A fault of a molecule's id or SMILES: its kind and text ("" when none).
struct Problem {
    // The kind has meaning only while text is non-empty: callers test text.empty() to learn
    // whether there is a fault, so the default EmptyId stands for nothing by itself.
    RefusalKind kind = RefusalKind::EmptyId;
    std::string text;
};

// Ids up to base::kMaxIdBytes fit: a batch widens the file's ids to its
// longest before it is encoded (storeWiden.cpp).
Problem idOrSmilesProblem(const std::string& id, const std::string& smiles) {
    // The checks run in a fixed order and stop at the first fault, so a molecule with both a bad
    // id and a bad SMILES is reported for its id alone.
    if (id.empty()) return {RefusalKind::EmptyId, "the id is empty"};
    if (id.size() > static_cast<size_t>(base::kMaxIdBytes)) {
        return {RefusalKind::IdTooLong, "the id has " + std::to_string(id.size()) + " bytes; ids may have at most " +
                                            std::to_string(base::kMaxIdBytes) + " bytes"};
    }
    if (id.find('\0') != std::string::npos) {
        return {RefusalKind::IdNul, "the id holds a NUL byte at byte " + std::to_string(id.find('\0'))};
    }
    if (smiles.find('\0') != std::string::npos) {
        return {RefusalKind::SmilesNul, "the SMILES holds a NUL byte at byte " + std::to_string(smiles.find('\0'))};
    }
    // A SMILES of exactly kMaxSmilesBytes bytes passes, which is why the message names the limit
    // plus one as the length it must stay below.
    if (smiles.size() > base::kMaxSmilesBytes) {
        return {RefusalKind::SmilesTooLong, "the SMILES has " + std::to_string(smiles.size()) +
                                                " bytes; SMILES must be shorter than " +
                                                std::to_string(base::kMaxSmilesBytes + 1) + " bytes"};
    }
    return {};
}

}  // namespace

// The table row of a molecule: its id and SMILES (checked to fit), popcount
// and word offset in its bin.
void fillRow(format::TMolData& row, const std::string& id, const std::string& smiles, int popcount, hsize_t fpIndex) {
    // The copies below write no terminator, and _saveFpMolData reuses its row buffer between
    // blocks. Without this reset, a short id or SMILES would be followed by the tail of a longer
    // one from an earlier block.
    row = format::TMolData();
    std::memcpy(row.id, id.data(), id.size());
    std::memcpy(row.smiles, smiles.data(), smiles.size());
    row.popcount = popcount;
    row.fpIndex = fpIndex;
}

const char* refusalKindName(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::EmptyId:
            return "empty-id";
        case RefusalKind::IdTooLong:
            return "id-too-long";
        case RefusalKind::IdNul:
            return "id-nul";
        case RefusalKind::SmilesNul:
            return "smiles-nul";
        case RefusalKind::SmilesTooLong:
            return "smiles-too-long";
        case RefusalKind::Fingerprint:
            return "fingerprint";
        case RefusalKind::Repeated:
            return "repeated";
        case RefusalKind::Stored:
            return "stored";
    }
    return "unknown";
}

std::string shownId(const std::string& id) {
    std::string shown;
    // The limit counts bytes of the id, not characters shown: 80 control bytes come out as 320
    // characters, since each takes four.
    for (size_t i = 0; i < id.size() && i < 80; ++i) {
        // Where char is signed, a byte of 0x80 or more would be negative and pass the test below
        // 0x20. The cast keeps such bytes, as in UTF-8 text, out of the escaping.
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            shown += escaped;
        } else {
            shown += id[i];
        }
    }
    return "'" + shown + (id.size() > 80 ? "...'" : "'");
}

std::string moleculeAt(const std::string& id, size_t position) {
    return "molecule " + shownId(id) + " (position " + std::to_string(position) + " in the batch)";
}

// Both kinds of batch end in the same record shape: id words first, then the fingerprint from word
// idWords, and the popcount at popCountIndex. Triples leave the whole record to the codec; packed
// rows are assembled here.
void MoleculeView::encode(size_t i, const format::RecordLayout& layout, uint64_t* record) const {
    if (triples != nullptr) {
        utils::BitStrToCompactFPArray(std::get<1>((*triples)[i]), id(i), record, static_cast<int>(layout.idWords),
                                      static_cast<int>(layout.recordWords));
        return;
    }
    // The id rarely fills its words exactly, so the bytes after it must be zero whatever the
    // caller's buffer held before.
    std::fill(record, record + layout.recordWords, 0);
    const std::string& molId = id(i);
    // The bound keeps a long id from running into the fingerprint words that follow it.
    std::memcpy(record, molId.data(), std::min(molId.size(), layout.idWords * 8));
    // rowStride is in bytes, so the row is located through a byte pointer before it is read as
    // words or bytes.
    const unsigned char* row = static_cast<const unsigned char*>(packed->fps) + i * packed->rowStride;
    uint64_t* fp = record + layout.idWords;
    // The conversion writes the fingerprint words through fp and returns their popcount, so one
    // pass over the row yields both.
    record[layout.popCountIndex] =
        packed->bytes ? utils::packedBytesToFp(row, layout.fpWords, fp)
                      : utils::packedWordsToFp(reinterpret_cast<const uint64_t*>(row), layout.fpWords, fp);
}

// Checks and encodes each molecule in batch order and writes nothing to the file. The refusals
// pointer selects the mode: with a list, faulty molecules are noted and the rest go on; with null,
// the first fault throws and ends the batch.
EncodedBatch FingerprintStore::_encode(const MoleculeView& batch, std::vector<Refusal>* refusals) const {
    const size_t n = batch.size();
    // Positions are kept as uint32_t in accepted and in the counters of sortByPopcount, so a
    // larger batch would wrap around.
    if (n > UINT32_MAX) throw std::invalid_argument("a batch holds at most 2^32 - 1 molecules");
    EncodedBatch encoded;
    // Refused molecules keep their slot too, so a batch position always finds its record at
    // position * recordWords: with records of 10 words, molecule 3 starts at word 30 whatever
    // happened to molecules 0 to 2.
    encoded.cfps.resize(n * _layout.recordWords);
    encoded.accepted.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Problem problem = idOrSmilesProblem(batch.id(i), batch.smiles(i));
        if (problem.text.empty()) {
            // Only std::invalid_argument counts as a fault of the molecule; another exception,
            // such as a failed allocation, ends the whole batch even when refusals are collected.
            try {
                batch.encode(i, _layout, encoded.cfps.data() + i * _layout.recordWords);
            } catch (const std::invalid_argument& e) {
                problem = {RefusalKind::Fingerprint, e.what()};
            }
        }
        if (problem.text.empty()) {
            encoded.accepted.push_back(static_cast<uint32_t>(i));
        } else if (refusals != nullptr) {
            refusals->push_back({i, problem.kind, problem.text});
        } else {
            throw std::invalid_argument(moleculeAt(batch.id(i), i) + ": " + problem.text);
        }
    }
    return encoded;
}

// Filters accepted in two passes, first against the batch itself and then, if known is set,
// against the ids in the table. Batch order is kept among the survivors, but refusals are added
// pass by pass, so the list is not in batch order afterwards.
void FingerprintStore::_dropRepeatedIds(const MoleculeView& batch, EncodedBatch& encoded, bool known,
                                        std::vector<Refusal>* refusals) {
    auto refuse = [&](uint32_t i, RefusalKind kind, const std::string& problem) {
        if (refusals == nullptr) throw std::invalid_argument(moleculeAt(batch.id(i), i) + ": " + problem);
        refusals->push_back({i, kind, problem});
    };
    std::unordered_map<std::string, size_t> firstSeen;
    firstSeen.reserve(encoded.accepted.size());
    std::vector<uint32_t> kept;
    kept.reserve(encoded.accepted.size());
    for (uint32_t i : encoded.accepted) {
        // emplace leaves an existing entry alone, so the first occurrence wins and its position is
        // the one named. For ids A, B, A, position 2 is refused with a pointer to position 0.
        // Molecules already refused by _encode are not in accepted and do not count as a first
        // occurrence.
        const auto inserted = firstSeen.emplace(batch.id(i), i);
        if (inserted.second) {
            kept.push_back(i);
        } else {
            refuse(i, RefusalKind::Repeated,
                   "the id appears twice in the batch (also at position " + std::to_string(inserted.first->second) +
                       (known ? "); use update_fingerprints to change a molecule" : ")"));
        }
    }
    // The index is built in memory only: storing it here would be a write
    // before the batch is accepted.
    if (known && _molDataTable->_nrecords > 0 && !kept.empty()) {
        _molDataTable->buildMolIdToIndexMap(false);
        std::vector<uint32_t> fresh;
        fresh.reserve(kept.size());
        for (uint32_t i : kept) {
            if (_molDataTable->_molIdToIndexMap.count(batch.id(i)) == 0) {
                fresh.push_back(i);
            } else {
                refuse(i, RefusalKind::Stored,
                       "the id is already in the database; use update_fingerprints to change it");
            }
        }
        kept.swap(fresh);
    }
    encoded.accepted.swap(kept);
}

void sortByPopcount(std::vector<uint32_t>& positions, const std::vector<uint64_t>& cfps,
                    const format::RecordLayout& layout) {
    // Popcounts run from 0 to fpBits(), which takes fpBits() + 1 counters; one more is needed
    // because each count is stored one place higher.
    std::vector<uint32_t> start(layout.fpBits() + 2, 0);
    auto popcountOf = [&](uint32_t i) {
        return cfps[static_cast<size_t>(i) * layout.recordWords + layout.popCountIndex];
    };
    // After the running sum, start[p] is the number of molecules with a popcount below p, which is
    // the first slot for p. Popcounts 3, 1, 3 give start[1] = 0 and start[3] = 1, so the sorted
    // positions are 1, 0, 2.
    for (uint32_t i : positions) ++start[popcountOf(i) + 1];
    for (size_t p = 1; p < start.size(); ++p) start[p] += start[p - 1];
    std::vector<uint32_t> sorted(positions.size());
    for (uint32_t i : positions) sorted[start[popcountOf(i)]++] = i;
    positions.swap(sorted);
}

void FingerprintStore::AppendFingerprints(const std::vector<FingerprintTriple>& fingerprints) {
    MoleculeView view;
    view.triples = &fingerprints;
    _append(view, nullptr);
}

std::vector<Refusal> FingerprintStore::appendPacked(const PackedBatch& batch) {
    MoleculeView view;
    view.packed = &batch;
    std::vector<Refusal> refusals;
    _append(view, &refusals);
    // Encoding faults, repeats and stored ids are found in separate passes, so the list has to be
    // put back into batch order.
    sortByPosition(refusals);
    return refusals;
}

void FingerprintStore::_append(const MoleculeView& batch, std::vector<Refusal>* refusals) {
    _operation("append fingerprints", "append_fingerprints", true, [&] {
        if (batch.size() == 0) {
            base::emitLine(base::MessageStream::Err, "Warning: No fingerprints to append!");
            return;
        }
        EncodedBatch encoded = _encodeWidening(batch, refusals, true);
        // _saveFpMolData extends a bin once per run of equal popcounts, so sorting first means
        // that each touched bin is opened and extended a single time.
        sortByPopcount(encoded.accepted, encoded.cfps, _layout);
        _saveFpMolData(batch, encoded, encoded.accepted);
    });
}

// Bins are written before the table because a row needs the word offset of its entry, known only
// once the bin's current length has been read. fpIndex carries the offsets from the first loop to
// the second.
void FingerprintStore::_saveFpMolData(const MoleculeView& batch, const EncodedBatch& encoded,
                                      const std::vector<uint32_t>& positions) {
    // When every molecule was refused, this returns before the bins group could be created.
    if (positions.empty()) return;
    const size_t cfp = _layout.recordWords;
    auto popcountAt = [&](uint32_t pos) {
        return static_cast<int>(encoded.cfps[static_cast<size_t>(pos) * cfp + _layout.popCountIndex]);
    };
    std::vector<hsize_t> fpIndex(positions.size());
    std::vector<uint64_t> run;
    std::vector<const std::string*> runSmiles;
    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group.get(), format::names::kPopCountBins));
    bool newBins = false;
    for (size_t begin = 0; begin < positions.size();) {
        const int popcount = popcountAt(positions[begin]);
        size_t end = begin;
        while (end < positions.size() && popcountAt(positions[end]) == popcount) ++end;
        std::unique_ptr<H5::Group> bin(utils::createOrOpenGroup(binsGroup.get(), format::names::binGroup(popcount)));
        // Offsets count words, not entries. With records of 10 words and 50 words in the bin,
        // entriesBefore is 5 and two new molecules get offsets 50 and 60.
        hsize_t index = utils::sizeOfFingerPrintDatasetInH5(bin.get(), format::names::kBinData);
        const uint64_t entriesBefore = index / cfp;
        run.resize((end - begin) * cfp);
        runSmiles.clear();
        for (size_t k = begin; k < end; ++k) {
            // Molecules of one popcount lie scattered through the batch, so their records are
            // gathered into one contiguous run for a single append.
            std::copy_n(encoded.cfps.data() + static_cast<size_t>(positions[k]) * cfp, cfp,
                        run.data() + (k - begin) * cfp);
            runSmiles.push_back(&batch.smiles(positions[k]));
            // This is indexed by the place in positions, not by batch position; the row loop below
            // reads it the same way.
            fpIndex[k] = index;
            index += cfp;
        }
        utils::appendFingerPrintDatasetToH5(bin.get(), format::names::kBinData, run.data(), run.size(), cfp);
        // entriesBefore was taken before the extension above, so each SMILES gets the same entry
        // number as its record.
        format::smiles::appendEntries(*bin, entriesBefore, runSmiles);
        // The bin's clusters no longer cover all its entries: it needs clustering again.
        if (bin->attrExists(format::names::kThresholdAttr)) bin->removeAttr(format::names::kThresholdAttr);
        // _popCountBins must stay sorted, since this search and the one in _readDeletedRows are
        // binary; lower_bound gives the place that preserves the order.
        if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), popcount)) {
            _popCountBins.insert(std::lower_bound(_popCountBins.begin(), _popCountBins.end(), popcount), popcount);
            newBins = true;
        }
        begin = end;
    }
    if (newBins) _writePopCountArray();

    std::vector<format::TMolData> rows(std::min(positions.size(), kRowsPerTableAppend));
    // The last block may be short: 150000 molecules go out as 65536, 65536 and 18928 rows.
    for (size_t begin = 0; begin < positions.size(); begin += rows.size()) {
        const size_t count = std::min(rows.size(), positions.size() - begin);
        for (size_t k = 0; k < count; ++k) {
            const uint32_t pos = positions[begin + k];
            fillRow(rows[k], batch.id(pos), batch.smiles(pos), popcountAt(pos), fpIndex[begin + k]);
        }
        // append reports failure through its return value, so it is turned into an exception here
        // to leave the operation instead of going on to the next block.
        if (!_molDataTable->append(rows.data(), static_cast<int>(count))) {
            throw std::runtime_error("cannot append rows to the molecule data table of '" + _filename + "'");
        }
    }
}

}  // namespace store
