#include "sonwright/download/StallWatchdog.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using sonwright::StallWatchdog;

TEST(StallWatchdog, TicksRepeatUntilCancelled) {
    std::mutex mutex;
    std::condition_variable ticked;
    int ticks = 0;
    auto& watchdog = StallWatchdog::shared();
    const auto id = watchdog.schedule(std::chrono::milliseconds(5), [&] {
        std::lock_guard lock(mutex);
        ++ticks;
        ticked.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ticked.wait(lock, [&] { return ticks >= 3; });
    }
    watchdog.cancel(id);
    int afterCancel = 0;
    {
        std::lock_guard lock(mutex);
        afterCancel = ticks;
    }
    // A second timer's ticks run on the same queue; once it has ticked twice, the cancelled
    // one has had time to tick again had it not been removed.
    int other = 0;
    const auto second = watchdog.schedule(std::chrono::milliseconds(5), [&] {
        std::lock_guard lock(mutex);
        ++other;
        ticked.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ticked.wait(lock, [&] { return other >= 2; });
    }
    watchdog.cancel(second);
    std::lock_guard lock(mutex);
    EXPECT_GE(afterCancel, 3);
    EXPECT_LE(ticks, afterCancel + 1);  // at most the tick that was already running
    EXPECT_EQ(StallWatchdog::label, "com.sonwright.download.stall-watchdog");
}
