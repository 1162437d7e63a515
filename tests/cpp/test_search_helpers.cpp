// Threshold schedule, per-search caches and batch retirement: internals that
// Python cannot reach.

#include <gtest/gtest.h>

#include <vector>

#include "searchEngine.h"
#include "searchHelper.h"

namespace {

// Only the first b.size entries of the buffer are steps, so the rest are left out of the
// comparison.
std::vector<float> steps(float threshold) {
    const ThresholdBuffer b = generate_threshold_steps(threshold);
    return std::vector<float>(b.data.begin(), b.data.begin() + static_cast<long>(b.size));
}

}  // namespace

TEST(ThresholdSteps, Examples) {
    // Expected steps are written as products because they are compared exactly, and 9 * 0.1f is
    // not the same float as 0.9f.
    EXPECT_EQ(steps(0.75f), (std::vector<float>{9 * 0.1f, 8 * 0.1f, 0.75f}));
    EXPECT_EQ(steps(0.8f), (std::vector<float>{9 * 0.1f, 0.8f}));
    EXPECT_EQ(steps(0.7f), (std::vector<float>{9 * 0.1f, 8 * 0.1f, 7 * 0.1f}));
    // 9 * 0.1f lies one unit above 0.9f, so 0.9 itself follows it.
    EXPECT_EQ(steps(0.9f), (std::vector<float>{9 * 0.1f, 0.9f}));
    EXPECT_GT(9 * 0.1f, 0.9f);
    EXPECT_EQ(steps(0.95f), (std::vector<float>{0.95f}));
    EXPECT_EQ(steps(1.0f), (std::vector<float>{1.0f}));
    // Nine tenths from 0.9 to 0.1 and then 0 make 10 steps. A negative threshold follows the 0 as
    // an eleventh, and even -1e30 adds no more than that.
    EXPECT_EQ(steps(0.0f).size(), 10u);
    EXPECT_EQ(steps(0.0f).back(), 0.0f);
    const auto negative = steps(-0.5f);
    ASSERT_EQ(negative.size(), 11u);
    EXPECT_EQ(negative.back(), -0.5f);
    EXPECT_EQ(steps(1e30f), (std::vector<float>{1e30f}));
    EXPECT_EQ(steps(-1e30f).size(), 11u);
}

TEST(ThresholdSteps, LastStepIsTheThresholdAndStepsDescend) {
    for (int k = -20; k <= 120; ++k) {
        const float t = static_cast<float>(k) * 0.0099f;
        const auto s = steps(t);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), t) << t;
        // Strict descent rules out a repeated step when the threshold lies on or right next to a
        // tenth.
        for (size_t i = 1; i < s.size(); ++i) EXPECT_GT(s[i - 1], s[i]) << t;
    }
}

// Each view entry points to the start of its bin's row in one shared block. With 4, 0 and 2
// clusters the rows start at 0, 4 and 4, so the empty bin has a row of no length.
TEST(SearchCaches, RowsFollowTheBins) {
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> bins(3);
    bins[0].inner_clusters_fingerprints.num_clusters = 4;
    bins[1].inner_clusters_fingerprints.num_clusters = 0;
    bins[2].inner_clusters_fingerprints.num_clusters = 2;
    PopcntCache cache = create_popcnt_clusters_cache(bins);
    ClustersDoneCache done = create_clusters_done_cache(bins);
    ASSERT_EQ(cache.view.size(), 3u);
    EXPECT_EQ(cache.view[1] - cache.view[0], 4);
    EXPECT_EQ(cache.view[2] - cache.view[1], 0);
    EXPECT_EQ(done.view[2] - done.view[0], 4);
    // 4 + 0 + 2 = 6 entries in all, and each must start at zero.
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(cache.memory_owner[k], 0u);
        EXPECT_EQ(done.memory_owner[k], 0u);
    }
    EXPECT_TRUE(create_popcnt_clusters_cache({}).view.empty());
}

// One query goes through all the calls, so each refusal must leave done false for the next check
// to mean anything.
TEST(BatchRetirement, NeedsLimitsHitsAtTheBound) {
    utils::dt_batch_query_data q;
    q.max_coeff = 0.8f;
    q.results = {{"a", 0.8f}, {"b", 0.6f}};
    maybe_mark_batch_query_done(&q, 0.9f, 1);  // bound above the best hit
    EXPECT_FALSE(q.done);
    maybe_mark_batch_query_done(&q, 0.7f, 3);  // fewer hits than limits
    EXPECT_FALSE(q.done);
    maybe_mark_batch_query_done(&q, 0.7f, 2);  // only one hit at or above 0.7
    EXPECT_FALSE(q.done);
    // Both hits, 0.8 and 0.6, now reach the bound, which counts as reached when equal, and two are
    // wanted.
    maybe_mark_batch_query_done(&q, 0.6f, 2);
    EXPECT_TRUE(q.done);
    utils::dt_batch_query_data empty;
    maybe_mark_batch_query_done(&empty, 0.0f, 0);  // limits <= 0 retires at once
    EXPECT_TRUE(empty.done);
}
