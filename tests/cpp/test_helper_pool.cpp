// The threads that help a search: every unit of work is done exactly once
// whoever takes it, errors reach the caller, several callers share the pool,
// and a forked child gets a pool of its own.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/cores.h"
#include "search/helperPool.h"

namespace {

// Runs `units` units on `helpers` helpers; returns how often each was done.
std::vector<int> runUnits(int helpers, size_t units) {
    std::vector<std::atomic<int>> done(units);
    std::atomic<size_t> next{0};
    search::HelperPool::instance().run(helpers, [&] {
        for (size_t i; (i = next.fetch_add(1)) < units;) done[i].fetch_add(1);
    });
    std::vector<int> out;
    for (auto& d : done) out.push_back(d.load());
    return out;
}

}  // namespace

TEST(HelperPool, EveryUnitIsDoneOnceWithAnyNumberOfHelpers) {
    for (int helpers : {0, 1, 3, 16}) {
        for (size_t units : {size_t{0}, size_t{1}, size_t{1000}}) {
            EXPECT_EQ(runUnits(helpers, units), std::vector<int>(units, 1)) << helpers << " helpers";
        }
    }
}

TEST(HelperPool, TheCallerGetsTheFirstErrorAndThePoolGoesOn) {
    std::atomic<int> calls{0};
    EXPECT_THROW(search::HelperPool::instance().run(3,
                                                    [&] {
                                                        calls.fetch_add(1);
                                                        throw std::runtime_error("broken unit");
                                                    }),
                 std::runtime_error);
    EXPECT_GE(calls.load(), 1);
    EXPECT_EQ(runUnits(3, 100), std::vector<int>(100, 1));
}

TEST(HelperPool, CallersOnManyThreadsShareThePool) {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&] {
            for (int r = 0; r < 50; ++r) {
                if (runUnits(2, 64) != std::vector<int>(64, 1)) wrong.fetch_add(1);
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(HelperPool, AForkedChildRunsWithAPoolOfItsOwn) {
    ASSERT_EQ(runUnits(2, 10), std::vector<int>(10, 1));  // the parent's helpers exist
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(runUnits(2, 1000) == std::vector<int>(1000, 1) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(HelperPool, ThreadCounts) {
    EXPECT_GE(static_cast<int>(base::usableCores()), 1);
    EXPECT_EQ(search::threadsFor(3), 3);
    const int automatic = search::threadsFor(0);
    EXPECT_GE(automatic, 1);
    EXPECT_LE(automatic, static_cast<int>(base::usableCores()));
}
