/*
 * Checks how RetryPolicy sorts errors and how its retry loop behaves when an operation fails. The
 * first two tests put hand-built exceptions straight through isRetryable and isCancellation,
 * including causes nested inside other errors. The rest drive withRetry with lambdas that count
 * their runs and throw on chosen attempts, then compare runs, waits and log text with what is
 * expected. Where a RecordingSleeper is in scope the waits are read back from it; the last test
 * has none and depends on a stop token to end its wait.
 */
#include "sonwright/download/RetryPolicy.hpp"

#include <gtest/gtest.h>

#include "DownloadTestSupport.hpp"
#include "platform/URLError.hpp"
#include "sonwright/download/DomainError.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "support/LogCapture.hpp"
#include "support/StopSources.hpp"
#include "support/ThrowsKind.hpp"

using platform::URLError;
using sonwright::DomainError;
using sonwright::DownloadError;
using sonwright::RetryPolicy;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

namespace {

// Puts a domain and code one level below a downloadFailed error, so the verdict has to come from
// the cause: the outer kind is the same for HTTP 500, which is retryable, and for Other 500, which
// is not.
std::exception_ptr failedWith(std::string domain, long code) {
    return std::make_exception_ptr(
        DownloadError::downloadFailed("f", std::make_exception_ptr(DomainError(std::move(domain), code))));
}

template <typename E>
std::exception_ptr ptr(E error) {
    return std::make_exception_ptr(std::move(error));
}

}  // namespace

TEST(RetryPolicy, TransientFailuresAreRetryable) {
    struct Case {
        std::exception_ptr error;
        bool retryable;
        const char* what;
    };
    using Code = URLError::Code;
    // The HTTP rows mark both edges of the retryable range: 500 and 599 are in, 499 and 600 are
    // out. The hint wrapper is not retryable itself even though the rate limit inside it is, so
    // withRetry has to look inside the wrapper before it decides.
    const Case cases[] = {
        {ptr(URLError(Code::timedOut)), true, "timed out"},
        {ptr(URLError(Code::cannotFindHost)), true, "cannot find host"},
        {ptr(URLError(Code::cannotConnectToHost)), true, "cannot connect"},
        {ptr(URLError(Code::networkConnectionLost)), true, "connection lost"},
        {ptr(URLError(Code::dnsLookupFailed)), true, "dns"},
        {ptr(URLError(Code::resourceUnavailable)), true, "unavailable"},
        {ptr(URLError(Code::notConnectedToInternet)), true, "offline"},
        {ptr(URLError(Code::secureConnectionFailed)), true, "tls"},
        {ptr(URLError(Code::cancelled)), false, "cancelled"},
        {ptr(URLError(Code::badURL)), false, "bad url"},
        {ptr(DownloadError::rateLimited(429, "m")), true, "rate limited"},
        {ptr(DownloadError::stalled("p", 1)), true, "stalled"},
        {ptr(DownloadError::invalidArtifact("p", "r")), true, "invalid artifact"},
        {ptr(DownloadError::modelNotFound("p")), false, "not found"},
        {ptr(DownloadError::networkDisabled("op")), false, "offline mode"},
        {ptr(DownloadError::invalidResponse()), false, "invalid response"},
        {failedWith("HTTP", 500), true, "HTTP 500"},
        {failedWith("HTTP", 599), true, "HTTP 599"},
        {failedWith("HTTP", 499), false, "HTTP 499"},
        {failedWith("HTTP", 600), false, "HTTP 600"},
        {failedWith("Other", 500), false, "other domain 500"},
        {ptr(RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "m")), 3)), false, "hint wrapper"},
        {ptr(std::runtime_error("x")), false, "other error"},
    };
    for (const auto& c : cases) EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable) << c.what;
}

TEST(RetryPolicy, CancellationIsFoundThroughTheUnderlyingChain) {
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(URLError(URLError::Code::cancelled))));
    EXPECT_FALSE(RetryPolicy::isRetryable(ptr(URLError(URLError::Code::cancelled))));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(sonwright::CancellationError())));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(DomainError(DomainError::cocoaErrorDomain, 3072))));
    // Only the innermost of the three links marks a cancellation, so a search that stopped at the
    // first underlying error would miss it.
    const auto nested = ptr(DomainError(
        "Outer", 1, ptr(DomainError("Middle", 2, ptr(DomainError(DomainError::urlErrorDomain, -999))))));
    EXPECT_TRUE(RetryPolicy::isCancellation(nested));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(DomainError("Outer", 1, ptr(std::runtime_error("x"))))));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(DownloadError::stalled("p", 1))));

    // A chain that comes round again ends with false.
    auto loop = ptr(DomainError("A", 1));
    // Rethrowing and catching by non-const reference is how the test edits the exception that the
    // pointer holds; changing a copy would leave the chain open.
    try {
        std::rethrow_exception(loop);
    } catch (DomainError& e) {
        e.setUnderlying(ptr(DomainError("B", 2)));
        try {
            std::rethrow_exception(e.underlying());
        } catch (DomainError& b) {
            b.setUnderlying(loop);
            EXPECT_FALSE(RetryPolicy::isCancellation(loop));
            // Exception pointers share ownership, so A and B holding each other would never be
            // released.
            b.setUnderlying(nullptr);  // break the cycle
        }
    }
}

// With a limit of one attempt there is no retry to announce or wait for, and the caller must
// receive the rate limit error itself, not the RetryAfterHint that carried it.
TEST(RetryPolicy, SingleAttemptRunsOnceAndThrowsUnwrapped) {
    testsupport::LogCapture log;
    // Not passed to withRetry: it takes effect by being alive, so it must be declared before the
    // call and outlive it.
    testsupport::RecordingSleeper sleeper;
    sonwright::AppLogger logger("DownloadUtils");
    int runs = 0;
    EXPECT_THAT(
        [&] {
            RetryPolicy::withRetry("f", 1, 1.0, logger, [&](int) -> int {
                ++runs;
                throw RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "m")), 5);
            });
        },
        ThrowsKind<DownloadError>(DownloadError::Kind::rateLimited));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(sleeper.waits().empty());
}

TEST(RetryPolicy, BackOffDoublesAndHonoursTheServerHint) {
    struct Case {
        int attempt;
        double hint;
        double delay;
        bool suffix;
    };
    // The back-off is 1.0 doubled per earlier attempt, and the longer of back-off and hint wins.
    // Attempt 2 backs off 2 s, so a hint of 3 gives 3.0 with the suffix, while a hint of 2 only
    // ties and gets none. A hint of 45 is cut to 30.0 and still counts as the server's.
    const Case cases[] = {{1, 45, 30.0, true}, {1, 0.5, 1.0, false}, {2, 2, 2.0, false}, {3, 0, 4.0, false}, {2, 3, 3.0, true}};
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        testsupport::RecordingSleeper sleeper;
        sonwright::AppLogger logger("DownloadUtils");
        // The limit is one above the failing attempt, so the run after the hint succeeds and
        // returns its own number. For attempt 3, runs 1 and 2 stall, run 3 throws the hint and run
        // 4 returns 4.
        const auto value = RetryPolicy::withRetry("model.bin", c.attempt + 1, 1.0, logger, [&](int attempt) {
            if (attempt < c.attempt) throw DownloadError::stalled("p", 1);
            if (attempt == c.attempt) {
                throw RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "busy")), c.hint);
            }
            return attempt;
        });
        EXPECT_EQ(value, c.attempt + 1);
        // One wait per failed attempt; the last one follows the hint.
        ASSERT_EQ(sleeper.waits().size(), static_cast<std::size_t>(c.attempt));
        EXPECT_DOUBLE_EQ(sleeper.waits().back(), c.delay);
        const auto warnings = log.warnings();
        ASSERT_FALSE(warnings.empty());
        char delay[16];
        std::snprintf(delay, sizeof delay, "%.1f", c.delay);
        const std::string expected = "Download attempt " + std::to_string(c.attempt) +
                                     " for model.bin failed: Hugging Face rate limit encountered: busy. Retrying in " +
                                     delay + "s" + (c.suffix ? " (server Retry-After)" : "") + ".";
        EXPECT_EQ(warnings.back(), expected);
    }
}

// Only the gaps between attempts are waited for: 1 + 2 + 4 = 7 seconds, with three warnings for
// four failures. Numbering the path by attempt shows which error reaches the caller.
TEST(RetryPolicy, FourFailedAttemptsWaitSevenSecondsAndThrowTheLastError) {
    testsupport::LogCapture log;
    testsupport::RecordingSleeper sleeper;
    sonwright::AppLogger logger("DownloadUtils");
    int runs = 0;
    EXPECT_THAT(
        [&] {
            RetryPolicy::withRetry("f", 4, 1.0, logger, [&](int attempt) -> int {
                ++runs;
                throw DownloadError::stalled("attempt" + std::to_string(attempt), 1);
            });
        },
        ThrowsKind<DownloadError>(DownloadError::Kind::stalled, ErrorProperty(&DownloadError::path, "attempt4")));
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(log.warnings().size(), 3u);
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{1, 2, 4}));
}

TEST(RetryPolicy, NonRetryableErrorStopsAtOnce) {
    testsupport::RecordingSleeper sleeper;
    sonwright::AppLogger logger("DownloadUtils");
    int runs = 0;
    // The error must come out with its own type, after one run despite the limit of four.
    EXPECT_THROW(RetryPolicy::withRetry("f", 4, 1.0, logger,
                                        [&](int) -> int {
                                            ++runs;
                                            throw URLError(URLError::Code::cancelled);
                                        }),
                 URLError);
    EXPECT_EQ(runs, 1);
}

TEST(RetryPolicy, StopDuringTheRealWaitEndsWithCancellation) {
    const std::stop_source stop = testsupport::newStopSource(true);
    sonwright::AppLogger logger("DownloadUtils");
    testsupport::LogCapture log;
    int runs = 0;
    // With a base delay of 60 seconds and no recording sleeper, this returns quickly only if the
    // stop cuts the wait short. The CancellationError then replaces the stall that caused the
    // wait, and no second attempt starts.
    EXPECT_THROW(RetryPolicy::withRetry("f", 4, 60.0, logger,
                                        [&](int) -> int {
                                            ++runs;
                                            throw DownloadError::stalled("p", 1);
                                        },
                                        stop.get_token()),
                 sonwright::CancellationError);
    EXPECT_EQ(runs, 1);
}
