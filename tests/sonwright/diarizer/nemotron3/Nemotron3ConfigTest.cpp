// The Nemotron 3 presets and their lookup by name, the derived chunk geometry, a new stream's
// memory and the error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/diarizer/nemotron3/Nemotron3Config.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Error.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Types.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright::nemotron3_config_test {
namespace {

using testsupport::ThrowsKind;
using testsupport::WhatIs;

// A trailing -int8 is taken off, the rest is looked up, and _int8 goes in before the file
// extension. Repeating the suffix repeats the rewrite, so fast-int8-int8 ends in _int8_int8. A
// suffix with no known name in front of it, as in -int8 or nope-int8, gives nothing.
TEST(Nemotron3ConfigTest, NamesResolveExactlyWithTheInt8RewriteAppliedPerSuffix) {
    struct Case {
        const char* name;
        const char* fileName;  // nullptr: no configuration
        std::int64_t chunkLen;
        bool split;
    };
    // Matching is by exact spelling and case. ultraLow names a function of the configuration, yet
    // the lookup only knows that preset as ultra.
    const Case cases[] = {
        {"offline", "Nemotron3Diarizer_offline.mlmodelc", 340, false},
        {"low", "Nemotron3Diarizer_low.mlmodelc", 9, false},
        {"verylow", "Nemotron3Diarizer_verylow.mlmodelc", 6, false},
        {"ultra", "Nemotron3Diarizer_ultra.mlmodelc", 3, false},
        {"fast", "Nemotron3Diarizer_fast.mlmodelc", 9, false},
        {"fast24", "Nemotron3Diarizer_fast24.mlmodelc", 24, false},
        {"fast32", "Nemotron3Diarizer_fast32.mlmodelc", 32, false},
        {"fast128", "Nemotron3Diarizer_fast128.mlmodelc", 128, false},
        {"efficient", "Nemotron3Diarizer_efficient.mlmodelc", 48, false},
        {"fast32-split", "Nemotron3Diarizer_s32_split.mlmodelc", 32, true},
        {"fast32-split-w8a8", "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", 32, true},
        {"c128-split", "Nemotron3Diarizer_c128_split.mlmodelc", 128, true},
        {"c128-split-w8a8", "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", 128, true},
        {"c192-split", "Nemotron3Diarizer_c192_split.mlmodelc", 192, true},
        {"c256-split", "Nemotron3Diarizer_c256_split.mlmodelc", 256, true},
        {"fast-int8", "Nemotron3Diarizer_fast_int8.mlmodelc", 9, false},
        {"c128-split-int8", "Nemotron3Diarizer_c128_split_int8.mlmodelc", 128, true},
        {"fast-int8-int8", "Nemotron3Diarizer_fast_int8_int8.mlmodelc", 9, false},
        {"", nullptr, 0, false},
        {"-int8", nullptr, 0, false},
        {"Fast", nullptr, 0, false},
        {"ultraLow", nullptr, 0, false},
        {"veryLow", nullptr, 0, false},
        {"nope-int8", nullptr, 0, false},
    };
    for (const auto& c : cases) {
        // Adds the preset's name to a failure message, which would otherwise not say which row of
        // the table failed.
        SCOPED_TRACE(c.name);
        const auto config = Nemotron3Config::preset(c.name);
        if (!c.fileName) {
            EXPECT_FALSE(config.has_value());
            continue;
        }
        // Stops the test here if the lookup failed, because the lines below dereference the
        // optional.
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->modelFileName, c.fileName);
        EXPECT_EQ(config->chunkLen, c.chunkLen);
        EXPECT_EQ(config->splitGraph, c.split);
        // The folder in the repository follows from splitGraph alone, so an int8 variant stays
        // beside its base model.
        EXPECT_EQ(config->hubSubdirectory(), c.split ? "split" : "monolithic/v2");
        EXPECT_EQ(config->chunkLeftContext, 0);
        EXPECT_NO_THROW(config->validate());
        // The split presets differ in chunk length and file but share the same right context and
        // memory sizes.
        if (c.split) {
            EXPECT_EQ(config->chunkRightContext, 4);
            EXPECT_EQ(config->fifoLen, 40);
            EXPECT_EQ(config->spkcacheLen, 264);
            EXPECT_EQ(config->spkcacheUpdatePeriod, 40);
        }
    }
    // Puts the original file name back and compares whole configurations, so any other field
    // changed by the suffix would show.
    Nemotron3Config fastInt8 = *Nemotron3Config::preset("fast-int8");
    fastInt8.modelFileName = Nemotron3Config::fast().modelFileName;
    EXPECT_EQ(fastInt8, Nemotron3Config::fast()) << "only the file name differs";
}

// Traced for fast: a chunk of 9 plus a right context of 4 is 13 encoder frames, and at 8 mel
// frames each that is 104. The packed length adds the speaker cache and the queue: 264 + 40 + 13 =
// 317. An encoder frame lasts 0.08 s, so the chunk covers 9 × 0.08 = 0.72 s and the latency, which
// includes the context, is 13 × 0.08 = 1.04 s.
TEST(Nemotron3ConfigTest, DerivedGeometryOfThePresets) {
    struct Case {
        const Nemotron3Config& config;
        std::int64_t encFrames, melFrames, packed;
        double chunkSeconds, latencySeconds;
    };
    const Case cases[] = {
        {Nemotron3Config::fast(), 13, 104, 317, 0.72, 1.04},
        {Nemotron3Config::offline(), 380, 3040, 684, 27.2, 30.4},
        {Nemotron3Config::ultraLow(), 4, 32, 532, 0.24, 0.32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.modelFileName);
        EXPECT_EQ(c.config.chunkEncFrames(), c.encFrames);
        EXPECT_EQ(c.config.chunkMelFrames(), c.melFrames);
        EXPECT_EQ(c.config.packedFrames(), c.packed);
        // The seconds are products of decimal fractions that binary floating point cannot hold
        // exactly, so they are compared with a tolerance.
        EXPECT_NEAR(c.config.chunkSeconds(), c.chunkSeconds, 1e-9);
        EXPECT_NEAR(c.config.latencySeconds(), c.latencySeconds, 1e-9);
        EXPECT_EQ(c.config.outputFrameSeconds(), 0.01f);
        EXPECT_EQ(c.config.numSpeakers, 8);
        EXPECT_EQ(c.config.spkcacheSilFramesPerSpk, 1);
        EXPECT_EQ(c.config.maxIndex, 99999);
        EXPECT_FALSE(c.config.debugMode);
    }
}

TEST(Nemotron3ConfigTest, ANewStreamHoldsZeroedMemoriesOfTheConfiguredSizes) {
    const Nemotron3StreamingState state(Nemotron3Config::fast());
    // Buffers have their full size from the start: 264 cache slots of 512 values each, and 8
    // speaker predictions for each slot.
    EXPECT_EQ(state.spkcache, std::vector<float>(264 * 512, 0.0f));
    EXPECT_EQ(state.fifo, std::vector<float>(40 * 512, 0.0f));
    EXPECT_EQ(state.spkcachePreds, std::vector<float>(264 * 8, 0.0f));
    EXPECT_EQ(state.fifoPreds, std::vector<float>(40 * 8, 0.0f));
    // The fill counts are kept apart from the buffer sizes. Zeros in a new buffer are unused room,
    // and only these lengths say how much of it is valid.
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.spkcacheCompressed);
}

TEST(Nemotron3ConfigTest, ErrorsReadAsTheirPrefixAndMessage) {
    EXPECT_STREQ(Nemotron3Error::invalidState("x").what(), "Invalid Nemotron 3 diarization state: x");
    EXPECT_STREQ(Nemotron3Error::modelLoadFailed("y").what(), "Failed to load Nemotron 3 diarization model: y");
    EXPECT_STREQ(Nemotron3Error::inferenceFailed("z").what(), "Nemotron 3 diarization inference failed: z");
    // message() returns the bare text, while what() puts the prefix for the kind in front of it.
    EXPECT_EQ(Nemotron3Error::inferenceFailed("z").message(), "z");
}

TEST(Nemotron3ConfigTest, ValidationNamesTheFieldItRejects) {
    struct Case {
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*change)(Nemotron3Config&);
        const char* text;
    };
    // Each row spoils one field. Some of the values are positive and still refused: 4 speakers,
    // and a speaker cache of 15.
    const Case cases[] = {
        {[](Nemotron3Config& c) { c.numSpeakers = 4; }, "numSpeakers is 4"},
        {[](Nemotron3Config& c) { c.chunkLen = 0; }, "chunkLen is 0"},
        {[](Nemotron3Config& c) { c.chunkRightContext = -1; }, "chunkRightContext is -1"},
        {[](Nemotron3Config& c) { c.spkcacheLen = 15; }, "spkcacheLen is 15"},
        {[](Nemotron3Config& c) { c.spkcacheUpdatePeriod = 0; }, "spkcacheUpdatePeriod is 0"},
        {[](Nemotron3Config& c) { c.predScoreThreshold = 0; }, "predScoreThreshold is 0"},
        {[](Nemotron3Config& c) { c.modelFileName.clear(); }, "modelFileName is empty"},
    };
    for (const auto& c : cases) {
        // A fresh copy of a valid preset for each row, so earlier changes do not add up and the
        // named field is the only possible cause.
        auto config = Nemotron3Config::fast();
        c.change(config);
        EXPECT_THAT([&] { config.validate(); },
                    ThrowsKind<Nemotron3Error>(Nemotron3Error::Kind::invalidState, WhatIs(testing::HasSubstr(c.text))));
    }
}

}  // namespace
}  // namespace sonwright::nemotron3_config_test
