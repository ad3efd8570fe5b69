/*
 * Runs periodic callbacks on one detached thread, which sleeps until the earliest deadline in a
 * shared map. schedule and cancel change the map under a mutex and wake the thread so that it
 * looks again.
 */
#include "sonwright/download/StallWatchdog.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace sonwright {

struct StallWatchdog::State {
    struct Timer {
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::duration interval;
        std::function<void()> tick;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::map<TimerId, Timer> timers;
    TimerId nextId = 1;
    bool started = false;

    // Holds the mutex except while waiting or running a tick, so a tick may itself call schedule
    // or cancel. A tick must not throw, since that would end the process, and a slow one delays
    // the other timers.
    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            if (timers.empty()) {
                wake.wait(lock);
                continue;
            }
            auto earliest = timers.begin();
            for (auto it = timers.begin(); it != timers.end(); ++it) {
                if (it->second.deadline < earliest->second.deadline) earliest = it;
            }
            const auto deadline = earliest->second.deadline;
            if (std::chrono::steady_clock::now() < deadline) {
                wake.wait_until(lock, deadline);
                continue;
            }
            // Counted from the old deadline, not from now: with a 5 s interval, a tick due at 10
            // but started at 12 is next due at 15.
            earliest->second.deadline += earliest->second.interval;
            // Copied because the entry may be erased once the lock is released.
            auto tick = earliest->second.tick;
            lock.unlock();
            tick();
            lock.lock();
        }
    }
};

StallWatchdog& StallWatchdog::shared() {
    static StallWatchdog* instance = new StallWatchdog();  // lives for the whole process
    return *instance;
}

StallWatchdog::State& StallWatchdog::state() {
    // Not destroyed at exit, because the detached thread keeps using it.
    static State* instance = new State();
    return *instance;
}

StallWatchdog::TimerId StallWatchdog::schedule(std::chrono::duration<double> interval, std::function<void()> tick) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.started) {
        // The queue's thread serves every transfer of the process until it exits.
        std::thread([&s] { s.run(); }).detach();
        s.started = true;
    }
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    const TimerId id = s.nextId++;
    s.timers.emplace(id, State::Timer{std::chrono::steady_clock::now() + step, step, std::move(tick)});
    // The new timer may be due before the deadline the thread is waiting for.
    s.wake.notify_all();
    return id;
}

void StallWatchdog::cancel(TimerId id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.timers.erase(id);
    s.wake.notify_all();
}

}  // namespace sonwright
