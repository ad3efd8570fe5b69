#include "platform/TaskGroup.hpp"
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <vector>

#include "support/StopSources.hpp"

using platform::TaskGroup;

namespace {

struct ChildFailure : std::runtime_error {
    ChildFailure() : std::runtime_error("boom") {}
};

// Blocks until the child's stop token is requested, then reports that it saw it.
int waitForStop(std::stop_token stop, std::atomic<int>& stopped) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait(lock, stop, [] { return false; });
    ++stopped;
    return -1;
}

}  // namespace

TEST(TaskGroup, CollectsValuesInFinishingOrder) {
    TaskGroup<int> group;
    std::latch firstDone(1);
    group.add([&](std::stop_token) {
        firstDone.wait();  // finishes only after the second child
        return 1;
    });
    group.add([&](std::stop_token) {
        return 2;
    });
    EXPECT_EQ(group.inFlight(), 2U);
    EXPECT_EQ(group.next(), 2);
    firstDone.count_down();
    EXPECT_EQ(group.next(), 1);
    EXPECT_EQ(group.next(), std::nullopt);
    EXPECT_EQ(group.inFlight(), 0U);
}

TEST(TaskGroup, RethrowsAChildsFailureAndCancelAllReachesTheOthers) {
    std::atomic<int> stopped = 0;
    {
        TaskGroup<int> group;
        group.add([&](std::stop_token stop) { return waitForStop(stop, stopped); });
        group.add([](std::stop_token) -> int { throw ChildFailure(); });
        EXPECT_THROW(group.next(), ChildFailure);
        group.cancelAll();
        EXPECT_TRUE(group.isCancelled());
        EXPECT_EQ(group.next(), -1);
    }
    EXPECT_EQ(stopped.load(), 1);
}

TEST(TaskGroup, DestructionCancelsAndJoinsEveryChild) {
    std::atomic<int> stopped = 0;
    {
        TaskGroup<int> group;
        for (int i = 0; i < 3; ++i) group.add([&](std::stop_token stop) { return waitForStop(stop, stopped); });
    }
    EXPECT_EQ(stopped.load(), 3);  // every child had ended when the group was gone
}

TEST(TaskGroup, AStopOnTheParentTokenReachesTheChildren) {
    const std::stop_source parent = testsupport::newStopSource();
    std::atomic<int> stopped = 0;
    TaskGroup<int> group(parent.get_token());
    group.add([&](std::stop_token stop) { return waitForStop(stop, stopped); });
    parent.request_stop();
    EXPECT_EQ(group.next(), -1);
    EXPECT_TRUE(group.isCancelled());

    TaskGroup<int> late(parent.get_token());  // a parent stopped already stops the group at once
    EXPECT_TRUE(late.stopToken().stop_requested());
}
