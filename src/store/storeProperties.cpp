// Kept properties: written and read by molecule id, through the rows of the
// molecule table (format/propertyStore.h).

#include <algorithm>
#include <stdexcept>

#include "format/propertyStore.h"
#include "store/fpstore.h"

namespace store {

void FingerprintStore::setProperties(const std::string& names,
                                     const std::vector<std::pair<std::string, std::string>>& values) {
    _operation("keep properties", "set_properties", true, [&] {
        std::vector<std::pair<uint64_t, size_t>> rows;  // (row, position in values)
        rows.reserve(values.size());
        for (size_t k = 0; k < values.size(); ++k) {
            uint64_t row;
            if (!_molDataTable->findRowOfId(values[k].first, &row)) {
                throw std::invalid_argument("cannot keep properties of molecule '" + values[k].first +
                                            "': it is not in the database");
            }
            rows.emplace_back(row, k);
        }
        std::sort(rows.begin(), rows.end());
        std::vector<format::properties::RowValues> ordered(rows.size());
        for (size_t k = 0; k < rows.size(); ++k) {
            if (k > 0 && rows[k].first == rows[k - 1].first) {
                throw std::invalid_argument("properties of molecule '" + values[rows[k].second].first +
                                            "' are given twice");
            }
            ordered[k] = {rows[k].first, values[rows[k].second].second};
        }
        _propertyReader.reset();
        format::properties::setRows(*_root_group, names, ordered);
    });
}

std::string FingerprintStore::propertyNames() {
    return _operation("read the kept property names", "property_names", false,
                      [&] { return format::properties::names(*_root_group); });
}

std::vector<std::string> FingerprintStore::getProperties(const std::vector<std::string>& ids) {
    // The lookup may store the id index it builds (modes "w" and "a").
    return _operation("read kept properties", "get_properties", false, [&] {
        std::vector<std::string> out(ids.size());
        if (!format::properties::present(*_root_group)) return out;
        std::vector<std::pair<uint64_t, size_t>> wanted;  // (row, position in ids)
        wanted.reserve(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            uint64_t row;
            if (_molDataTable->findRowOfId(ids[i], &row)) wanted.emplace_back(row, i);
        }
        std::sort(wanted.begin(), wanted.end());
        std::vector<uint64_t> rows(wanted.size());
        for (size_t k = 0; k < wanted.size(); ++k) rows[k] = wanted[k].first;
        if (!_propertyReader) _propertyReader = std::make_unique<format::properties::Reader>(*_root_group, _filename);
        std::vector<std::string> read = _propertyReader->read(rows);
        for (size_t k = 0; k < wanted.size(); ++k) out[wanted[k].second] = std::move(read[k]);
        return out;
    });
}

}  // namespace store
