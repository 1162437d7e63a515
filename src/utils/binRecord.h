#pragma once
// One popcount bin in memory, the plain record that the store reads and
// the clustering and the search take.
//
// Units: every size, offset or index into a fingerprint dataset or array is
// counted in 64-bit words, never in bytes or compact fingerprints; a compact
// fingerprint of CFPSize words at position k starts at word k * CFPSize.

#include <cstdint>
#include <cstdlib>

namespace utils {

// Releases memory that came from malloc / calloc / realloc.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// One popcount bin in memory: its clusters and, when loaded, their members.
// clusterFp holds num_clusters compact fingerprints whose word 0 is the end
// offset (in words) of the cluster's members in fp. Both arrays come from
// malloc and are released with free by the record's owner
// (free_dt_inner_clusters_fingerprints).
struct dt_inner_clusters_fingerprints {
    int popCount = 0;
    unsigned long num_clusters = 0;
    uint64_t* clusterFp = nullptr;
    unsigned long num_fps = 0;
    uint64_t* fp = nullptr;
};

// Frees the clusterFp and fp arrays of a record (either may be null) and
// leaves both null.
void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& inner_clusters_fingerprints);

}  // namespace utils
