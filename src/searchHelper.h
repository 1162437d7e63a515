#pragma once
// Per-search caches and the threshold schedule of the single-query search.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "lib.h"

// One zero-filled entry per cluster of the selected bins; view[i] points at
// bin i's row (num_clusters entries), rows back to back.
template <typename T>
struct ClusterTable {
    std::unique_ptr<T[], FreeDeleter> memory_owner;
    std::vector<T*> view;
};

// Common set bits of the query with each cluster fingerprint; 0 = not computed yet.
using PopcntCache = ClusterTable<uint64_t>;
// 1 once a cluster's members have been scored for the query.
using ClustersDoneCache = ClusterTable<uint8_t>;

template <typename T>
ClusterTable<T> createClusterTable(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    size_t total_elements = 0;
    for (const auto& b : bins) total_elements += b.inner_clusters_fingerprints.num_clusters;
    ClusterTable<T> table;
    table.memory_owner.reset(static_cast<T*>(std::calloc(total_elements > 0 ? total_elements : 1, sizeof(T))));
    if (!table.memory_owner) throw std::bad_alloc();
    table.view.reserve(bins.size());
    T* current_row = table.memory_owner.get();
    for (const auto& b : bins) {
        table.view.push_back(current_row);
        current_row += b.inner_clusters_fingerprints.num_clusters;
    }
    return table;
}

inline PopcntCache create_popcnt_clusters_cache(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore) {
    return createClusterTable<uint64_t>(popCountBinsWithMaxScore);
}

inline ClustersDoneCache create_clusters_done_cache(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore) {
    return createClusterTable<uint8_t>(popCountBinsWithMaxScore);
}

// The running thresholds of one search: the tenths from 0.9 down to the
// smallest tenth at or above `threshold`, then `threshold` itself when it is
// not that tenth. The last value always equals `threshold`.
struct ThresholdBuffer {
    std::array<float, 11> data{};
    std::size_t size = 0;
};

ThresholdBuffer generate_threshold_steps(float threshold);
