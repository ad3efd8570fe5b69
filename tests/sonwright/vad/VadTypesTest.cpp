/*
 * Covers the value types that pass between the detector and its callers: segments in seconds, the
 * model's recurrent state, the stream state wrapped around it, and start and end events. Segments
 * convert to samples by truncating, with saturation for times a 64-bit count cannot hold. A fresh
 * stream state contains a fresh model state, so both initial values are checked together.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "sonwright/vad/VadTypes.hpp"

namespace sonwright {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

TEST(VadSegment, ConvertsItsTimesToSamples) {
    const VadSegment segment{0.5, 1.25};
    EXPECT_DOUBLE_EQ(segment.duration(), 0.75);
    EXPECT_EQ(segment.startSample(16'000), 8'000);
    EXPECT_EQ(segment.endSample(16'000), 20'000);
    EXPECT_EQ(segment.sampleCount(16'000), 12'000);

    // Each end is truncated on its own: 0.00006 s → 0, 0.00019 s → 3 at 16 kHz.
    EXPECT_EQ((VadSegment{0.00006, 0.00019}.sampleCount(16'000)), 3);
    // The boundary at sample 1,001 comes back through its time as 1,000 (a double truncates).
    EXPECT_EQ((VadSegment{1'001.0 / 16'000, 1.0}.startSample(16'000)), 1'000);
}

TEST(VadSegment, TimesBeyondTheSampleRangeSaturate) {
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ((VadSegment{-infinity, infinity}.startSample(16'000)), Limits::min());
    EXPECT_EQ((VadSegment{-infinity, infinity}.endSample(16'000)), Limits::max());
    // The exact difference, maximum minus minimum, does not fit in 64 bits, so the subtraction has
    // to saturate as well as the two conversions.
    EXPECT_EQ((VadSegment{-infinity, infinity}.sampleCount(16'000)), Limits::max());
    // NaN has no place in the range and becomes 0 rather than either limit.
    EXPECT_EQ((VadSegment{std::nan(""), 1e300}.startSample(16'000)), 0);
    EXPECT_EQ((VadSegment{std::nan(""), 1e300}.endSample(16'000)), Limits::max());
}

TEST(VadState, InitialStatesAreZero) {
    const auto state = VadState::initial();
    EXPECT_EQ(VadState::contextLength, 64);
    EXPECT_EQ(state.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.context, std::vector<float>(64, 0.0f));

    const auto stream = VadStreamState::initial();
    EXPECT_EQ(stream.modelState, state);
    EXPECT_FALSE(stream.triggered);
    EXPECT_FALSE(stream.tempEndSample.has_value());
    EXPECT_EQ(stream.processedSamples, 0);
}

TEST(VadStreamEvent, FlagsFollowTheKind) {
    // The two events also differ in having a time, which must not influence the flags.
    const VadStreamEvent start{VadStreamEvent::Kind::speechStart, 6'592, 0.41};
    const VadStreamEvent end{VadStreamEvent::Kind::speechEnd, 22'080, std::nullopt};
    EXPECT_TRUE(start.isStart());
    EXPECT_FALSE(start.isEnd());
    EXPECT_TRUE(end.isEnd());
    EXPECT_FALSE(end.isStart());
    // Needs the kind to be hashable; the repeated speechStart collapses, leaving two of three
    // entries.
    const std::unordered_set<VadStreamEvent::Kind> kinds{start.kind, end.kind, VadStreamEvent::Kind::speechStart};
    EXPECT_EQ(kinds.size(), 2U);
}

}  // namespace
}  // namespace sonwright
