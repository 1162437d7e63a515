// FingerprintStore: file lifecycle, settings and appending molecules.

#include "fpstore.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace {

// Shortens a molecule id for an error message; control bytes (a NUL would end
// the message) are shown as \xNN.
std::string shownId(const std::string& id) {
    // Only the first 80 bytes of the id are used. A tab, byte 0x09, comes out as the four
    // characters \x09, so the result can be longer than the bytes it stands for.
    std::string shown;
    for (size_t i = 0; i < id.size() && i < 80; ++i) {
        // The cast matters for non-ASCII ids: where char is signed, bytes from 0x80 up would be
        // negative, fall below 0x20 and be escaped. As unsigned values they pass through
        // unchanged.
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            shown += escaped;
        } else {
            shown += id[i];
        }
    }
    // The dots depend on the length of the id, not of the shown text, because escapes make the
    // shown text longer than the bytes consumed.
    return "'" + shown + (id.size() > 80 ? "...'" : "'");
}

// The position is the zero-based index in the caller's vector, not the place after sorting by
// popcount.
std::string moleculeAt(const std::string& id, size_t position) {
    return "molecule " + shownId(id) + " (position " + std::to_string(position) + " in the batch)";
}

// One byte of each text field of a row is kept back for the terminating NUL. fillRow copies
// without a length check of its own, so _buildSortedMolFpData has to enforce these limits first.
constexpr size_t kMaxIdBytes = sizeof(TMolData::id) - 1;
constexpr size_t kMaxSmilesBytes = sizeof(TMolData::smiles) - 1;
// Rows handed to the table per call: bounds the row buffer at about 70 MB.
constexpr size_t kRowsPerTableAppend = 65536;
// Rows read or rewritten per call during an update.
constexpr size_t kRowsPerBlock = 4096;
// 8,388,608 bytes, room for about seven chunks of the molecule table. HDF5 keeps such a cache for
// each open dataset, so the memory used grows with the number of datasets held open at once.
constexpr size_t kChunkCacheBytes = size_t{8} << 20;
// HDF5 hashes chunks into these slots, and two chunks that share a slot evict one another. A prime
// number well above the number of cached chunks keeps such clashes rare.
constexpr size_t kChunkCacheSlots = 1031;
// Largest fingerprint a file may declare, in words (4,194,304 bits): bounds
// what a damaged "fpSize" can make the store allocate.
constexpr size_t kMaxFpWords = 65536;

// The table row of a molecule: its id and SMILES (checked to fit), popcount
// and word offset in its bin.
void fillRow(TMolData& row, const FingerprintTriple& molecule, int popcount, hsize_t fpIndex) {
    // Callers reuse row buffers from block to block, and the copies below write no terminator.
    // Without this reset, a short id or SMILES would be followed by the tail of the previous
    // molecule's text.
    row = TMolData();
    const std::string& id = std::get<0>(molecule);
    const std::string& smiles = std::get<2>(molecule);
    std::memcpy(row.id, id.data(), id.size());
    std::memcpy(row.smiles, smiles.data(), smiles.size());
    row.popcount = popcount;
    // This is an offset in 64-bit words, not an entry number: entry k of a bin starts at word k *
    // _CFPSize.
    row.fpIndex = fpIndex;
}

void checkClusterThreshold(float threshold) {
    // The condition is written as a negated range so that NaN is refused too: every comparison
    // with NaN is false, and a test for "too small or too large" would let it through.
    if (!(threshold > 0.0f && threshold <= 1.0f)) {
        throw std::invalid_argument("cluster_threshold must be in (0, 1], got " + std::to_string(threshold));
    }
}

std::string inconsistentPath(const std::string& name) {
    return "The following path in h5 file does not exist: " + name +
           "!\n  There are inconsistencies in h5 file. Please rebuild the file!";
}

std::string binName(int popCount) { return "popCountBins/" + FingerprintStore::_getPopCountGroupName(popCount); }

}  // namespace

// Brackets one modifying call on the file. Construction begins the operation, commit() ends it,
// and leaving the scope without a commit, usually through an exception, fails it; the store may
// then be marked so that _requireOpen refuses further work. On a read-only or closed store the
// scope does nothing, which lets methods that merely might write use it without testing the mode.
class FingerprintStore::OperationScope {
public:
    OperationScope(FingerprintStore& store, const char* operation)
        : _store(store), _operation(operation), _active(store._file && store._file_mode != "r") {
        // If this throws, the constructor has not finished and the destructor does not run, so an
        // operation that was not begun is not failed either.
        if (_active) utils::beginFileOperation(*_store._file, _operation);
    }
    void commit() {
        if (!_active) return;
        utils::commitFileOperation(*_store._file);
        // Cleared after the commit has returned: if the commit throws, the scope is still active
        // and the destructor treats the operation as failed.
        _active = false;
    }
    ~OperationScope() {
        // The file is tested again because the store's handle may have gone since the scope began.
        // The name is recorded when failFileOperation returns true, and _requireOpen then quotes
        // it in its refusal.
        if (_active && _store._file && utils::failFileOperation(*_store._file)) _store._failedOperation = _operation;
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    FingerprintStore& _store;
    // The pointer is kept, not the text, so the name must outlive the scope; the callers pass
    // string literals.
    const char* _operation;
    bool _active;
};

// Mode "w" creates a file from the arguments. Modes "a" and "r" take the id length, fingerprint
// size, threshold and texts from the root attributes instead, so those arguments have no effect
// there. Each check throws before the steps that rely on it: the magic number before the table is
// opened, the row count before the attributes are read, the attributes before any bin is touched.
FingerprintStore::FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                                   std::string fp_params, std::string info, float clusterThreshold,
                                   std::string clusterMode, bool clusterParallel) {
    // The mutex has to be recursive: the constructor calls magicNumberExists(), which locks it
    // again, and other public methods nest in the same way.
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    utils::silenceH5Errors();
    if (mode != "w" && mode != "a" && mode != "r") {
        throw std::invalid_argument("mode must be 'w', 'a' or 'r', not '" + mode + "'");
    }
    const bool writable = mode == "w" || mode == "a";
    // Checked before the file is opened: mode "w" would otherwise empty an
    // existing file and then fail.
    if (writable) InnerClusteringAgent::checkMode(clusterMode);
    _filename = filename;
    _file_mode = mode;

    if (mode == "w") {
        if (molIdMaxLength < 1 || molIdMaxLength > 63) {
            throw std::invalid_argument("mol_id_max_chars must be between 1 and 63, got " +
                                        std::to_string(molIdMaxLength));
        }
        // The size is cut down to whole 64-bit words below, so 100 bits become one word, that is
        // 64 bits. The lower bound rules out a fingerprint of no words at all.
        if (fpSize < 64 || fpSize / 64 > static_cast<int>(kMaxFpWords)) {
            throw std::invalid_argument("fpSize must be between 64 and " + std::to_string(kMaxFpWords * 64) +
                                        " bits, got " + std::to_string(fpSize));
        }
        checkClusterThreshold(clusterThreshold);
        _molIdMaxLength = molIdMaxLength;
        _innerClusteringThreshold = clusterThreshold;
        _fp_params = fp_params;
        _info = info;
        // The number of words that hold the longest id and its terminating NUL, which is (n + 1) /
        // 8 rounded up. An id length of 7 gives 15 / 8 = 1 word, 8 gives 2 words and 63 gives 8.
        _molIdOffset = static_cast<size_t>((molIdMaxLength + 8) / 8);
        _fpSize = static_cast<size_t>(fpSize / 64);
        // An entry is the id words, then the fingerprint words, then one popcount word. With ids
        // of 15 characters and 1024 bits there are 2 + 16 words before the popcount, so its index
        // is 18 and an entry has 19 words.
        _CFPPopCountIndex = _molIdOffset + _fpSize;
        _CFPSize = _CFPPopCountIndex + 1;
    }

    _openFile(mode == "w" ? H5F_ACC_TRUNC : mode == "a" ? H5F_ACC_RDWR : H5F_ACC_RDONLY);
    _root_group = std::make_unique<H5::Group>(_file->openGroup("/"));
    if (mode != "w" && !magicNumberExists()) {
        throw std::runtime_error("The input h5 file is not created by korvane!");
    }
    const bool tableExists = _root_group->nameExists(MolDataTable::table_name);
    // An existing table is checked against the expected row layout before MolDataTable is built on
    // it, so that no row is read through the wrong offsets.
    if (tableExists) MolDataTable::checkTableLayout(_root_group.get(), MolDataTable::table_name);
    _molDataTable = std::make_unique<MolDataTable>(_root_group.get(), tableExists, _file_mode);
    if (mode != "w") _checkRowCount();
    if (mode == "w") {
        OperationScope scope(*this, "create");
        utils::set_string_attribute(_root_group.get(), MagicFingerPrintNumberKey, MagicFingerPrintNumberValue);
        _writeRootAttributes();
        scope.commit();
    } else {
        _populateRootAttributes();
        _checkLayout();
        // Reached only after the magic number, table layout, row count and root attributes have
        // been accepted, since each of those checks throws on failure.
        if (mode == "a") utils::commitFileOperation(*_file);
    }
    // A read-only store keeps this pointer null, and the clustering methods test for that. The
    // agent receives a raw pointer to the store, so it must not outlive it.
    if (writable) _innerClusteringAgent = std::make_unique<InnerClusteringAgent>(this, clusterMode, clusterParallel);
}

// Opens or creates the file behind the journaling driver. For an existing file, a missing path and
// a file of another format are told apart first, which gives clearer messages than a failed open.
// Whatever the driver refuses is turned into a std::runtime_error, so no HDF5 exception from the
// open reaches the caller.
void FingerprintStore::_openFile(int flag) {
    if (flag != H5F_ACC_TRUNC) {
        if (::access(_filename.c_str(), F_OK) != 0) {
            throw std::runtime_error("cannot open database file '" + _filename + "': no such file");
        }
        // With an undo journal beside it the file may be half-written: the
        // driver rolls it back (or refuses it) before anything reads it.
        const bool journaled = ::access(utils::journalPathOf(_filename).c_str(), F_OK) == 0;
#if H5_VERSION_GE(1, 12, 0)
        // A half-written file may not be recognised as HDF5, so with a journal present the test is
        // skipped and the decision is left to the driver.
        const htri_t isHdf5 = journaled ? 1 : H5Fis_accessible(_filename.c_str(), H5P_DEFAULT);
#else
        const htri_t isHdf5 = journaled ? 1 : H5Fis_hdf5(_filename.c_str());
#endif
        // An HDF5 three-way result: positive means yes, zero means no and negative means the test
        // itself failed. The last two are treated alike.
        if (isHdf5 <= 0) {
            throw std::runtime_error("cannot open database file '" + _filename + "': not an HDF5 file");
        }
    }
    // A larger chunk cache than HDF5's 1 MB: a chunk of the molecule table
    // (1,000 rows) is 1.1 MB, and row reads and writes sorted by row number
    // then inflate and deflate each chunk once instead of once per row.
    H5::FileAccPropList fapl;
    // HDF5 ignores the first argument. The last, 0.75, is HDF5's own default for how strongly it
    // prefers to evict chunks that have been read or written in full.
    fapl.setCache(0, kChunkCacheSlots, kChunkCacheBytes, 0.75);
    utils::useJournaledDriver(fapl);
    try {
        _file =
            std::make_unique<H5::H5File>(_filename, static_cast<unsigned>(flag), H5::FileCreatPropList::DEFAULT, fapl);
    } catch (const H5::Exception& e) {
        const std::string refusal = utils::lastOpenRefusal();
        const std::string interrupted = "interrupted:";
        // A refusal that starts with this prefix carries the name of the interrupted call after
        // it. "interrupted:append_fingerprints" would give a message saying the file was left
        // half-written by an interrupted append_fingerprints, together with the way to roll it
        // back.
        if (refusal.compare(0, interrupted.size(), interrupted) == 0) {
            throw std::runtime_error("database file '" + _filename + "' was left half-written by an interrupted " +
                                     refusal.substr(interrupted.size()) +
                                     "; open it once for writing, FingerprintStore('" + _filename +
                                     "', mode='a'), to roll that call back");
        }
        const std::string action = flag == H5F_ACC_TRUNC ? "create" : "open";
        throw std::runtime_error("cannot " + action + " database file '" + _filename + "' in mode '" + _file_mode +
                                 "': " + (refusal.empty() ? utils::describeH5Exception(e) : refusal));
    }
}

// Handles are closed first, then the helpers that refer to this store are destroyed. The lock is
// held throughout, since releasing HDF5 objects also calls into the library.
FingerprintStore::~FingerprintStore() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    try {
        close();
    } catch (...) {
        // A destructor must not throw; close() only releases handles.
    }
    _innerClusteringAgent.reset();
    _molDataTable.reset();
    // freeMemory takes the number of loaded records from _popCountBins, which close() leaves as it
    // is. Clearing that list earlier would leak the records' buffers.
    freeMemory();
}

// Groups are released before the file, because an HDF5 object that is still open can keep the file
// open beneath a closed handle. A second call finds no file and returns. The image loaded by
// loadDataInMemory is not freed here; the destructor does that.
void FingerprintStore::close() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _popCountToClustersGroupMap.clear();
    _popCountToGroupMap.clear();
    _popCountBinsGroup.reset();
    _root_group.reset();
    if (!_file) return;
    // Every object this store opened is owned by a member and is closed by
    // now. Objects still open in the file belong to other handles on the same
    // file (HDF5 shares one open file between them), so they are left alone.
    _file->close();
    _file.reset();
}

// The gate at the start of the public methods that use the file. `what` is a verb phrase that
// completes "cannot ...". It refuses a closed store, and also one whose earlier operation failed
// part-way, where handles and members may no longer agree with the file.
void FingerprintStore::_requireOpen(const char* what) const {
    utils::silenceH5Errors();
    if (!_file) {
        throw std::runtime_error(std::string("the store is closed: cannot ") + what + " (database file '" + _filename +
                                 "')");
    }
    if (!_failedOperation.empty()) {
        throw std::runtime_error(std::string("cannot ") + what + ": an earlier " + _failedOperation + " on '" +
                                 _filename + "' failed part-way; close() the store to roll it back, then reopen it");
    }
}

void FingerprintStore::_requireWritable(const char* what) const {
    // Tested first so that a closed store is reported as closed, whatever its mode was.
    _requireOpen(what);
    if (_file_mode != "w" && _file_mode != "a") {
        throw std::runtime_error(std::string("cannot ") + what + ": database file '" + _filename +
                                 "' is opened read-only (mode '" + _file_mode + "')");
    }
}

bool FingerprintStore::magicNumberExists() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("read the magic number");
    // A missing attribute is reported as the text "not-found" rather than by an exception, which
    // is why that value is excluded below.
    const std::string value = utils::get_string_attribute(_root_group.get(), MagicFingerPrintNumberKey);
    return value != "not-found" && value == MagicFingerPrintNumberValue;
}

bool FingerprintStore::setMagicNumber() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("set the magic number");
    OperationScope scope(*this, "set_magic_number");
    const bool written =
        utils::set_string_attribute(_root_group.get(), MagicFingerPrintNumberKey, MagicFingerPrintNumberValue);
    scope.commit();
    return written;
}

bool FingerprintStore::setInfo(std::string info) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("set the info text");
    // A read-only store gets a warning and a false result here, not the exception that
    // _requireWritable would throw.
    if (_file_mode != "w" && _file_mode != "a") {
        utils::emitLine(utils::MessageStream::Err, "Warning: Cannot set info attribute in read-only mode!");
        return false;
    }
    OperationScope scope(*this, "set_info");
    utils::set_string_attribute(_root_group.get(), "info", info);
    scope.commit();
    // The copy in memory changes only after the commit, so a failed write leaves _info as it was.
    _info = info;
    return true;
}

// fpSize is stored in 64-bit words, not bits: 16 for a 1024-bit fingerprint. The sizes go out as
// 32-bit integers, which is wide enough: the largest, CFPSize, is at most 8 + 65536 + 1 = 65545.
bool FingerprintStore::_writeRootAttributes() {
    H5::Group* root = _root_group.get();
    utils::set_scaler_attribute<int>(root, "molIdMaxLength", H5::PredType::NATIVE_INT, _molIdMaxLength);
    utils::set_scaler_attribute<unsigned long>(root, "fpSize", H5::PredType::NATIVE_INT, _fpSize);
    utils::set_scaler_attribute<unsigned long>(root, "CFPSize", H5::PredType::NATIVE_INT, _CFPSize);
    utils::set_scaler_attribute<unsigned long>(root, "CFPPopCountIndex", H5::PredType::NATIVE_INT, _CFPPopCountIndex);
    utils::set_scaler_attribute<unsigned long>(root, "molIdOffset", H5::PredType::NATIVE_INT, _molIdOffset);
    utils::set_scaler_attribute<float>(root, "innerClusteringThreshold", H5::PredType::NATIVE_FLOAT,
                                       _innerClusteringThreshold);
    utils::set_string_attribute(root, "fp_params", _fp_params);
    utils::set_string_attribute(root, "info", _info);
    return true;
}

// Fills the settings from the file without judging them. _checkLayout has to run next, before any
// of these values is used as an index or a size.
bool FingerprintStore::_populateRootAttributes() {
    H5::Group* root = _root_group.get();
    // A database that has had no molecules yet has no popcount dataset; the list then stays empty,
    // which _checkLayout accepts.
    if (_popCountBins.empty() && root->nameExists(_popCountDatasetName)) {
        utils::readDataSetFromH5<int>(root, _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins);
    }
    // Sizes are stored as 32-bit integers; a negative value is a damaged file.
    auto readSize = [root](const char* name) -> size_t {
        const int v = utils::get_scaler_attribute<int>(root, name);
        // Turning a negative size into 0 avoids a huge unsigned number, and _checkLayout still
        // refuses it: fpSize must be at least 1, and an id takes at least one word.
        return v < 0 ? 0 : static_cast<size_t>(v);
    };
    _molIdMaxLength = utils::get_scaler_attribute<int>(root, "molIdMaxLength");
    _fpSize = readSize("fpSize");
    _CFPSize = readSize("CFPSize");
    _CFPPopCountIndex = readSize("CFPPopCountIndex");
    _molIdOffset = readSize("molIdOffset");
    _innerClusteringThreshold = utils::get_scaler_attribute<float>(root, "innerClusteringThreshold");
    _fp_params = utils::get_string_attribute(root, "fp_params");
    _info = utils::get_string_attribute(root, "info");
    return true;
}

void FingerprintStore::_throwDamaged(const std::string& what) const {
    throw std::runtime_error("damaged database file '" + _filename + "': " + what);
}

// Validates what _populateRootAttributes read, from the single values to how they fit together and
// then to the bins they promise. Later code computes offsets within entries and opens bin groups
// on the strength of these checks, so a new root attribute that sizes or indexes anything needs a
// check here as well.
void FingerprintStore::_checkLayout() {
    H5::Group* root = _root_group.get();
    for (const char* name :
         {"molIdMaxLength", "fpSize", "CFPSize", "CFPPopCountIndex", "molIdOffset", "innerClusteringThreshold"}) {
        if (!root->attrExists(name)) _throwDamaged("the root attribute '" + std::string(name) + "' is missing");
    }
    const auto show = [](size_t v) { return std::to_string(v); };
    if (_molIdMaxLength < 0 || _molIdMaxLength > 63) {
        _throwDamaged("root attribute 'molIdMaxLength' is " + std::to_string(_molIdMaxLength) + ", outside 0 to 63");
    }
    // The same rounding as at creation. Since _checkMembers scans molIdMaxLength + 1 bytes for the
    // terminator, a smaller offset would let an id run into the fingerprint words.
    if (_molIdOffset != static_cast<size_t>((_molIdMaxLength + 8) / 8)) {
        _throwDamaged("root attribute 'molIdOffset' is " + show(_molIdOffset) + ", but 'molIdMaxLength' " +
                      std::to_string(_molIdMaxLength) + " needs " + show((_molIdMaxLength + 8) / 8) + " id words");
    }
    if (_fpSize < 1 || _fpSize > kMaxFpWords) {
        _throwDamaged("root attribute 'fpSize' is " + show(_fpSize) + ", outside 1 to " + show(kMaxFpWords) + " words");
    }
    // Ties the three sizes together, so that the popcount word is the last one of an entry and
    // reading it stays within the entry.
    if (_CFPPopCountIndex != _molIdOffset + _fpSize || _CFPSize != _CFPPopCountIndex + 1) {
        _throwDamaged("root attributes 'CFPSize' " + show(_CFPSize) + " and 'CFPPopCountIndex' " +
                      show(_CFPPopCountIndex) + " do not fit 'molIdOffset' " + show(_molIdOffset) + " and 'fpSize' " +
                      show(_fpSize));
    }
    // The finiteness test is there for NaN, which would pass both range comparisons.
    if (!std::isfinite(_innerClusteringThreshold) || _innerClusteringThreshold < 0.0f ||
        _innerClusteringThreshold > 1.0f) {
        _throwDamaged("root attribute 'innerClusteringThreshold' is " + std::to_string(_innerClusteringThreshold) +
                      ", outside 0 to 1");
    }
    // fpSize is at most 65536 words here, so the product is at most 4,194,304 and fits an int.
    const int maxPopcount = static_cast<int>(_fpSize * 64);
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        const int p = _popCountBins[i];
        if (p < 0 || p > maxPopcount) {
            _throwDamaged("popCountArray[" + show(i) + "] is " + std::to_string(p) + ", outside 0 to " +
                          std::to_string(maxPopcount));
        }
        // Strict order rules out duplicates as well. updateFingerprints searches this list by
        // bisection, and the in-memory image has one record per list element, so a repeated
        // popcount would load the same bin twice.
        if (i > 0 && p <= _popCountBins[i - 1]) {
            _throwDamaged("popCountArray is not strictly increasing at position " + show(i) + " (" +
                          std::to_string(_popCountBins[i - 1]) + ", " + std::to_string(p) + ")");
        }
    }
    // Without bins, neither the molecule table nor the bins group needs to exist yet.
    if (_popCountBins.empty()) return;
    if (!_root_group->nameExists(MolDataTable::table_name)) {
        _throwDamaged("popCountArray lists " + show(_popCountBins.size()) + " bins, but MoleculeDataTable is missing");
    }
    if (!_root_group->nameExists(_popCountBinsGroupName)) _throwDamaged("the group popCountBins is missing");
    H5::Group bins = _root_group->openGroup(_popCountBinsGroupName);
    for (int p : _popCountBins) {
        if (!bins.nameExists(_getPopCountGroupName(p))) {
            _throwDamaged("popCountArray lists popcount " + std::to_string(p) + ", but the group " + binName(p) +
                          " is missing");
        }
    }
}

void FingerprintStore::_checkRowCount() const {
    // Even compressed, a row takes more than a byte of the file: a larger
    // count comes from a damaged table, and would size allocations.
    hsize_t fileSize = 0;
    // If HDF5 cannot tell the file size, the check is skipped and the file is not refused for that
    // reason.
    if (H5Fget_filesize(_file->getId(), &fileSize) >= 0 && getNumberOfMolecules() > fileSize) {
        _throwDamaged("MoleculeDataTable claims " + std::to_string(getNumberOfMolecules()) + " rows in a file of " +
                      std::to_string(fileSize) + " bytes");
    }
}

void FingerprintStore::_checkMemberCount() const {
    // Every member is a molecule with a row of its own.
    uint64_t members = 0;
    // A bin that has not been clustered adds nothing, so the sum may be lower than the row count;
    // only a higher sum shows damage.
    for (size_t i = 0; i < _popCountBins.size(); ++i) members += _fp_inner_clusters_by_popcount[i].num_fps;
    if (members > getNumberOfMolecules()) {
        _throwDamaged("the clusters hold " + std::to_string(members) + " members, but MoleculeDataTable has only " +
                      std::to_string(getNumberOfMolecules()) + " rows");
    }
}

// Checks member entries just read from a bin. The stored popcount word, the bits actually set and
// the bin's popcount must agree, and the id must be non-empty and terminated. `words` has to start
// at an entry boundary; `firstWord` is its offset in the dataset and serves the messages.
void FingerprintStore::_checkMembers(int popCount, const uint64_t* words, uint64_t count, uint64_t firstWord) const {
    const size_t idBytes = static_cast<size_t>(_molIdMaxLength) + 1;
    for (uint64_t w = 0; w + _CFPSize <= count; w += _CFPSize) {
        const uint64_t* entry = words + w;
        uint64_t bits = 0;
        for (size_t k = _molIdOffset; k < _CFPPopCountIndex; ++k)
            bits += static_cast<uint64_t>(__builtin_popcountll(entry[k]));
        // Together the two tests demand that all three numbers are equal. A vacated entry, whose
        // popcount word is zero, is therefore refused among the members of a bin with a higher
        // popcount.
        if (entry[_CFPPopCountIndex] != static_cast<uint64_t>(popCount) || bits != entry[_CFPPopCountIndex]) {
            _throwDamaged(binName(popCount) + "/clusters/fpArrayInCluster: the entry at word " +
                          std::to_string(firstWord + w) + " has popcount word " +
                          std::to_string(entry[_CFPPopCountIndex]) + " and " + std::to_string(bits) +
                          " set bits in a bin of popcount " + std::to_string(popCount));
        }
        // The scan stays inside the id words, which hold at least molIdMaxLength + 1 bytes: a
        // limit of 10 means 11 bytes looked at in two words, 16 bytes.
        if (std::memchr(entry, 0, idBytes) == nullptr || reinterpret_cast<const char*>(entry)[0] == '\0') {
            _throwDamaged(binName(popCount) + "/clusters/fpArrayInCluster: the id of the entry at word " +
                          std::to_string(firstWord + w) + " is empty or not terminated within " +
                          std::to_string(idBytes) + " bytes");
        }
    }
}

// In "clusterFP" the first word of an entry is not an id but the end offset, in words, of that
// cluster's members; the previous cluster's end is its start. With 19-word entries, clusters of 2
// and 3 members have the ends 38 and 95, and the member dataset must have 95 words. The caller
// must already have checked that clusterFp holds num_clusters entries.
void FingerprintStore::_checkClusterOffsets(const utils::dt_inner_clusters_fingerprints& bin,
                                            uint64_t memberWords) const {
    const std::string where = binName(bin.popCount) + "/clusters";
    if (memberWords % _CFPSize != 0) {
        _throwDamaged(where + "/fpArrayInCluster has " + std::to_string(memberWords) +
                      " words, not a whole number of entries");
    }
    uint64_t previous = 0;
    for (unsigned long c = 0; c < bin.num_clusters; ++c) {
        const uint64_t end = bin.clusterFp[c * _CFPSize];
        // Ends must grow strictly, so a cluster without members counts as damage too. A multiple
        // of the entry size keeps each cluster's range on entry boundaries.
        if (end <= previous || end % _CFPSize != 0 || end > memberWords) {
            _throwDamaged(where + "/clusterFP: the member end offset of cluster " + std::to_string(c) + " is " +
                          std::to_string(end) + " (previous " + std::to_string(previous) + ", members " +
                          std::to_string(memberWords) + " words of " + std::to_string(_CFPSize) + ")");
        }
        previous = end;
    }
    // Catches members after the last cluster, which no cluster would reach. With no clusters at
    // all, the member dataset must be empty.
    if (previous != memberWords) {
        _throwDamaged(where + ": the clusters cover " + std::to_string(previous) + " of " +
                      std::to_string(memberWords) + " member words");
    }
}

void FingerprintStore::buildMolIdToIndexMap() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("build the molecule-id index");
    OperationScope scope(*this, "build_mol_id_to_index_map");
    _molDataTable->buildMolIdToIndexMap();
    scope.commit();
}

void FingerprintStore::buildMolIdIndexTable() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("build the molecule-id index table");
    // A read-only store cannot replace a stored index, so it goes through the ordinary build.
    OperationScope scope(*this, "build_mol_id_index_table");
    // An explicit build scans the table: it replaces a stored index that is wrong.
    if (_file_mode == "r") {
        _molDataTable->buildMolIdToIndexMap();
    } else {
        _molDataTable->rebuildMolIdToIndexMap();
    }
    scope.commit();
}

std::string FingerprintStore::getSmilesFromID(std::string id) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("look up a SMILES");
    // The lookup may store the id index it builds (modes "w" and "a").
    OperationScope scope(*this, "get_smiles_for_id");
    TMolData molData;
    const bool found = _molDataTable->getMolDataFromId(id, &molData);
    scope.commit();
    // An unknown id and a molecule stored with an empty SMILES look the same to the caller;
    // getSmilesForIds tells them apart.
    if (!found) return "";
    // strnlen stops at the end of the field, so a stored SMILES without a terminator cannot run on
    // into the next member of the row.
    return std::string(molData.smiles, strnlen(molData.smiles, sizeof(molData.smiles)));
}

// Element i of the result answers ids[i] and stays without a value when the id is unknown. If the
// first of three ids is in row 7, the second in row 2 and the third is unknown, the rows are read
// in the order 2, 7 and the results go to elements 1 and 0, while element 2 stays empty.
std::vector<std::optional<std::string>> FingerprintStore::getSmilesForIds(const std::vector<std::string>& ids) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("look up SMILES");
    std::vector<std::optional<std::string>> smiles(ids.size());
    // (row, position in ids), read in row order through one open dataset.
    std::vector<std::pair<hsize_t, size_t>> wanted;
    wanted.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        uint64_t row;
        if (_molDataTable->findRowOfId(ids[i], &row)) wanted.emplace_back(row, i);
    }
    std::sort(wanted.begin(), wanted.end());
    std::vector<hsize_t> rows(wanted.size());
    for (size_t k = 0; k < wanted.size(); ++k) rows[k] = wanted[k].first;
    std::vector<TMolData> data(rows.size());
    _molDataTable->readRows(rows, data.data());
    for (size_t k = 0; k < wanted.size(); ++k) {
        const TMolData& row = data[k];
        smiles[wanted[k].second].emplace(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
    }
    return smiles;
}

// Gives popcount, entries and clusters for each listed bin. The entries are counted from the size
// of "cfpData", so slots vacated by an update are included; a bin without clusters reports zero of
// them.
std::vector<std::tuple<int, uint64_t, uint64_t>> FingerprintStore::binSummary() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("summarise the popcount bins");
    std::vector<std::tuple<int, uint64_t, uint64_t>> summary;
    if (!_root_group->nameExists(_popCountBinsGroupName)) return summary;
    H5::Group binsGroup = _root_group->openGroup(_popCountBinsGroupName);
    for (int popCount : _popCountBins) {
        const std::string name = _getPopCountGroupName(popCount);
        if (!binsGroup.nameExists(name)) throw std::runtime_error(inconsistentPath(name));
        H5::Group bin = binsGroup.openGroup(name);
        const uint64_t entries = utils::sizeOfFingerPrintDatasetInH5(&bin, "cfpData") / _CFPSize;
        uint64_t clusters = 0;
        if (bin.nameExists(_clustersGroupName)) {
            H5::Group clustersGroup = bin.openGroup(_clustersGroupName);
            if (clustersGroup.nameExists(_ClusterIdDataSetName)) {
                clusters = static_cast<uint64_t>(
                    clustersGroup.openDataSet(_ClusterIdDataSetName).getSpace().getSimpleExtentNpoints());
            }
        }
        summary.emplace_back(popCount, entries, clusters);
    }
    return summary;
}

// The batch is encoded and its ids are checked before the scope opens. A molecule that is refused
// therefore leaves the file untouched and the store usable, whereas a failure during the write
// fails the whole operation.
void FingerprintStore::AppendFingerprints(const std::vector<FingerprintTriple>& fingerprints) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireWritable("append fingerprints");
    if (fingerprints.empty()) {
        utils::emitLine(utils::MessageStream::Err, "Warning: No fingerprints to append!");
        return;
    }
    const EncodedBatch batch = _buildSortedMolFpData(fingerprints);
    _refuseKnownOrRepeatedIds(fingerprints);
    OperationScope scope(*this, "append_fingerprints");
    _saveFpMolData(fingerprints, batch, batch.sorted);
    scope.commit();
}

// Validates and encodes a batch without touching the file. `cfps` holds the entries in input
// order; `sorted` holds input positions in order of popcount, which is how the bins are written.
// The first bad molecule throws, and its message names the id and position.
FingerprintStore::EncodedBatch FingerprintStore::_buildSortedMolFpData(
    const std::vector<FingerprintTriple>& fingerprints) const {
    const size_t n = fingerprints.size();
    // Positions and the counters of the sort below are 32-bit.
    if (n > UINT32_MAX) throw std::invalid_argument("a batch holds at most 2^32 - 1 molecules");
    EncodedBatch batch;
    batch.cfps.resize(n * _CFPSize);
    for (size_t i = 0; i < n; ++i) {
        const std::string& id = std::get<0>(fingerprints[i]);
        const std::string& text = std::get<1>(fingerprints[i]);
        const std::string& smiles = std::get<2>(fingerprints[i]);
        if (id.empty()) throw std::invalid_argument(moleculeAt(id, i) + ": the id is empty");
        // Both limits apply: the id field of a table row and the length this database was created
        // with.
        const size_t maxIdBytes = std::min<size_t>(kMaxIdBytes, static_cast<size_t>(std::max(_molIdMaxLength, 0)));
        if (id.size() > maxIdBytes) {
            throw std::invalid_argument(moleculeAt(id, i) + ": the id has " + std::to_string(id.size()) +
                                        " bytes; this database takes ids of at most " + std::to_string(maxIdBytes) +
                                        " bytes (mol_id_max_chars)");
        }
        // Ids and SMILES are stored as NUL-terminated text. An embedded NUL would cut the text
        // short when it is read back, and two different ids could then look the same.
        if (id.find('\0') != std::string::npos) {
            throw std::invalid_argument(moleculeAt(id, i) + ": the id holds a NUL byte at byte " +
                                        std::to_string(id.find('\0')));
        }
        if (smiles.find('\0') != std::string::npos) {
            throw std::invalid_argument(moleculeAt(id, i) + ": the SMILES holds a NUL byte at byte " +
                                        std::to_string(smiles.find('\0')));
        }
        if (smiles.size() > kMaxSmilesBytes) {
            throw std::invalid_argument(moleculeAt(id, i) + ": the SMILES has " + std::to_string(smiles.size()) +
                                        " bytes; SMILES must be shorter than 1024 bytes");
        }
        // The encoder's complaint about the fingerprint text is thrown again with the molecule
        // named, since in a large batch its own message would not show which one is meant.
        try {
            utils::BitStrToCompactFPArray(text, id, batch.cfps.data() + i * _CFPSize, static_cast<int>(_molIdOffset),
                                          static_cast<int>(_CFPSize));
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            throw std::invalid_argument(moleculeAt(id, i) + ": " + what);
        }
    }
    // Counting sort by popcount: linear, and keeps input order within a bin.
    const size_t maxPopcount = _fpSize * 64;
    // Popcount p is counted at p + 1, hence the two extra slots: p runs from 0 to maxPopcount.
    // After the running sum, start[p] is the number of molecules with a smaller popcount, which is
    // the first place for p. Popcounts 5, 3, 5 give start[3] = 0 and start[5] = 1, so the sorted
    // positions are 1, 0, 2.
    std::vector<uint32_t> start(maxPopcount + 2, 0);
    for (size_t i = 0; i < n; ++i) ++start[batch.cfps[i * _CFPSize + _CFPPopCountIndex] + 1];
    for (size_t p = 1; p < start.size(); ++p) start[p] += start[p - 1];
    batch.sorted.resize(n);
    for (size_t i = 0; i < n; ++i) {
        batch.sorted[start[batch.cfps[i * _CFPSize + _CFPPopCountIndex]]++] = static_cast<uint32_t>(i);
    }
    return batch;
}

// Writes new molecules: their entries go to the bins, then the list of bins is stored, then the
// table rows that point at the entries. `positions` selects from the batch and should be grouped
// by popcount, as in `batch.sorted`, so that each bin is extended once. The caller checks the ids
// and holds the operation scope.
void FingerprintStore::_saveFpMolData(const std::vector<FingerprintTriple>& fingerprints, const EncodedBatch& batch,
                                      const std::vector<uint32_t>& positions) {
    if (positions.empty()) return;
    auto popcountAt = [&](uint32_t pos) {
        return static_cast<int>(batch.cfps[static_cast<size_t>(pos) * _CFPSize + _CFPPopCountIndex]);
    };
    // Parallel to `positions`, not to the input: element k is the word offset given to the
    // molecule at positions[k].
    std::vector<hsize_t> fpIndex(positions.size());
    std::vector<int> localPopCountBins;
    std::vector<uint64_t> run;
    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group.get(), _popCountBinsGroupName));

    for (size_t begin = 0; begin < positions.size();) {
        const int popcount = popcountAt(positions[begin]);
        size_t end = begin;
        while (end < positions.size() && popcountAt(positions[end]) == popcount) ++end;

        std::unique_ptr<H5::Group> bin(utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(popcount)));
        // The size before the append is the offset of the first new entry. A bin that holds 38
        // words, two entries of 19, places the next ones at 38 and 57.
        hsize_t index = utils::sizeOfFingerPrintDatasetInH5(bin.get(), "cfpData");
        run.resize((end - begin) * _CFPSize);
        for (size_t k = begin; k < end; ++k) {
            std::copy_n(batch.cfps.data() + static_cast<size_t>(positions[k]) * _CFPSize, _CFPSize,
                        run.data() + (k - begin) * _CFPSize);
            fpIndex[k] = index;
            index += _CFPSize;
        }
        utils::appendFingerPrintDatasetToH5(bin.get(), "cfpData", run.data(), run.size(), _CFPSize);
        // The bin's clusters no longer cover all its entries: it needs clustering again.
        if (bin->attrExists("innerClusteringThreshold")) bin->removeAttr("innerClusteringThreshold");
        localPopCountBins.push_back(popcount);
        begin = end;
    }

    for (int p : localPopCountBins) {
        // A linear search, because values pushed here leave the list unsorted until the sort after
        // the loop.
        if (std::find(_popCountBins.begin(), _popCountBins.end(), p) == _popCountBins.end()) _popCountBins.push_back(p);
    }
    // The list has to be back in increasing order before it is stored: _checkLayout refuses any
    // other order when the file is next opened.
    std::sort(_popCountBins.begin(), _popCountBins.end());
    _writePopCountArray();

    // `positions` is not empty here, so the buffer has at least one row and the loop below
    // advances. Its upper bound also keeps the count within the int that append takes.
    std::vector<TMolData> rows(std::min(positions.size(), kRowsPerTableAppend));
    for (size_t begin = 0; begin < positions.size(); begin += rows.size()) {
        const size_t count = std::min(rows.size(), positions.size() - begin);
        for (size_t k = 0; k < count; ++k) {
            fillRow(rows[k], fingerprints[positions[begin + k]], popcountAt(positions[begin + k]), fpIndex[begin + k]);
        }
        if (!_molDataTable->append(rows.data(), static_cast<int>(count))) {
            throw std::runtime_error("cannot append rows to the molecule data table of '" + _filename + "'");
        }
    }
}

// Refuses a batch that repeats an id or holds one already stored. Repeats are looked for first,
// since that needs no access to the file. It runs before the operation scope opens, so nothing
// here may write.
void FingerprintStore::_refuseKnownOrRepeatedIds(const std::vector<FingerprintTriple>& fingerprints) {
    std::unordered_map<std::string, size_t> firstSeen;
    firstSeen.reserve(fingerprints.size());
    for (size_t i = 0; i < fingerprints.size(); ++i) {
        const std::string& id = std::get<0>(fingerprints[i]);
        // emplace keeps the earlier element when the key exists, so `inserted.first->second` is
        // the position of the first occurrence.
        const auto inserted = firstSeen.emplace(id, i);
        if (!inserted.second) {
            throw std::invalid_argument(moleculeAt(id, i) + ": the id appears twice in the batch (also at position " +
                                        std::to_string(inserted.first->second) +
                                        "); use update_fingerprints to change a molecule");
        }
    }
    // The index is built in memory only: storing it here would be a write
    // before the batch is accepted.
    if (_molDataTable->_nrecords == 0) return;
    _molDataTable->buildMolIdToIndexMap(false);
    for (size_t i = 0; i < fingerprints.size(); ++i) {
        const std::string& id = std::get<0>(fingerprints[i]);
        if (_molDataTable->_molIdToIndexMap.count(id) != 0) {
            throw std::invalid_argument(moleculeAt(id, i) +
                                        ": the id is already in the database; use update_fingerprints to change it");
        }
    }
}

void FingerprintStore::_writePopCountArray() {
    utils::addDataSetToH5(_root_group.get(), _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins.data(),
                          {static_cast<unsigned long>(_popCountBins.size())});
}

// The array does not record its length; it has one record per element of _popCountBins, so that
// list must not change between loading and freeing. Images are loaded only in mode "r", where no
// bins are added. Setting the pointer to null lets a second call return at once.
void FingerprintStore::freeMemory() {
    if (_fp_inner_clusters_by_popcount == nullptr) return;
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        utils::free_dt_inner_clusters_fingerprints(_fp_inner_clusters_by_popcount[i]);
    }
    delete[] _fp_inner_clusters_by_popcount;
    _fp_inner_clusters_by_popcount = nullptr;
}

// Changes the molecules whose ids have a row and adds the others. A molecule that keeps its
// popcount is rewritten in place. One whose popcount changes has its old entry vacated and a new
// one appended to the other bin, and its row redirected. New molecules follow, and finally the
// touched bins are clustered again. The scope covers all of this, because the file is inconsistent
// between the steps.
void FingerprintStore::updateFingerprints(const std::vector<FingerprintTriple>& fingerprints) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireWritable("update fingerprints");
    {
        // Two records with one id would find the same row and stored entry, and the result would
        // depend on the order in which they were handled.
        std::unordered_map<std::string, size_t> firstSeen;
        firstSeen.reserve(fingerprints.size());
        for (size_t i = 0; i < fingerprints.size(); ++i) {
            const auto inserted = firstSeen.emplace(std::get<0>(fingerprints[i]), i);
            if (!inserted.second) {
                throw std::invalid_argument("molecule " + shownId(std::get<0>(fingerprints[i])) +
                                            " appears twice in the update batch (positions " +
                                            std::to_string(inserted.first->second) + " and " + std::to_string(i) + ")");
            }
        }
    }
    const EncodedBatch batch = _buildSortedMolFpData(fingerprints);
    OperationScope scope(*this, "update_fingerprints");
    auto cfpOf = [&](uint32_t pos) { return batch.cfps.data() + static_cast<size_t>(pos) * _CFPSize; };
    auto popcountOf = [&](uint32_t pos) { return static_cast<int>(cfpOf(pos)[_CFPPopCountIndex]); };

    // All lookups before the first write. A molecule is found when its id has a row.
    struct Found {
        uint32_t pos;  // input position
        hsize_t row;
        // Starts as the stored place and is overwritten with the new one when the molecule moves.
        // The steps that need the old entry must therefore come before the append of moved
        // molecules.
        int popcount = 0;     // stored
        hsize_t fpIndex = 0;  // stored
        bool smilesChanged = false;
    };
    std::vector<Found> found;
    std::vector<uint32_t> fresh;
    std::set<int> modifiedPopCounts;
    // Going through the batch in sorted order leaves `fresh` grouped by popcount, as
    // _saveFpMolData expects.
    for (uint32_t pos : batch.sorted) {
        const auto rows = _molDataTable->getIndexOfMolDataFromID(std::get<0>(fingerprints[pos]));
        if (rows.empty()) {
            fresh.push_back(pos);
            modifiedPopCounts.insert(popcountOf(pos));
        } else {
            found.push_back({pos, rows[0]});
        }
    }
    {
        // Read the stored rows in row order, a block at a time: consecutive
        // rows share a compressed chunk of the table.
        std::vector<size_t> byRow(found.size());
        // Indices are sorted instead of `found` itself, whose batch order is still needed when the
        // moved molecules are appended.
        for (size_t k = 0; k < found.size(); ++k) byRow[k] = k;
        std::sort(byRow.begin(), byRow.end(), [&](size_t a, size_t b) { return found[a].row < found[b].row; });
        std::vector<TMolData> stored(std::min(found.size(), kRowsPerBlock));
        std::vector<hsize_t> rows;
        for (size_t begin = 0; begin < byRow.size(); begin += stored.size()) {
            const size_t count = std::min(stored.size(), byRow.size() - begin);
            rows.clear();
            for (size_t j = 0; j < count; ++j) rows.push_back(found[byRow[begin + j]].row);
            _molDataTable->readRows(rows, stored.data());
            for (size_t j = 0; j < count; ++j) {
                Found& f = found[byRow[begin + j]];
                const TMolData& row = stored[j];
                f.popcount = row.popcount;
                f.fpIndex = row.fpIndex;
                // The stored place is checked before it is used to address a bin: the popcount
                // must be a listed one and the offset must fall on an entry boundary. Whether the
                // offset lies within the bin is tested once that bin is open.
                if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), row.popcount) ||
                    row.fpIndex % _CFPSize != 0) {
                    _throwDamaged("MoleculeDataTable row " + std::to_string(f.row) + " ('" +
                                  std::get<0>(fingerprints[f.pos]) + "') names popcount " +
                                  std::to_string(row.popcount) + " and word offset " + std::to_string(row.fpIndex) +
                                  ", which is no entry of a listed bin");
                }
                f.smilesChanged = std::get<2>(fingerprints[f.pos]) !=
                                  std::string(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
            }
        }
    }

    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group.get(), _popCountBinsGroupName));
    std::map<int, std::unique_ptr<H5::Group>> bins;
    auto binGroup = [&](int popcount) -> H5::Group* {
        auto& g = bins[popcount];
        // Groups are opened on first use and kept in the map. This also creates the group of a
        // popcount that the database did not have before.
        if (!g) g.reset(utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(popcount)));
        return g.get();
    };

    // Rows to rewrite: (row, index into `found`); the row takes the new SMILES
    // and the molecule's current popcount and word offset.
    std::vector<std::pair<hsize_t, size_t>> rowWrites;
    std::map<int, std::vector<size_t>> moves;  // new popcount -> indices into `found`, in batch order
    // Entries are visited in the order they are stored, so moves are merely flagged during that
    // pass; the loop after it collects them in batch order.
    std::vector<uint8_t> moved(found.size(), 0);
    {
        // Visit the stored entries bin by bin in word order, through one open
        // dataset per bin, so that each chunk is read and written once.
        std::vector<size_t> byEntry(found.size());
        for (size_t k = 0; k < found.size(); ++k) byEntry[k] = k;
        std::sort(byEntry.begin(), byEntry.end(), [&](size_t a, size_t b) {
            return std::make_pair(found[a].popcount, found[a].fpIndex) <
                   std::make_pair(found[b].popcount, found[b].fpIndex);
        });
        std::vector<uint64_t> existing(_CFPSize);
        H5::DataSet data;
        hsize_t dataWords = 0;
        int openPopcount = 0;
        for (size_t j = 0; j < byEntry.size(); ++j) {
            const size_t k = byEntry[j];
            const Found& f = found[k];
            const uint64_t* cfp = cfpOf(f.pos);
            const int newPopcount = popcountOf(f.pos);
            // Both bins are noted even when the molecule turns out to be unchanged, so the
            // clustering step gets to see each bin that the batch names.
            modifiedPopCounts.insert(newPopcount);
            modifiedPopCounts.insert(f.popcount);
            // The test for the first round is needed because 0 is a valid popcount: a first entry
            // from bin 0 would otherwise equal the initial openPopcount and no dataset would be
            // opened.
            if (j == 0 || f.popcount != openPopcount) {
                openPopcount = f.popcount;
                H5::Group* oldBin = binGroup(f.popcount);
                if (!oldBin->nameExists("cfpData")) _throwDamaged(binName(f.popcount) + "/cfpData is missing");
                data = oldBin->openDataSet("cfpData");
                dataWords = utils::checkedWordDataset(data);
            }
            if (f.fpIndex + _CFPSize > dataWords) {
                _throwDamaged("MoleculeDataTable row " + std::to_string(f.row) + " names word " +
                              std::to_string(f.fpIndex) + " of " + binName(f.popcount) + "/cfpData, which has " +
                              std::to_string(dataWords) + " words");
            }
            utils::readWordsAt(data, f.fpIndex, _CFPSize, existing.data());
            // Makes sure that the row and the entry belong together before anything is written to
            // the entry; a wrong offset would otherwise overwrite another molecule. Earlier
            // entries may have been rewritten by now, so the operation has to be rolled back when
            // this throws.
            if (!std::equal(existing.begin(), existing.begin() + _molIdOffset, cfp)) {
                _throwDamaged("MoleculeDataTable row " + std::to_string(f.row) + " ('" +
                              std::get<0>(fingerprints[f.pos]) + "') points to the entry at word " +
                              std::to_string(f.fpIndex) + " of " + binName(f.popcount) +
                              "/cfpData, which holds another id");
            }
            if (newPopcount == f.popcount) {
                // Id and popcount are known to be equal here, so only the fingerprint words are
                // compared. A change of the SMILES alone leaves the entry, and its compressed
                // chunk, unwritten.
                if (!std::equal(existing.begin() + _molIdOffset, existing.begin() + _CFPPopCountIndex,
                                cfp + _molIdOffset)) {
                    utils::writeWordsAt(data, f.fpIndex, _CFPSize, cfp);
                }
                if (f.smilesChanged) rowWrites.emplace_back(f.row, k);
            } else {
                // Vacate: the id words stay, everything else becomes zero.
                std::fill(existing.begin() + _molIdOffset, existing.end(), 0);
                utils::writeWordsAt(data, f.fpIndex, _CFPSize, existing.data());
                moved[k] = 1;
            }
        }
    }
    for (size_t k = 0; k < found.size(); ++k) {
        if (moved[k]) moves[popcountOf(found[k].pos)].push_back(k);
    }

    // Moved molecules: one extension per destination bin, in batch order.
    bool newBins = false;
    std::vector<uint64_t> run;
    for (const auto& entry : moves) {
        const int popcount = entry.first;
        H5::Group* bin = binGroup(popcount);
        // Moved molecules are placed after the existing entries; slots vacated in the destination
        // bin are not filled again.
        const hsize_t index = utils::sizeOfFingerPrintDatasetInH5(bin, "cfpData");
        run.resize(entry.second.size() * _CFPSize);
        for (size_t j = 0; j < entry.second.size(); ++j) {
            Found& f = found[entry.second[j]];
            std::copy_n(cfpOf(f.pos), _CFPSize, run.data() + j * _CFPSize);
            // From here on `found` describes the new place, which is what fillRow writes into the
            // molecule's row further down.
            f.popcount = popcount;
            f.fpIndex = index + j * _CFPSize;
            rowWrites.emplace_back(f.row, entry.second[j]);
        }
        utils::appendFingerPrintDatasetToH5(bin, "cfpData", run.data(), run.size(), _CFPSize);
        if (std::find(_popCountBins.begin(), _popCountBins.end(), popcount) == _popCountBins.end()) {
            _popCountBins.push_back(popcount);
            newBins = true;
        }
    }
    if (newBins) {
        std::sort(_popCountBins.begin(), _popCountBins.end());
        _writePopCountArray();
    }
    // Sorted by row number, so that neighbouring rows are written together. A row occurs at most
    // once, since a molecule was noted either as moved or for its changed SMILES in place.
    std::sort(rowWrites.begin(), rowWrites.end());
    {
        std::vector<TMolData> block(std::min(rowWrites.size(), kRowsPerBlock));
        std::vector<hsize_t> rows;
        for (size_t begin = 0; begin < rowWrites.size(); begin += block.size()) {
            const size_t count = std::min(block.size(), rowWrites.size() - begin);
            rows.clear();
            for (size_t j = 0; j < count; ++j) {
                const Found& f = found[rowWrites[begin + j].second];
                fillRow(block[j], fingerprints[f.pos], f.popcount, f.fpIndex);
                rows.push_back(rowWrites[begin + j].first);
            }
            _molDataTable->writeRows(rows, block.data());
        }
    }
    bins.clear();
    binsGroup.reset();

    _saveFpMolData(fingerprints, batch, fresh);
    // A move changes two bins, and both are in the set. A failure in the clustering fails the
    // whole update, not just this step, because the scope is still uncommitted.
    _innerClusteringAgent->performInnerClusteringAfterUpdate(modifiedPopCounts);
    scope.commit();
}

void FingerprintStore::performInnerClusteringAndWrite() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("cluster the database");
    if (!_innerClusteringAgent) {
        utils::emitLine(utils::MessageStream::Out, "Inner clustering not allowed!");
        return;
    }
    OperationScope scope(*this, "perform_clustering_write");
    _innerClusteringAgent->performInnerClusteringAndWrite();
    scope.commit();
}

// Clusters the bins again with another threshold. The range is checked before the scope opens, so
// a bad value does not put the store into its failed state.
void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("cluster the database");
    if (!_innerClusteringAgent) {
        utils::emitLine(utils::MessageStream::Out, "Inner clustering not allowed!");
        return;
    }
    checkClusterThreshold(threshold);
    OperationScope scope(*this, "redo_clustering_write");
    const float previous = _innerClusteringThreshold;
    try {
        _innerClusteringAgent->reDoInnerClusteringInMemory(threshold);
    } catch (...) {
        // The agent may have set the new threshold before it failed. Putting the old one back
        // keeps the member in line with a file that will be rolled back.
        _innerClusteringThreshold = previous;
        throw;
    }
    scope.commit();
}

// Loads the clusters for searching in memory, in read-only mode; in the other modes the call
// returns without doing anything. With `onlyClusterFPs`, the member fingerprints are left out.
void FingerprintStore::loadDataInMemory(bool onlyClusterFPs) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("load the database into memory");
    if (_file_mode != "r") return;
    // A reload frees the old records first, which would leave the engine with pointers to freed
    // memory.
    if (_imageInUse) {
        throw std::runtime_error("cannot reload the in-memory image of '" + _filename +
                                 "': a search engine is using it");
    }
    freeMemory();
    _populateDataInMemory(onlyClusterFPs);
}

bool FingerprintStore::_populateDataInMemory(bool onlyClusterFPs) {
    if (!_root_group->nameExists(_popCountBinsGroupName)) {
        throw std::runtime_error(inconsistentPath(_popCountBinsGroupName));
    }
    H5::Group binsGroup = _root_group->openGroup(_popCountBinsGroupName);
    // The array is stored in the member before it is filled, so if a bin turns out to be damaged,
    // freeMemory can still release the records loaded before it. The parentheses value-initialise
    // the records, which matters for bins without clusters: their record is not written to.
    _fp_inner_clusters_by_popcount = new utils::dt_inner_clusters_fingerprints[_popCountBins.size()]();
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        const std::string name = _getPopCountGroupName(_popCountBins[i]);
        if (!binsGroup.nameExists(name)) throw std::runtime_error(inconsistentPath(name));
        _populateClustersInMemory(_popCountBins[i], &_fp_inner_clusters_by_popcount[i], onlyClusterFPs);
    }
    _checkMemberCount();
    return true;
}

// Reads one bin's clusters into a record. The output is assigned at the very end, after all
// checks; if one throws, the buffers are freed by their owners and the output is unchanged. A bin
// that has no clusters group, or lacks the fingerprint or member dataset, also leaves it
// unchanged.
void FingerprintStore::_populateClustersInMemory(int popCount,
                                                 utils::dt_inner_clusters_fingerprints* inner_clusters_fingerprints,
                                                 bool onlyClusterFPs) {
    H5::Group bin = _root_group->openGroup(_popCountBinsGroupName).openGroup(_getPopCountGroupName(popCount));
    if (!bin.nameExists(_clustersGroupName)) return;
    H5::Group clusters = bin.openGroup(_clustersGroupName);
    std::vector<int> clusterIDs;
    if (!utils::readDataSetFromH5<int>(&clusters, _ClusterIdDataSetName, H5::PredType::NATIVE_INT, clusterIDs)) {
        throw std::runtime_error(inconsistentPath(_ClusterIdDataSetName));
    }
    if (!clusters.nameExists(_clustersFPGroupName) || !clusters.nameExists(_fpArrayInClusterGroupName)) return;

    utils::dt_inner_clusters_fingerprints record;
    record.popCount = popCount;
    record.num_clusters = clusterIDs.size();
    const hsize_t clusterWords = utils::sizeOfFingerPrintDatasetInH5(&clusters, _clustersFPGroupName);
    const hsize_t memberWords = utils::sizeOfFingerPrintDatasetInH5(&clusters, _fpArrayInClusterGroupName);
    // Must come before _checkClusterOffsets, which reads one word per cluster id from this buffer
    // and would run past its end if the ids outnumbered the fingerprints.
    if (clusterWords != record.num_clusters * _CFPSize) {
        _throwDamaged(binName(popCount) + "/clusters has " + std::to_string(clusterIDs.size()) + " cluster ids but " +
                      std::to_string(clusterWords) + " words of cluster fingerprints");
    }
    record.num_fps = memberWords / _CFPSize;
    // At least one word is requested, because malloc(0) may return null, which would be taken for
    // a lack of memory below.
    std::unique_ptr<uint64_t, FreeDeleter> clusterFp(
        static_cast<uint64_t*>(std::malloc(std::max<hsize_t>(clusterWords, 1) * sizeof(uint64_t))));
    std::unique_ptr<uint64_t, FreeDeleter> fp;
    if (!clusterFp) throw std::bad_alloc();
    if (clusterWords > 0) {
        utils::getFingerprintFromIndex(&clusters, _clustersFPGroupName, 0, clusterWords, clusterFp.get());
    }
    // Without the members `fp` stays null, yet num_fps still holds their number and the offsets
    // are checked against the dataset's size.
    if (!onlyClusterFPs) {
        fp.reset(static_cast<uint64_t*>(std::malloc(std::max<hsize_t>(memberWords, 1) * sizeof(uint64_t))));
        if (!fp) throw std::bad_alloc();
        if (memberWords > 0)
            utils::getFingerprintFromIndex(&clusters, _fpArrayInClusterGroupName, 0, memberWords, fp.get());
    }
    // The record only borrows the buffer for the check; the owning pointer still frees it if the
    // check throws. Ownership passes with the release calls, after the last step that can fail.
    record.clusterFp = clusterFp.get();
    _checkClusterOffsets(record, memberWords);
    if (fp) _checkMembers(popCount, fp.get(), memberWords, 0);
    record.clusterFp = clusterFp.release();
    record.fp = fp.release();
    *inner_clusters_fingerprints = record;
}

// Opens the groups that readClusterMembers reads from, so it has to be called before that method.
// Bins without clusters get no element in the clusters map.
void FingerprintStore::initH5GroupsMappingForPopCountBins() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("open the popcount bins");
    _popCountBinsGroup.reset(utils::createOrOpenGroup(_root_group.get(), _popCountBinsGroupName));
    for (int p : _popCountBins) {
        const std::string name = _getPopCountGroupName(p);
        if (!_popCountBinsGroup->nameExists(name)) throw std::runtime_error(inconsistentPath(name));
        auto bin = std::make_unique<H5::Group>(_popCountBinsGroup->openGroup(name));
        if (bin->nameExists(_clustersGroupName)) {
            _popCountToClustersGroupMap[p] = std::make_unique<H5::Group>(bin->openGroup(_clustersGroupName));
        }
        _popCountToGroupMap[p] = std::move(bin);
    }
}

// Reads members straight from the file. The range is half-open and counted in words, with its
// start on an entry boundary, as the cluster end offsets give it: from 38 to 95 with 19-word
// entries is three members. `out` must have room for the whole range. The entries are checked
// after the read, so `out` may already be filled when damage is reported.
void FingerprintStore::readClusterMembers(int popCount, uint64_t fpStartIndex, uint64_t fpEndIndex, uint64_t* out) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("read cluster members");
    const auto it = _popCountToClustersGroupMap.find(popCount);
    if (it == _popCountToClustersGroupMap.end()) {
        throw std::runtime_error("no clusters are open for popcount " + std::to_string(popCount) + " in '" + _filename +
                                 "'");
    }
    // Both offsets are unsigned, so the subtraction below would wrap round to a huge count for a
    // reversed range.
    if (fpEndIndex < fpStartIndex) {
        throw std::runtime_error("invalid member range [" + std::to_string(fpStartIndex) + ", " +
                                 std::to_string(fpEndIndex) + ") for popcount " + std::to_string(popCount));
    }
    if (fpEndIndex > fpStartIndex) {
        utils::getFingerprintFromIndex(it->second.get(), _fpArrayInClusterGroupName, fpStartIndex,
                                       fpEndIndex - fpStartIndex, out);
        _checkMembers(popCount, out, fpEndIndex - fpStartIndex, fpStartIndex);
    }
}

// Allocates the buffer for readClusterMembers and hands it to the caller, who has to release it
// with free(). An empty range still yields a non-null pointer. The offsets are int here, so larger
// ones need readClusterMembers itself.
uint64_t* FingerprintStore::getFPsForCluster(int popCount, int fpStartIndex, int fpEndIndex) {
    if (fpStartIndex < 0 || fpEndIndex < fpStartIndex) {
        throw std::runtime_error("invalid member range [" + std::to_string(fpStartIndex) + ", " +
                                 std::to_string(fpEndIndex) + ") for popcount " + std::to_string(popCount));
    }
    const size_t words = static_cast<size_t>(fpEndIndex - fpStartIndex);
    std::unique_ptr<uint64_t, FreeDeleter> out(static_cast<uint64_t*>(std::malloc(std::max<size_t>(words, 1) * 8)));
    if (!out) throw std::bad_alloc();
    readClusterMembers(popCount, static_cast<uint64_t>(fpStartIndex), static_cast<uint64_t>(fpEndIndex), out.get());
    return out.release();
}

namespace {

// The entries of a bin's "cfpData", whole.
std::vector<uint64_t> readAllWords(H5::Group& group, const std::string& name) {
    H5::DataSet data = group.openDataSet(name);
    std::vector<uint64_t> words(utils::checkedWordDataset(data));
    if (!words.empty()) utils::readWordsAt(data, 0, words.size(), words.data());
    return words;
}

}  // namespace

// Tells whether a bin's clusters can belong to its present entries, judging by counts and offsets
// and not by content. Any missing, unreadable or inconsistent dataset gives false and no
// exception, so damage counts as a mismatch here. checkIntegrity compares the contents.
bool FingerprintStore::binClustersMatchMembers(H5::Group& bin, int popCount) {
    try {
        uint64_t entries = 0;
        if (bin.nameExists("cfpData")) {
            const std::vector<uint64_t> words = readAllWords(bin, "cfpData");
            // Steps from popcount word to popcount word; entries where it is zero, such as vacated
            // ones, are not counted.
            for (size_t w = _CFPPopCountIndex; w < words.size(); w += _CFPSize) entries += words[w] != 0 ? 1 : 0;
        }
        // A bin that has no clusters group matches only when it has no live entries either.
        if (!bin.nameExists(_clustersGroupName)) return entries == 0;
        H5::Group clusters = bin.openGroup(_clustersGroupName);
        std::vector<int> ids;
        if (!utils::readDataSetFromH5<int>(&clusters, _ClusterIdDataSetName, H5::PredType::NATIVE_INT, ids)) {
            return false;
        }
        if (entries == 0) return ids.empty();
        if (!clusters.nameExists(_clustersFPGroupName) || !clusters.nameExists(_fpArrayInClusterGroupName)) {
            return false;
        }
        utils::dt_inner_clusters_fingerprints record;
        record.popCount = popCount;
        record.num_clusters = ids.size();
        std::vector<uint64_t> clusterFp = readAllWords(clusters, _clustersFPGroupName);
        H5::DataSet members = clusters.openDataSet(_fpArrayInClusterGroupName);
        const uint64_t memberWords = utils::checkedWordDataset(members);
        // The first comparison also protects _checkClusterOffsets, which reads one end offset per
        // cluster id. The second expects exactly one member for each live entry.
        if (clusterFp.size() != ids.size() * _CFPSize || memberWords != entries * _CFPSize) return false;
        record.clusterFp = clusterFp.data();
        _checkClusterOffsets(record, memberWords);
        return true;
    } catch (const std::exception&) {
        return false;
    } catch (const H5::Exception&) {
        return false;
    }
}

// Collects problems as text instead of stopping at the first; an empty result means that none was
// found. The bins are examined first and leave a summary of their entries. The table rows are then
// matched to that summary, entries without a row are reported, and last the stored id index is
// compared with the rows.
std::vector<std::string> FingerprintStore::checkIntegrity() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("check the database file");
    std::vector<std::string> problems;
    // An exception ends the section it arose in and becomes one problem of the list; the sections
    // after it still run.
    auto guarded = [&problems](const std::string& where, const std::function<void()>& check) {
        try {
            check();
        } catch (const std::exception& e) {
            problems.push_back(where + ": " + e.what());
        } catch (const H5::Exception& e) {
            problems.push_back(where + ": " + utils::describeH5Exception(e));
        }
    };
    const size_t idWords = _molIdOffset, idBytes = static_cast<size_t>(_molIdMaxLength) + 1;
    // Per bin: the id words and popcount word of every entry, to check the rows against.
    std::map<int, std::vector<uint64_t>> heads;
    // Counts, for each entry of a bin, the rows that point to it. An entry in use should end up
    // with exactly one.
    std::map<int, std::vector<uint8_t>> referenced;
    const size_t headSize = idWords + 1;

    for (int p : _popCountBins) {
        const std::string where = binName(p);
        guarded(where, [&] {
            H5::Group bin = _root_group->openGroup(_popCountBinsGroupName).openGroup(_getPopCountGroupName(p));
            if (!bin.nameExists("cfpData")) throw std::runtime_error("cfpData is missing");
            const std::vector<uint64_t> words = readAllWords(bin, "cfpData");
            if (words.size() % _CFPSize != 0) throw std::runtime_error("cfpData is not a whole number of entries");
            const size_t n = words.size() / _CFPSize;
            std::vector<uint64_t>& head = heads[p];
            head.resize(n * headSize);
            referenced[p].assign(n, 0);
            std::vector<std::vector<uint64_t>> live;
            for (size_t k = 0; k < n; ++k) {
                const uint64_t* e = words.data() + k * _CFPSize;
                std::copy_n(e, idWords, head.data() + k * headSize);
                head[k * headSize + idWords] = e[_CFPPopCountIndex];
                uint64_t bits = 0;
                for (size_t w = _molIdOffset; w < _CFPPopCountIndex; ++w) bits += __builtin_popcountll(e[w]);
                const uint64_t pc = e[_CFPPopCountIndex];
                // Zero is allowed besides the bin's own popcount, for vacated entries. Their
                // fingerprint words must then be zero as well, as the bit count has to equal the
                // stored word.
                if ((pc != 0 && pc != static_cast<uint64_t>(p)) || bits != pc) {
                    problems.push_back(where + "/cfpData: the entry at word " + std::to_string(k * _CFPSize) +
                                       " has popcount word " + std::to_string(pc) + " and " + std::to_string(bits) +
                                       " set bits");
                }
                if (std::memchr(e, 0, idBytes) == nullptr || reinterpret_cast<const char*>(e)[0] == '\0') {
                    problems.push_back(where + "/cfpData: the id of the entry at word " + std::to_string(k * _CFPSize) +
                                       " is empty or not terminated");
                }
                if (pc != 0) live.emplace_back(e, e + _CFPSize);
            }
            // The mark stands for the threshold the bin was clustered with. If it is missing or
            // differs from the store's, the bin still awaits clustering, and a difference between
            // members and entries is not reported as a problem.
            const bool upToDate =
                bin.attrExists("innerClusteringThreshold") &&
                utils::get_scaler_attribute<float>(&bin, "innerClusteringThreshold") == _innerClusteringThreshold;
            utils::dt_inner_clusters_fingerprints record;
            _populateClustersInMemory(p, &record, false);
            // Takes over the two buffers right after loading, so that they are freed even when a
            // later step of this section throws.
            std::unique_ptr<uint64_t, FreeDeleter> clusterFp(record.clusterFp), fp(record.fp);
            std::vector<std::vector<uint64_t>> members;
            uint64_t start = 0;
            for (unsigned long c = 0; c < record.num_clusters; ++c) {
                const uint64_t end = record.clusterFp[c * _CFPSize];
                // A cluster's fingerprint must be the bitwise OR of its members' fingerprints:
                // members with the bits 0101 and 0011 need a cluster with 0111.
                std::vector<uint64_t> unionWords(_fpSize, 0);
                for (uint64_t w = start; w < end; w += _CFPSize) {
                    members.emplace_back(record.fp + w, record.fp + w + _CFPSize);
                    for (size_t k = 0; k < _fpSize; ++k) unionWords[k] |= record.fp[w + _molIdOffset + k];
                }
                if (!std::equal(unionWords.begin(), unionWords.end(), record.clusterFp + c * _CFPSize + _molIdOffset)) {
                    problems.push_back(where + "/clusters/clusterFP: cluster " + std::to_string(c) +
                                       " is not the union of its members");
                }
                start = end;
            }
            // Clustering puts the members in another order than the entries, so both lists are
            // sorted before they are compared. Equality then means the same entries, each the same
            // number of times.
            std::sort(live.begin(), live.end());
            std::sort(members.begin(), members.end());
            if (upToDate && members != live) {
                problems.push_back(where + ": the bin is marked clustered, but its " + std::to_string(members.size()) +
                                   " cluster members are not its " + std::to_string(live.size()) +
                                   " entries (run perform_clustering_write to cluster it again)");
            }
        });
    }

    const uint64_t rows = _molDataTable->_nrecords;
    std::unordered_map<std::string, uint64_t> rowOfId;
    guarded("MoleculeDataTable", [&] {
        rowOfId.reserve(rows);
        std::vector<TMolData> block(std::min<uint64_t>(rows, 16384));
        std::vector<uint64_t> encoded(_CFPSize);
        for (uint64_t r0 = 0; r0 < rows; r0 += block.size()) {
            const uint64_t count = std::min<uint64_t>(block.size(), rows - r0);
            std::vector<hsize_t> numbers(count);
            for (uint64_t j = 0; j < count; ++j) numbers[j] = r0 + j;
            _molDataTable->readRows(numbers, block.data());
            for (uint64_t j = 0; j < count; ++j) {
                const TMolData& row = block[j];
                const std::string at = "MoleculeDataTable row " + std::to_string(r0 + j);
                const void* end = std::memchr(row.id, 0, sizeof(row.id));
                // Without a terminator the whole field is taken, so that the copy stays within the
                // row; such a row is reported just below.
                const std::string id(row.id, end ? static_cast<const char*>(end) - row.id : sizeof(row.id));
                if (end == nullptr || id.empty() || id.size() > static_cast<size_t>(_molIdMaxLength)) {
                    problems.push_back(at + ": the id is empty, too long or not terminated");
                    continue;
                }
                // The map keeps the first row with this id. The later row is reported but still
                // goes through the checks below, since its entry may be wrong as well.
                if (!rowOfId.emplace(id, r0 + j).second) {
                    problems.push_back(at + ": the id '" + id + "' is also in row " + std::to_string(rowOfId[id]));
                }
                const auto bin = heads.find(row.popcount);
                // The summary is also missing for a listed bin whose section failed before it was
                // made, so one damaged bin can bring up this message for each of its rows.
                if (bin == heads.end()) {
                    problems.push_back(at + " ('" + id + "'): popcount " + std::to_string(row.popcount) +
                                       " has no bin");
                    continue;
                }
                const uint64_t k = row.fpIndex / _CFPSize;
                if (row.fpIndex % _CFPSize != 0 || k >= referenced[row.popcount].size()) {
                    problems.push_back(at + " ('" + id + "'): word offset " + std::to_string(row.fpIndex) +
                                       " is no entry of " + binName(row.popcount));
                    continue;
                }
                // Builds the id words as an entry stores them: the bytes of the id, then zeros up
                // to the end of the words. The buffer is reused, so without the fill a shorter id
                // would keep the end of the previous one and not match.
                std::fill(encoded.begin(), encoded.end(), 0);
                std::memcpy(encoded.data(), id.data(), std::min(id.size(), idWords * 8));
                const uint64_t* head = bin->second.data() + k * headSize;
                if (!std::equal(encoded.begin(), encoded.begin() + idWords, head) ||
                    head[idWords] != static_cast<uint64_t>(row.popcount)) {
                    problems.push_back(at + " ('" + id + "'): the entry at word " + std::to_string(row.fpIndex) +
                                       " of " + binName(row.popcount) + " holds another molecule");
                    continue;
                }
                // The count goes up whether or not it is reported; the first row passes, and any
                // later one pointing to the same entry is a problem.
                if (referenced[row.popcount][k]++ != 0) {
                    problems.push_back(at + " ('" + id + "'): the entry at word " + std::to_string(row.fpIndex) +
                                       " of " + binName(row.popcount) + " belongs to another row too");
                }
            }
        }
    });
    for (const auto& bin : heads) {
        const std::vector<uint8_t>& used = referenced[bin.first];
        for (size_t k = 0; k < used.size(); ++k) {
            // Vacated entries have a zero popcount word and rightly belong to no row, so they are
            // skipped. Rows rejected above before they were counted leave their entry to be
            // reported here as well.
            if (!used[k] && bin.second[k * headSize + idWords] != 0) {
                problems.push_back(binName(bin.first) + "/cfpData: the entry at word " + std::to_string(k * _CFPSize) +
                                   " belongs to no row of MoleculeDataTable");
            }
        }
    }

    guarded(MolDataTable::mol_id_index_table_name, [&] {
        // The stored index is optional, so a file without it has no problem to report.
        if (!_root_group->nameExists(MolDataTable::mol_id_index_table_name)) return;
        const std::string layout =
            MolDataTable::tableLayoutProblem(_root_group.get(), MolDataTable::mol_id_index_table_name, true);
        if (!layout.empty()) throw std::runtime_error(layout);
        H5::DataSet table = _root_group->openDataSet(MolDataTable::mol_id_index_table_name);
        const hsize_t n = utils::extent1D(table);
        if (n != rows) return;  // stale: ignored by every reader and replaced by the next build
        std::vector<TMolIdIndex> index(n);
        const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
        const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
        if (n > 0 && H5TBread_records(_root_group->getId(), MolDataTable::mol_id_index_table_name, 0, n,
                                      sizeof(TMolIdIndex), offsets, sizes, index.data()) < 0) {
            throw std::runtime_error("cannot be read");
        }
        for (hsize_t k = 0; k < n; ++k) {
            const void* end = std::memchr(index[k].id, 0, sizeof(index[k].id));
            const std::string id(index[k].id, end ? static_cast<const char*>(end) - index[k].id : 64);
            const auto it = rowOfId.find(id);
            // Covers both an id that no row holds and an id that is mapped to the wrong row.
            if (it == rowOfId.end() || it->second != index[k].index) {
                problems.push_back(std::string(MolDataTable::mol_id_index_table_name) + " row " + std::to_string(k) +
                                   ": maps '" + id + "' to row " + std::to_string(index[k].index) +
                                   ", which does not hold it");
            }
        }
    });
    return problems;
}
