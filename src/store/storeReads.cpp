// The store's reads for a search: the image of every bin's clusters, and
// members and their SMILES read per cluster from the file (disk mode), every
// one of them checked.

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "format/damageChecks.h"
#include "store/fpstore.h"
#include "utils/h5_utils.h"

namespace store {

namespace {

std::string inconsistentPath(const std::string& name) {
    return "The following path in h5 file does not exist: " + name +
           "!\n  There are inconsistencies in h5 file. Please rebuild the file!";
}

}  // namespace

// Keeps an image only in mode "r"; in other modes the call returns without loading and without an
// error. The mutex has to be recursive because readImage locks it again on the same thread.
void FingerprintStore::loadDataInMemory(bool onlyClusterFPs) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("load the database into memory");
    if (_file_mode != "r") return;
    // The old image goes first, so the two do not occupy memory together. If readImage then
    // throws, the store is left without an image.
    _image.reset();
    _image = readImage(onlyClusterFPs);
}

void FingerprintStore::freeMemory() { _image.reset(); }

// Builds an image that the caller owns and does not touch _image. A failure in any bin throws and
// discards the partly filled image.
std::unique_ptr<StoreImage> FingerprintStore::readImage(bool onlyClusterFPs) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("load the database into memory");
    if (!_root_group->nameExists(format::names::kPopCountBins)) {
        throw std::runtime_error(inconsistentPath(format::names::kPopCountBins));
    }
    H5::Group binsGroup = _root_group->openGroup(format::names::kPopCountBins);
    auto image = std::make_unique<StoreImage>();
    // Both lists are sized once and run parallel to _popCountBins: index i means the same bin in
    // all three.
    image->bins().resize(_popCountBins.size());
    image->memberSmiles().resize(_popCountBins.size());
    uint64_t members = 0;
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        const int p = _popCountBins[i];
        const std::string name = format::names::binGroup(p);
        if (!binsGroup.nameExists(name)) throw std::runtime_error(inconsistentPath(name));
        // This reference is bound before the record is filled, so the counts read below are those
        // that _populateClustersInMemory stores. A bin without clusters keeps the record as resize
        // made it.
        const utils::dt_inner_clusters_fingerprints& record = image->bins()[i];
        _populateClustersInMemory(p, &image->bins()[i], onlyClusterFPs);
        members += record.num_fps;
        if (!onlyClusterFPs && record.num_clusters > 0) {
            H5::Group clusters = binsGroup.openGroup(name).openGroup(format::names::kClusters);
            image->memberSmiles()[i] = format::smiles::readMembers(clusters, record.num_fps, _filename, p);
        }
    }
    // Every member is a molecule with a row of its own.
    if (members > getNumberOfMolecules()) {
        // Only an excess is an error. Bins without clusters add nothing to the sum, so fewer
        // members than rows is accepted.
        _throwDamaged("the clusters hold " + std::to_string(members) + " members, but MoleculeDataTable has only " +
                      std::to_string(getNumberOfMolecules()) + " rows");
    }
    return image;
}

// Fills the record only after every size and content check has passed, so a throw or an early
// return leaves it unchanged. The buffers stay in smart pointers until then and are freed on a
// throw.
void FingerprintStore::_populateClustersInMemory(int popCount,
                                                 utils::dt_inner_clusters_fingerprints* inner_clusters_fingerprints,
                                                 bool onlyClusterFPs) {
    H5::Group bin = _root_group->openGroup(format::names::kPopCountBins).openGroup(format::names::binGroup(popCount));
    if (!bin.nameExists(format::names::kClusters)) return;
    H5::Group clusters = bin.openGroup(format::names::kClusters);
    std::vector<int> clusterIDs;
    if (!utils::readDataSetFromH5<int>(&clusters, format::names::kClusterIds, H5::PredType::NATIVE_INT, clusterIDs)) {
        throw std::runtime_error(inconsistentPath(format::names::kClusterIds));
    }
    // A missing id list is an error above, but a clusters group that lacks either of these
    // datasets is treated like a bin without clusters.
    if (!clusters.nameExists(format::names::kClusterFp) || !clusters.nameExists(format::names::kClusterMembers)) return;

    const size_t cfp = _layout.recordWords;
    const hsize_t clusterWords = utils::sizeOfFingerPrintDatasetInH5(&clusters, format::names::kClusterFp);
    const hsize_t memberWords = utils::sizeOfFingerPrintDatasetInH5(&clusters, format::names::kClusterMembers);
    // Sizes are counted in 64-bit words, and each cluster id needs one whole record. With 2 id
    // words, 32 fingerprint words and the popcount word, a record has 35 words, so 4 ids require
    // exactly 140.
    if (clusterWords != clusterIDs.size() * cfp) {
        _throwDamaged(format::names::binPath(popCount) + "/clusters has " + std::to_string(clusterIDs.size()) +
                      " cluster ids but " + std::to_string(clusterWords) + " words of cluster fingerprints");
    }
    // At least one word is requested because malloc(0) may return null, which the check below
    // would take for a lack of memory.
    std::unique_ptr<uint64_t, utils::FreeDeleter> clusterFp(
        static_cast<uint64_t*>(std::malloc(std::max<hsize_t>(clusterWords, 1) * sizeof(uint64_t))));
    std::unique_ptr<uint64_t, utils::FreeDeleter> fp;
    if (!clusterFp) throw std::bad_alloc();
    if (clusterWords > 0)
        utils::getFingerprintFromIndex(&clusters, format::names::kClusterFp, 0, clusterWords, clusterFp.get());
    if (!onlyClusterFPs) {
        fp.reset(static_cast<uint64_t*>(std::malloc(std::max<hsize_t>(memberWords, 1) * sizeof(uint64_t))));
        if (!fp) throw std::bad_alloc();
        if (memberWords > 0)
            utils::getFingerprintFromIndex(&clusters, format::names::kClusterMembers, 0, memberWords, fp.get());
    }
    // The offsets are checked against the size of the member dataset, so this works even when the
    // members themselves were not loaded.
    format::damage::checkClusterOffsets(_layout, _filename, popCount, clusterFp.get(), clusterIDs.size(), memberWords);
    if (fp) format::damage::checkMembers(_layout, _filename, popCount, fp.get(), memberWords, 0);
    utils::dt_inner_clusters_fingerprints& record = *inner_clusters_fingerprints;
    record.popCount = popCount;
    record.num_clusters = clusterIDs.size();
    // Set from the dataset size, so the count is right also with onlyClusterFPs: 350 words of
    // 35-word records are 10 members, while fp stays null.
    record.num_fps = memberWords / cfp;
    // From here the record owns both malloc buffers. Nothing after the release can throw, so
    // neither can leak.
    record.clusterFp = clusterFp.release();
    record.fp = fp.release();
}

std::unique_ptr<DiskMembers> FingerprintStore::openDiskMembers(const std::vector<int>& popCounts) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("open the cluster members");
    H5::Group binsGroup = _root_group->openGroup(format::names::kPopCountBins);
    // No chunk cache: a cluster's members are read straight from the file.
    H5::DSetAccPropList access;
    access.setChunkCache(0, 0, 1.0);
    std::vector<H5::DataSet> sets;
    for (int p : popCounts) {
        const std::string path =
            format::names::binGroup(p) + "/" + format::names::kClusters + "/" + format::names::kClusterMembers;
        // The datasets keep the order of popCounts; the two lists are passed on together and must
        // match index by index.
        sets.push_back(binsGroup.openDataSet(path, access));
    }
    return std::make_unique<DiskMembers>(std::move(sets), popCounts, _layout, _filename);
}

std::unique_ptr<format::smiles::DiskReader> FingerprintStore::openDiskSmiles(const std::vector<int>& popCounts,
                                                                             const std::vector<uint64_t>& members) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("open the member SMILES");
    H5::Group binsGroup = _root_group->openGroup(format::names::kPopCountBins);
    std::vector<H5::Group> groups;
    groups.reserve(popCounts.size());
    for (int p : popCounts)
        groups.push_back(binsGroup.openGroup(format::names::binGroup(p)).openGroup(format::names::kClusters));
    // The addresses are taken only once groups is complete, since a vector that grows moves its
    // elements and would leave earlier pointers dangling.
    std::vector<H5::Group*> pointers;
    for (H5::Group& g : groups) pointers.push_back(&g);
    return std::make_unique<format::smiles::DiskReader>(pointers, members, _filename);
}

// Opens the groups that readClusterMembers looks up, so it has to run before that method, and
// again after _widenIds, which clears both maps. A bin without clusters gets an entry in the bin
// map only.
void FingerprintStore::initH5GroupsMappingForPopCountBins() {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("open the popcount bins");
    _popCountBinsGroup.reset(utils::createOrOpenGroup(_root_group.get(), format::names::kPopCountBins));
    for (int p : _popCountBins) {
        const std::string name = format::names::binGroup(p);
        if (!_popCountBinsGroup->nameExists(name)) throw std::runtime_error(inconsistentPath(name));
        auto bin = std::make_unique<H5::Group>(_popCountBinsGroup->openGroup(name));
        if (bin->nameExists(format::names::kClusters)) {
            _popCountToClustersGroupMap[p] = std::make_unique<H5::Group>(bin->openGroup(format::names::kClusters));
        }
        // Moving bin empties the local pointer, so this has to come after the clusters group was
        // opened through it.
        _popCountToGroupMap[p] = std::move(bin);
    }
}

// The range is half open and counts words, not members. With 35-word records, members 2 to 4 are
// [70, 175), which reads 105 words. The caller's buffer must hold fpEndIndex - fpStartIndex words.
void FingerprintStore::readClusterMembers(int popCount, uint64_t fpStartIndex, uint64_t fpEndIndex, uint64_t* out) {
    const std::lock_guard<std::recursive_mutex> h5lock(utils::h5Mutex());
    _requireOpen("read cluster members");
    const auto it = _popCountToClustersGroupMap.find(popCount);
    if (it == _popCountToClustersGroupMap.end()) {
        throw std::runtime_error("no clusters are open for popcount " + std::to_string(popCount) + " in '" + _filename +
                                 "'");
    }
    // Both indices are unsigned, so a reversed range would wrap to a huge word count in the
    // subtraction below.
    if (fpEndIndex < fpStartIndex) {
        throw std::runtime_error("invalid member range [" + std::to_string(fpStartIndex) + ", " +
                                 std::to_string(fpEndIndex) + ") for popcount " + std::to_string(popCount));
    }
    // An empty range reads nothing and leaves out untouched, though the popcount must still have
    // open clusters.
    if (fpEndIndex > fpStartIndex) {
        utils::getFingerprintFromIndex(it->second.get(), format::names::kClusterMembers, fpStartIndex,
                                       fpEndIndex - fpStartIndex, out);
        // The check runs on words already copied to out, so after a throw the buffer holds data
        // that must not be used.
        format::damage::checkMembers(_layout, _filename, popCount, out, fpEndIndex - fpStartIndex, fpStartIndex);
    }
}

// Returns a malloc buffer that the caller owns and must release with free, not delete. The indices
// are word offsets, as in readClusterMembers.
uint64_t* FingerprintStore::getFPsForCluster(int popCount, int fpStartIndex, int fpEndIndex) {
    // Tested while still signed: a negative start cast to uint64_t would become a very large
    // offset.
    if (fpStartIndex < 0 || fpEndIndex < fpStartIndex) {
        throw std::runtime_error("invalid member range [" + std::to_string(fpStartIndex) + ", " +
                                 std::to_string(fpEndIndex) + ") for popcount " + std::to_string(popCount));
    }
    const size_t words = static_cast<size_t>(fpEndIndex - fpStartIndex);
    // An empty range still gets a one-word buffer, so the result is not null. Each word takes 8
    // bytes.
    std::unique_ptr<uint64_t, utils::FreeDeleter> out(
        static_cast<uint64_t*>(std::malloc(std::max<size_t>(words, 1) * 8)));
    if (!out) throw std::bad_alloc();
    readClusterMembers(popCount, static_cast<uint64_t>(fpStartIndex), static_cast<uint64_t>(fpEndIndex), out.get());
    // Ownership is given up only after the read and its checks succeeded; a throw before this
    // frees the buffer.
    return out.release();
}

}  // namespace store
