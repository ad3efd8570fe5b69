#pragma once
// A scheduler whose time moves only when the test says so, on a manual clock: advance()
// moves the clock forward and runs each piece of work that falls due on the way, at its own
// time (the clock set to it), in the order it falls due. Work scheduled while advancing runs
// in the same call when it falls due before its end.

#include <chrono>
#include <memory>
#include <utility>

#include "platform/Scheduler.hpp"
#include "support/ManualClock.hpp"

namespace testsupport {

class ManualScheduler final : public platform::Scheduler {
public:
    explicit ManualScheduler(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>())
        : clock_(std::move(clock)) {}

    const std::shared_ptr<ManualClock>& clock() const { return clock_; }

    ScheduledWork schedule(Duration delay, std::function<void()> work) override {
        const auto due = elapsed_ + std::max(delay, Duration::zero());
        return handle(queue_, queue_->add(Queue::TimePoint(due), std::move(work)));
    }

    void advance(Duration by) {
        const auto end = elapsed_ + by;
        while (auto next = queue_->nextDue()) {
            if (next->time_since_epoch() > end) break;
            moveTo(next->time_since_epoch());
            if (auto work = queue_->takeDue(*next)) work();
        }
        moveTo(end);
    }

    // Work scheduled and neither started nor cancelled.
    std::size_t pendingCount() const { return queue_->size(); }

private:
    void moveTo(Duration time) {
        clock_->advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(time - elapsed_));
        elapsed_ = time;
    }

    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    // Time since the scheduler was made; due times count from the same origin.
    Duration elapsed_{0};
};

}  // namespace testsupport
