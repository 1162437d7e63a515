#pragma once
// The molecule data table "MoleculeDataTable" (one row per molecule: id,
// popcount, word offset in its bin, SMILES) and the molecule-id index that
// maps ids to row numbers, with its serialized form "MolIdIndexTable".

#include <H5Cpp.h>
#include <hdf5_hl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/limits.h"

namespace format {

// One row of "MoleculeDataTable"; the stored compound type has exactly this
// layout (1104 bytes). A new record is all zero bytes, padding included.
struct TMolData {
    char id[base::kMaxIdBytes + 1];
    int popcount;
    hsize_t fpIndex;  // word offset of the compact fingerprint in its bin
    char smiles[base::kMaxSmilesBytes + 1];

    TMolData() { std::memset(static_cast<void*>(this), 0, sizeof(TMolData)); }
};
static_assert(sizeof(TMolData) == 1104, "TMolData must match the stored row layout");

// One row of "MolIdIndexTable" (72 bytes).
struct TMolIdIndex {
    char id[base::kMaxIdBytes + 1];
    uint64_t index;

    TMolIdIndex() { std::memset(static_cast<void*>(this), 0, sizeof(TMolIdIndex)); }
};
static_assert(sizeof(TMolIdIndex) == 72, "TMolIdIndex must match the stored row layout");

class MolDataTable {
public:
    static constexpr const char* table_name = "MoleculeDataTable";
    static constexpr const char* mol_id_index_table_name = "MolIdIndexTable";

    // Whether the table `name` in root_group is a one-dimensional table of the
    // row layout of "MoleculeDataTable" (index = false) or "MolIdIndexTable"
    // (index = true): member names, classes and sizes. The table interface
    // trusts these, so they are checked before it is used. Returns an empty
    // text when sound, else what is wrong.
    static std::string tableLayoutProblem(H5::Group* root_group, const char* name, bool index);
    // Throws std::runtime_error "damaged database file ..." when
    // "MoleculeDataTable" is not sound.
    static void checkTableLayout(H5::Group* root_group, const char* name);

    // root_group is not owned and must outlive the table's use of the file.
    MolDataTable(H5::Group* root_group, bool table_exist, const std::string& file_mode);
    ~MolDataTable();
    MolDataTable(const MolDataTable&) = delete;
    MolDataTable& operator=(const MolDataTable&) = delete;

    // Appends nrecord rows (creating the table with the first batch). Returns
    // false, with nothing changed, when HDF5 refuses the write. A built id
    // index takes the new rows, and so does a stored one that held every row
    // before (modes "w" and "a"); any other stored index is removed.
    bool append(const TMolData* moldata, int nrecord);

    // Fills *molData with the row of `id` and returns true; returns false and
    // leaves it untouched (printing a not-found line on stderr for an unknown
    // id) when the id is unknown or the row cannot be read.
    bool getMolDataFromId(std::string id, TMolData* molData);
    // The row of `id` in *row (building the index first if needed); false,
    // without a message, when the id is unknown.
    bool findRowOfId(const std::string& id, uint64_t* row);

    // Removes rows, given with the ids they hold (the caller read them; any
    // order, each row once): each is overwritten by the table's last row,
    // which is then cut off, as if they were removed one by one from the
    // highest down; done as one read and one write of the rows that move and
    // one cut, so that the work grows with the rows removed, not with the
    // table. A built index forgets the removed ids and follows the rows that
    // moved; a stored index is removed (modes "w" and "a").
    // Throws std::runtime_error when HDF5 refuses or a row is named twice or
    // is not in the table (before anything is written).
    // Returns the moves made, (old row, new row), in increasing new row.
    std::vector<std::pair<hsize_t, hsize_t>> removeRows(std::vector<std::pair<hsize_t, std::string>> removed);

    // Reads / overwrites row `row`. Return false when HDF5 refuses.
    bool readRow(hsize_t row, TMolData* molData);
    bool writeRow(hsize_t row, const TMolData* molData);

    // Reads rows[k] into out[k] / writes data[k] to rows[k], through one open
    // dataset so that its chunk cache serves neighbouring rows: pass rows in
    // ascending order. Throw std::runtime_error when HDF5 refuses.
    void readRows(const std::vector<hsize_t>& rows, TMolData* out);
    void writeRows(const std::vector<hsize_t>& rows, const TMolData* data);

    // Rewrites every row's word offset for records of newRecordWords words
    // instead of oldRecordWords (the ids of a file grew wider), a block of rows
    // at a time. Throws std::runtime_error when HDF5 refuses.
    void rescaleFpIndex(uint64_t oldRecordWords, uint64_t newRecordWords);

    // Makes sure the id index is built: loaded from "MolIdIndexTable" when
    // that is valid, else scanned from the table (and then stored as
    // "MolIdIndexTable" in modes "w" and "a"). Throws std::runtime_error when
    // a block of the table cannot be read; the index then stays unbuilt.
    // storeInFile = false keeps a scanned index in memory only; loadStored =
    // false ignores "MolIdIndexTable" and scans.
    void buildMolIdToIndexMap(bool storeInFile = true, bool loadStored = true);

    // Scans the table again, whatever is stored, and stores the index in
    // modes "w" and "a": the way to replace a stored index that is wrong.
    void rebuildMolIdToIndexMap();

    // The row number of `id` as a one-element list, or an empty list (with a
    // not-found line on stderr) when the id is unknown.
    std::vector<unsigned long> getIndexOfMolDataFromID(std::string id);

    bool _table_exist = true;
    std::string _file_mode = "r";
    H5::Group* _root_group = nullptr;
    hid_t _loc_id = H5I_INVALID_HID;
    const hsize_t NFields = 4;
    const size_t _row_total_size_bytes = sizeof(TMolData);
    const size_t _row_offset_bytes[4] = {offsetof(TMolData, id), offsetof(TMolData, popcount),
                                         offsetof(TMolData, fpIndex), offsetof(TMolData, smiles)};
    const size_t _row_fields_size_bytes[4] = {sizeof(TMolData::id), sizeof(TMolData::popcount),
                                              sizeof(TMolData::fpIndex), sizeof(TMolData::smiles)};
    const char* _field_names[4] = {"ID", "popcount", "fpIndex", "SMILES"};
    hid_t _id_type = H5I_INVALID_HID;
    hid_t _smiles_type = H5I_INVALID_HID;
    hid_t _field_types[4] = {H5I_INVALID_HID, H5I_INVALID_HID, H5I_INVALID_HID, H5I_INVALID_HID};
    const hsize_t _chunk_size = 1000;
    const int _compress = 1;
    std::unordered_map<std::string, uint64_t> _molIdToIndexMap;
    bool _isMolIdToIndexMapBuilt = false;
    hsize_t _nrecords = 0;

private:
    void _setupDataTypes();
    // The row layout as a memory type for the C++ interface.
    H5::CompType _rowType() const;
    void _transferRows(const std::vector<hsize_t>& rows, TMolData* buffer, bool write);
    herr_t _createTable(const TMolData* moldata, int nrecord);
    bool _canWriteSerializedMolIdToIndexMap() const;
    bool _loadMolIdToIndexMapFromH5();
    bool _writeMolIdToIndexMapToH5();
    // Appends the index rows of nrecord new table rows from firstRow on to a
    // stored index of exactly firstRow rows; false when there is none such.
    bool _appendToSerializedIndex(const TMolData* moldata, int nrecord, hsize_t firstRow);
    void _invalidateSerializedMolIdToIndexMap();
    void _clearMolIdToIndexMap();
};

}  // namespace format
