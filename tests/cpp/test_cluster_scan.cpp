// The clustering's first-match scan: every popcount kernel, one cluster at a
// time (sequential and parallel) and by bit columns, finds the lowest passing
// cluster.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "clustering/innerClustering.h"
#include "kernels/popcnt.h"

namespace {

// Asks the clustering's two searches for the first cluster similar enough to a probe and compares
// the answers with a plain loop in index order. The clusters are appended to one flat array of
// records, and the bit columns are built from it once it is complete, before the search by columns
// uses them. Each probe is a disturbed copy of one cluster, so a match may lie deep in the list.
constexpr size_t kIdWords = 2, kWords = 16, kCfp = kIdWords + kWords + 1;

// The index k is read before the arrays grow, because it gives the place of the new record: k = 2
// starts at word 38. Records, counts and ids must grow together.
void addCluster(clustering::InnerClusteringAgent::BinClusters& clusters, const std::vector<uint64_t>& words) {
    const size_t k = clusters.size();
    clusters.fps.resize((k + 1) * kCfp, 0);
    uint64_t pop = 0;
    for (size_t w = 0; w < kWords; ++w) {
        clusters.fps[k * kCfp + kIdWords + w] = words[w];
        pop += static_cast<uint64_t>(__builtin_popcountll(words[w]));
    }
    clusters.fps[k * kCfp + kIdWords + kWords] = pop;
    clusters.counts.push_back(1);
    clusters.ids.push_back(k);
}

// The lowest cluster index passing at `threshold`, by the clustering's own rule.
long bruteForce(const clustering::InnerClusteringAgent::BinClusters& clusters, const uint64_t* fp, float threshold) {
    for (size_t k = 0; k < clusters.size(); ++k) {
        const uint64_t* c = clusters.fps.data() + k * kCfp;
        uint64_t common = 0;
        for (size_t w = kIdWords; w < kIdWords + kWords; ++w) common += __builtin_popcountll(c[w] & fp[w]);
        // Common bits over united bits, with the division moved to the other side, so two empty
        // fingerprints pass as 0 >= 0. With 64 bits each and 40 common, the union is 88: the limit
        // is 26.4 at threshold 0.3, which passes, and 52.8 at 0.6, which fails.
        const float dist = static_cast<float>(fp[kCfp - 1] + c[kCfp - 1] - common) * threshold;
        if (static_cast<float>(common) >= dist) return static_cast<long>(k);
    }
    return -1;
}

}  // namespace

TEST(ClusterScan, EveryKernelFindsTheLowestPassingCluster) {
    std::mt19937_64 rng(21);
    auto sparse = [&rng]() {
        std::vector<uint64_t> w(kWords);
        for (auto& x : w) x = rng() & rng() & rng() & rng();  // about 64 bits of 1024
        return w;
    };
    clustering::InnerClusteringAgent::BinClusters clusters;
    for (int k = 0; k < 40000; ++k) addCluster(clusters, sparse());
    clusters.columns = clustering::LeaderColumns(kWords);
    clusters.columns.rebuild(clusters.fps.data(), clusters.size(), kCfp, kIdWords, kCfp - 1);
    const kernels::Kernel& before = kernels::kernel();
    for (const char* name : {"scalar", "avx2", "avx512"}) {
        if (!kernels::select(name)) continue;
        // Reseeding here gives every kernel the same twelve probes.
        std::mt19937_64 probe(7);
        for (int i = 0; i < 12; ++i) {
            std::vector<uint64_t> fp(kCfp, 0);
            const size_t target = probe() % clusters.size();
            for (size_t w = 0; w < kWords; ++w) {  // close to one cluster, past the sequential prefix for some
                // About 64 of 1024 bits flip, leaving a similarity near 60 / 124 to the target:
                // above 0.3, below 0.6.
                fp[kIdWords + w] = clusters.fps[target * kCfp + kIdWords + w] ^ (probe() & probe() & probe() & probe());
                fp[kCfp - 1] += static_cast<uint64_t>(__builtin_popcountll(fp[kIdWords + w]));
            }
            // Threshold 0 accepts cluster 0 at once; 1.01 is out of reach for non-empty
            // fingerprints, so the whole list is searched and -1 comes back.
            for (float threshold : {0.0f, 0.3f, 0.6f, 1.01f}) {
                const long expected = bruteForce(clusters, fp.data(), threshold);
                EXPECT_EQ(clustering::InnerClusteringAgent::findByColumns(clusters, fp.data(), kCfp, kIdWords, kWords,
                                                                          threshold),
                          expected)
                    << name << " threshold " << threshold << " by columns";
                for (bool parallel : {false, true}) {
                    EXPECT_EQ(clustering::InnerClusteringAgent::findCluster(clusters, fp.data(), kCfp, kIdWords, kWords,
                                                                            threshold, parallel),
                              expected)
                        << name << " threshold " << threshold << " parallel " << parallel;
                }
            }
        }
    }
    kernels::select(before.name);
}
