/*
 * Classifies a caught exception as transient, final or a cancellation, and works out and performs
 * the wait before another attempt. The loop in withRetry first strips a RetryAfterHint with
 * unwrap, then asks isRetryable, takes the delay from delayAfter, logs retryMessage and calls
 * sleep. The installed sleeper is the one piece of shared mutable state and is guarded by a mutex.
 */
#include "sonwright/download/RetryPolicy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/URLError.hpp"
#include "sonwright/download/DomainError.hpp"
#include "sonwright/download/DownloadError.hpp"

namespace sonwright {
namespace {

// In seconds. It limits the server's hint but not the exponential back-off, which may grow beyond
// it.
constexpr double maximumHint = 30.0;

// Nobody notifies the condition variable and the predicate stays false, so the wait ends by
// timeout or by a stop request. The _any variant is needed because it accepts a stop token. The
// throw on stop leaves withRetry and ends its loop.
void realSleep(std::chrono::nanoseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
    if (stop.stop_requested()) throw CancellationError();
}

std::mutex sleeperMutex;
// Null selects realSleep. Shared ownership keeps a sleeper alive while a thread is still inside it
// after a replacement.
std::shared_ptr<const RetryPolicy::Sleeper> installedSleeper;

bool isRetryableURLCode(platform::URLError::Code code) {
    using Code = platform::URLError::Code;
    switch (code) {
        case Code::timedOut:
        case Code::cannotFindHost:
        case Code::cannotConnectToHost:
        case Code::networkConnectionLost:
        case Code::dnsLookupFailed:
        case Code::resourceUnavailable:
        case Code::notConnectedToInternet:
        case Code::secureConnectionFailed: return true;
        default: return false;
    }
}

std::string formatOneDecimal(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return error == std::errc() ? std::string(buffer, end) : std::string("0.0");
}

}  // namespace

// Rethrowing recovers the concrete type. Null is handled first because it must not be rethrown,
// and unlisted types count as final.
bool RetryPolicy::isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::URLError& e) {
        return isRetryableURLCode(e.code());
    } catch (const DownloadError& e) {
        switch (e.kind()) {
            case DownloadError::Kind::rateLimited:
            case DownloadError::Kind::stalled:
            case DownloadError::Kind::invalidArtifact: return true;
            case DownloadError::Kind::downloadFailed:
                // The status sits in the wrapped error: an HTTP 503 is retried, a 404 is not. A
                // missing or different underlying error falls through to false.
                try {
                    if (e.underlying()) std::rethrow_exception(e.underlying());
                } catch (const DomainError& underlying) {
                    return underlying.domain() == DomainError::httpDomain && underlying.code() >= 500 &&
                           underlying.code() <= 599;
                } catch (...) {
                }
                return false;
            default: return false;
        }
    } catch (...) {
        return false;
    }
}

// Walks down the chain of DomainErrors until a cancellation, another type or the end is reached.
bool RetryPolicy::isCancellation(const std::exception_ptr& error) {
    std::set<const void*> seen;
    std::exception_ptr current = error;
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const CancellationError&) {
            return true;
        } catch (const platform::URLError& e) {
            return e.code() == platform::URLError::Code::cancelled;
        } catch (const DomainError& e) {
            // Remembering the visited objects stops the walk if the chain leads back to itself.
            if (!seen.insert(&e).second) return false;
            if ((e.domain() == DomainError::urlErrorDomain && e.code() == -999) ||
                (e.domain() == DomainError::cocoaErrorDomain && e.code() == 3072)) {
                return true;
            }
            current = e.underlying();
            continue;
        } catch (...) {
            return false;
        }
    }
    return false;
}

// Attempts count from 1. With minBackoff 1, attempt 3 gives a base of 4 s: a hint of 0 leaves 4, a
// hint of 10 gives 10, and a hint of 120 is capped to 30. Attempt 7 waits 64 s even with that
// hint.
double RetryPolicy::delayAfter(int attempt, double minBackoff, double hint) {
    const double base = minBackoff * std::pow(2.0, attempt - 1);
    const double capped = std::min(hint, maximumHint);
    return base <= capped ? capped : base;
}

void RetryPolicy::sleep(std::chrono::nanoseconds duration, std::stop_token stop) {
    std::shared_ptr<const Sleeper> sleeper;
    {
        // The lock covers just the pointer copy, so a long wait does not block exchangeSleeper or
        // other waiting threads.
        std::lock_guard lock(sleeperMutex);
        sleeper = installedSleeper;
    }
    if (sleeper) {
        (*sleeper)(duration, stop);
    } else {
        realSleep(duration, stop);
    }
}

// Returns an empty function when the real sleeper was active, so passing the result back restores
// the earlier state.
RetryPolicy::Sleeper RetryPolicy::exchangeSleeper(Sleeper sleeper) {
    auto next = sleeper ? std::make_shared<const Sleeper>(std::move(sleeper)) : nullptr;
    std::lock_guard lock(sleeperMutex);
    auto previous = std::exchange(installedSleeper, std::move(next));
    return previous ? *previous : Sleeper{};
}

// Removes one hint layer; the error must not be null. A hint of 0.0 stands for none and does not
// raise the delay.
RetryPolicy::Unwrapped RetryPolicy::unwrap(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const RetryAfterHint& hint) {
        return {hint.underlying(), hint.retryAfter()};
    } catch (...) {
        return {error, 0.0};
    }
}

std::string RetryPolicy::retryMessage(int attempt, std::string_view label, const std::exception_ptr& error,
                                      double delay, double minBackoff, double hint) {
    const double base = minBackoff * std::pow(2.0, attempt - 1);
    // Strictly greater, so the message credits the server only when its hint lengthened the wait:
    // with a base of 4 s a hint of 5 does, a hint of 4 does not.
    const bool fromServer = base < std::min(hint, maximumHint);
    return "Download attempt " + std::to_string(attempt) + " for " + std::string(label) +
           " failed: " + DownloadError::describe(error) + ". Retrying in " + formatOneDecimal(delay) + "s" +
           (fromServer ? " (server Retry-After)" : "") + ".";
}

}  // namespace sonwright
