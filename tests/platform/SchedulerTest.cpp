/*
 * Tests TimerThreadScheduler, which runs delayed work on a thread of its own. A Blocker occupies
 * that thread so that a test can queue and cancel work behind it without sleeping. The tests cover
 * order, cancelling, calls made from within the work, and what destruction does to work that is
 * pending or running.
 */
#include "platform/Scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Work on a timer thread that the test holds until it lets go, so that what is scheduled
// behind it waits without the test sleeping.
struct Blocker {
    std::latch release{1};
    std::promise<void> started;
    // Returns only once the timer thread is inside the work, so whatever is scheduled next waits
    // until release is counted down. The work uses this object, which must therefore outlive it.
    // Good for one use, as the promise can be set only once.
    void hold(platform::Scheduler& scheduler) {
        scheduler.schedule(0ns, [this] {
            started.set_value();
            release.wait();
        });
        started.get_future().wait();
    }
};

TEST(TimerThreadScheduler, RunsDueWorkInOrderAndSkipsCancelledWork) {
    Blocker blocker;  // outlives the scheduler, whose thread may still be leaving its work
    platform::TimerThreadScheduler scheduler;
    blocker.hold(scheduler);

    std::mutex mutex;
    std::vector<std::string> ran;
    const auto record = [&](std::string name) {
        // The name is copied because the parameter is gone once record returns; mutex and ran
        // outlive the work.
        return [&, name] {
            std::lock_guard lock(mutex);
            ran.push_back(name);
        };
    };
    std::promise<void> last;
    auto first = scheduler.schedule(0ns, record("first"));
    auto cancelled = scheduler.schedule(0ns, record("cancelled"));
    // A negative delay counts as due now. It does not overtake "first", which was queued earlier.
    scheduler.schedule(-5s, record("negative delay runs at once"));
    EXPECT_TRUE(cancelled.isPending());
    cancelled.cancel();
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isPending());
    // Due after the others, so once it has run, the order can be checked.
    scheduler.schedule(1ms, [&] {
        record("last")();
        last.set_value();
    });
    blocker.release.count_down();
    last.get_future().wait();

    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "negative delay runs at once", "last"}));
    EXPECT_FALSE(first.isPending());
}

TEST(TimerThreadScheduler, WorkMayScheduleAndCancelFromTheTimerThread) {
    platform::TimerThreadScheduler scheduler;
    std::promise<int> done;
    platform::Scheduler::ScheduledWork later;
    // Schedules and cancels on the timer thread itself, which could deadlock if the scheduler held
    // its lock while running work.
    scheduler.schedule(0ns, [&] {
        later = scheduler.schedule(1h, [&] { done.set_value(-1); });
        later.cancel();
        scheduler.schedule(0ns, [&] { done.set_value(1); });
    });
    EXPECT_EQ(done.get_future().get(), 1);
}

TEST(TimerThreadScheduler, DestructionDropsPendingWorkAndWaitsForRunningWork) {
    std::atomic<int> runs{0};
    auto shared = std::make_shared<int>(0);
    std::weak_ptr<int> watch = shared;
    platform::Scheduler::ScheduledWork pending;
    Blocker blocker;
    {
        platform::TimerThreadScheduler scheduler;
        blocker.hold(scheduler);
        pending = scheduler.schedule(1h, [&runs, shared] { ++runs; });
        // Leaves the pending work as the only owner, so watch expires exactly when that work is
        // destroyed.
        shared.reset();
        // Must come before the scope ends: the destructor waits for the running work, which would
        // otherwise never finish.
        blocker.release.count_down();
    }
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(watch.expired()) << "the dropped work released what it held";
    EXPECT_FALSE(pending.isPending());
    pending.cancel();  // harmless once the scheduler is gone
}

}  // namespace
