// FingerprintStore: opening and closing a file, its settings, lookups by id
// and the entry points of the clustering.

#include "store/fpstore.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "base/errors.h"
#include "base/limits.h"
#include "base/messages.h"
#include "journal/fileDriver.h"
#include "utils/h5_utils.h"

namespace store {

namespace {

// 8,388,608 bytes, room for seven whole molecule-table chunks of 1.1 MB. HDF5 keeps this cache per
// open dataset, so raising it costs memory for each dataset that is open at the same time.
constexpr size_t kChunkCacheBytes = size_t{8} << 20;
// Length of the id text that _writeRootAttributes() stores: four 32-bit random numbers at eight
// hex digits each. _readDatabaseId() accepts exactly this size, so after a change here the ids of
// existing files would read as "".
constexpr size_t kDatabaseIdBytes = 32;
// Number of hash slots of the chunk cache. Two chunks that fall in the same slot evict each other,
// so it is a prime and far above the number of chunks that fit.
constexpr size_t kChunkCacheSlots = 1031;

// Refuses a clustering threshold outside (0, 1]; used both for a new file and for reclustering.
void checkClusterThreshold(float threshold) {
    // Written as a negated range so that NaN is refused too: both comparisons are false for it,
    // and the negation turns that into the throw.
    if (!(threshold > 0.0f && threshold <= 1.0f)) {
        throw std::invalid_argument("cluster_threshold must be in (0, 1], got " + std::to_string(threshold));
    }
}

// Runs before the file is opened, so bad sizes cannot empty an existing file in mode "w".
void checkNewFileSizes(int molIdMaxLength, int fpSize) {
    if (molIdMaxLength < 1 || molIdMaxLength > base::kMaxIdBytes) {
        throw std::invalid_argument("mol_id_max_chars must be between 1 and " + std::to_string(base::kMaxIdBytes) +
                                    ", got " + std::to_string(molIdMaxLength));
    }
    // Fewer than 64 bits would give a fingerprint of zero words. This test also stops negative
    // sizes before the constructor casts the word count to size_t.
    if (fpSize < 64 || fpSize / 64 > static_cast<int>(base::kMaxFpWords)) {
        throw std::invalid_argument("fpSize must be between 64 and " + std::to_string(base::kMaxFpWords * 64) +
                                    " bits, got " + std::to_string(fpSize));
    }
}

// Message for a bin that is listed in _popCountBins but has no group in the file.
std::string inconsistentPath(const std::string& name) {
    return "The following path in h5 file does not exist: " + name +
           "!\n  There are inconsistencies in h5 file. Please rebuild the file!";
}

}  // namespace

// Arguments are checked first, then the file is opened and recognised by its magic number, and
// only then are its table and settings read. If a later step throws, the destructor body does not
// run; the members clean up in reverse order of declaration, which releases the table and the root
// group before _file.
FingerprintStore::FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                                   std::string fp_params, std::string info, float clusterThreshold,
                                   std::string clusterMode, bool clusterParallel) {
    // The mutex has to be recursive: magicNumberExists(), called below, locks it again on the same
    // thread.
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    utils::silenceH5Errors();
    if (mode != "w" && mode != "a" && mode != "r") {
        throw std::invalid_argument("mode must be 'w', 'a' or 'r', not '" + mode + "'");
    }
    const bool writable = mode == "w" || mode == "a";
    // Checked before the file is opened: mode "w" would otherwise empty an
    // existing file and then fail.
    if (writable) clustering::InnerClusteringAgent::checkMode(clusterMode);
    _filename = filename;
    _file_mode = mode;
    // Only a new file takes its settings from the arguments. They are set before the file exists
    // because _writeRootAttributes() writes them from the members; in the other modes
    // _populateRootAttributes() fills the same members from the file.
    if (mode == "w") {
        checkNewFileSizes(molIdMaxLength, fpSize);
        checkClusterThreshold(clusterThreshold);
        // fpSize counts bits and the layout counts 64-bit words: 2048 bits become 32 words.
        _layout = format::RecordLayout::forSizes(molIdMaxLength, static_cast<size_t>(fpSize / 64));
        _innerClusteringThreshold = clusterThreshold;
        _fp_params = fp_params;
        _info = info;
    }

    _openFile(mode == "w" ? H5F_ACC_TRUNC : mode == "a" ? H5F_ACC_RDWR : H5F_ACC_RDONLY);
    _root_group = std::make_unique<H5::Group>(_file->openGroup("/"));
    // A file just created in mode "w" has no magic number yet; it is written further down. For an
    // existing file this comes before the table and the settings are read, so a foreign HDF5 file
    // gets this message and not an error about some missing part.
    if (mode != "w" && !magicNumberExists()) {
        throw std::runtime_error("The input h5 file is not created by korvane!");
    }
    const bool tableExists = _root_group->nameExists(format::MolDataTable::table_name);
    // The stored row layout is checked before MolDataTable is constructed on the table.
    if (tableExists) format::MolDataTable::checkTableLayout(_root_group.get(), format::MolDataTable::table_name);
    _molDataTable = std::make_unique<format::MolDataTable>(_root_group.get(), tableExists, _file_mode);
    if (mode != "w") _checkRowCount();
    if (mode == "w") {
        // The magic number and the settings are written as one operation, so the file gets both at
        // commit() or neither.
        OperationScope scope(_file, true, "create", _failedOperation);
        utils::set_string_attribute(_root_group.get(), MagicFingerPrintNumberKey, MagicFingerPrintNumberValue);
        _writeRootAttributes();
        scope.commit();
    } else {
        _populateRootAttributes();
        // Must follow _populateRootAttributes(), which stores what it reads without judging it;
        // the layout members are not fit for use until this check has passed.
        _checkLayout();
        if (mode == "a") journal::commitFileOperation(*_file);
    }
    // In mode "r" the agent stays null, and the clustering calls take that as their sign to
    // decline.
    if (writable)
        _innerClusteringAgent = std::make_unique<clustering::InnerClusteringAgent>(clusterMode, clusterParallel);
}

void FingerprintStore::_openFile(unsigned flag) {
    // Mode "w" skips these checks, since a missing file is created and an existing one is replaced
    // whatever it holds.
    if (flag != H5F_ACC_TRUNC) {
        if (::access(_filename.c_str(), F_OK) != 0) {
            throw std::runtime_error("cannot open database file '" + _filename + "': no such file");
        }
        // With an undo journal beside it the file may be half-written: the
        // driver rolls it back (writers), or reads the last committed state
        // through the journal (readers), before anything reads it.
        const bool journaled = ::access(journal::journalPathOf(_filename).c_str(), F_OK) == 0;
#if H5_VERSION_GE(1, 12, 0)
        // With a journal present the probe is skipped: it uses HDF5's default driver and would
        // judge the raw, perhaps half-written bytes without the journal.
        const htri_t isHdf5 = journaled ? 1 : H5Fis_accessible(_filename.c_str(), H5P_DEFAULT);
#else
        const htri_t isHdf5 = journaled ? 1 : H5Fis_hdf5(_filename.c_str());
#endif
        // HDF5 answers with three states: positive for yes, zero for no and negative when the
        // probe itself failed. The last two are both refused.
        if (isHdf5 <= 0) {
            throw std::runtime_error("cannot open database file '" + _filename + "': not an HDF5 file");
        }
    }
    // A larger chunk cache than HDF5's 1 MB: a chunk of the molecule table
    // (1,000 rows) is 1.1 MB, and row reads and writes sorted by row number
    // then inflate and deflate each chunk once instead of once per row.
    H5::FileAccPropList fapl;
    // The first argument, for the metadata cache, is ignored by current HDF5. The 0.75 makes
    // eviction prefer chunks that have been read or written completely, which suits passes in row
    // order.
    fapl.setCache(0, kChunkCacheSlots, kChunkCacheBytes, 0.75);
    // The driver is part of the access properties, so it has to be chosen before the H5File is
    // constructed.
    journal::useJournaledDriver(fapl);
    try {
        _file = std::make_unique<H5::H5File>(_filename, flag, H5::FileCreatPropList::DEFAULT, fapl);
    } catch (const H5::Exception& e) {
        // When the journal driver gave a reason for refusing the file, that text is reported in
        // place of HDF5's own description.
        const std::string refusal = journal::lastOpenRefusal();
        const std::string action = flag == H5F_ACC_TRUNC ? "create" : "open";
        throw std::runtime_error("cannot " + action + " database file '" + _filename + "' in mode '" + _file_mode +
                                 "': " + (refusal.empty() ? utils::describeH5Exception(e) : refusal));
    }
}

FingerprintStore::~FingerprintStore() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    try {
        close();
    } catch (...) {
        // A destructor must not throw; close() only releases handles.
    }
    // close() leaves these three alone, so getNumberOfMolecules(), for one, still answers on a
    // closed store. They are released here, while the lock is held, and not during member
    // destruction, which happens after the lock is gone.
    _innerClusteringAgent.reset();
    _molDataTable.reset();
    _image.reset();
}

// Releases from the inside out: the open operation first, while _file still exists, then the
// readers and groups, then the file. HDF5 delays the real close of a file while objects in it are
// open, so a group still held here would postpone it. With _file already null the resets do
// nothing and the call returns.
void FingerprintStore::close() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _outer.reset();  // uncommitted: rolled back as the file closes
    _propertyReader.reset();
    _popCountToClustersGroupMap.clear();
    _popCountToGroupMap.clear();
    _popCountBinsGroup.reset();
    _root_group.reset();
    if (!_file) return;
    // Every object this store opened is owned by a member and is closed by
    // now. Objects still open in the file belong to other handles on the same
    // file (HDF5 shares one open file between them), so they are left alone.
    // The handle leaves _file first: whatever happens, it is closed once.
    std::unique_ptr<H5::H5File> file = std::move(_file);
    try {
        file->close();
    } catch (const H5::Exception& e) {
        // A close that failed part-way (a full disk) has released HDF5's file
        // object already; closing it again, as the handle's destructor
        // would, crashes HDF5. So the small handle is abandoned, not freed.
        file.release();
        throw std::runtime_error("cannot close database file '" + _filename +
                                 "' cleanly: " + utils::describeH5Exception(e) +
                                 "; a call that failed part-way is rolled back (now, "
                                 "or at the next open for writing)");
    }
}

// Guards the public calls. `what` completes the sentence "cannot ...", so it has to be a verb
// phrase such as "look up SMILES". Closed is tested before failed, so a store closed after a
// failure reports that it is closed.
void FingerprintStore::_requireOpen(const char* what) const {
    utils::silenceH5Errors();
    if (!_file) {
        throw std::runtime_error(std::string("the store is closed: cannot ") + what + " (database file '" + _filename +
                                 "')");
    }
    // After a failed operation reads are refused as well as writes, because the open file may hold
    // part of what was being written.
    if (!_failedOperation.empty()) {
        throw base::InterruptedOperationError(
            _filename, "an earlier " + _failedOperation + " that failed part-way",
            std::string("close() the store to roll it back, then reopen it (cannot ") + what + " until then)");
    }
}

void FingerprintStore::_requireWritable(const char* what) const {
    _requireOpen(what);
    if (_file_mode != "w" && _file_mode != "a") {
        throw std::runtime_error(std::string("cannot ") + what + ": database file '" + _filename +
                                 "' is opened read-only (mode '" + _file_mode + "')");
    }
}

bool FingerprintStore::magicNumberExists() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("read the magic number");
    const std::string value = utils::get_string_attribute(_root_group.get(), MagicFingerPrintNumberKey);
    return value != "not-found" && value == MagicFingerPrintNumberValue;
}

bool FingerprintStore::setMagicNumber() {
    return _operation("set the magic number", "set_magic_number", false, [&] {
        return utils::set_string_attribute(_root_group.get(), MagicFingerPrintNumberKey, MagicFingerPrintNumberValue);
    });
}

bool FingerprintStore::setInfo(std::string info) {
    // `writable` is false so that mode "r" reaches the warning and the false return below; with
    // true, _requireWritable() would throw first.
    return _operation("set the info text", "set_info", false, [&] {
        if (_file_mode != "w" && _file_mode != "a") {
            base::emitLine(base::MessageStream::Err, "Warning: Cannot set info attribute in read-only mode!");
            return false;
        }
        // The file is written before the member, so if the write throws, getInfo() still returns
        // the old text.
        utils::set_string_attribute(_root_group.get(), "info", info);
        _info = info;
        return true;
    });
}

// Writes the members to the root group under the names that _populateRootAttributes() reads; the
// two must change together. Each call also draws a new database id, so calling it on an existing
// database changes its identity.
bool FingerprintStore::_writeRootAttributes() {
    H5::Group* root = _root_group.get();
    utils::set_scaler_attribute<int>(root, "molIdMaxLength", H5::PredType::NATIVE_INT, _layout.molIdMaxLength);
    // Despite its name this attribute holds words, not bits: a 2048-bit store writes 32.
    utils::set_scaler_attribute<unsigned long>(root, "fpSize", H5::PredType::NATIVE_INT, _layout.fpWords);
    utils::set_scaler_attribute<unsigned long>(root, "CFPSize", H5::PredType::NATIVE_INT, _layout.recordWords);
    utils::set_scaler_attribute<unsigned long>(root, "CFPPopCountIndex", H5::PredType::NATIVE_INT,
                                               _layout.popCountIndex);
    utils::set_scaler_attribute<unsigned long>(root, "molIdOffset", H5::PredType::NATIVE_INT, _layout.idWords);
    utils::set_scaler_attribute<float>(root, format::names::kThresholdAttr, H5::PredType::NATIVE_FLOAT,
                                       _innerClusteringThreshold);
    utils::set_string_attribute(root, "fp_params", _fp_params);
    utils::set_string_attribute(root, "info", _info);
    // Names this database among others (the shards of a sharded database).
    std::random_device random;
    char id[33];
    // Zero padding keeps each number at eight digits (0x1f becomes 0000001f), so the text is
    // always 32 characters and, with its terminator, fills the 33 bytes.
    std::snprintf(id, sizeof(id), "%08x%08x%08x%08x", random(), random(), random(), random());
    _databaseId = id;
    // Fixed length: a variable-length text lives in the file's global heap,
    // which a damaged file can make HDF5 read out of bounds.
    const H5::StrType type(H5::PredType::C_S1, kDatabaseIdBytes);
    // HDF5 refuses to create an attribute whose name is taken, so an old one is removed first.
    if (root->attrExists("database_id")) root->removeAttr("database_id");
    // The 32 characters fill the type completely and no terminator is stored; the reader supplies
    // its own.
    root->createAttribute("database_id", type, H5::DataSpace(H5S_SCALAR)).write(type, _databaseId.data());
    return true;
}

// Returns "" when the id is missing or stored in another form, so a file without one still opens.
std::string FingerprintStore::_readDatabaseId() const {
    H5::Group* root = _root_group.get();
    if (!root->attrExists("database_id")) return "";
    H5::Attribute attribute = root->openAttribute("database_id");
    const H5::DataType stored = attribute.getDataType();
    // Anything but the fixed-length text this system writes is not read.
    if (stored.getClass() != H5T_STRING || H5Tis_variable_str(stored.getId()) != 0 ||
        stored.getSize() != kDatabaseIdBytes || attribute.getSpace().getSimpleExtentNpoints() != 1) {
        return "";
    }
    // The tests above limit the attribute to one text of 32 bytes, so the read cannot overrun this
    // buffer, and the zeroed 33rd byte ends the text.
    char id[kDatabaseIdBytes + 1] = {};
    attribute.read(H5::StrType(H5::PredType::C_S1, kDatabaseIdBytes), id);
    return std::string(id, strnlen(id, kDatabaseIdBytes));
}

// Fills the settings, the layout and the bin list from the file. Values are taken as they are
// stored, apart from negative sizes.
bool FingerprintStore::_populateRootAttributes() {
    H5::Group* root = _root_group.get();
    // A database without bins may lack this dataset; the list then stays empty.
    if (_popCountBins.empty() && root->nameExists(format::names::kPopCountArray)) {
        utils::readDataSetFromH5<int>(root, format::names::kPopCountArray, H5::PredType::NATIVE_INT, _popCountBins);
    }
    // Sizes are stored as 32-bit integers; a negative value is a damaged file
    // (read as 0, which the layout check refuses).
    auto readSize = [root](const char* name) -> size_t {
        const int v = utils::get_scaler_attribute<int>(root, name);
        return v < 0 ? 0 : static_cast<size_t>(v);
    };
    _layout.molIdMaxLength = utils::get_scaler_attribute<int>(root, "molIdMaxLength");
    _layout.fpWords = readSize("fpSize");
    _layout.recordWords = readSize("CFPSize");
    _layout.popCountIndex = readSize("CFPPopCountIndex");
    _layout.idWords = readSize("molIdOffset");
    _innerClusteringThreshold = utils::get_scaler_attribute<float>(root, format::names::kThresholdAttr);
    _fp_params = utils::get_string_attribute(root, "fp_params");
    _info = utils::get_string_attribute(root, "info");
    _databaseId = _readDatabaseId();
    return true;
}

// Stores the whole in-memory list, which _populateRootAttributes() loads at the next opening. A
// change to _popCountBins that is not followed by this call is lost when the store closes.
void FingerprintStore::_writePopCountArray() {
    utils::addDataSetToH5(_root_group.get(), format::names::kPopCountArray, H5::PredType::NATIVE_INT,
                          _popCountBins.data(), {static_cast<unsigned long>(_popCountBins.size())});
}

void FingerprintStore::beginOperation(const std::string& name) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireWritable(("begin the operation " + name).c_str());
    // Operations do not nest: a second begin is refused and the first stays open.
    if (_outer) {
        throw std::runtime_error("cannot begin the operation " + name + ": " + _outerName + " is still open on '" +
                                 _filename + "'");
    }
    // The name is copied to the member first because the scope is given a pointer to its
    // characters, and the caller's `name` may be gone before the operation ends.
    _outerName = name;
    _outer = std::make_unique<OperationScope>(_file, true, _outerName.c_str(), _failedOperation);
}

void FingerprintStore::commitOperation() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    // After a call inside it failed there is nothing to commit: say so.
    _requireOpen("commit the operation");
    if (!_outer) return;
    // Taken out of the member before committing, so that if commit() throws, _outer is already
    // empty and later calls do not join a dead operation.
    std::unique_ptr<OperationScope> outer = std::move(_outer);
    outer->commit();
}

void FingerprintStore::abandonOperation() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    // Destroying the scope without commit() is what marks the operation as abandoned.
    _outer.reset();
}

void FingerprintStore::buildMolIdToIndexMap() {
    _operation("build the molecule-id index", "build_mol_id_to_index_map", false,
               [&] { _molDataTable->buildMolIdToIndexMap(); });
}

void FingerprintStore::buildMolIdIndexTable() {
    _operation("build the molecule-id index table", "build_mol_id_index_table", false, [&] {
        // An explicit build scans the table: it replaces a stored index that is wrong.
        if (_file_mode == "r") {
            _molDataTable->buildMolIdToIndexMap();
        } else {
            _molDataTable->rebuildMolIdToIndexMap();
        }
    });
}

std::string FingerprintStore::getSmilesFromID(std::string id) {
    // The lookup may store the id index it builds (modes "w" and "a").
    return _operation("look up a SMILES", "get_smiles_for_id", false, [&] {
        format::TMolData molData;
        // Both returns spell out std::string because the lambda's return type is deduced and has
        // to be the same in each.
        if (!_molDataTable->getMolDataFromId(id, &molData)) return std::string();
        // strnlen() stops at the end of the field, so a SMILES that fills it without a terminator
        // is still read within bounds.
        return std::string(molData.smiles, strnlen(molData.smiles, sizeof(molData.smiles)));
    });
}

std::vector<std::optional<std::string>> FingerprintStore::getSmilesForIds(const std::vector<std::string>& ids) {
    // The lookup may store the id index it builds (modes "w" and "a"): as
    // one operation, committed when it returns.
    return _operation("look up SMILES", "get_smiles_for_ids", false, [&] { return _smilesForIds(ids); });
}

// Pairs each stored id with its position in `ids`, then sorts by row. With "b" in row 7, "a" in
// row 2 and "x" unknown, the ids {"b", "x", "a"} give {(2, 2), (7, 0)}. Unknown ids are left out,
// and an id given twice yields two pairs with the same row.
std::vector<std::pair<uint64_t, size_t>> FingerprintStore::_rowsOfIds(const std::vector<std::string>& ids) {
    std::vector<std::pair<uint64_t, size_t>> found;
    found.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        uint64_t row;
        // `row` has no initial value and is used only when the lookup reports success.
        if (_molDataTable->findRowOfId(ids[i], &row)) found.emplace_back(row, i);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The result starts as all nullopt, and the found rows are written back to the positions their ids
// came from. For the pairs {(2, 2), (7, 0)}, data[0] fills smiles[2], data[1] fills smiles[0], and
// smiles[1] stays nullopt.
std::vector<std::optional<std::string>> FingerprintStore::_smilesForIds(const std::vector<std::string>& ids) {
    std::vector<std::optional<std::string>> smiles(ids.size());
    // Read in row order through one open dataset.
    const std::vector<std::pair<uint64_t, size_t>> wanted = _rowsOfIds(ids);
    std::vector<hsize_t> rows(wanted.size());
    for (size_t k = 0; k < wanted.size(); ++k) rows[k] = wanted[k].first;
    // Holds a full table record for each id found, not just its SMILES, so memory grows with the
    // size of the request.
    std::vector<format::TMolData> data(rows.size());
    _molDataTable->readRows(rows, data.data());
    for (size_t k = 0; k < wanted.size(); ++k) {
        const format::TMolData& row = data[k];
        smiles[wanted[k].second].emplace(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
    }
    return smiles;
}

std::vector<std::tuple<int, uint64_t, uint64_t>> FingerprintStore::binSummary() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("summarise the popcount bins");
    std::vector<std::tuple<int, uint64_t, uint64_t>> summary;
    if (!_root_group->nameExists(format::names::kPopCountBins)) return summary;
    H5::Group binsGroup = _root_group->openGroup(format::names::kPopCountBins);
    for (int popCount : _popCountBins) {
        const std::string name = format::names::binGroup(popCount);
        // The bin list and the groups have to agree; a listed bin without a group stops the
        // summary and is not skipped.
        if (!binsGroup.nameExists(name)) throw std::runtime_error(inconsistentPath(name));
        H5::Group bin = binsGroup.openGroup(name);
        // The dataset is a flat run of words, so its length over the record size is the number of
        // entries: 200 words at 40 a record are 5 entries.
        const uint64_t entries =
            utils::sizeOfFingerPrintDatasetInH5(&bin, format::names::kBinData) / _layout.recordWords;
        // Stays 0 when either the clusters group or its id dataset is absent.
        uint64_t clusters = 0;
        if (bin.nameExists(format::names::kClusters)) {
            H5::Group clustersGroup = bin.openGroup(format::names::kClusters);
            if (clustersGroup.nameExists(format::names::kClusterIds)) {
                clusters = static_cast<uint64_t>(
                    clustersGroup.openDataSet(format::names::kClusterIds).getSpace().getSimpleExtentNpoints());
            }
        }
        summary.emplace_back(popCount, entries, clusters);
    }
    return summary;
}

std::vector<int> FingerprintStore::binsNeedingClustering() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("look at the clustering");
    std::vector<int> out;
    if (!_root_group->nameExists(format::names::kPopCountBins)) return out;
    H5::Group binsGroup = _root_group->openGroup(format::names::kPopCountBins);
    for (int p : _popCountBins) {
        H5::Group bin = binsGroup.openGroup(format::names::binGroup(p));
        // Exact float comparison is intended: both sides are thresholds stored as the same type,
        // not computed results. In a store set to 0.8, a bin marked 0.7 needs clustering, and so
        // does one without the attribute.
        const bool clustered =
            bin.attrExists(format::names::kThresholdAttr) &&
            utils::get_scaler_attribute<float>(&bin, format::names::kThresholdAttr) == _innerClusteringThreshold;
        // Empty bins are left out, since they have nothing to cluster.
        if (!clustered && utils::sizeOfFingerPrintDatasetInH5(&bin, format::names::kBinData) > 0) out.push_back(p);
    }
    return out;
}

// Opens no operation of its own, so callers run it inside _operation(), which also lets a failure
// undo the SMILES upgrade along with the clustering. The agent is used without a null test;
// callers check it first.
void FingerprintStore::_cluster(const std::vector<int>& popCounts, bool onlyOutdated, const base::Progress* progress) {
    _upgradeSmilesStore();
    clustering::InnerClusteringAgent::ClusterJob job{
        _root_group.get(), _layout, _innerClusteringThreshold, popCounts, onlyOutdated, progress, _filename};
    _innerClusteringAgent->clusterBins(job);
}

void FingerprintStore::performInnerClusteringAndWrite(const base::Progress* progress) {
    // Not marked writable, so that mode "r" gets the printed message below and no exception.
    _operation("cluster the database", "perform_clustering_write", false, [&] {
        if (!_innerClusteringAgent) {
            base::emitLine(base::MessageStream::Out, "Inner clustering not allowed!");
            return;
        }
        // Bins already clustered at the store's threshold are skipped, so repeating the call, or
        // calling it after a small append, does not redo the whole database.
        _cluster(_popCountBins, true, progress);
    });
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold, const base::Progress* progress) {
    _operation("cluster the database", "redo_clustering_write", false, [&] {
        if (!_innerClusteringAgent) {
            base::emitLine(base::MessageStream::Out, "Inner clustering not allowed!");
            return;
        }
        // Checked after the agent, so mode "r" prints its message whatever the threshold. Inside
        // an operation begun with beginOperation(), a refused threshold abandons that whole
        // operation, as any exception from a body does.
        checkClusterThreshold(threshold);
        const float previous = _innerClusteringThreshold;
        try {
            // Set before clustering because _cluster() passes this member on as the target.
            // Changing 0.8 to 0.7 makes the bins marked 0.8 outdated, so they are clustered again;
            // with an unchanged threshold only bins that were already outdated are.
            _innerClusteringThreshold = threshold;
            _cluster(_popCountBins, true, progress);
            utils::set_scaler_attribute<float>(_root_group.get(), format::names::kThresholdAttr,
                                               H5::PredType::NATIVE_FLOAT, threshold);
        } catch (...) {
            // The journal restores the file but not this object, so the member has to be put back
            // by hand. Rethrowing leaves the operation uncommitted.
            _innerClusteringThreshold = previous;
            throw;
        }
    });
}

}  // namespace store
