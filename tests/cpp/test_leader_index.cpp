// The leader clustering's index: every cluster a fingerprint can join is a
// candidate, and the indexed lookup finds the same first cluster as a scan.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "clustering/innerClustering.h"
#include "clustering/leaderIndex.h"

namespace {

using Fp = std::vector<uint64_t>;

// Together popCount and threshold give the minCommon that an index is built with, so k is tied to
// both: changing either can change the key size the first test expects from subsetSize().
struct Case {
    size_t bits;
    unsigned popCount;
    float threshold;
    unsigned k;  // bits per key the index picks for a bin of a million
};

// Pairs and triples; one group and many; widths that are and are not a
// multiple of the group count.
const Case kCases[] = {
    {1024, 40, 0.15f, 3}, {1024, 12, 0.15f, 3}, {1024, 80, 0.15f, 2}, {2048, 60, 0.2f, 3},
    {166, 20, 0.6f, 3},   {166, 60, 0.15f, 2},  {1024, 26, 0.7f, 3},
};

// Rounds up, so a width that does not fill its last word still gets one: 166 bits give 229 / 64 =
// 3 words.
size_t words(size_t bits) { return (bits + 63) / 64; }
// The shift binds tighter than the mask, so bit i is moved to the lowest place first and then
// isolated.
bool has(const Fp& fp, size_t i) { return fp[i / 64] >> (i % 64) & 1; }
void set(Fp& fp, size_t i) { fp[i / 64] |= uint64_t{1} << (i % 64); }

// Reads b up to a's length, so both must have the same number of words.
unsigned common(const Fp& a, const Fp& b) {
    unsigned c = 0;
    for (size_t w = 0; w < a.size(); ++w) c += static_cast<unsigned>(__builtin_popcountll(a[w] & b[w]));
    return c;
}

// Shuffling the positions and taking the first ones gives exactly popCount distinct bits, which
// drawing positions one by one would not. popCount must not exceed bits.
Fp randomFp(std::mt19937_64& rng, size_t bits, unsigned popCount) {
    Fp fp(words(bits), 0);
    std::vector<size_t> all(bits);
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    for (unsigned j = 0; j < popCount; ++j) set(fp, all[j]);
    return fp;
}

// A fingerprint of `popCount` bits sharing exactly `shared` bits with
// `cluster`, dealt over the groups as evenly as possible: no group shares
// many, the hardest case for the index's pigeonhole.
Fp spreadOver(std::mt19937_64& rng, const Fp& cluster, size_t bits, unsigned popCount, unsigned shared, size_t groups) {
    std::vector<std::vector<size_t>> byGroup(groups);
    std::vector<size_t> outside;
    // Position i belongs to group i % groups. Bits of the cluster are kept by group, the rest go
    // to `outside`, from which later bits can be taken without raising the common count.
    for (size_t i = 0; i < bits; ++i) (has(cluster, i) ? byGroup[i % groups] : outside).push_back(i);
    for (auto& g : byGroup) std::shuffle(g.begin(), g.end(), rng);
    std::shuffle(outside.begin(), outside.end(), rng);
    Fp fp(cluster.size(), 0);
    unsigned taken = 0;
    // Each round takes at most one more bit from every group: 7 shared bits over 3 well-filled
    // groups are dealt 3, 2, 2. The loop ends only when `shared` bits are found, so the cluster
    // must have at least that many.
    for (size_t round = 0; taken < shared; ++round) {
        for (size_t g = 0; g < groups && taken < shared; ++g) {
            if (round < byGroup[g].size()) set(fp, byGroup[g][round]), ++taken;
        }
    }
    // Filling up from outside the cluster keeps the common count at exactly `shared` while the
    // total reaches popCount.
    for (size_t j = 0; taken < popCount; ++j, ++taken) set(fp, outside[j]);
    return fp;
}

// Clusters of one bin: random fingerprints, some grown by a second member.
std::vector<Fp> makeClusters(std::mt19937_64& rng, const Case& c, size_t n) {
    std::vector<Fp> clusters;
    for (size_t k = 0; k < n; ++k) {
        Fp fp = randomFp(rng, c.bits, c.popCount);
        // The second member shares half its bits with the first, so the union outgrows the bin's
        // popCount: with 40 bits, 20 are shared and 20 are new, giving a cluster of 60.
        if (k % 4 == 0) {
            const Fp more = spreadOver(rng, fp, c.bits, c.popCount, c.popCount / 2, 7);
            for (size_t w = 0; w < fp.size(); ++w) fp[w] |= more[w];
        }
        clusters.push_back(fp);
    }
    return clusters;
}

}  // namespace

// Every cluster is checked by brute force against each query. Only a missing candidate fails the
// test; candidates that cannot be joined are allowed, since the index may offer too many but not
// too few.
TEST(LeaderIndex, EveryJoinableClusterIsACandidate) {
    std::mt19937_64 rng(3);
    for (const Case& c : kCases) {
        const unsigned minCommon = clustering::InnerClusteringAgent::minCommonBits(c.popCount, c.threshold);
        ASSERT_TRUE(clustering::LeaderIndex::usable(minCommon)) << c.bits << "/" << c.popCount;
        // The index is told of 2^20 clusters although only 400 are added, because the expected k
        // is stated for a bin of about a million.
        clustering::LeaderIndex index(words(c.bits), minCommon, c.popCount, size_t{1} << 20);
        EXPECT_EQ(index.subsetSize(), c.k) << c.bits << "/" << c.popCount;
        const std::vector<Fp> clusters = makeClusters(rng, c, 400);
        for (size_t k = 0; k < clusters.size(); ++k) {
            if (k % 4 == 0) {  // founded with fewer bits, then grown: only the new keys are added
                Fp first = clusters[k];
                // Clears the three lowest set bits to get an earlier state of the cluster. The
                // second add passes that state as the old fingerprint under the same id, so keys
                // that use the restored bits are found only if that call adds them.
                for (size_t i = 0, dropped = 0; i < c.bits && dropped < 3; ++i) {
                    if (has(first, i)) first[i / 64] &= ~(uint64_t{1} << (i % 64)), ++dropped;
                }
                index.add(static_cast<uint32_t>(k), nullptr, first.data());
                index.add(static_cast<uint32_t>(k), first.data(), clusters[k].data());
            } else {
                index.add(static_cast<uint32_t>(k), nullptr, clusters[k].data());
            }
        }
        std::vector<uint32_t> found;
        for (size_t q = 0; q < 300; ++q) {
            const Fp& target = clusters[q % clusters.size()];
            // Queries cycle through three kinds: q % 3 == 0 is random and ignores this value, 1
            // shares exactly minCommon bits with its target, 2 shares one more. The exact bound is
            // where a key scheme that is slightly too strict would first lose a cluster.
            const unsigned shared = minCommon + static_cast<unsigned>(q % 3 == 2);  // at the bound and one over
            const Fp fp = q % 3 == 0 ? randomFp(rng, c.bits, c.popCount)
                                     : spreadOver(rng, target, c.bits, c.popCount, shared, index.groups());
            index.candidates(fp.data(), found);
            // The binary search below needs sorted ids, and the test relies on no order from
            // candidates().
            std::sort(found.begin(), found.end());
            for (size_t k = 0; k < clusters.size(); ++k) {
                if (common(fp, clusters[k]) < minCommon) continue;
                EXPECT_TRUE(std::binary_search(found.begin(), found.end(), static_cast<uint32_t>(k)))
                    << c.bits << "/" << c.popCount << " query " << q << " cluster " << k;
            }
        }
    }
}

// "First" means the lowest position in the bin, not the lowest id. The shuffled positions keep the
// two apart, so a lookup that returned the lowest id would not pass.
TEST(LeaderIndex, IndexedLookupFindsTheFirstPassingCluster) {
    std::mt19937_64 rng(11);
    for (const Case& c : kCases) {
        // A record is two id words, the fingerprint and its popcount: for 1024 bits 2 + 16 + 1 =
        // 19 words.
        const size_t fpWords = words(c.bits), idWords = 2, cfp = idWords + fpWords + 1;
        const unsigned minCommon = clustering::InnerClusteringAgent::minCommonBits(c.popCount, c.threshold);
        const std::vector<Fp> fps = makeClusters(rng, c, clustering::InnerClusteringAgent::kIndexFrom + 600);
        // Cluster id j sits at a shuffled position, as after a re-sort.
        std::vector<uint32_t> at(fps.size());
        std::iota(at.begin(), at.end(), 0);
        std::shuffle(at.begin(), at.end(), rng);
        clustering::InnerClusteringAgent::BinClusters bin;
        bin.fps.assign(fps.size() * cfp, 0);
        bin.ids.resize(fps.size());
        bin.positions.resize(fps.size());
        bin.counts.assign(fps.size(), 1);
        bin.index = std::make_unique<clustering::LeaderIndex>(fpWords, minCommon, c.popCount, fps.size());
        for (uint32_t id = 0; id < fps.size(); ++id) {
            uint64_t* row = bin.fps.data() + at[id] * cfp;
            std::copy(fps[id].begin(), fps[id].end(), row + idWords);
            // Counted from the fingerprint itself, because grown clusters have more bits than
            // c.popCount.
            row[cfp - 1] = common(fps[id], fps[id]);
            // ids maps position to id and positions maps id to position. They must stay inverse to
            // each other: the index is filled with ids, while the rows lie by position.
            bin.ids[at[id]] = id;
            bin.positions[id] = at[id];
            bin.index->add(id, nullptr, fps[id].data());
        }
        for (size_t q = 0; q < 200; ++q) {
            const uint32_t id = static_cast<uint32_t>(rng() % fps.size());
            // Since q % 3 runs from 0 to 2, the spread queries share from minCommon to two bits
            // more with a cluster picked at random.
            Fp fp = q % 4 == 0 ? randomFp(rng, c.bits, c.popCount)
                               : spreadOver(rng, fps[id], c.bits, c.popCount, minCommon + q % 3, bin.index->groups());
            Fp record(idWords, 0);
            record.insert(record.end(), fp.begin(), fp.end());
            record.push_back(c.popCount);
            // The reference is a plain scan by position that stops at the first pass, with -1 for
            // no match. Multiplying the union by the threshold avoids a division: for 40 and 40
            // bits at 0.15, 11 common bits pass (69 * 0.15 = 10.35) and 10 do not (70 * 0.15 =
            // 10.5).
            long expected = -1;
            for (size_t k = 0; k < fps.size() && expected < 0; ++k) {
                const uint64_t both = common(fp, fps[bin.ids[k]]), pc = bin.fps[k * cfp + cfp - 1];
                if (static_cast<float>(both) >= static_cast<float>(c.popCount + pc - both) * c.threshold) {
                    expected = static_cast<long>(k);
                }
            }
            EXPECT_EQ(
                clustering::InnerClusteringAgent::findIndexed(bin, record.data(), cfp, idWords, fpWords, c.threshold),
                expected)
                << c.bits << "/" << c.popCount << " query " << q;
        }
    }
}

// The bound may be too high but must not fall below the true count, hence a comparison with GE and
// not EQ.
TEST(FoldedClusters, BoundIsAtLeastTheCommonBits) {
    // Widths that fold 1, 2 and 4 words onto one; fingerprints whose bits
    // pile onto few folded bits (every 512th position), and random ones.
    std::mt19937_64 rng(17);
    for (size_t bits : {166, 512, 1024, 2048}) {
        const size_t n = words(bits);
        clustering::FoldedClusters folded(n, 64);
        std::vector<Fp> clusters;
        for (uint32_t id = 0; id < 64; ++id) {
            Fp fp(n, 0);
            if (id % 2 == 0) {
                // At 2048 bits this sets four positions 512 apart, and the next loop sets 3, 515,
                // 1027 and 1539. For ids such as 10, where id % 7 is 3, both loops set the same
                // bits.
                for (size_t i = id % 7; i < bits; i += 512) set(fp, i);
                for (size_t i = 3; i < bits; i += 512) set(fp, i);
            } else {
                fp = randomFp(rng, bits, 40);
            }
            folded.set(id, fp.data());
            clusters.push_back(fp);
        }
        for (const Fp& query : clusters) {
            // bound() takes no query: it answers for the one last given to compareWith(), so this
            // call must come first. The clusters serve as queries, so each is also compared with
            // itself, where the common count is its full popcount.
            folded.compareWith(query.data());
            for (uint32_t id = 0; id < clusters.size(); ++id) {
                EXPECT_GE(folded.bound(id), common(query, clusters[id])) << bits << " bits, cluster " << id;
            }
        }
    }
}
