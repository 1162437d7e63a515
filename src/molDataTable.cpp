// Molecule data table and molecule-id index, over HDF5's table interface.

#include "molDataTable.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "lib.h"

namespace {

// Owns a raw HDF5 datatype id.
struct TypeGuard {
    hid_t id;
    ~TypeGuard() {
        if (id >= 0) H5Tclose(id);
    }
};

// Reads a fixed-width text field up to its first zero byte, or all `size` bytes if there is none,
// so a field filled to the end is not read past.
std::string idText(const char* field, size_t size) {
    const void* zero = std::memchr(field, 0, size);
    return std::string(field, zero ? static_cast<size_t>(static_cast<const char*>(zero) - field) : size);
}

}  // namespace

// Keeps root_group as a plain pointer and uses its id for the table calls, so the group must
// outlive this object. If the row count of an existing table cannot be read, it is taken as 0 and
// id lookups find nothing.
MolDataTable::MolDataTable(H5::Group* root_group, bool table_exist, const std::string& file_mode)
    : _file_mode(file_mode), _root_group(root_group), _loc_id(root_group->getId()) {
    _setupDataTypes();
    _table_exist = table_exist;
    if (_table_exist) {
        hsize_t nfields = 0;
        if (H5TBget_table_info(_loc_id, table_name, &nfields, &_nrecords) < 0) _nrecords = 0;
    }
}

MolDataTable::~MolDataTable() {
    // Only the two copied string types are closed here; the native types in _field_types belong to
    // HDF5.
    if (_id_type >= 0) H5Tclose(_id_type);
    if (_smiles_type >= 0) H5Tclose(_smiles_type);
}

void MolDataTable::_setupDataTypes() {
    _id_type = H5Tcopy(H5T_C_S1);
    H5Tset_size(_id_type, sizeof(TMolData::id));
    _smiles_type = H5Tcopy(H5T_C_S1);
    H5Tset_size(_smiles_type, sizeof(TMolData::smiles));
    // The order must match _field_names, the offset and size arrays and _rowType(): id, int,
    // hsize, smiles.
    _field_types[0] = _id_type;
    _field_types[1] = H5T_NATIVE_INT;
    _field_types[2] = H5T_NATIVE_HSIZE;
    _field_types[3] = _smiles_type;
}

// Creates the table together with its first rows. _table_exist changes only on success, so after a
// failure the next append() tries to create the table again.
herr_t MolDataTable::_createTable(const TMolData* moldata, int nrecord) {
    const herr_t status =
        H5TBmake_table(table_name, _loc_id, table_name, NFields, static_cast<hsize_t>(nrecord), _row_total_size_bytes,
                       _field_names, _row_offset_bytes, _field_types, _chunk_size, nullptr, _compress, moldata);
    if (status >= 0) _table_exist = true;
    return status;
}

bool MolDataTable::append(const TMolData* moldata, int nrecord) {
    herr_t status;
    if (_table_exist) {
        status = H5TBappend_records(_loc_id, table_name, static_cast<hsize_t>(nrecord), _row_total_size_bytes,
                                    _row_offset_bytes, _row_fields_size_bytes, moldata);
    } else {
        status = _createTable(moldata, nrecord);
    }
    // On failure the row count and both forms of the index stay as they were.
    if (status < 0) return false;
    _nrecords += static_cast<hsize_t>(nrecord);
    // New rows are not in the index; a stored index no longer matches either.
    _clearMolIdToIndexMap();
    _invalidateSerializedMolIdToIndexMap();
    return true;
}

bool MolDataTable::getMolDataFromId(std::string id, TMolData* molData) {
    const auto rows = getIndexOfMolDataFromID(id);
    if (rows.empty()) return false;
    // Reads into a local row so that *molData stays untouched when the read fails.
    TMolData row;
    if (!readRow(rows[0], &row)) return false;
    *molData = row;
    return true;
}

// Unlike getIndexOfMolDataFromID(), prints no message for an unknown id and leaves *row unchanged.
// The first call may have to build the index.
bool MolDataTable::findRowOfId(const std::string& id, uint64_t* row) {
    buildMolIdToIndexMap();
    const auto it = _molIdToIndexMap.find(id);
    if (it == _molIdToIndexMap.end()) return false;
    *row = it->second;
    return true;
}

bool MolDataTable::replaceMolDataForId(std::string id, const TMolData* molData) {
    const auto rows = getIndexOfMolDataFromID(id);
    if (rows.empty()) return false;
    // The row keeps its number and its id, so the index (in memory and in the
    // file) stays valid.
    return writeRow(rows[0], molData);
}

bool MolDataTable::readRow(hsize_t row, TMolData* molData) {
    return H5TBread_records(_loc_id, table_name, row, 1, _row_total_size_bytes, _row_offset_bytes,
                            _row_fields_size_bytes, molData) >= 0;
}

bool MolDataTable::writeRow(hsize_t row, const TMolData* molData) {
    return H5TBwrite_records(_loc_id, table_name, row, 1, _row_total_size_bytes, _row_offset_bytes,
                             _row_fields_size_bytes, molData) >= 0;
}

// The C++ API's counterpart of the arrays given to the H5TB calls: same names, offsets and sizes,
// so rows written by one route can be read by the other.
H5::CompType MolDataTable::_rowType() const {
    H5::CompType type(sizeof(TMolData));
    type.insertMember(_field_names[0], _row_offset_bytes[0], H5::StrType(H5::PredType::C_S1, sizeof(TMolData::id)));
    type.insertMember(_field_names[1], _row_offset_bytes[1], H5::PredType::NATIVE_INT);
    type.insertMember(_field_names[2], _row_offset_bytes[2], H5::PredType::NATIVE_HSIZE);
    type.insertMember(_field_names[3], _row_offset_bytes[3], H5::StrType(H5::PredType::C_S1, sizeof(TMolData::smiles)));
    return type;
}

// Moves rows[k] to or from buffer[k], one row at a time, so the row numbers may come in any order.
// An error throws after the rows before it have been transferred, and nothing here undoes them.
void MolDataTable::_transferRows(const std::vector<hsize_t>& rows, TMolData* buffer, bool write) {
    if (rows.empty()) return;
    try {
        // A chunk of the table (1000 rows of 1.1 kB, compressed) is larger
        // than HDF5's default 1 MB chunk cache, which would then inflate it
        // again for every row: keep a few chunks.
        H5::DSetAccPropList access;
        // 16 MiB holds about 15 chunks of 1.1 MB. The 1.0 makes HDF5 evict chunks that were fully
        // read or written first.
        access.setChunkCache(521, 16u << 20, 1.0);
        H5::DataSet table = _root_group->openDataSet(table_name, access);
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
    // With `write` true the buffer is only read from, so the cast does not lead to a change of the
    // caller's data.
    _transferRows(rows, const_cast<TMolData*>(data), true);
}

bool MolDataTable::_canWriteSerializedMolIdToIndexMap() const { return _file_mode == "w" || _file_mode == "a"; }

bool MolDataTable::_loadMolIdToIndexMapFromH5() {
    // An empty table has an empty index, which counts as loaded without a look at the file.
    if (_nrecords == 0) {
        _molIdToIndexMap.clear();
        return true;
    }
    if (H5Lexists(_loc_id, mol_id_index_table_name, H5P_DEFAULT) <= 0) return false;
    hsize_t nfields = 0, nrecords = 0;
    if (H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &nrecords) < 0) return false;
    // The stored index is used only if it has as many entries as the table has rows: with 1000
    // entries for 1001 rows it is refused, and the caller scans the table instead.
    if (nfields != 2 || nrecords != _nrecords) return false;

    std::vector<TMolIdIndex> rows(nrecords);
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
    if (H5TBread_records(_loc_id, mol_id_index_table_name, 0, nrecords, sizeof(TMolIdIndex), offsets, sizes,
                         rows.data()) < 0) {
        return false;
    }
    // The map is replaced only now, after the whole stored index has been read.
    _molIdToIndexMap.clear();
    _molIdToIndexMap.reserve(nrecords);
    for (const auto& row : rows) _molIdToIndexMap[idText(row.id, sizeof(row.id))] = row.index;
    return true;
}

bool MolDataTable::_writeMolIdToIndexMapToH5() {
    if (!_canWriteSerializedMolIdToIndexMap()) return false;
    if (_molIdToIndexMap.empty()) return true;
    // H5TBmake_table cannot create a table under a name already taken, so the old index has to go
    // first.
    _invalidateSerializedMolIdToIndexMap();

    std::vector<TMolIdIndex> rows(_molIdToIndexMap.size());
    size_t k = 0;
    for (const auto& entry : _molIdToIndexMap) {
        // Copies at most the field size less one, which leaves the last byte for the terminator.
        std::memcpy(rows[k].id, entry.first.data(), std::min<size_t>(entry.first.size(), sizeof(rows[k].id) - 1));
        rows[k].index = entry.second;
        ++k;
    }
    // The guard closes this type on return, after H5TBmake_table has used it through `types`.
    TypeGuard stringType{H5Tcopy(H5T_C_S1)};
    H5Tset_size(stringType.id, sizeof(TMolIdIndex::id));
    const char* names[2] = {"ID", "index"};
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const hid_t types[2] = {stringType.id, H5T_NATIVE_UINT64};
    return H5TBmake_table(mol_id_index_table_name, _loc_id, mol_id_index_table_name, 2, rows.size(),
                          sizeof(TMolIdIndex), names, offsets, types, _chunk_size, nullptr, _compress,
                          rows.data()) >= 0;
}

void MolDataTable::_invalidateSerializedMolIdToIndexMap() {
    if (!_canWriteSerializedMolIdToIndexMap()) return;
    if (H5Lexists(_loc_id, mol_id_index_table_name, H5P_DEFAULT) > 0)
        H5Ldelete(_loc_id, mol_id_index_table_name, H5P_DEFAULT);
}

void MolDataTable::_clearMolIdToIndexMap() {
    _molIdToIndexMap.clear();
    _isMolIdToIndexMapBuilt = false;
}

// Makes the id map ready from memory, from the index stored in the file, or by scanning the table,
// tried in that order. The id lookups call it first, and append() resets it. If a block of ids
// cannot be read it throws, leaving the map empty and still marked as not built, so that a later
// call tries again.
void MolDataTable::buildMolIdToIndexMap() {
    if (_isMolIdToIndexMapBuilt) return;
    if (_loadMolIdToIndexMapFromH5()) {
        _isMolIdToIndexMapBuilt = true;
        return;
    }
    utils::emitLine(utils::MessageStream::Out, " Building map for molecule Id to index in molecule data table...");
    _molIdToIndexMap.clear();
    _molIdToIndexMap.reserve(_nrecords);

    // Only the id field is read: 64 bytes a row instead of the whole row.
    const hsize_t blockRows = std::min<hsize_t>(1000000, _nrecords);
    constexpr size_t kIdSize = sizeof(TMolData::id);
    std::unique_ptr<char[]> ids(new char[blockRows * kIdSize]);
    const size_t fieldOffset[1] = {0};
    const size_t fieldSize[1] = {kIdSize};
    const int fieldIndex[1] = {0};
    // Reading in blocks bounds the buffer: 1000000 ids of 64 bytes take 64 MB. A table of 2500000
    // rows is read as 1000000, 1000000 and 500000.
    for (hsize_t i = 0; i < _nrecords; i += blockRows) {
        const hsize_t count = std::min<hsize_t>(blockRows, _nrecords - i);
        if (H5TBread_fields_index(_loc_id, table_name, 1, fieldIndex, i, count, kIdSize, fieldOffset, fieldSize,
                                  ids.get()) < 0) {
            _molIdToIndexMap.clear();
            throw std::runtime_error("cannot read rows " + std::to_string(i) + " to " + std::to_string(i + count - 1) +
                                     " of the molecule data table while building the molecule-id index");
        }
        // If an id occurs more than once, the last of its rows wins.
        for (hsize_t j = 0; j < count; ++j) _molIdToIndexMap[idText(ids.get() + j * kIdSize, kIdSize)] = i + j;
    }
    _isMolIdToIndexMapBuilt = true;
    // The result is not checked: the map in memory serves lookups whether or not it could be
    // stored.
    _writeMolIdToIndexMapToH5();
    utils::emitLine(utils::MessageStream::Out, " ... finished building map.");
}

// Returns one row number at most; an unknown id is reported on the error stream and gives an empty
// vector.
std::vector<unsigned long> MolDataTable::getIndexOfMolDataFromID(std::string id) {
    buildMolIdToIndexMap();
    const auto it = _molIdToIndexMap.find(id);
    if (it != _molIdToIndexMap.end()) return {static_cast<unsigned long>(it->second)};
    utils::emitLine(utils::MessageStream::Err, "Molecule id '" + id + "' not found in molecule data table");
    return {};
}
