#pragma once
// A clock that moves only when the test says so.

#include <atomic>
#include <chrono>

#include "platform/Clock.hpp"

namespace testsupport {

class ManualClock final : public platform::Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000))) : now_(start) {}
    TimePoint now() const override { return now_.load(); }
    void advance(std::chrono::system_clock::duration by) { now_.store(now_.load() + by); }
    void set(TimePoint time) { now_.store(time); }

private:
    std::atomic<TimePoint> now_;
};

}  // namespace testsupport
