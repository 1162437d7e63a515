#pragma once
// What a search reads of a database file: the image (every bin's clusters, in
// memory) and, for disk mode, the reader of cluster members from the file.

#include <H5Cpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/layout.h"
#include "format/smilesStore.h"
#include "utils/binRecord.h"

namespace store {

// The clusters of every bin of a file, one record per listed popcount in
// increasing order: cluster fingerprints and, when loaded with them, the
// members. A bin never clustered gives an all-zero record. The image owns
// the records' arrays and frees them exactly once.
class StoreImage {
public:
    StoreImage() = default;
    ~StoreImage();
    StoreImage(const StoreImage&) = delete;
    StoreImage& operator=(const StoreImage&) = delete;

    std::vector<utils::dt_inner_clusters_fingerprints>& bins() { return _bins; }
    const std::vector<utils::dt_inner_clusters_fingerprints>& bins() const { return _bins; }
    // With the members: their SMILES, one record per bin (not present where
    // the file has none).
    std::vector<format::smiles::MemberSmiles>& memberSmiles() { return _smiles; }
    const std::vector<format::smiles::MemberSmiles>& memberSmiles() const { return _smiles; }

private:
    std::vector<utils::dt_inner_clusters_fingerprints> _bins;
    std::vector<format::smiles::MemberSmiles> _smiles;
};

// Reads cluster members of some bins straight from the file (no chunk cache),
// and checks every member it reads (damageChecks.h). Holds the bins' member
// datasets open; made by FingerprintStore::openDiskMembers and to be
// destroyed before the store is closed.
class DiskMembers {
public:
    // One dataset per entry of popCounts; members of bin i come from sets[i].
    DiskMembers(std::vector<H5::DataSet> sets, std::vector<int> popCounts, format::RecordLayout layout,
                std::string filename)
        : _sets(std::move(sets)), _popCounts(std::move(popCounts)), _layout(layout), _filename(std::move(filename)) {}

    // Reads member words [begin, end) of bin i into out (end - begin words)
    // under HDF5's lock. Throws std::runtime_error "damaged database file ..."
    // for a member that is not sound, and HDF5's exception when the read fails.
    void read(size_t i, uint64_t begin, uint64_t end, uint64_t* out);

private:
    std::vector<H5::DataSet> _sets;
    std::vector<int> _popCounts;
    format::RecordLayout _layout;
    std::string _filename;
};

}  // namespace store
