// Leader clustering of the popcount bins of a database file.

#include "innerClustering.h"

#include <stdexcept>

#include "fpstore.h"

void InnerClusteringAgent::checkMode(const std::string& mode) {
    if (mode != "memory" && mode != "disk" && mode != "cuda") {
        throw std::runtime_error("clustering mode should be either memory, disk, or cuda");
    }
}

InnerClusteringAgent::InnerClusteringAgent(FingerprintStore* fpstore, std::string mode, bool parallel)
    : _fpstore(fpstore) {
    checkMode(mode);
    _mode = mode;
    _parallel = parallel;
}
