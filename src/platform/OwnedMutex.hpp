#pragma once
// A mutex that knows whether the calling thread holds it, for serialised objects whose
// callbacks run while an operation holds the lock: an operation that finds the lock already
// held by its own thread has been called from inside one of its callbacks and can refuse
// clearly instead of deadlocking.
//
//     if (mutex_.heldByCurrentThread()) throw MyError::calledFromCallback("reset");
//     std::lock_guard lock(mutex_);
//
// Meets the Lockable requirements; not recursive.

#include <atomic>
#include <mutex>
#include <thread>

namespace platform {

class OwnedMutex {
public:
    void lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }

    // True only on the thread that holds the lock: only that thread ever stores its own id,
    // and it clears it before unlocking, so no other thread can read its id here.
    bool heldByCurrentThread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace platform
