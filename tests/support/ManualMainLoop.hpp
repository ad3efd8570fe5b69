#pragma once
// A main loop that runs only when the test says so, on a manual clock: posted work runs at
// the next runPending() or advance(); delayed work runs when advance() moves the clock past its
// time, with the clock set to that time, in the order it falls due.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "support/ManualClock.hpp"
#include "tamberlo/core/MainLoop.hpp"

namespace testsupport {

class ManualMainLoop final : public tamberlo::MainLoop {
public:
    explicit ManualMainLoop(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>())
        : clock_(std::move(clock)) {}

    const std::shared_ptr<ManualClock>& clock() const { return clock_; }

    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }

    void postAfter(Seconds delay, std::function<void()> work) override {
        const auto due = clock_->now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay);
        std::lock_guard lock(mutex_);
        delayed_.emplace(std::make_pair(due, sequence_++), std::move(work));
    }

    // Runs posted work (and work that it posts) until none is left.
    void runPending() {
        for (;;) {
            std::vector<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex_);
                batch.swap(posted_);
            }
            if (batch.empty()) return;
            for (auto& work : batch) work();
        }
    }

    // Moves the clock forward by `by`, running posted work first and then each delayed work at
    // its own time.
    void advance(Seconds by) {
        const auto end = clock_->now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
        runPending();
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (delayed_.empty() || delayed_.begin()->first.first > end) break;
                clock_->set(delayed_.begin()->first.first);
                work = std::move(delayed_.begin()->second);
                delayed_.erase(delayed_.begin());
            }
            work();
            runPending();
        }
        clock_->set(end);
    }

    std::size_t delayedCount() const {
        std::lock_guard lock(mutex_);
        return delayed_.size();
    }

private:
    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    std::map<std::pair<platform::Clock::TimePoint, std::uint64_t>, std::function<void()>> delayed_;
    std::uint64_t sequence_ = 0;
};

}  // namespace testsupport
