#pragma once
// Which download failures are transient, and running an operation again with exponential
// back-off that honours a server's Retry-After hint.
//
// withRetry runs on the calling thread, one attempt at a time. Its waits go through the
// process-wide sleeper (exchangeSleeper lets tests record waits instead of sleeping); the
// default sleeper returns early and throws CancellationError when `stop` is requested.

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/Error.hpp"

namespace sonwright {

struct RetryPolicy {
    // Carries a server's back-off request around the real error; only withRetry unwraps it.
    class RetryAfterHint : public std::exception {
    public:
        RetryAfterHint(std::exception_ptr underlying, double retryAfter)
            : underlying_(std::move(underlying)), retryAfter_(retryAfter) {}
        const char* what() const noexcept override { return "retry after hint"; }
        const std::exception_ptr& underlying() const noexcept { return underlying_; }
        double retryAfter() const noexcept { return retryAfter_; }

    private:
        std::exception_ptr underlying_;
        double retryAfter_;
    };

    using Sleeper = std::function<void(std::chrono::nanoseconds, std::stop_token)>;

    // Transient failures: the transport errors of a lost or unreachable network, rate limits,
    // stalls, invalid artifacts and HTTP 5xx statuses. A RetryAfterHint itself is not.
    static bool isRetryable(const std::exception_ptr& error);
    // True when the error is, or wraps through underlying errors, a cancellation.
    static bool isCancellation(const std::exception_ptr& error);

    // Runs operation(attempt) (attempt counts from 1) until it succeeds, the error is not
    // retryable, or maxAttempts (at least 1; less counts as 1) ran. Waits minBackoff·2^(k−1)
    // seconds after attempt k, raised to the server's hint (capped at 30 s) when larger.
    // Throws the last error unwrapped, or CancellationError when stopped during a wait.
    template <typename Operation>
    static auto withRetry(std::string_view label, int maxAttempts, double minBackoff, const AppLogger& logger,
                          Operation&& operation, std::stop_token stop = {}) -> decltype(operation(1)) {
        for (int attempt = 1;; ++attempt) {
            try {
                return operation(attempt);
            } catch (...) {
                auto [effective, hint] = unwrap(std::current_exception());
                if (attempt >= maxAttempts || !isRetryable(effective)) std::rethrow_exception(effective);
                const auto delay = delayAfter(attempt, minBackoff, hint);
                logger.warning(retryMessage(attempt, label, effective, delay, minBackoff, hint));
                sleep(std::chrono::nanoseconds(static_cast<long long>(delay * 1e9)), stop);
            }
        }
    }

    // The wait after attempt `attempt` (seconds).
    static double delayAfter(int attempt, double minBackoff, double hint);
    // Waits through the installed sleeper.
    static void sleep(std::chrono::nanoseconds duration, std::stop_token stop);
    // Installs `sleeper` (empty: the real one) and returns the previous one.
    static Sleeper exchangeSleeper(Sleeper sleeper);

private:
    struct Unwrapped {
        std::exception_ptr effective;
        double hint;
    };
    static Unwrapped unwrap(std::exception_ptr error);
    static std::string retryMessage(int attempt, std::string_view label, const std::exception_ptr& error,
                                    double delay, double minBackoff, double hint);
};

}  // namespace sonwright
