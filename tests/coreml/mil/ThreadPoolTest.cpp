#include "coreml/mil/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

using coreml::ThreadPool;

namespace {

// Runs one parallelFor over `count` indices; each index is written without atomics, so
// overlapping chunks or a caller that returns before its helpers are done show up as a wrong
// count (and as a race under ThreadSanitizer).
std::vector<int> visitEachIndex(ThreadPool& pool, std::int64_t count, std::int64_t grain) {
    std::vector<int> visits(static_cast<std::size_t>(count), 0);
    pool.parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) ++visits[static_cast<std::size_t>(i)];
    });
    return visits;
}

}  // namespace

TEST(ThreadPool, EveryIndexRunsOnceWhileSeveralThreadsShareThePool) {
    ThreadPool pool(3);
    std::vector<std::thread> callers;
    std::vector<int> wrongCalls(4, 0);
    for (std::size_t t = 0; t < wrongCalls.size(); ++t) {
        callers.emplace_back([&, t] {
            for (int call = 0; call < 100; ++call) {
                const std::int64_t count = 1 + (call * 37) % 500;  // from one chunk to many
                for (int v : visitEachIndex(pool, count, 8)) {
                    if (v != 1) {
                        ++wrongCalls[t];
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrongCalls, std::vector<int>(4, 0));
}

TEST(ThreadPool, AFailingChunkFailsTheCallAndThePoolStaysUsable) {
    ThreadPool pool(3);
    EXPECT_THROW(pool.parallelFor(1000, 1, [](std::int64_t begin, std::int64_t end) {
        if (begin <= 500 && 500 < end) throw std::runtime_error("chunk failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(visitEachIndex(pool, 1000, 1), std::vector<int>(1000, 1));
}

TEST(ThreadPool, NestedCallsCompleteAndAPoolWithoutWorkersRunsOnTheCaller) {
    ThreadPool pool(2);
    std::vector<int> inner(64, 0);
    pool.parallelFor(8, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            pool.parallelFor(8, 1, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t col = b; col < e; ++col) ++inner[static_cast<std::size_t>(row * 8 + col)];
            });
        }
    });
    EXPECT_EQ(inner, std::vector<int>(64, 1));

    ThreadPool alone(0);
    const std::thread::id caller = std::this_thread::get_id();
    bool onCaller = true;
    alone.parallelFor(100, 1, [&](std::int64_t, std::int64_t) { onCaller = onCaller && std::this_thread::get_id() == caller; });
    EXPECT_TRUE(onCaller);
}

TEST(ThreadPool, SharedSizeFollowsTheAffinityMaskAndTheCap) {
    const struct {
        int cpus;
        std::optional<std::string> limit;
        int expected;
    } cases[] = {
        {8, std::nullopt, 8},  {4, std::nullopt, 4}, {1, std::nullopt, 1}, {0, std::nullopt, 1},
        {8, "4", 4},           {4, "8", 4},          {8, "1", 1},          {8, "0", 8},
        {8, "-2", 8},          {8, "four", 8},       {8, "4x", 8},         {8, "", 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThreadPool::sharedThreadCount(c.cpus, c.limit), c.expected)
            << c.cpus << " CPUs, limit " << c.limit.value_or("(none)");
    }
}

TEST(ThreadPool, TheCapComesTooLateOnceTheSharedPoolRuns) {
    (void)ThreadPool::shared();
    EXPECT_FALSE(ThreadPool::setSharedThreadLimit(2));
}
