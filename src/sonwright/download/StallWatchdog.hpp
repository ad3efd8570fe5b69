#pragma once
// The one process-wide serial timer queue of all stall timers: ticks of every transfer run
// one after another on a single thread, so a tick never races another tick. Thread safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace sonwright {

class StallWatchdog {
public:
    static constexpr std::string_view label = "com.sonwright.download.stall-watchdog";
    using TimerId = std::uint64_t;

    static StallWatchdog& shared();

    // Runs `tick` every `interval`, the first time one interval from now, until cancelled.
    TimerId schedule(std::chrono::duration<double> interval, std::function<void()> tick);
    // No tick starts after this returns (one already running may finish).
    void cancel(TimerId id);

private:
    StallWatchdog() = default;
    struct State;
    State& state();
};

}  // namespace sonwright
