/*
 * Holds delayed work in a time-ordered queue and runs it on a single timer thread. schedule() adds
 * to the queue and wakes the thread, whose loop takes due work, runs it, or sleeps until the
 * earliest due time. Handles hold the queue weakly, so cancelling after the scheduler is gone does
 * nothing. Where both locks are needed, wakeMutex_ is taken before the queue's own mutex.
 */
#include "platform/Scheduler.hpp"

namespace platform {

void Scheduler::ScheduledWork::cancel() {
    if (const auto queue = queue_.lock()) queue->cancel(id_);
}

bool Scheduler::ScheduledWork::isPending() const {
    const auto queue = queue_.lock();
    return queue && queue->contains(id_);
}

std::shared_ptr<Scheduler> Scheduler::shared() {
    static const std::shared_ptr<Scheduler> scheduler = std::make_shared<TimerThreadScheduler>();
    return scheduler;
}

std::uint64_t Scheduler::Queue::add(TimePoint due, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    // The id in the key keeps entries with equal due times distinct and in the order added.
    // dueById_ lets cancel() rebuild this key from the id alone.
    pending_.emplace(Key{due, id}, std::move(work));
    dueById_.emplace(id, due);
    return id;
}

bool Scheduler::Queue::cancel(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock: it may own anything
    {
        std::lock_guard lock(mutex_);
        const auto found = dueById_.find(id);
        if (found == dueById_.end()) return false;
        // Cannot miss: both maps change together under mutex_, so an id in one has its entry in
        // the other.
        const auto entry = pending_.find(Key{found->second, id});
        dropped = std::move(entry->second);
        pending_.erase(entry);
        dueById_.erase(found);
    }
    return true;
}

bool Scheduler::Queue::contains(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    return dueById_.contains(id);
}

std::function<void()> Scheduler::Queue::takeDue(TimePoint now) {
    std::lock_guard lock(mutex_);
    if (pending_.empty() || pending_.begin()->first.first > now) return {};
    auto work = std::move(pending_.begin()->second);
    // The id goes before the work runs, so from then on isPending() is false and cancel() returns
    // false.
    dueById_.erase(pending_.begin()->first.second);
    pending_.erase(pending_.begin());
    return work;
}

std::optional<Scheduler::Queue::TimePoint> Scheduler::Queue::nextDue() const {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    return pending_.begin()->first.first;
}

std::size_t Scheduler::Queue::size() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

// thread_ is the last member declared, so the queue, mutex and condition variable exist before
// run() can touch them.
TimerThreadScheduler::TimerThreadScheduler() : thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

TimerThreadScheduler::~TimerThreadScheduler() {
    {
        std::lock_guard lock(wakeMutex_);
        thread_.request_stop();
    }
    wake_.notify_all();
    thread_.join();
}

Scheduler::ScheduledWork TimerThreadScheduler::schedule(Duration delay, std::function<void()> work) {
    const auto now = std::chrono::steady_clock::now();
    // A delay beyond the clock's range waits "forever" rather than wrapping into the past.
    const auto longest = Queue::TimePoint::max() - now;
    const auto due = delay <= Duration::zero() ? now
                     : delay >= longest        ? Queue::TimePoint::max()
                                               : now + std::chrono::duration_cast<Queue::TimePoint::duration>(delay);
    std::uint64_t id = 0;
    {
        // Under the wake lock, so the thread cannot miss the notification between its check
        // of the queue and its wait.
        std::lock_guard lock(wakeMutex_);
        id = queue_->add(due, std::move(work));
    }
    wake_.notify_all();
    return handle(queue_, id);
}

void TimerThreadScheduler::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (auto work = queue_->takeDue(std::chrono::steady_clock::now())) {
            // Called with no lock held, so the work may itself schedule or cancel. An exception
            // must not escape it, since that would end the process.
            work();
            continue;
        }
        std::unique_lock lock(wakeMutex_);
        const auto next = queue_->nextDue();
        if (next) {
            // Ends early when the earliest due time changes: with work due in 500 ms, adding some
            // due in 100 ms restarts the loop with the nearer deadline. cancel() does not notify,
            // so the thread may wake at the old time, find nothing due and wait again.
            wake_.wait_until(lock, stop, *next, [&] { return queue_->nextDue() != next; });
        } else {
            wake_.wait(lock, stop, [&] { return queue_->nextDue().has_value(); });
        }
    }
}

}  // namespace platform
