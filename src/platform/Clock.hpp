#pragma once
// A replaceable source of the current time, so that timing rules can be tested without sleeping.

#include <chrono>

namespace platform {

class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace platform
