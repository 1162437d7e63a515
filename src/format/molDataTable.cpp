// Molecule data table and molecule-id index, over HDF5's table interface.

#include "format/molDataTable.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "base/errors.h"
#include "base/messages.h"
#include "utils/h5_utils.h"

namespace format {

namespace {

// Owns a raw HDF5 datatype id.
struct TypeGuard {
    // Negative when H5Tcopy failed; then there is nothing to close.
    hid_t id;
    ~TypeGuard() {
        if (id >= 0) H5Tclose(id);
    }
};

// Takes the bytes before the first zero, or the whole field when it has none, so a full field
// without a terminator is read without running past its end. A 4-byte field holding C, 7, 0, 0
// gives "C7".
std::string idText(const char* field, size_t size) {
    const void* zero = std::memchr(field, 0, size);
    return std::string(field, zero ? static_cast<size_t>(static_cast<const char*>(zero) - field) : size);
}

}  // namespace

// Returns an empty string for a sound table, otherwise a phrase that completes a message naming
// the table. The tests run from the link inwards, since each needs the one before: an object must
// be a dataset before it can be opened as one, and of compound type before its fields can be asked
// for. With `index` set it expects the two fields of the id index, else the four of the molecule
// table. HDF5 exceptions pass through to the caller.
std::string MolDataTable::tableLayoutProblem(H5::Group* root_group, const char* name, bool index) {
    if (H5Lexists(root_group->getId(), name, H5P_DEFAULT) <= 0) return "is missing";
    if (root_group->childObjType(name) != H5O_TYPE_DATASET) return "is not a dataset";
    H5::DataSet table = root_group->openDataSet(name);
    const H5::DataSpace space = table.getSpace();
    if (space.getSimpleExtentType() != H5S_SIMPLE || space.getSimpleExtentNdims() != 1) {
        return "has rank " + std::to_string(space.getSimpleExtentNdims()) + ", expected a one-dimensional table";
    }
    if (table.getTypeClass() != H5T_COMPOUND) return "is not a table of compound rows";
    const H5::CompType type = table.getCompType();
    struct Field {
        const char* name;
        H5T_class_t cls;
        size_t size;
    };
    static const Field rowFields[] = {{"ID", H5T_STRING, sizeof(TMolData::id)},
                                      {"popcount", H5T_INTEGER, sizeof(TMolData::popcount)},
                                      {"fpIndex", H5T_INTEGER, sizeof(TMolData::fpIndex)},
                                      {"SMILES", H5T_STRING, sizeof(TMolData::smiles)}};
    static const Field indexFields[] = {{"ID", H5T_STRING, sizeof(TMolIdIndex::id)},
                                        {"index", H5T_INTEGER, sizeof(TMolIdIndex::index)}};
    const Field* fields = index ? indexFields : rowFields;
    const int count = index ? 2 : 4;
    if (type.getNmembers() != count) {
        return "has " + std::to_string(type.getNmembers()) + " fields, expected " + std::to_string(count);
    }
    for (int k = 0; k < count; ++k) {
        const H5::DataType member = type.getMemberDataType(static_cast<unsigned>(k));
        // A variable-length string also has class H5T_STRING, but its element is a pointer, not
        // the characters that TMolData and TMolIdIndex hold in place.
        const bool variable = member.getClass() == H5T_STRING && H5Tis_variable_str(member.getId()) > 0;
        if (type.getMemberName(static_cast<unsigned>(k)) != fields[k].name || member.getClass() != fields[k].cls ||
            member.getSize() != fields[k].size || variable) {
            return "field " + std::to_string(k) + " is not the field '" + fields[k].name + "' of " +
                   std::to_string(fields[k].size) + " bytes";
        }
    }
    return "";
}

void MolDataTable::checkTableLayout(H5::Group* root_group, const char* name) {
    const std::string problem = tableLayoutProblem(root_group, name, false);
    if (!problem.empty()) {
        throw base::DamagedFileError(utils::fileNameOf(root_group->getId()), std::string("/") + name + ": " + problem);
    }
}

// Keeps root_group as a pointer along with its id, so the group must outlive this object. The
// other methods work with _nrecords as the row count: append and removeRows keep it in step with
// the table, and the id map, built on first use, is judged against it.
MolDataTable::MolDataTable(H5::Group* root_group, bool table_exist, const std::string& file_mode)
    : _file_mode(file_mode), _root_group(root_group), _loc_id(root_group->getId()) {
    _setupDataTypes();
    _table_exist = table_exist;
    if (_table_exist) {
        hsize_t nfields = 0;
        if (H5TBget_table_info(_loc_id, table_name, &nfields, &_nrecords) < 0) _nrecords = 0;
    }
}

// Only the two string types are copies owned by this object; the native types in _field_types
// belong to HDF5 and must not be closed.
MolDataTable::~MolDataTable() {
    if (_id_type >= 0) H5Tclose(_id_type);
    if (_smiles_type >= 0) H5Tclose(_smiles_type);
}

// The order ID, popcount, fpIndex, SMILES is fixed: tableLayoutProblem expects it, and
// rescaleFpIndex and the id scan address fields 2 and 0 by number.
void MolDataTable::_setupDataTypes() {
    _id_type = H5Tcopy(H5T_C_S1);
    H5Tset_size(_id_type, sizeof(TMolData::id));
    _smiles_type = H5Tcopy(H5T_C_S1);
    H5Tset_size(_smiles_type, sizeof(TMolData::smiles));
    _field_types[0] = _id_type;
    _field_types[1] = H5T_NATIVE_INT;
    _field_types[2] = H5T_NATIVE_HSIZE;
    _field_types[3] = _smiles_type;
}

herr_t MolDataTable::_createTable(const TMolData* moldata, int nrecord) {
    const herr_t status =
        H5TBmake_table(table_name, _loc_id, table_name, NFields, static_cast<hsize_t>(nrecord), _row_total_size_bytes,
                       _field_names, _row_offset_bytes, _field_types, _chunk_size, nullptr, _compress, moldata);
    if (status >= 0) _table_exist = true;
    return status;
}

// Returns false, with the row count and the map unchanged, when HDF5 refuses the write. The first
// append creates the table together with its rows.
bool MolDataTable::append(const TMolData* moldata, int nrecord) {
    herr_t status;
    if (_table_exist) {
        status = H5TBappend_records(_loc_id, table_name, static_cast<hsize_t>(nrecord), _row_total_size_bytes,
                                    _row_offset_bytes, _row_fields_size_bytes, moldata);
    } else {
        status = _createTable(moldata, nrecord);
    }
    if (status < 0) return false;
    if (_isMolIdToIndexMapBuilt) {
        for (int k = 0; k < nrecord; ++k) {
            // _nrecords is still the old count here: appending 3 rows to 100 gives rows 100, 101
            // and 102. An id already in the map is pointed at the new row.
            _molIdToIndexMap[idText(moldata[k].id, sizeof(moldata[k].id))] = _nrecords + static_cast<hsize_t>(k);
        }
    }
    const hsize_t before = _nrecords;
    _nrecords += static_cast<hsize_t>(nrecord);
    // A stored index that held every row takes the new ones too, so that it
    // stays valid without a scan of the table; any other no longer matches.
    if (!_appendToSerializedIndex(moldata, nrecord, before)) _invalidateSerializedMolIdToIndexMap();
    return true;
}

// Returns whether the stored index now covers the new rows; on false the caller drops it. It may
// be extended only when it held exactly firstRow rows, as many as the table had before the append.
bool MolDataTable::_appendToSerializedIndex(const TMolData* moldata, int nrecord, hsize_t firstRow) {
    if (!_canWriteSerializedMolIdToIndexMap() || H5Lexists(_loc_id, mol_id_index_table_name, H5P_DEFAULT) <= 0) {
        return false;
    }
    if (!tableLayoutProblem(_root_group, mol_id_index_table_name, true).empty()) return false;
    hsize_t nfields = 0, stored = 0;
    if (H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &stored) < 0 || stored != firstRow) {
        return false;
    }
    std::vector<TMolIdIndex> rows(static_cast<size_t>(nrecord));
    for (int k = 0; k < nrecord; ++k) {
        std::memcpy(rows[k].id, moldata[k].id, sizeof(rows[k].id));
        // The loader rejects an index with an unterminated id, so the last byte is forced to zero.
        rows[k].id[sizeof(rows[k].id) - 1] = '\0';
        rows[k].index = firstRow + static_cast<hsize_t>(k);
    }
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
    return H5TBappend_records(_loc_id, mol_id_index_table_name, rows.size(), sizeof(TMolIdIndex), offsets, sizes,
                              rows.data()) >= 0;
}

// Takes pairs of row and id, and returns the moves made as (from, to), ordered by target, for
// whatever refers to rows by number. The order of steps matters: the moving rows lie in the end
// that is cut off, so they are read and written to their new places before the cut, and _nrecords
// changes only after it.
std::vector<std::pair<hsize_t, hsize_t>> MolDataTable::removeRows(
    std::vector<std::pair<hsize_t, std::string>> removed) {
    if (removed.empty()) return {};
    std::sort(removed.begin(), removed.end());
    std::vector<hsize_t> rows(removed.size());
    for (size_t k = 0; k < removed.size(); ++k) rows[k] = removed[k].first;
    // The rows are sorted, so duplicates are neighbours and the last one is the largest. This runs
    // before anything is changed.
    if (std::adjacent_find(rows.begin(), rows.end()) != rows.end() || rows.back() >= _nrecords) {
        throw std::runtime_error("cannot remove rows of MoleculeDataTable: a row is named twice or is out of range");
    }
    // Removing the rows one by one, each overwritten by the table's last row,
    // from the highest down: worked out in memory first (`holder`: the
    // original row that each table position holds, where it is not its own),
    // then done with one read of the moving rows, one write of them and one
    // cut of the table's end.
    std::unordered_map<hsize_t, hsize_t> holder;
    auto heldAt = [&holder](hsize_t at) {
        const auto it = holder.find(at);
        return it == holder.end() ? at : it->second;
    };
    hsize_t end = _nrecords;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const hsize_t last = --end;
        // Removing rows 1 and 3 of 5: position 3 takes row 4, then position 1 takes what position
        // 3 now holds, which is again row 4. holder ends as {1: 4} and the new end is 3, so a
        // single row moves, from 4 to 1.
        if (*it != last) holder[*it] = heldAt(last);
        holder.erase(last);
    }
    // Every position left in `holder` is below the new end: a removed row
    // that receives a row from the cut-off end.
    std::vector<std::pair<hsize_t, hsize_t>> moves(holder.begin(), holder.end());  // (from, to)
    for (auto& move : moves) std::swap(move.first, move.second);
    std::sort(moves.begin(), moves.end());
    std::vector<hsize_t> from(moves.size()), to(moves.size());
    for (size_t k = 0; k < moves.size(); ++k) std::tie(from[k], to[k]) = moves[k];
    std::vector<TMolData> moving(moves.size());
    readRows(from, moving.data());
    if (_isMolIdToIndexMapBuilt) {
        for (const auto& row : removed) _molIdToIndexMap.erase(row.second);
    }
    // Written in the order of their new places, through the chunk cache.
    std::vector<size_t> byTarget(moves.size());
    for (size_t k = 0; k < byTarget.size(); ++k) byTarget[k] = k;
    std::sort(byTarget.begin(), byTarget.end(), [&to](size_t a, size_t b) { return to[a] < to[b]; });
    std::vector<hsize_t> targets(moves.size());
    std::vector<TMolData> ordered(moves.size());
    for (size_t k = 0; k < byTarget.size(); ++k) {
        targets[k] = to[byTarget[k]];
        ordered[k] = moving[byTarget[k]];
        if (_isMolIdToIndexMapBuilt) _molIdToIndexMap[idText(ordered[k].id, sizeof(ordered[k].id))] = targets[k];
    }
    writeRows(targets, ordered.data());
    if (H5TBdelete_record(_loc_id, table_name, end, _nrecords - end) < 0) {
        throw std::runtime_error("cannot remove the last rows of MoleculeDataTable");
    }
    _nrecords = end;
    _invalidateSerializedMolIdToIndexMap();
    std::vector<std::pair<hsize_t, hsize_t>> made(moves.size());
    for (size_t k = 0; k < byTarget.size(); ++k) made[k] = {from[byTarget[k]], targets[k]};
    return made;
}

// Turns each offset into a record number and back into an offset under the new record size: going
// from 35 to 36 words, offset 70 is record 2 and becomes 72. The division is exact because offsets
// are multiples of oldRecordWords, which must not be zero. Blocks already written stay rescaled
// when a later one throws.
void MolDataTable::rescaleFpIndex(uint64_t oldRecordWords, uint64_t newRecordWords) {
    // Only the fpIndex field (field 2) is read and written.
    const hsize_t blockRows = std::min<hsize_t>(1000000, _nrecords);
    std::vector<hsize_t> offsets(blockRows);
    const size_t fieldOffset[1] = {0};
    const size_t fieldSize[1] = {sizeof(hsize_t)};
    const int fieldIndex[1] = {2};
    for (hsize_t i = 0; i < _nrecords; i += blockRows) {
        const hsize_t count = std::min<hsize_t>(blockRows, _nrecords - i);
        if (H5TBread_fields_index(_loc_id, table_name, 1, fieldIndex, i, count, sizeof(hsize_t), fieldOffset, fieldSize,
                                  offsets.data()) < 0) {
            throw std::runtime_error("cannot read rows " + std::to_string(i) + " to " + std::to_string(i + count - 1) +
                                     " of the molecule data table");
        }
        for (hsize_t k = 0; k < count; ++k) offsets[k] = offsets[k] / oldRecordWords * newRecordWords;
        if (H5TBwrite_fields_index(_loc_id, table_name, 1, fieldIndex, i, count, sizeof(hsize_t), fieldOffset,
                                   fieldSize, offsets.data()) < 0) {
            throw std::runtime_error("cannot write rows " + std::to_string(i) + " to " + std::to_string(i + count - 1) +
                                     " of the molecule data table");
        }
    }
}

bool MolDataTable::getMolDataFromId(std::string id, TMolData* molData) {
    const auto rows = getIndexOfMolDataFromID(id);
    if (rows.empty()) return false;
    TMolData row;
    if (!readRow(rows[0], &row)) return false;
    // Loading the stored index compares its row count with the table, not its ids, so the row's
    // own id settles the matter here, before the caller's molData is touched.
    if (idText(row.id, sizeof(row.id)) != id) {
        throw base::DamagedFileError(
            utils::fileNameOf(_loc_id),
            "the molecule-id index maps '" + id + "' to row " + std::to_string(rows[0]) +
                " of MoleculeDataTable, which holds '" + idText(row.id, sizeof(row.id)) +
                "'; open the file in mode 'a' and call build_mol_id_index_table() to rebuild it");
    }
    *molData = row;
    return true;
}

// Leaves *row alone and prints nothing when the id is unknown, unlike getIndexOfMolDataFromID,
// which writes a line to the error stream.
bool MolDataTable::findRowOfId(const std::string& id, uint64_t* row) {
    buildMolIdToIndexMap();
    const auto it = _molIdToIndexMap.find(id);
    if (it == _molIdToIndexMap.end()) return false;
    *row = it->second;
    return true;
}

bool MolDataTable::readRow(hsize_t row, TMolData* molData) {
    return H5TBread_records(_loc_id, table_name, row, 1, _row_total_size_bytes, _row_offset_bytes,
                            _row_fields_size_bytes, molData) >= 0;
}

bool MolDataTable::writeRow(hsize_t row, const TMolData* molData) {
    return H5TBwrite_records(_loc_id, table_name, row, 1, _row_total_size_bytes, _row_offset_bytes,
                             _row_fields_size_bytes, molData) >= 0;
}

// HDF5 matches compound members by name, so a row is converted between the file's layout and the
// offsets of TMolData in memory.
H5::CompType MolDataTable::_rowType() const {
    H5::CompType type(sizeof(TMolData));
    type.insertMember(_field_names[0], _row_offset_bytes[0], H5::StrType(H5::PredType::C_S1, sizeof(TMolData::id)));
    type.insertMember(_field_names[1], _row_offset_bytes[1], H5::PredType::NATIVE_INT);
    type.insertMember(_field_names[2], _row_offset_bytes[2], H5::PredType::NATIVE_HSIZE);
    type.insertMember(_field_names[3], _row_offset_bytes[3], H5::StrType(H5::PredType::C_S1, sizeof(TMolData::smiles)));
    return type;
}

// Moves buffer[k] to or from rows[k], one row at a time over a single open dataset, so that chunks
// can stay in that dataset's cache between neighbouring rows. The buffer needs at least
// rows.size() elements. An HDF5 exception becomes std::runtime_error; rows written before it stay
// written.
void MolDataTable::_transferRows(const std::vector<hsize_t>& rows, TMolData* buffer, bool write) {
    if (rows.empty()) return;
    try {
        H5::DataSet table = _root_group->openDataSet(table_name);
        const H5::CompType rowType = _rowType();
        H5::DataSpace fileSpace = table.getSpace();
        const hsize_t one[1] = {1};
        H5::DataSpace memSpace(1, one);
        for (size_t k = 0; k < rows.size(); ++k) {
            const hsize_t at[1] = {rows[k]};
            fileSpace.selectHyperslab(H5S_SELECT_SET, one, at);
            if (write) {
                table.write(buffer + k, rowType, memSpace, fileSpace);
            } else {
                table.read(buffer + k, rowType, memSpace, fileSpace);
            }
        }
    } catch (const H5::Exception& e) {
        throw std::runtime_error(std::string("cannot ") + (write ? "write" : "read") +
                                 " rows of the molecule data table: " + utils::describeH5Exception(e));
    }
}

void MolDataTable::readRows(const std::vector<hsize_t>& rows, TMolData* out) { _transferRows(rows, out, false); }

void MolDataTable::writeRows(const std::vector<hsize_t>& rows, const TMolData* data) {
    // The const is cast away only to share _transferRows, which just reads the buffer when `write`
    // is true.
    _transferRows(rows, const_cast<TMolData*>(data), true);
}

bool MolDataTable::_canWriteSerializedMolIdToIndexMap() const { return _file_mode == "w" || _file_mode == "a"; }

// Returns false when the stored index cannot serve, and buildMolIdToIndexMap then scans the table.
// An empty table needs no stored index: the empty map is already complete.
bool MolDataTable::_loadMolIdToIndexMapFromH5() {
    if (_nrecords == 0) {
        _molIdToIndexMap.clear();
        return true;
    }
    if (H5Lexists(_loc_id, mol_id_index_table_name, H5P_DEFAULT) <= 0) return false;
    // A malformed index is never trusted: the table is scanned instead.
    if (!tableLayoutProblem(_root_group, mol_id_index_table_name, true).empty()) return false;
    hsize_t nfields = 0, nrecords = 0;
    if (H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &nrecords) < 0) return false;
    if (nfields != 2 || nrecords != _nrecords) return false;

    std::vector<TMolIdIndex> rows(nrecords);
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
    if (H5TBread_records(_loc_id, mol_id_index_table_name, 0, nrecords, sizeof(TMolIdIndex), offsets, sizes,
                         rows.data()) < 0) {
        return false;
    }
    _molIdToIndexMap.clear();
    _molIdToIndexMap.reserve(nrecords);
    for (const auto& row : rows) {
        // Every row number inside the table, every id once and terminated.
        if (row.index >= _nrecords || std::memchr(row.id, 0, sizeof(row.id)) == nullptr ||
            !_molIdToIndexMap.emplace(idText(row.id, sizeof(row.id)), row.index).second) {
            // emplace reports false for an id already present, so a repeated id rejects the whole
            // index; the half-filled map is cleared for the scan.
            _molIdToIndexMap.clear();
            return false;
        }
    }
    return true;
}

// Replaces the stored index by one made from the map, in the map's arbitrary order. The old one
// must go first, since a link of that name would make H5TBmake_table fail.
bool MolDataTable::_writeMolIdToIndexMapToH5() {
    if (!_canWriteSerializedMolIdToIndexMap()) return false;
    if (_molIdToIndexMap.empty()) return true;
    _invalidateSerializedMolIdToIndexMap();

    std::vector<TMolIdIndex> rows(_molIdToIndexMap.size());
    size_t k = 0;
    for (const auto& entry : _molIdToIndexMap) {
        // At most sizeof(id) - 1 bytes are copied, so an id never overwrites the last byte of the
        // field.
        std::memcpy(rows[k].id, entry.first.data(), std::min<size_t>(entry.first.size(), sizeof(rows[k].id) - 1));
        rows[k].index = entry.second;
        ++k;
    }
    TypeGuard stringType{H5Tcopy(H5T_C_S1)};
    H5Tset_size(stringType.id, sizeof(TMolIdIndex::id));
    const char* names[2] = {"ID", "index"};
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const hid_t types[2] = {stringType.id, H5T_NATIVE_UINT64};
    return H5TBmake_table(mol_id_index_table_name, _loc_id, mol_id_index_table_name, 2, rows.size(),
                          sizeof(TMolIdIndex), names, offsets, types, _chunk_size, nullptr, _compress,
                          rows.data()) >= 0;
}

// Takes the stored index out of the readers' way after the table has changed or before a new index
// is written; in modes other than "w" and "a" the file is left as it is.
void MolDataTable::_invalidateSerializedMolIdToIndexMap() {
    if (!_canWriteSerializedMolIdToIndexMap()) return;
    if (H5Lexists(_loc_id, mol_id_index_table_name, H5P_DEFAULT) <= 0) return;
    // Deleting an object makes HDF5 parse its header to free its space; the
    // header of a damaged index may not survive that, so such an index is
    // only moved aside, where no reader looks.
    std::string problem;
    try {
        problem = tableLayoutProblem(_root_group, mol_id_index_table_name, true);
    } catch (const H5::Exception& e) {
        // An index that HDF5 cannot even open counts as a problem too, which selects the move
        // below.
        problem = utils::describeH5Exception(e);
    }
    if (problem.empty()) {
        H5Ldelete(_loc_id, mol_id_index_table_name, H5P_DEFAULT);
    } else {
        const std::string aside = std::string(mol_id_index_table_name) + "_toBeRemove_" + utils::randomString(8);
        H5Lmove(_loc_id, mol_id_index_table_name, _loc_id, aside.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    }
}

void MolDataTable::_clearMolIdToIndexMap() {
    _molIdToIndexMap.clear();
    _isMolIdToIndexMapBuilt = false;
}

// Clearing the built flag first is needed, as buildMolIdToIndexMap returns early on a built map.
// The arguments skip the stored index, which may be the wrong one, and store the fresh result.
void MolDataTable::rebuildMolIdToIndexMap() {
    _clearMolIdToIndexMap();
    buildMolIdToIndexMap(true, false);
}

// Tries the cheapest source first: the map already in memory, then the stored index if loadStored
// allows it, then a scan of the id field in blocks of up to a million rows. The built flag is set
// only once the map is complete, so a failed read leaves it unbuilt and the next call starts
// again.
void MolDataTable::buildMolIdToIndexMap(bool storeInFile, bool loadStored) {
    if (_isMolIdToIndexMapBuilt) {
        // Appends keep a built index up to date in memory but drop the stored
        // one; store it again (only a complete index is ever loaded).
        if (storeInFile && _canWriteSerializedMolIdToIndexMap() && _molIdToIndexMap.size() == _nrecords &&
            _nrecords > 0 && H5Lexists(_loc_id, mol_id_index_table_name, H5P_DEFAULT) <= 0) {
            _writeMolIdToIndexMapToH5();
        }
        return;
    }
    if (loadStored && _loadMolIdToIndexMapFromH5()) {
        _isMolIdToIndexMapBuilt = true;
        return;
    }
    base::emitLine(base::MessageStream::Out, " Building map for molecule Id to index in molecule data table...");
    _molIdToIndexMap.clear();
    _molIdToIndexMap.reserve(_nrecords);

    // Only the id field is read: 64 bytes a row instead of the whole row.
    const hsize_t blockRows = std::min<hsize_t>(1000000, _nrecords);
    constexpr size_t kIdSize = sizeof(TMolData::id);
    std::unique_ptr<char[]> ids(new char[blockRows * kIdSize]);
    const size_t fieldOffset[1] = {0};
    const size_t fieldSize[1] = {kIdSize};
    const int fieldIndex[1] = {0};
    for (hsize_t i = 0; i < _nrecords; i += blockRows) {
        const hsize_t count = std::min<hsize_t>(blockRows, _nrecords - i);
        if (H5TBread_fields_index(_loc_id, table_name, 1, fieldIndex, i, count, kIdSize, fieldOffset, fieldSize,
                                  ids.get()) < 0) {
            _molIdToIndexMap.clear();
            throw std::runtime_error("cannot read rows " + std::to_string(i) + " to " + std::to_string(i + count - 1) +
                                     " of the molecule data table while building the molecule-id index");
        }
        // When an id occurs in several rows the last one wins, as it does when append updates the
        // map.
        for (hsize_t j = 0; j < count; ++j) _molIdToIndexMap[idText(ids.get() + j * kIdSize, kIdSize)] = i + j;
    }
    _isMolIdToIndexMapBuilt = true;
    if (storeInFile) _writeMolIdToIndexMapToH5();
    base::emitLine(base::MessageStream::Out, " ... finished building map.");
}

// Gives one row number or an empty vector, never more, since the map holds one row per id.
std::vector<unsigned long> MolDataTable::getIndexOfMolDataFromID(std::string id) {
    buildMolIdToIndexMap();
    const auto it = _molIdToIndexMap.find(id);
    if (it != _molIdToIndexMap.end()) return {static_cast<unsigned long>(it->second)};
    base::emitLine(base::MessageStream::Err, "Molecule id '" + id + "' not found in molecule data table");
    return {};
}

}  // namespace format
