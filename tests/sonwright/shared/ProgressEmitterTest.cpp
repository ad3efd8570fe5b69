/*
 * Follows progress sessions from opening to their end. Opening yields a stream that starts with 0,
 * reports add fractions to it, and finishing adds 1 and closes it, while failing closes it with an
 * error instead. The emitter serves one session at a time, but a stream outlives its session, so
 * tests can read what was buffered after the emitter has gone idle.
 */
#include "sonwright/shared/ProgressEmitter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sonwright/shared/Error.hpp"

using sonwright::ProgressEmitter;

namespace {

// Everything the stream holds up to its normal end.
std::vector<double> drain(const ProgressEmitter::Stream& stream) {
    std::vector<double> values;
    // The loop waits for the stream to close, so the session must be finished first or be finished
    // by another thread; otherwise the test would hang.
    for (double value : *stream) values.push_back(value);
    return values;
}

// What is buffered now, without waiting for the end.
std::vector<double> buffered(const ProgressEmitter::Stream& stream) {
    std::vector<double> values;
    while (auto value = stream->tryReceive()) values.push_back(*value);
    return values;
}

}  // namespace

TEST(ProgressEmitter, StartsIdleAndASessionCarriesZeroClampedFractionsAndOne) {
    ProgressEmitter emitter;
    EXPECT_FALSE(emitter.isActive());
    emitter.report(0.5);  // no session: nothing to publish to
    emitter.finishSession();
    EXPECT_FALSE(emitter.isActive());

    auto stream = emitter.ensureSession();
    EXPECT_TRUE(emitter.isActive());
    const double inf = std::numeric_limits<double>::infinity();
    // Values are clamped to 0 through 1, so 1.7 and inf become 1 while -0.2 and -inf become 0. NaN
    // is dropped, which is why nine reports give eight values between the opening 0 and the
    // closing 1. Falling and repeated values pass through as they come.
    for (double p : {0.25, 1.7, -0.2, 0.0, 1.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(), 0.75}) {
        emitter.report(p);
    }
    emitter.finishSession();
    EXPECT_FALSE(emitter.isActive());
    EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 0.25, 1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.75, 1.0}));
    EXPECT_TRUE(stream->isEnded());
}

TEST(ProgressEmitter, AskingAgainWhileOpenGivesTheSameStreamAndOneZero) {
    ProgressEmitter emitter;
    auto first = emitter.ensureSession();
    auto second = emitter.ensureSession();
    EXPECT_EQ(first, second);
    EXPECT_EQ(buffered(first), (std::vector<double>{0.0}));
}

TEST(ProgressEmitter, AfterAFinishTheNextSessionIsAFreshStream) {
    ProgressEmitter emitter;
    auto first = emitter.ensureSession();
    emitter.finishSession();
    emitter.finishSession();  // idle: publishes nothing
    auto second = emitter.ensureSession();
    EXPECT_NE(first, second);
    // The single 1.0 shows that the second finish did not reach the closed stream.
    EXPECT_EQ(drain(first), (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(buffered(second), (std::vector<double>{0.0}));
    EXPECT_FALSE(second->isEnded());
}

TEST(ProgressEmitter, FailingEndsTheStreamWithThatErrorAndNoOne) {
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    emitter.report(0.4);
    emitter.failSession(std::make_exception_ptr(sonwright::CancellationError()));
    EXPECT_FALSE(emitter.isActive());
    // Values sent before the failure are still delivered in order, and the error surfaces only
    // once they are used up.
    EXPECT_EQ(stream->receive(), 0.0);
    EXPECT_EQ(stream->receive(), 0.4);
    EXPECT_THROW(stream->receive(), sonwright::CancellationError);

    // Failing while idle only leaves the emitter idle.
    emitter.failSession(std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_FALSE(emitter.isActive());
    // The late error must not be kept and handed to the next session, which opens as usual.
    EXPECT_EQ(buffered(emitter.ensureSession()), (std::vector<double>{0.0}));
}

TEST(ProgressEmitter, AReaderOnAnotherThreadSeesTheWholeSession) {
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    std::vector<double> seen;
    std::thread reader([&] { seen = drain(stream); });
    for (int i = 1; i < 100; ++i) emitter.report(i / 100.0);
    emitter.finishSession();
    reader.join();
    // The opening 0, 99 reports and the closing 1 make 101 values, so index i holds i / 100 and
    // seen[50] is 0.5.
    ASSERT_EQ(seen.size(), 101u);
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_EQ(seen[50], 0.5);
    EXPECT_EQ(seen.back(), 1.0);
}
