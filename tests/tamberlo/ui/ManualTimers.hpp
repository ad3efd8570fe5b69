#pragma once
// Repeating timers that tick only when a test says so, for MainLoopTimer::Start.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "tamberlo/ui/MainLoopTimer.hpp"

namespace testsupport {

class ManualTimers {
public:
    tamberlo::MainLoopTimer::Start start() {
        return [this](std::chrono::milliseconds interval,
                      std::function<void()> action) -> std::unique_ptr<tamberlo::MainLoopTimer::Handle> {
            const int id = nextId_++;
            timers_[id] = Timer{interval, std::make_shared<std::function<void()>>(std::move(action))};
            return std::make_unique<Handle>(this, id);
        };
    }

    // The number of running timers of this interval.
    std::size_t running(std::chrono::milliseconds interval) const {
        return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(),
                                                      [&](const auto& entry) { return entry.second.interval == interval; }));
    }

    // One tick of every timer of this interval that runs now. A timer stopped by an earlier
    // action of the same tick does not tick.
    void tick(std::chrono::milliseconds interval) {
        std::vector<int> ids;
        for (const auto& [id, timer] : timers_)
            if (timer.interval == interval) ids.push_back(id);
        for (const int id : ids) {
            const auto found = timers_.find(id);
            if (found == timers_.end()) continue;
            const auto action = found->second.action;  // kept alive while it runs
            (*action)();
        }
    }

private:
    struct Timer {
        std::chrono::milliseconds interval{};
        std::shared_ptr<std::function<void()>> action;
    };
    class Handle final : public tamberlo::MainLoopTimer::Handle {
    public:
        Handle(ManualTimers* owner, int id) : owner_(owner), id_(id) {}
        ~Handle() override { owner_->timers_.erase(id_); }

    private:
        ManualTimers* owner_;
        int id_;
    };

    std::map<int, Timer> timers_;
    int nextId_ = 0;
};

}  // namespace testsupport
