// Exact scores, bit thresholds, the bounded hit buffer and the popcount
// kernels: internals that Python cannot reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kernels/popcnt.h"
#include "search/hitBuffer.h"
#include "search/scoring.h"

using search::better;
using search::HitBuffer;
using search::minCommonBits;
using search::tanimoto;

// The arguments are the common bits and the two popcounts, and the union is a + b - common.
// Results are compared exactly, without a tolerance, because a score one unit too low would miss a
// threshold it equals.
TEST(Tanimoto, IsTheCorrectlyRoundedQuotient) {
    EXPECT_EQ(tanimoto(41, 82, 41), 0.5f);  // 41 / 82: the reciprocal table gave 0.49999997
    EXPECT_EQ(tanimoto(15, 50, 15), 0.3f);
    EXPECT_EQ(tanimoto(15, 25, 15), 0.6f);
    EXPECT_EQ(tanimoto(20, 25, 20), 0.8f);
    EXPECT_EQ(tanimoto(85, 100, 85), 0.85f);
    EXPECT_EQ(tanimoto(47, 47, 47), 1.0f);
    // Two empty fingerprints have a union of 0; the score is defined as 0 here, not the NaN that 0
    // / 0 would give.
    EXPECT_EQ(tanimoto(0, 0, 0), 0.0f);
    EXPECT_EQ(tanimoto(0, 10, 0), 0.0f);
    for (uint32_t c = 0; c <= 200; ++c) {
        for (uint32_t a = c; a <= 200; a += 7) {
            // b is c plus 0 to 99, so the common count never exceeds either popcount. For c = 10
            // and a = 17, b is 10 + 226 % 100 = 36 and the union is 43.
            const uint32_t b = c + (a * 13 + 5) % 100;
            const uint32_t u = a + b - c;
            if (u == 0) continue;
            EXPECT_EQ(tanimoto(c, a, b),
                      static_cast<float>(static_cast<double>(c) / u));  // exact in double, then rounded
        }
    }
}

// The result is a count from 0 to the smaller popcount, or -1 when even full overlap stays below
// the threshold.
TEST(MinCommonBits, IsTheSmallestCountReachingTheThreshold) {
    // 41 common bits give 41 / 82 = 0.5 exactly, while 40 give 40 / 83, about 0.48.
    EXPECT_EQ(minCommonBits(82, 41, 0.5f), 41);
    EXPECT_EQ(minCommonBits(50, 15, 0.3f), 15);
    EXPECT_EQ(minCommonBits(100, 85, 0.85f), 85);
    EXPECT_EQ(minCommonBits(40, 40, 0.0f), 0);
    EXPECT_EQ(minCommonBits(40, 40, -1.0f), 0);
    EXPECT_EQ(minCommonBits(40, 40, 1.0f), 40);
    // With 40 and 41 bits the best possible score is 40 / 41, so 1.0 is out of reach.
    EXPECT_EQ(minCommonBits(40, 41, 1.0f), -1);
    EXPECT_EQ(minCommonBits(40, 40, 1.5f), -1);
    // Two empty fingerprints score 0: a threshold of 0 is met with no common bits, and any higher
    // one cannot be met.
    EXPECT_EQ(minCommonBits(0, 0, 0.0f), 0);
    EXPECT_EQ(minCommonBits(0, 0, 0.1f), -1);
    EXPECT_EQ(minCommonBits(30, 0, 0.0f), 0);
    for (uint32_t p = 0; p <= 120; p += 3) {
        for (uint32_t q = 0; q <= 120; q += 5) {
            for (float t : {0.05f, 0.15f, 0.3f, 0.5f, 0.55f, 0.7f, 0.85f, 0.9f, 0.95f, 1.0f}) {
                int expected = -1;
                // The score rises with the common count, so the first count that passes is the
                // smallest. Going through tanimoto() holds both functions to the same rounding.
                // For 30 and 20 bits at 0.5 the answer is 17: 17 / 33 passes, 16 / 34 does not.
                for (uint32_t c = 0; c <= std::min(p, q); ++c) {
                    if (tanimoto(c, p, q) >= t) {
                        expected = static_cast<int>(c);
                        break;
                    }
                }
                ASSERT_EQ(minCommonBits(p, q, t), expected) << p << " " << q << " " << t;
            }
        }
    }
}

// Offers 1000 hits to buffers of several limits and compares what is kept with the head of a full
// sort under better().
TEST(HitBuffer, KeepsTheBestUnderTheCanonicalOrder) {
    std::mt19937 rng(5);
    for (size_t limit : {1u, 2u, 7u, 50u}) {
        HitBuffer buffer(limit, 2);
        std::vector<std::tuple<float, uint64_t>> all;
        for (uint64_t key = 0; key < 1000; ++key) {
            const float score = static_cast<float>(rng() % 20) / 20.0f;  // many ties
            // 7919 has no factor in common with 1000, so k takes each value from 0 to 999 once, in
            // scattered order (0, 919, 838, ...). Unique keys leave no two hits equal, so the
            // expected order is unambiguous.
            const uint64_t k = (key * 7919) % 1000;
            all.emplace_back(score, k);
            // The second word is the complement of the key, so id words that got separated from
            // their hit show up in the checks below.
            const uint64_t id[2] = {k, ~k};
            if (buffer.admits(score, k, id)) buffer.add(score, k, id);
            // Between cuts the buffer may hold more than limit hits, but never over twice as many;
            // sorted() is what brings it down to limit.
            EXPECT_LE(buffer.size(), 2 * limit);
        }
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            return better(std::get<0>(a), std::get<1>(a), std::get<0>(b), std::get<1>(b));
        });
        const auto& kept = buffer.sorted();
        ASSERT_EQ(kept.size(), limit);
        for (size_t i = 0; i < limit; ++i) {
            EXPECT_EQ(kept[i].score, std::get<0>(all[i]));
            EXPECT_EQ(kept[i].key, std::get<1>(all[i]));
            EXPECT_EQ(buffer.idWords(kept[i])[0], kept[i].key);
            EXPECT_EQ(buffer.idWords(kept[i])[1], ~kept[i].key);
        }
        EXPECT_TRUE(buffer.full());
        // Once full, the cut score is that of the worst hit still kept, the one at place limit.
        EXPECT_EQ(buffer.cutScore(), std::get<0>(all[limit - 1]));
    }
    // With fewer hits than the limit the buffer is not full and keeps them all; equal scores come
    // out with the lower key first, whatever the order of adding.
    HitBuffer few(10, 1);
    const uint64_t id = 3;
    few.add(0.5f, 2, &id);
    few.add(0.5f, 1, &id);
    EXPECT_FALSE(few.full());
    ASSERT_EQ(few.sorted().size(), 2u);
    EXPECT_EQ(few.sorted()[0].key, 1u);
}

TEST(HitBuffer, OrdersTiesByIdBytesWhenAsked) {
    // Ids as text in their words: equal scores must come in id text order,
    // whatever the keys (the place in the file) say.
    std::mt19937 rng(9);
    for (size_t limit : {1u, 3u, 40u}) {
        HitBuffer buffer(limit, 2, true);
        std::vector<std::pair<float, std::string>> all;
        for (uint64_t key = 0; key < 500; ++key) {
            const float score = static_cast<float>(rng() % 5) / 5.0f;
            // The counter at the end makes each id unique. At most 1 + 5 + 1 + 3 = 10 characters
            // are used, so the cut at 15 shortens none of them.
            std::string id = "m" + std::to_string(rng() % 100000) + "_" + std::to_string(key);
            // Zeroed words and a copy of at most 15 of the 16 bytes leave a terminating zero,
            // which lets the check below read the id back as a C string. On a little-endian
            // machine comparing these words as numbers would not give text order.
            uint64_t words[2] = {0, 0};
            std::memcpy(words, id.data(), std::min<size_t>(id.size(), 15));
            all.emplace_back(score, id.substr(0, 15));
            // Keys fall while the counter rises, so that ordering ties by key would give a
            // different result from ordering by id.
            if (buffer.admits(score, 999 - key, words)) buffer.add(score, 999 - key, words);
            EXPECT_LE(buffer.size(), 2 * limit);
        }
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        });
        const auto& kept = buffer.sorted();
        ASSERT_EQ(kept.size(), limit);
        for (size_t i = 0; i < limit; ++i) {
            EXPECT_EQ(kept[i].score, all[i].first);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.idWords(kept[i]))), all[i].second);
        }
    }
}

TEST(PopcountKernels, AgreeWithTheScalarKernelOnEveryLength) {
    std::mt19937_64 rng(11);
    std::vector<uint64_t> data(40 * 64), q(40);
    // The AND leaves about a quarter of the bits set; the query words below have about five
    // eighths.
    for (auto& w : data) w = rng() & rng();  // sparse and dense words
    for (auto& w : q) w = rng() | (rng() & rng());
    data[5] = ~uint64_t{0};
    q[5] = ~uint64_t{0};
    for (const kernels::Kernel* k : {&kernels::kScalar, &kernels::kAvx2, &kernels::kAvx512}) {
        // Running a kernel whose instructions the processor lacks would end the whole test
        // program, so it is skipped.
        if (!kernels::supported(*k)) {
            std::cout << "skipping unsupported kernel " << k->name << "\n";
            continue;
        }
        // AVX2 registers hold 4 words and AVX-512 registers 8. Lengths at and next to their
        // multiples exercise both full registers and the leftover words.
        for (size_t words : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 32u, 33u}) {
            // Records lie tightly packed, with a gap of three words, or 40 words apart. A length
            // of 0 with a stride of 3 still runs and must count 0.
            for (size_t stride : {words, words + 3, size_t{40}}) {
                if (stride == 0) continue;
                for (size_t count : {0u, 1u, 2u, 5u, 31u}) {
                    // The extra last element keeps 12345 in both vectors, so a kernel that writes
                    // past count results makes the comparison fail.
                    std::vector<uint32_t> got(count + 1, 12345), want(count + 1, 12345);
                    const uint64_t* base = data.data() + 2;  // unaligned, as member records are
                    k->and_count_many(base, count, stride, q.data(), words, got.data());
                    kernels::scalar::and_count_many(base, count, stride, q.data(), words, want.data());
                    ASSERT_EQ(got, want) << k->name << " words " << words << " stride " << stride;
                    for (size_t i = 0; i < count; ++i) {
                        // Counted once more without any kernel, since a mistake shared by the
                        // scalar kernel would pass the comparison above.
                        uint64_t expected = 0;
                        for (size_t w = 0; w < words; ++w)
                            expected += __builtin_popcountll(base[i * stride + w] & q[w]);
                        ASSERT_EQ(got[i], expected);
                        ASSERT_EQ(k->and_count(base + i * stride, q.data(), words), expected);
                    }
                }
            }
        }
    }
}

// The selection is shared by the whole process. An unknown name returns false and leaves the
// current kernel in place, which is checked by address.
TEST(PopcountKernels, SelectionByName) {
    const kernels::Kernel& before = kernels::kernel();
    EXPECT_FALSE(kernels::select("sse9"));
    EXPECT_EQ(&kernels::kernel(), &before);
    EXPECT_TRUE(kernels::select("scalar"));
    EXPECT_STREQ(kernels::kernel().name, "scalar");
    if (kernels::supported(kernels::kAvx512)) {
        EXPECT_TRUE(kernels::select("avx512"));
        EXPECT_STREQ(kernels::kernel().name, "avx512");
    }
    // Puts the earlier kernel back, so that later tests in this process do not run on the one
    // chosen here.
    EXPECT_TRUE(kernels::select(before.name));
    EXPECT_TRUE(kernels::supported(kernels::kScalar));
}
