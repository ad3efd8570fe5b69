/*
 * Checks how a thread pool splits index ranges, copes with failures and nesting, and chooses its
 * number of threads. Tests that run work build their own pool and record what the chunks did, then
 * compare the record after parallelFor has returned. The sizing tests pass tables of inputs to
 * static functions, so their results do not depend on the machine. One test starts the
 * process-wide shared pool, and that state outlives the test.
 */
#include "coreml/mil/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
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
    // One slot per caller thread, so the threads count their failures without a lock.
    std::vector<int> wrongCalls(4, 0);
    for (std::size_t t = 0; t < wrongCalls.size(); ++t) {
        // The loop variable t is copied because it changes while the thread runs; everything else
        // outlives the threads, which are joined below.
        callers.emplace_back([&, t] {
            for (int call = 0; call < 100; ++call) {
                // Counts stay within 1 to 500: call 0 gives 1, call 13 gives 482 and call 14 wraps
                // round to 19.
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
        // Index 500 lies in one chunk however the range is cut, so exactly one chunk throws.
        if (begin <= 500 && 500 < end) throw std::runtime_error("chunk failed");
    }),
                 std::runtime_error);
    // The same pool is used again: work or an error left over from the failed call would show up
    // here.
    EXPECT_EQ(visitEachIndex(pool, 1000, 1), std::vector<int>(1000, 1));
}

TEST(ThreadPool, NestedCallsCompleteAndAPoolWithoutWorkersRunsOnTheCaller) {
    ThreadPool pool(2);
    std::vector<int> inner(64, 0);
    pool.parallelFor(8, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            // This call comes from inside a running chunk. If waiting for it kept a thread from
            // making progress, the test would hang instead of failing.
            pool.parallelFor(8, 1, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t col = b; col < e; ++col) ++inner[static_cast<std::size_t>(row * 8 + col)];
            });
        }
    });
    EXPECT_EQ(inner, std::vector<int>(64, 1));

    ThreadPool alone(0);
    const std::thread::id caller = std::this_thread::get_id();
    bool onCaller = true;
    // A pool with no workers has to run the body on the calling thread, which is also why a plain
    // bool is enough here.
    alone.parallelFor(100, 1, [&](std::int64_t, std::int64_t) { onCaller = onCaller && std::this_thread::get_id() == caller; });
    EXPECT_TRUE(onCaller);
}

TEST(ThreadPool, SharedSizeFollowsTheAffinityMaskAndTheCap) {
    // The limit can lower the CPU count but not raise it, and the result is at least 1 even for 0
    // CPUs. Limits that are not a positive whole number, such as "0", "-2", "4x" or an empty
    // string, are ignored.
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

TEST(ThreadPool, SharedSizeFollowsTheControlGroupsCpuQuota) {
    // The text holds a quota and a period, and the result is their ratio: 150000 over 100000 gives
    // 1.5. The word max, values that are not positive, a missing period and exponent notation all
    // give no quota.
    const struct {
        const char* cpuMax;
        std::optional<double> quota;
    } quotas[] = {
        {"max 100000", std::nullopt}, {"200000 100000", 2.0}, {"150000 100000\n", 1.5}, {"50000 100000", 0.5},
        {"-1 100000", std::nullopt},  {"0 100000", std::nullopt}, {"100000 0", std::nullopt}, {"", std::nullopt},
        {"max", std::nullopt},        {"2e5 100000", std::nullopt},
    };
    for (const auto& q : quotas) EXPECT_EQ(ThreadPool::cpuQuota(q.cpuMax), q.quota) << q.cpuMax;

    // The smallest of CPU count, quota and limit wins. Fractional quotas become whole threads: 1.5
    // gives 2, and 0.5 gives 1.
    const struct {
        int cpus;
        std::optional<double> quota;
        std::optional<std::string> limit;
        int expected;
    } cases[] = {
        {8, std::nullopt, std::nullopt, 8}, {8, 2.0, std::nullopt, 2}, {8, 1.5, std::nullopt, 2},
        {8, 0.5, std::nullopt, 1},          {4, 6.0, std::nullopt, 4}, {8, 3.0, "2", 2},
        {8, 2.0, "4", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThreadPool::sharedThreadCount(c.cpus, c.quota, c.limit), c.expected)
            << c.cpus << " CPUs, quota " << c.quota.value_or(-1) << ", limit " << c.limit.value_or("(none)");
    }
}

TEST(ThreadPool, ReadsTheBusyTimeOfTheProcessesCpusFromProcStat) {
    const std::string stat =
        "cpu  400 10 100 5000 20 5 5 0 0 0\n"
        "cpu0 100 0 50 1000 10 1 1 0 0 0\n"
        "cpu1 200 10 30 1500 0 2 2 3 0 0\n"
        "cpu2 100 0 20 2500 10 2 2 0 0 0\n"
        "intr 12345 1 2 3\n"
        "ctxt 999\n";
    // Idle and iowait count only towards the total: cpu0 is busy for 100 + 50 + 1 + 1 = 152 ticks
    // out of 1162. An empty list reads the summary line, whose 520 differs from the 523 of the
    // three CPUs added up. A CPU without a line gives no result.
    const struct {
        std::vector<int> cpus;
        std::optional<ThreadPool::CpuTicks> expected;
    } cases[] = {
        {{}, ThreadPool::CpuTicks{520, 5540}},
        {{0}, ThreadPool::CpuTicks{152, 1162}},
        {{1, 2}, ThreadPool::CpuTicks{371, 4381}},  // steal counts as busy: the CPU was not ours
        {{3}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto ticks = ThreadPool::cpuTicks(stat, c.cpus);
        // Must stop the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(ticks.has_value(), c.expected.has_value()) << c.cpus.size();
        if (!ticks) continue;
        EXPECT_EQ(ticks->busy, c.expected->busy) << c.cpus.size();
        EXPECT_EQ(ticks->total, c.expected->total) << c.cpus.size();
    }
    EXPECT_FALSE(ThreadPool::cpuTicks("", {}).has_value());
    EXPECT_FALSE(ThreadPool::cpuTicks("intr 1 2 3\n", {0}).has_value());
}

TEST(ThreadPool, ThreadsFollowTheCpusOtherProcessesLeaveFree) {
    // The expected count is the free CPUs rounded to the nearest whole number, capped by the
    // threads: 8 - 2.3 = 5.7 gives 6. The switch to running all threads comes above half the CPUs,
    // so 4.0 of 8 still gives 4 while 4.5 gives 8.
    const struct {
        int threads, cpus;
        double foreign;
        int expected;
    } cases[] = {
        {8, 8, 0.0, 8}, {8, 8, 0.4, 8}, {8, 8, 0.6, 7},  {8, 8, 1.0, 7}, {8, 8, 2.0, 6}, {8, 8, 2.3, 6},
        {8, 8, 4.0, 4}, {8, 8, 3.6, 4}, {1, 8, 0.0, 1},  {8, 8, -1.0, 8}, {4, 8, 2.0, 4}, {4, 8, 3.8, 4},
        {2, 2, 0.9, 1}, {1, 1, 0.4, 1},
        // Most CPUs busy: every thread shares a CPU whatever the count, so all of them run.
        {8, 8, 4.5, 8}, {8, 8, 8.0, 8}, {8, 8, 30.0, 8}, {4, 8, 5.0, 4}, {2, 2, 1.5, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThreadPool::threadsForFreeCpus(c.threads, c.cpus, c.foreign), c.expected)
            << c.threads << " threads, " << c.cpus << " CPUs, " << c.foreign << " busy elsewhere";
    }
}

// However many threads take part, every call sees the same chunks: results that depend on
// where a chunk starts and ends stay the same whatever the machine's load.
TEST(ThreadPool, ChunksDoNotDependOnHowManyThreadsTakePart) {
    const auto chunksOf = [](ThreadPool& pool) {
        std::mutex mutex;
        std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
        pool.parallelFor(1000, 7, [&](std::int64_t begin, std::int64_t end) {
            std::lock_guard lock(mutex);
            chunks.emplace_back(begin, end);
        });
        // Chunks finish in any order, so they are sorted before lists are compared.
        std::sort(chunks.begin(), chunks.end());
        return chunks;
    };
    ThreadPool following(5, true);
    following.setFollowsFreeCpus(true);
    const auto all = chunksOf(following);
    // At a grain of 7 the range could be cut into over 140 pieces; 12 shows that the grain is a
    // lower bound, not the chunk size.
    EXPECT_EQ(all.size(), 12u);
    following.setFollowsFreeCpus(false);
    // Five workers and the caller make six.
    EXPECT_EQ(following.activeThreads(), 6);
    EXPECT_EQ(chunksOf(following), all);
    following.setFollowsFreeCpus(true);
    for (int call = 0; call < 5; ++call) {
        // The number taking part may change with the load, so only its bounds are checked, while
        // the chunks must match exactly.
        EXPECT_GE(following.activeThreads(), 1);
        EXPECT_LE(following.activeThreads(), 6);
        EXPECT_EQ(chunksOf(following), all);
    }
    ThreadPool plain(5);
    EXPECT_EQ(chunksOf(plain), all);
}
