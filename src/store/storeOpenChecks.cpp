// The checks a store makes of a file while opening it: its root attributes
// against each other and their ranges, and the bins they list. A file that
// fails them is refused as damaged (base::DamagedFileError).

#include <cmath>
#include <string>

#include "base/limits.h"
#include "format/damageChecks.h"
#include "format/molDataTable.h"
#include "store/fpstore.h"

namespace store {

void FingerprintStore::_throwDamaged(const std::string& what) const { format::damage::throwDamaged(_filename, what); }

void FingerprintStore::_checkLayoutValues() {
    H5::Group* root = _root_group.get();
    for (const char* name :
         {"molIdMaxLength", "fpSize", "CFPSize", "CFPPopCountIndex", "molIdOffset", "innerClusteringThreshold"}) {
        if (!root->attrExists(name)) _throwDamaged("the root attribute '" + std::string(name) + "' is missing");
    }
    const auto show = [](size_t v) { return std::to_string(v); };
    const format::RecordLayout& l = _layout;
    if (l.molIdMaxLength < 0 || l.molIdMaxLength > base::kMaxIdBytes) {
        _throwDamaged("root attribute 'molIdMaxLength' is " + std::to_string(l.molIdMaxLength) + ", outside 0 to " +
                      std::to_string(base::kMaxIdBytes));
    }
    if (l.idWords != static_cast<size_t>((l.molIdMaxLength + 8) / 8)) {
        _throwDamaged("root attribute 'molIdOffset' is " + show(l.idWords) + ", but 'molIdMaxLength' " +
                      std::to_string(l.molIdMaxLength) + " needs " + show((l.molIdMaxLength + 8) / 8) + " id words");
    }
    if (l.fpWords < 1 || l.fpWords > base::kMaxFpWords) {
        _throwDamaged("root attribute 'fpSize' is " + show(l.fpWords) + ", outside 1 to " + show(base::kMaxFpWords) +
                      " words");
    }
    if (l.popCountIndex != l.idWords + l.fpWords || l.recordWords != l.popCountIndex + 1) {
        _throwDamaged("root attributes 'CFPSize' " + show(l.recordWords) + " and 'CFPPopCountIndex' " +
                      show(l.popCountIndex) + " do not fit 'molIdOffset' " + show(l.idWords) + " and 'fpSize' " +
                      show(l.fpWords));
    }
    if (!std::isfinite(_innerClusteringThreshold) || _innerClusteringThreshold < 0.0f ||
        _innerClusteringThreshold > 1.0f) {
        _throwDamaged("root attribute 'innerClusteringThreshold' is " + std::to_string(_innerClusteringThreshold) +
                      ", outside 0 to 1");
    }
}

void FingerprintStore::_checkLayout() {
    _checkLayoutValues();
    const auto show = [](size_t v) { return std::to_string(v); };
    const int maxPopcount = static_cast<int>(_layout.fpBits());
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        const int p = _popCountBins[i];
        if (p < 0 || p > maxPopcount) {
            _throwDamaged("popCountArray[" + show(i) + "] is " + std::to_string(p) + ", outside 0 to " +
                          std::to_string(maxPopcount));
        }
        if (i > 0 && p <= _popCountBins[i - 1]) {
            _throwDamaged("popCountArray is not strictly increasing at position " + show(i) + " (" +
                          std::to_string(_popCountBins[i - 1]) + ", " + std::to_string(p) + ")");
        }
    }
    if (_popCountBins.empty()) return;
    if (!_root_group->nameExists(format::MolDataTable::table_name)) {
        _throwDamaged("popCountArray lists " + show(_popCountBins.size()) + " bins, but MoleculeDataTable is missing");
    }
    if (!_root_group->nameExists(format::names::kPopCountBins)) _throwDamaged("the group popCountBins is missing");
    H5::Group bins = _root_group->openGroup(format::names::kPopCountBins);
    for (int p : _popCountBins) {
        if (!bins.nameExists(format::names::binGroup(p))) {
            _throwDamaged("popCountArray lists popcount " + std::to_string(p) + ", but the group " +
                          format::names::binPath(p) + " is missing");
        }
    }
}

void FingerprintStore::_checkRowCount() const {
    // Even compressed, a row takes more than a byte of the file: a larger
    // count comes from a damaged table, and would size allocations.
    hsize_t fileSize = 0;
    if (H5Fget_filesize(_file->getId(), &fileSize) >= 0 && getNumberOfMolecules() > fileSize) {
        _throwDamaged("MoleculeDataTable claims " + std::to_string(getNumberOfMolecules()) + " rows in a file of " +
                      std::to_string(fileSize) + " bytes");
    }
}

}  // namespace store
