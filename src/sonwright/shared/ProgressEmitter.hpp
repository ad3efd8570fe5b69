#pragma once
// The progress of one long operation at a time, published as a stream of fractions.
//
// A session opens on ensureSession(): its stream first carries 0.0, then every reported
// fraction clamped to [0, 1], then either 1.0 and a normal end (finishSession) or the error
// (failSession). Asking again while a session is open hands out the same stream. The stream
// buffers without limit, so a slow reader never holds up the operation. Operations are
// serialised on the emitter and may be called from any thread.

#include <exception>
#include <memory>
#include <mutex>

#include "platform/Channel.hpp"

namespace sonwright {

class ProgressEmitter {
public:
    using Stream = std::shared_ptr<platform::Channel<double>>;

    ProgressEmitter() = default;
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    // The open session's stream, opening a session (and publishing 0.0) when none is open.
    Stream ensureSession();
    // While a session is open, publishes `progress` clamped to [0, 1]; NaN is not published.
    void report(double progress);
    // Publishes 1.0, ends the stream normally and closes the session; nothing when idle.
    void finishSession();
    // Ends the open stream, if any, with `error` and closes the session.
    void failSession(std::exception_ptr error);

    bool isActive() const;

private:
    mutable std::mutex mutex_;
    // Producer and consumer side are one channel.
    Stream stream_;
    bool isActive_ = false;
};

}  // namespace sonwright
