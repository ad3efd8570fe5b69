#pragma once
// Work that runs once after a delay unless it is cancelled first: the timers of the library's
// components (a debounce, a timeout), behind an interface so that tests drive time by hand.
//
//     auto timer = scheduler->schedule(500ms, [weak] { if (auto self = weak.lock()) self->fire(); });
//     timer.cancel();   // the work will not start; work already running is not interrupted
//
// TimerThreadScheduler runs the work of all its timers on one thread of its own, one at a
// time, in the order it falls due; Scheduler::shared() is a process-wide one. Work must not
// block for long, since later timers wait for it. Every operation may be called from any
// thread, also from inside scheduled work. Dropping a ScheduledWork does not cancel it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace platform {

class Scheduler {
public:
    using Duration = std::chrono::nanoseconds;

    // What a scheduler keeps of pending work, ordered by due time (ties in the order
    // scheduled); for implementations. Thread-safe.
    class Queue {
    public:
        using TimePoint = std::chrono::steady_clock::time_point;

        std::uint64_t add(TimePoint due, std::function<void()> work);
        bool cancel(std::uint64_t id);
        bool contains(std::uint64_t id) const;
        // The earliest work due at or before `now`, taken off the queue; empty when none.
        std::function<void()> takeDue(TimePoint now);
        // The due time of the earliest work, or nothing.
        std::optional<TimePoint> nextDue() const;
        std::size_t size() const;

    private:
        using Key = std::pair<TimePoint, std::uint64_t>;
        mutable std::mutex mutex_;
        std::map<Key, std::function<void()>> pending_;
        std::map<std::uint64_t, TimePoint> dueById_;
        std::uint64_t nextId_ = 1;
    };

    // The handle of one scheduled piece of work.
    class ScheduledWork {
    public:
        ScheduledWork() = default;
        // Keeps the work from starting if it has not started yet. Idempotent; any thread.
        void cancel();
        // True while the work waits for its time (neither started nor cancelled).
        bool isPending() const;

    private:
        friend class Scheduler;
        ScheduledWork(std::weak_ptr<Queue> queue, std::uint64_t id) : queue_(std::move(queue)), id_(id) {}
        std::weak_ptr<Queue> queue_;
        std::uint64_t id_ = 0;
    };

    virtual ~Scheduler() = default;

    // Runs `work` once `delay` has passed (a delay of 0 or less: as soon as possible).
    virtual ScheduledWork schedule(Duration delay, std::function<void()> work) = 0;

    // The process-wide timer thread, started on first use.
    static std::shared_ptr<Scheduler> shared();

protected:
    static ScheduledWork handle(const std::shared_ptr<Queue>& queue, std::uint64_t id) { return {queue, id}; }
};

// Runs every timer's work on one thread of its own. The destructor drops the pending work,
// waits for running work to end and joins the thread (so it must not run on that thread).
class TimerThreadScheduler final : public Scheduler {
public:
    TimerThreadScheduler();
    ~TimerThreadScheduler() override;
    TimerThreadScheduler(const TimerThreadScheduler&) = delete;
    TimerThreadScheduler& operator=(const TimerThreadScheduler&) = delete;

    ScheduledWork schedule(Duration delay, std::function<void()> work) override;

private:
    void run(std::stop_token stop);

    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::mutex wakeMutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace platform
