#pragma once
// A group of child tasks, each on its own thread, whose results the owner collects in the
// order they finish.
//
//     platform::TaskGroup<int> group(callerStop);
//     group.add([](std::stop_token stop) { return work(stop); });
//     while (auto value = group.next()) use(*value);   // rethrows a child's exception
//
// Every child receives the group's stop token. cancelAll() requests it; so does a stop
// request on the parent token given at construction, so cancelling the caller reaches every
// child at its next checkpoint. Children are never abandoned: the destructor cancels the ones
// still running and joins them all, so a group that goes out of scope on an exception leaves
// no thread behind. add(), next() and cancelAll() are meant for the owning thread; the
// children only run their function and file its outcome.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

template <class T>
class TaskGroup {
    static_assert(!std::is_void_v<T>, "a child task returns a value");

public:
    explicit TaskGroup(std::stop_token parent = {})
        : parentLink_(std::move(parent), StopForwarder{&stopSource_}) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    ~TaskGroup() {
        cancelAll();
        // Each jthread joins on destruction; clearing the list waits for every child.
        children_.clear();
    }

    // Starts `task(stopToken)` on a new thread; its value or exception is collected by next().
    template <class F>
    void add(F&& task) {
        // Counted only once its thread runs: a thread that cannot be started throws here and
        // leaves nothing for next() to wait for.
        const auto id = nextId_++;
        Child& child = children_.emplace_back();
        child.id = id;
        try {
            child.thread = std::jthread([this, id, task = std::forward<F>(task),
                                         stop = stopSource_.get_token()]() mutable { run(id, task, stop); });
        } catch (...) {
            children_.pop_back();
            throw;
        }
        ++inFlight_;
    }

    // Waits for the next child to finish and returns its value, or rethrows its exception.
    // nullopt when no child is left to collect.
    std::optional<T> next() {
        if (inFlight_ == 0) return std::nullopt;
        Outcome outcome;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !finished_.empty(); });
            outcome = std::move(finished_.front());
            finished_.pop_front();
        }
        --inFlight_;
        for (auto child = children_.begin(); child != children_.end(); ++child) {
            if (child->id == outcome.id) {
                children_.erase(child);  // joins a thread that has already filed its outcome
                break;
            }
        }
        if (outcome.error) std::rethrow_exception(outcome.error);
        return std::move(outcome.value);
    }

    // Requests the stop token of every child, running or still to be added.
    void cancelAll() { stopSource_.request_stop(); }
    bool isCancelled() const { return stopSource_.stop_requested(); }
    std::stop_token stopToken() const { return stopSource_.get_token(); }
    // Children added and not yet collected by next().
    std::size_t inFlight() const { return inFlight_; }

private:
    template <class F>
    void run(std::size_t id, F& task, const std::stop_token& stop) {
        Outcome outcome{id, std::nullopt, nullptr};
        try {
            outcome.value.emplace(task(stop));
        } catch (...) {
            outcome.error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(outcome));
        }
        ready_.notify_all();
    }

    struct StopForwarder {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    struct Child {
        std::size_t id = 0;
        std::jthread thread;
    };
    struct Outcome {
        std::size_t id = 0;
        std::optional<T> value;
        std::exception_ptr error;
    };

    std::stop_source stopSource_;
    std::stop_callback<StopForwarder> parentLink_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Outcome> finished_;
    // Declared last: destroyed (joined) first, while the members the children use still live.
    std::list<Child> children_;
    std::size_t nextId_ = 0;
    std::size_t inFlight_ = 0;
};

}  // namespace platform
