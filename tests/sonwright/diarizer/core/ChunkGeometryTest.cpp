/*
 * Checks how chunk settings in seconds become a chunk length, an overlap and a step in samples,
 * and which settings are refused. Both tests build a configuration for each row of a table and
 * pass it with a sample rate to the same factory. The first compares the whole geometry, the
 * second the error kind and part of its message.
 */
#include "sonwright/diarizer/core/ChunkGeometry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "sonwright/diarizer/core/DiarizerConfig.hpp"
#include "sonwright/shared/DiarizerError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

TEST(ChunkGeometry, RoundsTheDurationsToWholeSecondsOfSamples) {
    struct Case {
        float chunkDuration;
        float chunkOverlap;
        std::int64_t sampleRate;
        ChunkGeometry expected;
    };
    // Expected values are chunk, overlap and step, where the step is chunk minus overlap. Rounding
    // comes before the multiplication: 10.4 s becomes 10 s and 160000 samples, not 166400. With
    // 9.5 and 2.5 the rounded 10 s and 3 s give 160000 - 48000 = 112000.
    const std::vector<Case> cases{
        {10.0f, 0.0f, 16'000, {160'000, 0, 160'000}},
        {10.0f, 2.0f, 16'000, {160'000, 32'000, 128'000}},
        {10.4f, 0.0f, 16'000, {160'000, 0, 160'000}},
        {5.0f, 0.4f, 16'000, {80'000, 0, 80'000}},
        {9.5f, 2.5f, 16'000, {160'000, 48'000, 112'000}},  // halves away from zero
        {10.0f, -0.4f, 16'000, {160'000, 0, 160'000}},
        {20.0f, 0.0f, 8'000, {160'000, 0, 160'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunkDuration << " / " << c.chunkOverlap << " at " << c.sampleRate);
        const DiarizerConfig config{.chunkDuration = c.chunkDuration, .chunkOverlap = c.chunkOverlap};
        EXPECT_EQ(ChunkGeometry::make(config, c.sampleRate), c.expected);
    }
}

TEST(ChunkGeometry, RefusesAGeometryThatCannotRunNamingTheValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        float chunkDuration;
        float chunkOverlap;
        std::int64_t sampleRate;
        std::string message;
    };
    // The limit of 160000 is in samples, so 10 s is refused at 48000 Hz while 20 s passes at 8000
    // Hz. An overlap of -0.4 rounds to 0 and passes, but -2.0 does not. Where both values are bad,
    // as in -3.0 with -5.0, the duration is the one named. 1e30 is finite yet must be refused
    // without overflowing an integer.
    const std::vector<Case> cases{
        {10.5f, 0.0f, 16'000, "chunkDuration 10.5 rounds to 11 s, 176000 samples at 16000 Hz: more than the 160000"},
        {10.0f, 0.0f, 48'000, "chunkDuration 10.0 rounds to 10 s, 480000 samples at 48000 Hz"},
        {10.0f, 10.0f, 16'000, "chunkOverlap 10.0 rounds to 10 s, not shorter than the 10 s chunk"},
        {10.0f, 12.0f, 16'000, "chunkOverlap 12.0 rounds to 12 s"},
        {10.0f, -2.0f, 16'000, "chunkOverlap -2.0 rounds to -2 s: the audio between chunks would never be analysed"},
        {0.4f, 0.0f, 16'000, "chunkDuration 0.4 rounds to 0 s: a chunk would hold no samples"},
        {-3.0f, -5.0f, 16'000, "chunkDuration -3.0 rounds to -3 s"},
        {nan, 0.0f, 16'000, "chunkDuration nan is not a finite number of seconds"},
        {10.0f, infinity, 16'000, "chunkOverlap inf is not a finite number of seconds"},
        {1e30f, 0.0f, 16'000, "more than the 160000 samples"},
        {10.0f, 0.0f, 0, "Sample rate 0 Hz is not positive"},
        {10.0f, 0.0f, -16'000, "Sample rate -16000 Hz is not positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const DiarizerConfig config{.chunkDuration = c.chunkDuration, .chunkOverlap = c.chunkOverlap};
        EXPECT_THAT([&] { ChunkGeometry::make(config, c.sampleRate); },
                    ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed, WhatIs(HasSubstr(c.message))));
    }
}

}  // namespace
}  // namespace sonwright
