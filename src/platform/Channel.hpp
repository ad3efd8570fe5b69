#pragma once
// A closable, unbounded, thread-safe queue: the stream between one producer and its readers.
//
// The producer sends values and ends the channel once, normally (finish) or with an error
// (fail). Readers receive the values in the order sent; once the buffer is drained after the
// end, every receive reports that end: nullopt for a normal end, the error rethrown for a
// failed one, again on each later call. Several readers may share one channel (hand it out as
// std::shared_ptr); each value goes to exactly one of them. Sending never blocks. All
// operations may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>

namespace platform {

template <class T>
class Channel {
public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Appends `value` for the readers; after the end the value is dropped and false is returned.
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return false;
            buffer_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    // Ends the channel normally; readers still get what is buffered. Later ends are ignored.
    void finish() { close(nullptr); }

    // Ends the channel with `error`; readers get what is buffered, then the error. A null
    // error still counts as a failure, never as a normal end.
    void fail(std::exception_ptr error) {
        if (!error) error = std::make_exception_ptr(std::runtime_error("stream failed without an error"));
        close(std::move(error));
    }

    // Waits for the next value. nullopt once the channel finished normally and is drained;
    // rethrows the error once it failed and is drained.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !buffer_.empty() || ended_; });
        return takeLocked();
    }

    // As receive(), but also returns nullopt as soon as `stop` is requested.
    std::optional<T> receive(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [&] { return !buffer_.empty() || ended_; })) return std::nullopt;
        return takeLocked();
    }

    // Never waits: the next value if one is buffered, else nullopt (check isEnded() to tell
    // "nothing yet" from the end); rethrows the error once failed and drained.
    std::optional<T> tryReceive() {
        std::lock_guard lock(mutex_);
        if (buffer_.empty() && !ended_) return std::nullopt;
        return takeLocked();
    }

    // Whether the producer has ended the channel (values may still be buffered).
    bool isEnded() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    std::size_t bufferedCount() const {
        std::lock_guard lock(mutex_);
        return buffer_.size();
    }

    // Lets a reader write `for (const T& value : channel)`; the loop ends with the channel and
    // rethrows its error.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        explicit Iterator(Channel* channel) : channel_(channel) { advance(); }
        const T& operator*() const { return *current_; }
        Iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        bool operator==(std::default_sentinel_t) const { return !current_; }

    private:
        void advance() { current_ = channel_->receive(); }

        Channel* channel_ = nullptr;
        std::optional<T> current_;
    };

    Iterator begin() { return Iterator(this); }
    std::default_sentinel_t end() { return {}; }

private:
    void close(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            error_ = std::move(error);
        }
        ready_.notify_all();
    }

    std::optional<T> takeLocked() {
        if (!buffer_.empty()) {
            std::optional<T> value(std::move(buffer_.front()));
            buffer_.pop_front();
            return value;
        }
        if (error_) std::rethrow_exception(error_);
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<T> buffer_;
    bool ended_ = false;
    std::exception_ptr error_;
};

}  // namespace platform
