#pragma once
// Taking molecules out of a bin's clusters without clustering it again.
//
// A deleted molecule leaves its cluster; the members left keep their cluster
// and their order, a cluster left empty goes, and each cluster fingerprint
// becomes the OR of the members left (as the clustering would have made it
// from them). The partition then differs from the one a fresh clustering of
// the bin would find only in where those clusters would have been founded,
// which no search depends on: a search reads each cluster fingerprint as the
// OR of its members, and that stays exact. The work is one read and one write
// of the bin's clusters, where clustering again compares every member with
// the clusters.

#include <H5Cpp.h>

#include <cstdint>
#include <string>
#include <unordered_set>

#include "format/layout.h"

namespace clustering {

// Removes the members whose id is in `gone` from the "clusters" group of
// `bin` (of popcount `popCount`, in file `file`), with their member SMILES
// when the group has them; the bin's own entries are not touched. Returns the
// number of members removed, or -1 (and changes nothing) for a bin without
// complete clusters, which the caller clusters instead. Damaged datasets
// throw std::runtime_error "damaged database file ...".
int64_t removeMembers(H5::Group& bin, int popCount, const format::RecordLayout& layout,
                      const std::unordered_set<std::string>& gone, const std::string& file);

}  // namespace clustering
