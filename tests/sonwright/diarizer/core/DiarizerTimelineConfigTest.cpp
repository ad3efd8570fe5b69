/*
 * Checks how a timeline configuration is built, converted, validated and reported when wrong.
 * Durations enter in seconds, through fromSeconds or the setters, and are kept as whole frames, so
 * reading one back gives the rounded value. Conversion refuses a duration with no frame count,
 * while validate() separately refuses field values and sums the timeline can't use. Both report
 * through the same error type, whose field and text are matched here. The last tests cover the
 * activity functions and the wording of the count errors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sonwright/diarizer/core/DiarizerTimelineConfig.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineError.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using sonwright::DiarizerActivityType;
using sonwright::DiarizerTimelineConfig;
using sonwright::DiarizerTimelineError;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using ConfigKind = sonwright::DiarizerTimelineErrorKind;

TEST(DiarizerTimelineConfig, PresetsAndTheDefaultAggregate) {
    const auto preset = DiarizerTimelineConfig::defaultConfig(2, 0.1f);
    EXPECT_EQ(preset.numSpeakers, 2);
    EXPECT_EQ(preset.frameDurationSeconds, 0.1f);
    EXPECT_EQ(preset.onsetThreshold, 0.5f);
    EXPECT_EQ(preset.offsetThreshold, 0.5f);
    EXPECT_EQ(preset.onsetPadFrames + preset.offsetPadFrames + preset.minFramesOn + preset.minFramesOff, 0);
    EXPECT_FALSE(preset.maxStoredFrames);
    EXPECT_EQ(preset.activityType, DiarizerActivityType::sigmoids);
    EXPECT_TRUE(preset.storeSegments);

    EXPECT_EQ(DiarizerTimelineConfig::sortformerDefault(), DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    // The aggregate's own defaults and those of the seconds-based parameters are written
    // separately, so these two lines keep them from drifting apart: both mean one slot at 0.08 s
    // per frame.
    EXPECT_EQ(DiarizerTimelineConfig{}, DiarizerTimelineConfig::defaultConfig(1, 0.08f));
    EXPECT_EQ(DiarizerTimelineConfig::fromSeconds({}), DiarizerTimelineConfig::defaultConfig(1, 0.08f));
}

// The 2.5 and 0.5 rows tell this rounding from half-to-even, which would give 2 and 0 where 3 and
// 1 are expected. The row at 0.03 s is 0.375 frames and rounds down to 0. A negative duration
// converts as well, -1.5 to -2; refusing negative counts is left to validate().
TEST(DiarizerTimelineConfig, SecondsBecomeFramesRoundedHalfAwayFromZero) {
    struct Case {
        float seconds;
        std::int64_t frames;
        float readBack;
    };
    // 0.12 / 0.08 is exactly 1.5 in 32-bit float, 0.2 / 0.08 exactly 2.5.
    for (const Case& row : {Case{0.12f, 2, 0.16f}, Case{0.2f, 3, 0.24f}, Case{0.03f, 0, 0.0f}, Case{0.04f, 1, 0.08f},
                            Case{-0.12f, -2, -0.16f}}) {
        SCOPED_TRACE(row.seconds);
        const auto config = DiarizerTimelineConfig::fromSeconds({.onsetPadSeconds = row.seconds,
                                                                 .offsetPadSeconds = row.seconds,
                                                                 .minDurationOn = row.seconds,
                                                                 .minDurationOff = row.seconds});
        EXPECT_EQ(config.onsetPadFrames, row.frames);
        EXPECT_EQ(config.offsetPadFrames, row.frames);
        EXPECT_EQ(config.minFramesOn, row.frames);
        EXPECT_EQ(config.minFramesOff, row.frames);
        // Seconds are computed back from the stored frame count, so 0.12 s returns as 2 * 0.08 =
        // 0.16 s and the original figure is gone.
        EXPECT_FLOAT_EQ(config.onsetPadSeconds(), row.readBack);
        EXPECT_FLOAT_EQ(config.minDurationOff(), row.readBack);

        // The setters must round just as fromSeconds does; this object starts from the default
        // 0.08 s per frame.
        DiarizerTimelineConfig set;
        set.setOnsetPadSeconds(row.seconds);
        set.setOffsetPadSeconds(row.seconds);
        set.setMinDurationOn(row.seconds);
        set.setMinDurationOff(row.seconds);
        EXPECT_EQ(set.onsetPadFrames, row.frames);
        EXPECT_EQ(set.offsetPadFrames, row.frames);
        EXPECT_EQ(set.minFramesOn, row.frames);
        EXPECT_EQ(set.minFramesOff, row.frames);
    }
    // The frame duration is settled before the durations are converted.
    const auto coarse = DiarizerTimelineConfig::fromSeconds({.frameDurationSeconds = 0.5f, .minDurationOn = 1.25f});
    // 1.25 / 0.5 is 2.5 and rounds to 3. Converted at the default 0.08 s per frame it would have
    // been 15.625, so 16.
    EXPECT_EQ(coarse.minFramesOn, 3);
}

TEST(DiarizerTimelineConfig, DurationsWithoutAFrameCountAreRefusedAndChangeNothing) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // 1e30 is finite, but 1e30 / 0.08 is far beyond the 64-bit range, so it is refused like NaN
    // and the infinities.
    for (const float seconds : {nan, inf, -inf, 1e30f}) {
        SCOPED_TRACE(seconds);
        DiarizerTimelineConfig config;
        // A value other than the default, so the check after the throw can tell "left alone" from
        // "reset to 0".
        config.onsetPadFrames = 3;
        EXPECT_THAT([&] { config.setOnsetPadSeconds(seconds); },
                    ThrowsKind<DiarizerTimelineError>(ConfigKind::invalidConfiguration,
                                                      ErrorProperty(&DiarizerTimelineError::field, "onsetPadSeconds")));
        EXPECT_EQ(config.onsetPadFrames, 3);
        // The error names the parameter in seconds, minDurationOff, rather than the frame field it
        // would have filled.
        EXPECT_THAT([&] { DiarizerTimelineConfig::fromSeconds({.minDurationOff = seconds}); },
                    ThrowsKind<DiarizerTimelineError>(ConfigKind::invalidConfiguration,
                                                      ErrorProperty(&DiarizerTimelineError::field, "minDurationOff")));
    }
    DiarizerTimelineConfig stopped;
    stopped.frameDurationSeconds = 0.0f;
    EXPECT_THAT(
        [&] { stopped.setMinDurationOn(0.5f); },
        ThrowsKind<DiarizerTimelineError>(ConfigKind::invalidConfiguration,
                                          WhatIs(testing::HasSubstr("minDurationOn is 0.5 s at 0.0 s per frame"))));
    // Zero seconds is zero frames at whatever frame duration, even 0.0, where a plain division
    // would be 0 / 0 and give NaN. Only the 0.5 s above has no answer here.
    stopped.setMinDurationOn(0.0f);
    EXPECT_EQ(stopped.minFramesOn, 0);
}

TEST(DiarizerTimelineConfig, ValidateNamesTheFirstFieldTheTimelineCannotUse) {
    struct Case {
        // The field is matched exactly against the error's field(), the text as a part of what().
        const char* field;
        DiarizerTimelineConfig config;
        const char* text;
    };
    // 2^62 fits in 64 bits with room to spare, so the sum limit can be passed by one without the
    // test's own numbers overflowing.
    constexpr std::int64_t huge = std::int64_t{1} << 62;
    // Most rows spoil one field of an otherwise default configuration. The NaN row matters because
    // NaN <= 0 is false, so a plain sign check would let it through. In the last row each count is
    // fine alone, but 2^62 + 1 exceeds the limit on the sum, and the error names minFramesOff.
    const Case cases[] = {
        {"numSpeakers", {.numSpeakers = 0}, "numSpeakers is 0; it must be at least 1"},
        {"numSpeakers", {.numSpeakers = -2}, "numSpeakers is -2"},
        {"frameDurationSeconds", {.frameDurationSeconds = 0.0f}, "frameDurationSeconds is 0.0; it must be a finite"},
        {"frameDurationSeconds", {.frameDurationSeconds = -0.08f}, "frameDurationSeconds is -0.08"},
        {"frameDurationSeconds", {.frameDurationSeconds = std::numeric_limits<float>::quiet_NaN()}, "is nan"},
        {"onsetPadFrames", {.onsetPadFrames = -1}, "onsetPadFrames is -1; it must be at least 0"},
        {"offsetPadFrames", {.offsetPadFrames = -1}, "offsetPadFrames is -1"},
        {"minFramesOn", {.minFramesOn = -1}, "minFramesOn is -1"},
        {"minFramesOff", {.minFramesOff = -5}, "minFramesOff is -5"},
        {"maxStoredFrames", {.maxStoredFrames = -1}, "maxStoredFrames is -1"},
        {"minFramesOff", {.onsetPadFrames = huge, .minFramesOff = 1}, "add up to at most 2^62"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_THAT([&] { row.config.validate(); },
                    ThrowsKind<DiarizerTimelineError>(ConfigKind::invalidConfiguration,
                                                      ErrorProperty(&DiarizerTimelineError::field, row.field),
                                                      WhatIs(testing::HasSubstr(row.text))));
    }
    // The limit is inclusive: exactly 2^62 passes. A maxStoredFrames of 0 is valid too and means
    // that no frames are kept.
    EXPECT_NO_THROW((DiarizerTimelineConfig{.onsetPadFrames = huge, .maxStoredFrames = 0}.validate()));
}

TEST(DiarizerActivityType, LogitsAreClampedLogOddsAndSigmoidsPassThrough) {
    const auto logits = sonwright::evaluationFunction(DiarizerActivityType::logits);
    const auto sigmoids = sonwright::evaluationFunction(DiarizerActivityType::sigmoids);
    EXPECT_EQ(logits(0.5f), 0.0f);
    // The log-odds of 0.999999 is 13.8155; in 32-bit float 1 - 0.999999 loses digits.
    EXPECT_NEAR(logits(1.0f), 13.8f, 0.02f);
    // The low end allows a tighter tolerance than the high end, because a tiny probability keeps
    // its digits in 32-bit float while 1 minus a value near 1 does not.
    EXPECT_NEAR(logits(0.0f), -13.8155f, 1e-3);
    // Input above 1 is clamped like 1 itself, so the result stays finite.
    EXPECT_EQ(logits(2.0f), logits(1.0f));
    // The log-odds of 0.9 is ln(0.9 / 0.1) = ln 9, about 2.197.
    EXPECT_NEAR(logits(0.9f), std::log(9.0f), 1e-5);
    // The clamp must not turn NaN into one of its bounds, or a missing value would pass for a
    // confident one.
    EXPECT_TRUE(std::isnan(logits(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(sigmoids(0.73f), 0.73f);
    EXPECT_TRUE(std::isnan(sigmoids(std::numeric_limits<float>::quiet_NaN())));
}

TEST(DiarizerTimelineError, DescriptionsNameTheCounts) {
    EXPECT_STREQ(DiarizerTimelineError::misalignedFinalizedPredictions(7, 4).what(),
                 "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    EXPECT_STREQ(DiarizerTimelineError::misalignedTentativePredictions(6, 4).what(),
                 "The number of tentative predictions (6) isn't a multiple of the speaker count (4).");
    const auto misstated = DiarizerTimelineError::misstatedFrameCount(true, 8, 4, 3);
    // A wrong frame count shares its kind with a misaligned array; the first argument, true, picks
    // the finalized variant. 8 values of 4 speakers are 2 frames, not the stated 3, and count()
    // reports the 8 values, not frames.
    EXPECT_EQ(misstated.kind(), ConfigKind::misalignedFinalizedPredictions);
    EXPECT_STREQ(misstated.what(),
                 "The chunk states 3 finalized frames, but its 8 finalized predictions hold 2 frames "
                 "of 4 speakers.");
    EXPECT_EQ(misstated.statedFrameCount(), 3);
    EXPECT_EQ(misstated.count(), 8);
}

}  // namespace
