// Cluster fingerprints by bit: for every kernel, every block shape and every
// count needed, the clusters found and their common bits are exactly those of
// a direct AND and popcount.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kernels/popcnt.h"
#include "search/clusterColumns.h"

namespace {

// Checks the column-wise search over cluster fingerprints against a plain loop of AND and popcount
// over the records the columns were built from. A record is the id words, the fingerprint words
// and one last word; a query is handed over as the list of its set bit positions. One test goes
// block by block through scan, then through count and select on the same query; the other gives
// scanRange spans that do not line up with blocks. Results are compared as ordered lists, so
// cluster numbers must come out ascending. The first test switches the popcount kernel and selects
// the earlier one again at the end.
constexpr size_t kIdWords = 2;

// One size of bin to try. The cluster counts sit on and beside multiples of 64 and 512, where a
// partly filled word or block begins. ANDing `density` random words leaves each bit set with
// probability 1 / 2^density, so density 3 on 16 words gives about 128 of 1024 bits.
struct Shape {
    const char* name;
    size_t words;     // fingerprint words
    size_t clusters;  // in the bin
    int density;      // bits are the AND of this many random words (1: half the bits)
};

// Id words and the last word of each record stay zero, since the checks here read only the
// fingerprint words.
std::vector<uint64_t> randomRecords(const Shape& s, std::mt19937_64& rng) {
    const size_t record = kIdWords + s.words + 1;
    std::vector<uint64_t> records(s.clusters * record, 0);
    for (size_t c = 0; c < s.clusters; ++c) {
        for (size_t w = 0; w < s.words; ++w) {
            uint64_t x = ~uint64_t{0};
            for (int d = 0; d < s.density; ++d) x &= rng();
            records[c * record + kIdWords + w] = x;
        }
    }
    return records;
}

// Positions count from the lowest bit of word 0, so bit 63 of word 15 is position 1023. The widest
// shape, 32 words, ends at 2047, well within 16 bits.
std::vector<uint16_t> setBits(const std::vector<uint64_t>& q) {
    std::vector<uint16_t> bits;
    for (size_t i = 0; i < q.size() * 64; ++i)
        if ((q[i / 64] >> (i % 64)) & 1) bits.push_back(static_cast<uint16_t>(i));
    return bits;
}

}  // namespace

TEST(ClusterColumns, FindExactlyTheClustersThatShareEnoughBits) {
    const Shape shapes[] = {
        {"one cluster", 16, 1, 3},
        {"one word", 16, 63, 3},
        {"one word exactly", 16, 64, 3},
        {"a word and one", 16, 65, 3},
        {"block less one", 16, 511, 3},
        {"one block", 16, 512, 3},
        {"block and one", 16, 513, 3},
        {"blocks and a tail", 16, 1300, 4},
        {"dense", 16, 700, 1},
        {"narrow fingerprints", 3, 600, 2},
        {"wide fingerprints", 32, 530, 4},
    };
    const kernels::Kernel& before = kernels::kernel();
    for (const char* kernel : {"scalar", "avx2", "avx512"}) {
        if (!kernels::select(kernel)) continue;
        for (const Shape& s : shapes) {
            SCOPED_TRACE(std::string(kernel) + ": " + s.name);
            // The seed depends on the shape alone, so each kernel gets the same records, queries
            // and shuffles, and a failure under one kernel can be compared with the others.
            std::mt19937_64 rng(s.clusters * 31 + s.words);
            const size_t record = kIdWords + s.words + 1;
            const std::vector<uint64_t> records = randomRecords(s, rng);
            const search::ClusterColumns columns(records.data(), s.clusters, record, kIdWords, s.words);
            // Each bit position has a column with one bit per cluster, rounded up to whole blocks
            // of 512 bits, or 8 words. For 513 clusters of 16 words that is 2 blocks, so 1024
            // positions * 16 words * 8 bytes = 131072 bytes.
            EXPECT_EQ(columns.bytes(), s.words * 64 * ((s.clusters + 511) / 512 * 8) * sizeof(uint64_t));
            // Queries: empty, one bit, sparse, a copy of a cluster, every bit.
            std::vector<std::vector<uint64_t>> queries(5, std::vector<uint64_t>(s.words, 0));
            // The highest position of the fingerprint, 1023 for 16 words, to catch a column range
            // that ends too early.
            queries[1][s.words - 1] = uint64_t{1} << 63;
            for (auto& w : queries[2]) w = rng() & rng() & rng();
            // Copying the middle cluster guarantees a hit when all query bits are needed; random
            // queries would hardly ever reach that count.
            for (size_t w = 0; w < s.words; ++w) queries[3][w] = records[(s.clusters / 2) * record + kIdWords + w];
            for (auto& w : queries[4]) w = ~uint64_t{0};
            std::vector<uint32_t> found(search::ClusterColumns::kBlock), commons(search::ClusterColumns::kBlock);
            for (const auto& q : queries) {
                std::vector<uint16_t> bits = setBits(q);
                std::shuffle(bits.begin(), bits.end(), rng);  // the search orders them by rarity
                const int all = static_cast<int>(bits.size());
                // A need of 0 lets every cluster pass, even for the empty query, and all + 1 lets
                // none pass. For the query with every bit of 16 words, all * 3 / 4 is 768.
                for (int need : {0, 1, 2, 5, 17, all * 3 / 4, all, all + 1}) {
                    for (size_t c0 = 0; c0 < s.clusters; c0 += search::ClusterColumns::kBlock) {
                        // The last block may be short: 1300 clusters in blocks of 512 give n =
                        // 512, 512 and 276.
                        const size_t n = std::min(search::ClusterColumns::kBlock, s.clusters - c0);
                        std::vector<uint32_t> wantClusters, wantCommons;
                        for (size_t c = c0; c < c0 + n; ++c) {
                            uint32_t common = 0;
                            for (size_t w = 0; w < s.words; ++w)
                                common += __builtin_popcountll(q[w] & records[c * record + kIdWords + w]);
                            if (static_cast<int>(common) < need) continue;
                            // The expected numbers are indices into the whole bin, not offsets
                            // from c0, and scan has to report them that way.
                            wantClusters.push_back(static_cast<uint32_t>(c));
                            wantCommons.push_back(common);
                        }
                        // At most n clusters can be found, so buffers of one block are large
                        // enough; only the first k entries are meaningful, as later ones may be
                        // left from an earlier call.
                        const size_t k = columns.scan(bits, c0, n, need, found.data(), commons.data());
                        ASSERT_EQ(std::vector<uint32_t>(found.begin(), found.begin() + k), wantClusters)
                            << "bits " << bits.size() << " need " << need << " block " << c0;
                        ASSERT_EQ(std::vector<uint32_t>(commons.begin(), commons.begin() + k), wantCommons);
                        // The kept counts, asked level by level as a limited search asks them.
                        const int planeCount = search::ClusterColumns::planes(bits.size());
                        // Eight words per plane make 512 bits, and the number of planes depends on
                        // how many bits the query has.
                        std::vector<uint64_t> planes(static_cast<size_t>(planeCount) * 8);
                        const bool possible = columns.count(bits, c0, n, need, planes.data());
                        // The check is one-sided: count may return true for a block in which
                        // nothing passes, but false is allowed only when no cluster reaches
                        // `need`.
                        EXPECT_TRUE(possible || wantClusters.empty()) << "a passing cluster was given up";
                        // Levels start at `need` because count was told that lower totals do not
                        // matter. For need = all + 1 the loop does not run.
                        for (int level = std::max(need, 0); level <= static_cast<int>(bits.size()); ++level) {
                            std::vector<uint32_t> atLevel;
                            for (size_t i = 0; i < wantClusters.size(); ++i)
                                if (static_cast<int>(wantCommons[i]) == level) atLevel.push_back(wantClusters[i]);
                            // Equal lower and upper limits pick the clusters with exactly `level`
                            // common bits. The call is made even after count returned false, and
                            // must then find nothing.
                            const size_t m = search::ClusterColumns::select(planes.data(), planeCount, c0, n, level,
                                                                            level, found.data(), commons.data());
                            ASSERT_EQ(std::vector<uint32_t>(found.begin(), found.begin() + m), atLevel) << level;
                        }
                    }
                }
            }
        }
    }
    kernels::select(before.name);
}

// The ranges cut blocks at odd places: {500, 530} crosses the boundary at 512, {511, 1025} touches
// three blocks, and {1299, 5000} runs past the end, so only cluster 1299 remains. An empty range
// must give an empty result.
TEST(ClusterColumns, RangesOfAnyAlignmentFindTheirOwnClustersOnly) {
    const Shape s{"blocks and a tail", 16, 1300, 3};
    std::mt19937_64 rng(7);
    const size_t record = kIdWords + s.words + 1;
    const std::vector<uint64_t> records = randomRecords(s, rng);
    const search::ClusterColumns columns(records.data(), s.clusters, record, kIdWords, s.words);
    std::vector<uint64_t> q(s.words);
    for (auto& w : q) w = rng() & rng();
    const std::vector<uint16_t> bits = setBits(q);
    // With need 0 the range {0, 1300} returns every cluster, so the buffers cover the whole bin
    // rather than one block.
    std::vector<uint32_t> found(s.clusters), commons(s.clusters);
    const std::pair<size_t, size_t> ranges[] = {{0, 0},      {0, 1},    {3, 70},      {500, 530},
                                                {511, 1025}, {0, 1300}, {1290, 1300}, {1299, 5000}};
    for (const auto& [first, last] : ranges) {
        for (int need : {0, 6, 12}) {
            std::vector<uint32_t> want, wantCommons;
            for (size_t c = first; c < std::min(last, s.clusters); ++c) {
                uint32_t common = 0;
                for (size_t w = 0; w < s.words; ++w)
                    common += __builtin_popcountll(q[w] & records[c * record + kIdWords + w]);
                if (static_cast<int>(common) < need) continue;
                want.push_back(static_cast<uint32_t>(c));
                wantCommons.push_back(common);
            }
            const size_t k = columns.scanRange(bits, first, last, need, found.data(), commons.data());
            EXPECT_EQ(std::vector<uint32_t>(found.begin(), found.begin() + k), want) << first << ".." << last;
            EXPECT_EQ(std::vector<uint32_t>(commons.begin(), commons.begin() + k), wantCommons);
        }
    }
}
