#pragma once
// Checks of what a reader takes from a database file, so that a damaged file
// gives an error naming the damage instead of a crash or an impossible answer.
// Each throws base::DamagedFileError, "damaged database file '<file>': <what>".

#include <H5Cpp.h>

#include <cstdint>
#include <string>

#include "format/layout.h"

namespace format {

namespace damage {

[[noreturn]] void throwDamaged(const std::string& file, const std::string& what);

// Members of bin popCount as read (memory load, disk read): `count` words at
// word firstWord of its "fpArrayInCluster". Each must have the bin's popcount
// in its popcount word and in its set bits, and a non-empty id terminated
// within its field.
void checkMembers(const RecordLayout& layout, const std::string& file, int popCount, const uint64_t* words,
                  uint64_t count, uint64_t firstWord);

// Member end offsets of a bin's numClusters cluster records: strictly
// increasing whole records that end exactly at the member array's end of
// memberWords words.
void checkClusterOffsets(const RecordLayout& layout, const std::string& file, int popCount, const uint64_t* clusterFp,
                         uint64_t numClusters, uint64_t memberWords);

// Whether the bin's "clusters" group holds exactly its entries of non-zero
// popcount word, in sound cluster datasets. Reads the whole bin; a read
// failure counts as a mismatch.
bool binClustersMatchMembers(H5::Group& bin, int popCount, const RecordLayout& layout);

}  // namespace damage

}  // namespace format
