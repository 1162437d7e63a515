#pragma once
// FingerprintStore: the handle on one database file. Opens or creates the
// HDF5 file in mode "w" (create or empty), "a" (read and write) or "r" (read
// only), owns its HDF5 objects, the molecule data table and the clustering
// agent, and appends and updates molecules.
//
// The class is implemented by job, in this folder:
//   fpstore.cpp          opening, settings, closing, lookups by id, operations
//   storeOpenChecks.cpp  the checks of a file's root attributes and bins at opening
//   storeAppend.cpp      checking and encoding batches (storeBatch.h), appending them
//   storeUpdate.cpp      replacing stored molecules
//   storeDelete.cpp      deleting molecules
//   storeListing.cpp     listing molecules and bin entries, for export
//   storeReads.cpp       reading the clusters for a search (the image, storeImage.h)
//   storeIntegrity.cpp   the full read-only check of a file
//   storeSmiles.cpp      the SMILES store's upgrade from the molecule table
//   storeProperties.cpp  the kept properties, written and read by id
// Every writing call runs as one operation of the undo journal
// (storeOperation.h, journal/fileDriver.h): it happens entirely or, after a
// failure or a kill, not at all; beginOperation() makes several calls one.

#include <H5Cpp.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/progress.h"
#include "clustering/innerClustering.h"
#include "format/layout.h"
#include "format/molDataTable.h"
#include "format/propertyStore.h"
#include "store/storeBatch.h"
#include "store/storeImage.h"
#include "store/storeOperation.h"
#include "utils/h5_utils.h"

namespace store {

class FingerprintStore {
public:
    // Opens `filename` in `mode`. molIdMaxLength, fpSize (in bits), fp_params,
    // info and clusterThreshold are used only in mode "w"; otherwise the
    // file's settings apply. clusterMode and clusterParallel configure the
    // clustering agent in modes "w" and "a".
    // Throws std::invalid_argument for an unknown mode or a negative size,
    // std::runtime_error for an invalid clustering mode (before the file is
    // touched), a file that cannot be opened or created (naming the file), or
    // a file that was not made by this system.
    FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                     std::string fp_params, std::string info, float clusterThreshold, std::string clusterMode,
                     bool clusterParallel);
    ~FingerprintStore();
    FingerprintStore(const FingerprintStore&) = delete;
    FingerprintStore& operator=(const FingerprintStore&) = delete;

    // Releases every HDF5 object and closes the file. A second call does
    // nothing. Closing after a call failed part-way rolls that call back.
    void close();
    bool isOpen() const { return _file != nullptr; }

    bool magicNumberExists();
    bool setMagicNumber();
    // Sets and writes the info text in modes "w" and "a"; in mode "r" prints a
    // warning and returns false.
    bool setInfo(std::string info);

    int getMolIdMaxLength() const { return _layout.molIdMaxLength; }
    int getFPBitsSize() const { return static_cast<int>(_layout.fpBits()); }
    float getInnerClusteringThreshold() const { return _innerClusteringThreshold; }
    std::string getFingerprintParameters() const { return _fp_params; }
    std::string getInfo() const { return _info; }
    // A random id written when the file was created ("" for files of older
    // builds): tells databases apart, such as the shards of a sharded one.
    const std::string& databaseId() const { return _databaseId; }
    uint64_t getNumberOfMolecules() const { return _molDataTable ? _molDataTable->_nrecords : 0; }
    const format::RecordLayout& layout() const { return _layout; }
    // The popcounts that have a bin, increasing.
    const std::vector<int>& popCountBins() const { return _popCountBins; }
    const std::string& filename() const { return _filename; }

    // Makes sure the id index is built (loaded when stored and valid).
    void buildMolIdToIndexMap();
    // Scans the molecule table and stores the id index in the file (modes
    // "w" and "a"; in mode "r" it only builds it in memory). Replaces a stored
    // index, also one that is wrong.
    void buildMolIdIndexTable();

    // Runs the writing calls that follow, until commitOperation() or
    // abandonOperation(), as one operation `name` of the undo journal: they
    // happen entirely or, after a failure or a kill, not at all. A call that
    // throws inside it abandons it. Throws std::runtime_error when one is
    // open already, in mode "r" or after close().
    void beginOperation(const std::string& name);
    // Commits the open operation (does nothing without one). Throws
    // base::InterruptedOperationError when a call inside it failed.
    void commitOperation();
    // Ends the open operation uncommitted: closing the store rolls back what
    // it wrote (does nothing without one).
    void abandonOperation();

    // Appends a batch of molecules. The whole batch is checked and encoded
    // before anything is written (an id longer than the file's id field, up
    // to base::kMaxIdBytes, widens the file first: storeWiden.cpp): an id of
    // more than base::kMaxIdBytes bytes, a SMILES of 1024
    // bytes or more, or a fingerprint text that is invalid or longer than the
    // store's fingerprint length is refused with std::invalid_argument naming
    // the molecule and its position, and the file is left unchanged. Appending
    // to a clustered bin marks it as needing clustering again.
    // Throws std::runtime_error in mode "r" or after close().
    void AppendFingerprints(const std::vector<FingerprintTriple>& fingerprints);

    // Gives stored molecules new fingerprints and SMILES and appends the
    // molecules whose ids are not stored yet; then clusters every touched bin
    // again. A molecule whose popcount changes moves to its new bin and leaves
    // a vacated entry (id words kept, all other words zero) behind; its row
    // keeps its number. The batch is checked like an append and must not hold
    // an id twice (std::invalid_argument); mode "r" and a closed store throw
    // std::runtime_error before any work.
    void updateFingerprints(const std::vector<FingerprintTriple>& fingerprints);

    // The same with packed fingerprints, molecule by molecule: a molecule that
    // the text calls would refuse (a bad id, SMILES or fingerprint, an id
    // repeated in the batch, and for an append an id already stored) is left
    // out and returned with its reason; the others are stored. Closed stores,
    // mode "r" and fingerprint rows of the wrong width throw as above.
    std::vector<Refusal> appendPacked(const PackedBatch& batch);
    std::vector<Refusal> updatePacked(const PackedBatch& batch);

    // Deletes the molecules of `ids` (each once; unknown ids are returned,
    // not an error) and clusters their bins again, as one operation: their
    // entries are vacated and their table rows removed.
    std::vector<std::string> deleteMolecules(const std::vector<std::string>& ids);
    // Rows [start, start + count) of the molecule table as (id, SMILES).
    std::vector<std::pair<std::string, std::string>> molecules(uint64_t start, uint64_t count);
    // The ids and fingerprint words (layout().fpWords a molecule) of the
    // molecules of bin popCount, in entry order; empty for an unknown bin.
    // Entries without a bit set count when a molecule's table row names them.
    std::pair<std::vector<std::string>, std::vector<uint64_t>> binEntries(int popCount);

    // The stored SMILES of `id`, or "" (with a not-found line on stderr) for
    // an unknown id.
    std::string getSmilesFromID(std::string id);
    // The stored SMILES of each id, in order; nullopt for an unknown id (no
    // message). Throws std::runtime_error after close() or on a read failure.
    std::vector<std::optional<std::string>> getSmilesForIds(const std::vector<std::string>& ids);

    // Kept properties (format/propertyStore.h), opaque texts to the store.
    // setProperties writes the kept names and, for each (id, values) pair,
    // the molecule's values ("" for none), replacing what it had; throws
    // std::invalid_argument naming an id that is not stored (before anything
    // is written), or an id given twice. Modes "w" and "a".
    void setProperties(const std::string& names, const std::vector<std::pair<std::string, std::string>>& values);
    // The kept names, "" when the file keeps none.
    std::string propertyNames();
    // The values of each id, in order; "" for none or an unknown id.
    std::vector<std::string> getProperties(const std::vector<std::string>& ids);

    // One (popcount, entries, clusters) record per bin, by increasing popcount:
    // the bin's fingerprint entries (vacated ones included) and the clusters
    // of its last clustering (0 when never clustered). Throws after close().
    std::vector<std::tuple<int, uint64_t, uint64_t>> binSummary();

    // Clusters the bins that need it (modes "w" and "a"); in mode "r" prints
    // "Inner clustering not allowed!". `progress`, when given, hears of every
    // bin done (in molecules) and may stop the call (OperationStopped; the
    // call is then rolled back).
    void performInnerClusteringAndWrite(const base::Progress* progress = nullptr);
    // Changes the clustering threshold and clusters again (modes "w" and "a").
    void reDoInnerClusteringInMemory(float threshold, const base::Progress* progress = nullptr);

    // Loads the store's own image (mode "r" only; otherwise does nothing):
    // every bin's cluster fingerprints and, unless onlyClusterFPs, their
    // members. Throws std::runtime_error naming a missing group or dataset.
    void loadDataInMemory(bool onlyClusterFPs);
    // The image that loadDataInMemory loaded, or null.
    const StoreImage* image() const { return _image.get(); }
    // Releases the store's image; does nothing when none is loaded.
    void freeMemory();
    // Reads a new image that the caller owns (any mode), checked like
    // loadDataInMemory's.
    std::unique_ptr<StoreImage> readImage(bool onlyClusterFPs);
    // Opens the member datasets of the clustered bins of `popCounts` for
    // reads that check what they read (disk-mode search). The reader uses the
    // store's file: close it before the store.
    std::unique_ptr<DiskMembers> openDiskMembers(const std::vector<int>& popCounts);
    // Opens the member SMILES of the clustered bins of `popCounts` (bin i
    // with members[i] members) for reads of single members (disk mode).
    std::unique_ptr<format::smiles::DiskReader> openDiskSmiles(const std::vector<int>& popCounts,
                                                               const std::vector<uint64_t>& members);
    // Fills in the SMILES store (smilesStore.h) where the file lacks it
    // (written by a build before the store existed), from the molecule table,
    // as one operation (modes "w" and "a"). Clustering does it by itself.
    void upgradeSmilesStore();
    // The bins that lack (a part of) the SMILES store; 0 for a file that has it all.
    uint64_t binsWithoutSmiles();
    // The popcounts of the bins with entries that are not clustered at the
    // store's threshold (appended to since, or never clustered): their new
    // molecules are found by no search until perform_clustering_write.
    // Reads attributes only.
    std::vector<int> binsNeedingClustering();

    // Keeps the bin groups and their "clusters" groups open for getFPsForCluster.
    void initH5GroupsMappingForPopCountBins();
    // The words [fpStartIndex, fpEndIndex) of the bin's "fpArrayInCluster", in
    // a new malloc'ed array that the caller frees. Throws std::runtime_error
    // when the bin has no open "clusters" group or the range is invalid.
    uint64_t* getFPsForCluster(int popCount, int fpStartIndex, int fpEndIndex);
    // The same read into the caller's array of fpEndIndex - fpStartIndex words.
    void readClusterMembers(int popCount, uint64_t fpStartIndex, uint64_t fpEndIndex, uint64_t* out);

    // A full read-only check of the file: every bin's entries, clusters and
    // members, the molecule table against the bins, and a stored id index
    // against the table. Returns one text per problem, empty when the file is
    // sound. Reads the whole file; holds one bin and the ids of all entries
    // in memory.
    std::vector<std::string> checkIntegrity();

    // A bin's group name: "popCountBin_" + popCount.
    static std::string _getPopCountGroupName(int popCount) { return format::names::binGroup(popCount); }

private:
    class IntegrityCheck;
    struct UpdatePlan;
    struct DeletedEntry;

    const std::string MagicFingerPrintNumberValue = "korvane molecular fingerprint database v1.000";
    const std::string MagicFingerPrintNumberKey = "magic-number";
    std::string _filename;
    std::unique_ptr<H5::H5File> _file;
    std::string _file_mode = "r";
    std::string _fp_params;
    std::string _info;
    std::string _databaseId;
    format::RecordLayout _layout;
    float _innerClusteringThreshold = 0.0f;
    std::vector<int> _popCountBins;
    std::unique_ptr<H5::Group> _root_group;
    std::unique_ptr<format::MolDataTable> _molDataTable;
    std::unique_ptr<clustering::InnerClusteringAgent> _innerClusteringAgent;
    std::unique_ptr<StoreImage> _image;
    // Reads kept properties; made by the first getProperties, dropped by a write.
    std::unique_ptr<format::properties::Reader> _propertyReader;
    std::unique_ptr<H5::Group> _popCountBinsGroup;
    std::map<int, std::unique_ptr<H5::Group>> _popCountToGroupMap;
    std::map<int, std::unique_ptr<H5::Group>> _popCountToClustersGroupMap;
    // The operation that failed part-way ("" when none did).
    std::string _failedOperation;
    // An operation that spans several calls (beginOperation), and its name.
    std::unique_ptr<OperationScope> _outer;
    std::string _outerName;

    // The shared frame of every call that may write: takes HDF5's lock,
    // checks that the store is open (and writable when `writable`), runs
    // `body` as the journal operation `operation` and commits it; a body that
    // throws after writing leaves the operation to be rolled back at close.
    template <class Body>
    auto _operation(const char* what, const char* operation, bool writable, Body&& body);

    // listing (storeListing.cpp): whether the table row of `id` names the
    // entry at word fpIndex of the bin of popcount 0.
    bool _holdsEntry(const std::string& id, uint64_t fpIndex);

    // lifecycle (fpstore.cpp)
    void _openFile(unsigned flag);
    std::vector<std::optional<std::string>> _smilesForIds(const std::vector<std::string>& ids);
    // (table row, position in ids) of each id that is stored, by row.
    std::vector<std::pair<uint64_t, size_t>> _rowsOfIds(const std::vector<std::string>& ids);
    bool _writeRootAttributes();
    bool _populateRootAttributes();
    std::string _readDatabaseId() const;
    void _writePopCountArray();
    void _requireOpen(const char* what) const;
    void _requireWritable(const char* what) const;
    // Clusters the bins of `popCounts`; all of them, or only those not
    // clustered at the store's threshold.
    void _cluster(const std::vector<int>& popCounts, bool onlyOutdated, const base::Progress* progress);

    // opening checks (storeOpenChecks.cpp)
    [[noreturn]] void _throwDamaged(const std::string& what) const;
    // The root attributes against each other and their ranges,
    // "popCountArray" (strictly increasing, inside the fingerprint's bits)
    // and a group for every listed bin.
    void _checkLayout();
    void _checkLayoutValues();
    // At opening: no more molecule rows than the file has bytes.
    void _checkRowCount() const;

    // appending (storeAppend.cpp)
    EncodedBatch _encode(const MoleculeView& batch, std::vector<Refusal>* refusals) const;
    // Drops (or, without `refusals`, refuses with std::invalid_argument) every
    // molecule of `accepted` whose id repeats within the batch, and when
    // `known` also one whose id is stored already. Writes nothing.
    void _dropRepeatedIds(const MoleculeView& batch, EncodedBatch& encoded, bool known, std::vector<Refusal>* refusals);
    void _append(const MoleculeView& batch, std::vector<Refusal>* refusals);
    // Appends the molecules at `positions` (ascending popcount) to their bins
    // and their rows to the molecule table.
    void _saveFpMolData(const MoleculeView& batch, const EncodedBatch& encoded, const std::vector<uint32_t>& positions);

    // wider ids (storeWiden.cpp)
    // _encode and _dropRepeatedIds for the records that the batch's ids need:
    // when an id (of up to base::kMaxIdBytes) is longer than the file's id
    // field, the file's records are widened first, inside the running
    // operation, once the batch has passed its checks.
    EncodedBatch _encodeWidening(const MoleculeView& batch, std::vector<Refusal>* refusals, bool known);
    // Re-lays every record of layout `from` as one of layout `to`; writes the
    // layout's root attributes. The caller sets _layout.
    void _widenIds(const format::RecordLayout& from, const format::RecordLayout& to);

    // updating (storeUpdate.cpp)
    void _update(const MoleculeView& batch, std::vector<Refusal>* refusals);
    void _findStored(const MoleculeView& batch, const EncodedBatch& encoded, UpdatePlan& plan);
    void _rewriteStoredEntries(const MoleculeView& batch, const EncodedBatch& encoded, UpdatePlan& plan);
    void _moveEntries(const MoleculeView& batch, const EncodedBatch& encoded, UpdatePlan& plan);
    void _rewriteRows(const MoleculeView& batch, UpdatePlan& plan);

    // deleting (storeDelete.cpp)
    void _readDeletedRows(std::vector<DeletedEntry>& doomed);
    void _vacateEntries(const std::vector<DeletedEntry>& doomed);
    void _leaveClusters(const std::vector<DeletedEntry>& doomed);

    // the SMILES store (storeSmiles.cpp)
    void _upgradeSmilesStore();
    struct SmilesNeeds;
    SmilesNeeds _smilesNeeds();

    // the image (storeReads.cpp)
    void _populateClustersInMemory(int popCount, utils::dt_inner_clusters_fingerprints* inner_clusters_fingerprints,
                                   bool onlyClusterFPs);
};

template <class Body>
auto FingerprintStore::_operation(const char* what, const char* operation, bool writable, Body&& body) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    if (writable) {
        _requireWritable(what);
    } else {
        _requireOpen(what);
    }
    if (_outer) {
        // Part of an operation begun earlier: a failure abandons all of it.
        try {
            return body();
        } catch (...) {
            _outer.reset();
            throw;
        }
    }
    OperationScope scope(_file, _file_mode != "r", operation, _failedOperation);
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        scope.commit();
    } else {
        auto result = body();
        scope.commit();
        return result;
    }
}

}  // namespace store
