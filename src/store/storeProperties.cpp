// Kept properties: written and read by molecule id, through the rows of the
// molecule table (format/propertyStore.h).

#include <algorithm>
#include <stdexcept>

#include "format/propertyStore.h"
#include "store/fpstore.h"

namespace store {

// Resolves every id to its table row before anything is written, so an unknown or repeated id
// throws ahead of setRows. The values are then handed over in the row order of the lookup, not in
// the caller's order.
void FingerprintStore::setProperties(const std::string& names,
                                     const std::vector<std::pair<std::string, std::string>>& values) {
    _operation("keep properties", "set_properties", true, [&] {
        std::vector<std::string> ids(values.size());
        for (size_t k = 0; k < values.size(); ++k) ids[k] = values[k].first;
        const std::vector<std::pair<uint64_t, size_t>> rows = _rowsOfIds(ids);
        // Each pair is (row, position in ids), and an id without a row yields no pair. For ids {a,
        // b, c} with b unknown, stored becomes {true, false, true}, missing is 1 and the error
        // names b.
        if (rows.size() < ids.size()) {
            std::vector<bool> stored(ids.size(), false);
            for (const auto& r : rows) stored[r.second] = true;
            const size_t missing = static_cast<size_t>(std::find(stored.begin(), stored.end(), false) - stored.begin());
            throw std::invalid_argument("cannot keep properties of molecule '" + ids[missing] +
                                        "': it is not in the database");
        }
        std::vector<format::properties::RowValues> ordered(rows.size());
        for (size_t k = 0; k < rows.size(); ++k) {
            // Comparing neighbours is enough only while _rowsOfIds returns its pairs ordered by
            // row, which puts two uses of one molecule side by side.
            if (k > 0 && rows[k].first == rows[k - 1].first) {
                throw std::invalid_argument("properties of molecule '" + ids[rows[k].second] + "' are given twice");
            }
            ordered[k] = {rows[k].first, values[rows[k].second].second};
        }
        // getProperties keeps this reader between calls; dropping it makes the next read open a
        // new one on the changed data.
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
        // One slot per requested id: an id without a row, or a file without kept properties,
        // leaves an empty string there.
        std::vector<std::string> out(ids.size());
        if (!format::properties::present(*_root_group)) return out;
        const std::vector<std::pair<uint64_t, size_t>> wanted = _rowsOfIds(ids);
        std::vector<uint64_t> rows(wanted.size());
        for (size_t k = 0; k < wanted.size(); ++k) rows[k] = wanted[k].first;
        if (!_propertyReader) _propertyReader = std::make_unique<format::properties::Reader>(*_root_group, _filename);
        std::vector<std::string> read = _propertyReader->read(rows);
        // Puts values read in row order back in the caller's order: with wanted {(7, 1), (9, 0)},
        // read[0] goes to out[1].
        for (size_t k = 0; k < wanted.size(); ++k) out[wanted[k].second] = std::move(read[k]);
        return out;
    });
}

}  // namespace store
