#pragma once
// The loaded state of a synthesis manager: absent until the first successful load, then kept
// for the manager's life. Overlapping first callers share one load (the others wait for it);
// a failed load leaves it absent, so the next caller tries again. Thread-safe.

#include <memory>
#include <mutex>

namespace sonwright {

template <typename T>
class LoadOnce {
public:
    std::shared_ptr<const T> current() const {
        std::lock_guard lock(stateMutex_);
        return value_;
    }

    // Stores what `load()` returns unless a value is there already; the loader's errors pass
    // through. True when this call loaded.
    template <typename Load>
    bool ensure(Load&& load) {
        if (current()) return false;
        std::lock_guard loading(loadMutex_);
        if (current()) return false;  // loaded by the caller this one waited for
        std::shared_ptr<const T> loaded = load();
        std::lock_guard lock(stateMutex_);
        value_ = std::move(loaded);
        return true;
    }

private:
    std::mutex loadMutex_;           // held for the whole of a load
    mutable std::mutex stateMutex_;  // guards value_
    std::shared_ptr<const T> value_;
};

}  // namespace sonwright
