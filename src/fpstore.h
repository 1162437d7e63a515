#pragma once
// FingerprintStore: the handle on one database file. Opens or creates the
// HDF5 file in mode "w" (create or empty), "a" (read and write) or "r" (read
// only), owns its HDF5 objects, the molecule data table and the clustering
// agent, and appends molecules to the popcount bins.

#include <H5Cpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "innerClustering.h"
#include "lib.h"
#include "molDataTable.h"

// (molecule id, fingerprint text of '0'/'1', SMILES)
using FingerprintTriple = std::tuple<std::string, std::string, std::string>;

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

    // Releases every HDF5 object and closes the file. A second call does nothing.
    void close();
    bool isOpen() const { return _file != nullptr; }

    bool magicNumberExists();
    bool setMagicNumber();
    // Sets and writes the info text in modes "w" and "a"; in mode "r" prints a
    // warning and returns false.
    bool setInfo(std::string info);

    int getMolIdMaxLength() const { return _molIdMaxLength; }
    int getFPBitsSize() const { return static_cast<int>(_fpSize * 64); }
    float getInnerClusteringThreshold() const { return _innerClusteringThreshold; }
    std::string getFingerprintParameters() const { return _fp_params; }
    std::string getInfo() const { return _info; }
    uint64_t getNumberOfMolecules() const { return _molDataTable ? _molDataTable->_nrecords : 0; }

    // Makes sure the id index is built (loaded when stored and valid).
    void buildMolIdToIndexMap();
    // Scans the molecule table and stores the id index in the file (modes
    // "w" and "a"; in mode "r" it only builds it in memory). Replaces a stored
    // index, also one that is wrong.
    void buildMolIdIndexTable();

    // Appends a batch of molecules. The whole batch is checked and encoded
    // before anything is written: an id of 64 bytes or more, a SMILES of 1024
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

    // The stored SMILES of `id`, or "" (with a not-found line on stderr) for
    // an unknown id.
    std::string getSmilesFromID(std::string id);
    // The stored SMILES of each id, in order; nullopt for an unknown id (no
    // message). Throws std::runtime_error after close() or on a read failure.
    std::vector<std::optional<std::string>> getSmilesForIds(const std::vector<std::string>& ids);

    // One (popcount, entries, clusters) record per bin, by increasing popcount:
    // the bin's fingerprint entries (vacated ones included) and the clusters
    // of its last clustering (0 when never clustered). Throws after close().
    std::vector<std::tuple<int, uint64_t, uint64_t>> binSummary();

    // Clusters the bins that need it (modes "w" and "a"); in mode "r" prints
    // "Inner clustering not allowed!".
    void performInnerClusteringAndWrite();
    // Changes the clustering threshold and clusters again (modes "w" and "a").
    void reDoInnerClusteringInMemory(float threshold);

    // Loads the in-memory image (mode "r" only; otherwise does nothing): every
    // bin's cluster fingerprints and, unless onlyClusterFPs, their members.
    // Throws std::runtime_error naming a missing group or dataset.
    void loadDataInMemory(bool onlyClusterFPs);
    // Keeps the bin groups and their "clusters" groups open for getFPsForCluster.
    void initH5GroupsMappingForPopCountBins();
    // The words [fpStartIndex, fpEndIndex) of the bin's "fpArrayInCluster", in
    // a new malloc'ed array that the caller frees. Throws std::runtime_error
    // when the bin has no open "clusters" group or the range is invalid.
    uint64_t* getFPsForCluster(int popCount, int fpStartIndex, int fpEndIndex);
    // The same read into the caller's array of fpEndIndex - fpStartIndex words.
    void readClusterMembers(int popCount, uint64_t fpStartIndex, uint64_t fpEndIndex, uint64_t* out);

    // Whether the bin's "clusters" group holds exactly its entries of non-zero
    // popcount word, in sound cluster datasets. Reads the whole bin; a read
    // failure counts as a mismatch.
    bool binClustersMatchMembers(H5::Group& bin, int popCount);

    // A full read-only check of the file: every bin's entries, clusters and
    // members, the molecule table against the bins, and a stored id index
    // against the table. Returns one text per problem, empty when the file is
    // sound. Reads the whole file; holds one bin and the ids of all entries
    // in memory.
    std::vector<std::string> checkIntegrity();

    // Checks members of bin popCount as a search read them from the file:
    // `count` words from word firstWord of its "fpArrayInCluster". Throws
    // std::runtime_error "damaged database file ..." naming the first bad entry.
    void checkMembersRead(int popCount, const uint64_t* words, uint64_t count, uint64_t firstWord) const {
        _checkMembers(popCount, words, count, firstWord);
    }

    // A bin's group name: "popCountBin_" + popCount.
    static std::string _getPopCountGroupName(int popCount) { return "popCountBin_" + std::to_string(popCount); }

private:
    const std::string MagicFingerPrintNumberValue = "korvane molecular fingerprint database v1.000";
    const std::string MagicFingerPrintNumberKey = "magic-number";
    std::string _filename;
    std::unique_ptr<H5::H5File> _file;
    std::string _file_mode = "r";
    std::string _fp_params;
    std::unique_ptr<MolDataTable> _molDataTable;
    std::unique_ptr<InnerClusteringAgent> _innerClusteringAgent;
    std::unique_ptr<H5::Group> _popCountBinsGroup;
    std::map<int, std::unique_ptr<H5::Group>> _popCountToGroupMap;
    std::map<int, std::unique_ptr<H5::Group>> _popCountToClustersGroupMap;

public:
    const std::string _ClusterIdDataSetName = "clusterIDs";
    const std::string _popCountDatasetName = "popCountArray";
    const std::string _popCountBinsGroupName = "popCountBins";
    const std::string _clustersGroupName = "clusters";
    const std::string _clustersFPGroupName = "clusterFP";
    const std::string _fpArrayInClusterGroupName = "fpArrayInCluster";
    std::unique_ptr<H5::Group> _root_group;
    std::vector<int> _popCountBins;
    int _molIdMaxLength = 0;
    size_t _fpSize = 0;
    size_t _CFPSize = 0;
    size_t _molIdOffset = 0;
    size_t _CFPPopCountIndex = 0;
    float _innerClusteringThreshold = 0.0f;
    std::string _info;
    utils::dt_inner_clusters_fingerprints* _fp_inner_clusters_by_popcount = nullptr;
    // Set while a search engine reads the image: it may then not be replaced.
    bool _imageInUse = false;

private:
    // A batch encoded in input order, with the input positions sorted by popcount.
    struct EncodedBatch {
        std::vector<uint64_t> cfps;  // n * _CFPSize words
        std::vector<uint32_t> sorted;
    };

    // Groups the writes of one public operation: commits them (flush, drop
    // the undo journal) at commit(); when it ends without commit after
    // writing, the store refuses further work and closing rolls it back.
    class OperationScope;
    // The operation that failed part-way ("" when none did).
    std::string _failedOperation;

    bool _writeRootAttributes();
    bool _populateRootAttributes();
    // Throws std::runtime_error "damaged database file '<file>': <what>".
    [[noreturn]] void _throwDamaged(const std::string& what) const;
    // Opening checks, cheap: the root attributes against each other and
    // their ranges, "popCountArray" (strictly increasing, inside the
    // fingerprint's bits) and a group for every listed bin.
    void _checkLayout();
    // Members of bin popCount as read (memory load, disk read): popcount word
    // equal to the bin's and to the set bits, id terminated in its field.
    // firstWord locates `words` in "fpArrayInCluster" for the message.
    void _checkMembers(int popCount, const uint64_t* words, uint64_t count, uint64_t firstWord) const;
    // At opening: no more molecule rows than the file has bytes.
    void _checkRowCount() const;
    // After loading the image: no more members than molecule rows.
    void _checkMemberCount() const;
    // Member end offsets: strictly increasing whole entries that end exactly
    // at the member array's end.
    void _checkClusterOffsets(const utils::dt_inner_clusters_fingerprints& bin, uint64_t memberWords) const;
    void _openFile(int flag);
    // Throws std::runtime_error saying that the store is closed, naming `what`.
    void _requireOpen(const char* what) const;
    void _requireWritable(const char* what) const;
    EncodedBatch _buildSortedMolFpData(const std::vector<FingerprintTriple>& fingerprints) const;
    // Appends the molecules at `positions` (ascending popcount) to their bins
    // and their rows to the molecule table.
    void _saveFpMolData(const std::vector<FingerprintTriple>& fingerprints, const EncodedBatch& batch,
                        const std::vector<uint32_t>& positions);
    // Throws std::invalid_argument naming the first id that repeats within
    // the batch or is already stored. Writes nothing.
    void _refuseKnownOrRepeatedIds(const std::vector<FingerprintTriple>& fingerprints);
    void _writePopCountArray();
    bool _populateDataInMemory(bool onlyClusterFPs);
    void _populateClustersInMemory(int popCount, utils::dt_inner_clusters_fingerprints* inner_clusters_fingerprints,
                                   bool onlyClusterFPs);

public:
    // Releases the in-memory image; does nothing when none is loaded.
    void freeMemory();
};
