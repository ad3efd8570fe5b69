#include "coreml/mil/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

using coreml::ThreadPool;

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

TEST(ThreadPool, ParallelForRunsEveryIndexOnceAndPassesOnErrors) {
    ThreadPool pool(3);
    std::vector<std::atomic<int>> seen(1000);
    pool.parallelFor(1000, 7, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t k = begin; k < end; ++k) ++seen[static_cast<std::size_t>(k)];
    });
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    EXPECT_THROW(pool.parallelFor(100, 1, [](std::int64_t begin, std::int64_t end) {
        if (begin <= 50 && 50 < end) throw std::runtime_error("chunk failed");
    }), std::runtime_error);
}

TEST(ThreadPool, TheCapComesTooLateOnceTheSharedPoolRuns) {
    (void)ThreadPool::shared();
    EXPECT_FALSE(ThreadPool::setSharedThreadLimit(2));
}

}  // namespace
