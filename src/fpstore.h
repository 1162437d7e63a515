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

    void buildMolIdToIndexMap();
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

    bool _writeRootAttributes();
    bool _populateRootAttributes();
    void _openFile(int flag);
    // Throws std::runtime_error saying that the store is closed, naming `what`.
    void _requireOpen(const char* what) const;
    void _requireWritable(const char* what) const;
    EncodedBatch _buildSortedMolFpData(const std::vector<FingerprintTriple>& fingerprints) const;
    // Appends the molecules at `positions` (ascending popcount) to their bins
    // and their rows to the molecule table.
    void _saveFpMolData(const std::vector<FingerprintTriple>& fingerprints, const EncodedBatch& batch,
                        const std::vector<uint32_t>& positions);
    void _writePopCountArray();
    bool _populateDataInMemory(bool onlyClusterFPs);
    void _populateClustersInMemory(int popCount, utils::dt_inner_clusters_fingerprints* inner_clusters_fingerprints,
                                   bool onlyClusterFPs);

public:
    // Releases the in-memory image; does nothing when none is loaded.
    void freeMemory();
};
