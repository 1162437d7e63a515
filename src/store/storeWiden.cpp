// Wider ids: a batch whose ids are longer than the file's id field widens
// the field of every record (whole 64-bit words, up to base::kMaxIdBytes)
// instead of being refused. Records are re-laid bin by bin, the cluster
// member offsets and the molecule table's word offsets are scaled to the new
// record size, and the root attributes follow, all inside the caller's
// journal operation: a kill leaves the file as it was before the batch.
// The rewritten datasets are new objects; HDF5 does not give the old ones'
// space back to the file.

#include <algorithm>
#include <string>
#include <vector>

#include "base/limits.h"
#include "base/messages.h"
#include "format/layout.h"
#include "store/fpstore.h"
#include "utils/h5_utils.h"

namespace store {

namespace {

// The id width that takes ids of `bytes` bytes: whole id words, as a new
// database chooses it (15, 23, 31, ... bytes).
int fittingWidth(size_t bytes) {
    return std::min<int>(base::kMaxIdBytes, static_cast<int>((bytes + 1 + 7) / 8 * 8 - 1));
}

// Records of `from` re-laid as records of `to`: id words copied (zero
// padded), fingerprint and popcount words copied. With `offsetWord`, word 0
// is a word offset (a cluster's member end) and is scaled to the new size.
std::vector<uint64_t> relaid(const std::vector<uint64_t>& words, const format::RecordLayout& from,
                             const format::RecordLayout& to, bool offsetWord) {
    const size_t n = words.size() / from.recordWords;
    std::vector<uint64_t> out(n * to.recordWords, 0);
    for (size_t k = 0; k < n; ++k) {
        const uint64_t* in = words.data() + k * from.recordWords;
        uint64_t* o = out.data() + k * to.recordWords;
        std::copy_n(in, from.idWords, o);
        std::copy_n(in + from.idWords, from.fpWords + 1, o + to.idWords);
        if (offsetWord) o[0] = in[0] / from.recordWords * to.recordWords;
    }
    return out;
}

void rewrite(H5::Group& group, const std::string& name, const format::RecordLayout& from,
             const format::RecordLayout& to, bool offsetWord) {
    if (!group.nameExists(name)) return;
    const std::vector<uint64_t> words = utils::readAllWords(group, name);
    if (words.size() % from.recordWords != 0) {
        utils::throwDamaged(group.getId(), name + " holds " + std::to_string(words.size()) +
                                               " words, not whole records of " + std::to_string(from.recordWords));
    }
    const std::vector<uint64_t> out = relaid(words, from, to, offsetWord);
    group.unlink(name);
    if (out.empty()) {
        utils::createEmptyFpDataset(&group, name, 0, to.recordWords);
    } else {
        utils::appendFingerPrintDatasetToH5(&group, name, out.data(), out.size(), to.recordWords);
    }
}

}  // namespace

EncodedBatch FingerprintStore::_encodeWidening(const MoleculeView& batch, std::vector<Refusal>* refusals, bool known) {
    size_t longest = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        const size_t bytes = batch.id(i).size();
        if (bytes <= static_cast<size_t>(base::kMaxIdBytes)) longest = std::max(longest, bytes);
    }
    const format::RecordLayout stored = _layout;
    if (longest > static_cast<size_t>(stored.molIdMaxLength)) {
        _layout = format::RecordLayout::forSizes(fittingWidth(longest), stored.fpWords);
    }
    // The batch is checked and encoded for the wider records before the file
    // changes: a refused batch leaves both as they were.
    try {
        EncodedBatch encoded = _encode(batch, refusals);
        _dropRepeatedIds(batch, encoded, known, refusals);
        if (_layout.recordWords != stored.recordWords) _widenIds(stored, _layout);
        return encoded;
    } catch (...) {
        _layout = stored;
        throw;
    }
}

void FingerprintStore::_widenIds(const format::RecordLayout& from, const format::RecordLayout& to) {
    base::emitLine(base::MessageStream::Out, "Widening the ids of '" + _filename + "' from " +
                                                 std::to_string(from.molIdMaxLength) + " to " +
                                                 std::to_string(to.molIdMaxLength) + " bytes ...");
    if (!_popCountBins.empty()) {
        H5::Group bins = _root_group->openGroup(format::names::kPopCountBins);
        for (int popCount : _popCountBins) {
            H5::Group bin = bins.openGroup(format::names::binGroup(popCount));
            rewrite(bin, format::names::kBinData, from, to, false);
            if (!bin.nameExists(format::names::kClusters)) continue;
            H5::Group clusters = bin.openGroup(format::names::kClusters);
            rewrite(clusters, format::names::kClusterFp, from, to, true);
            rewrite(clusters, format::names::kClusterMembers, from, to, false);
        }
    }
    _molDataTable->rescaleFpIndex(from.recordWords, to.recordWords);
    _popCountToClustersGroupMap.clear();
    _popCountToGroupMap.clear();
    H5::Group* root = _root_group.get();
    utils::set_scaler_attribute<int>(root, "molIdMaxLength", H5::PredType::NATIVE_INT, _layout.molIdMaxLength);
    utils::set_scaler_attribute<unsigned long>(root, "CFPSize", H5::PredType::NATIVE_INT, _layout.recordWords);
    utils::set_scaler_attribute<unsigned long>(root, "CFPPopCountIndex", H5::PredType::NATIVE_INT,
                                               _layout.popCountIndex);
    utils::set_scaler_attribute<unsigned long>(root, "molIdOffset", H5::PredType::NATIVE_INT, _layout.idWords);
}

}  // namespace store
