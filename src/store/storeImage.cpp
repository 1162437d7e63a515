// The image of a file's clusters for a search, and the reader of members
// per cluster (disk mode), which checks every member it reads.

#include "store/storeImage.h"

#include <mutex>

#include "format/damageChecks.h"
#include "utils/h5_utils.h"

namespace store {

StoreImage::~StoreImage() {
    for (auto& bin : _bins) utils::free_dt_inner_clusters_fingerprints(bin);
}

void DiskMembers::read(size_t i, uint64_t begin, uint64_t end, uint64_t* out) {
    const std::lock_guard<std::recursive_mutex> h5(utils::h5Mutex());
    utils::silenceH5Errors();
    utils::readWordsAt(_sets[i], begin, end - begin, out);
    format::damage::checkMembers(_layout, _filename, _popCounts[i], out, end - begin, begin);
}

}  // namespace store
