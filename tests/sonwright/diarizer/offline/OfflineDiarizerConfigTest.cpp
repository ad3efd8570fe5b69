/*
 * Pins down the configuration contract of the offline diarizer: its default values, the settings
 * validate() rejects and the error it throws for them, the derived sample counts, the speaker
 * builders, the flat form and the JSON form, and finally the wording of the error type itself.
 * Tests that change settings work on their own copy of defaultConfig(), so no test depends on
 * another having run. Results are checked field by field where placement matters, and by
 * whole-object equality where a stray change to some other field has to show up too. The error
 * texts in the validation table are matched as endings, because what() puts a prefix for the error
 * kind in front of them.
 */
#include "sonwright/diarizer/offline/OfflineDiarizerConfig.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using Kind = OfflineDiarizationError::Kind;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

TEST(OfflineDiarizerConfig, TheDefaultIsEveryPresetAndPasses) {
    const auto& config = OfflineDiarizerConfig::defaultConfig();
    // Whole-object equality also covers fields that are not listed below, so a default changed in
    // only one of the two places fails here.
    EXPECT_EQ(config, OfflineDiarizerConfig{});
    EXPECT_EQ(config.segmentation, OfflineDiarizerConfig::Segmentation::community());
    EXPECT_EQ(config.segmentation.windowDurationSeconds, 10.0);
    EXPECT_EQ(config.segmentation.sampleRate, 16000);
    EXPECT_EQ(config.segmentation.stepRatio, 0.2);
    EXPECT_EQ(config.embedding.batchSize, 32);
    EXPECT_TRUE(config.embedding.excludeOverlap);
    EXPECT_EQ(config.embedding.skipStrategy, OfflineDiarizerConfig::EmbeddingSkipStrategy::none());
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_EQ(config.clustering.warmStartFa, 0.07);
    EXPECT_EQ(config.clustering.warmStartFb, 0.8);
    EXPECT_FALSE(config.clustering.numSpeakers.has_value());
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_EQ(config.vbx.maxIterations, 20);
    EXPECT_EQ(config.vbx.convergenceTolerance, 1e-4);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.1);
    EXPECT_EQ(config.zeroVoteReembed, OfflineDiarizerConfig::ZeroVoteReembed::disabled());
    // Disabled does not mean zeroed: the preset still carries a duration, and validate() checks it
    // even in this state, as the "zero vote" row below shows.
    EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(config.exportSettings.embeddingsPath.has_value());
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    EXPECT_NO_THROW(config.validate());
    // 10.0 s at 16000 Hz gives 160000 samples, and a step ratio of 0.2 turns that into 32000
    // samples per step.
    EXPECT_EQ(config.samplesPerWindow(), 160'000);
    EXPECT_EQ(config.samplesPerStep(), 32'000);
}

// Runs one broken setting after another through validate(), which throws for the first fault it
// meets instead of collecting them. The "step ratio and batch size" row holds two faults of
// different groups and so pins the order: 1.5 as step ratio is reported, the batch size of 33 is
// not.
TEST(OfflineDiarizerConfig, ValidationNamesTheFirstFaultInItsOrder) {
    using Change = std::function<void(OfflineDiarizerConfig&)>;
    // One table row: a label for the failure trace, an edit applied to a default configuration,
    // and the error expected from it.
    struct Case {
        const char* name;
        Change change;
        Kind kind;
        // Only the detail part of the text; "Invalid configuration: " or "Invalid batch size: "
        // comes before it in what().
        const char* message;
    };
    // NaN compares false with everything, so a check of the form "below 0 or above 2" would let it
    // through. The range test has to be one that NaN fails.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The window limit counts samples, not seconds. 3600.0 s at 48000 Hz is 172800000 samples and
    // fails, while the same 3600.0 s at 16000 Hz is exactly 57600000 and passes in the next test.
    // At the low end, 1e-5 s at 16000 Hz is 0.16 of a sample. An infinite window counts as
    // positive, so it is this sample limit that stops it. The float thresholds have to be printed
    // as floats: 1.1f widened to double would read 1.100000023841858 instead of 1.1.
    const std::vector<Case> cases = {
        {"threshold 0", [](auto& c) { c.clustering.threshold = 0.0; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, 2], got 0.0"},
        {"threshold above 2", [](auto& c) { c.clustering.threshold = 2.0000001; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, 2], got 2.0000001"},
        {"threshold NaN", [=](auto& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, 2], got nan"},
        {"Fa 0, Fb -1", [](auto& c) { c.clustering.warmStartFa = 0.0; c.clustering.warmStartFb = -1.0; },
         Kind::invalidConfiguration, "clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=-1.0)"},
        {"window 0", [](auto& c) { c.segmentation.windowDurationSeconds = 0.0; }, Kind::invalidConfiguration,
         "segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"rate 0", [](auto& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
         "sampleRate must be positive"},
        {"step ratio and batch size", [](auto& c) { c.segmentation.stepRatio = 1.5; c.embedding.batchSize = 33; },
         Kind::invalidConfiguration, "segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"infinite window", [](auto& c) { c.segmentation.windowDurationSeconds = std::numeric_limits<double>::infinity(); },
         Kind::invalidConfiguration, "segmentation window of inf s at 16000 Hz gives inf samples per window; allowed 1 to 57600000"},
        {"window past an hour", [](auto& c) { c.segmentation.windowDurationSeconds = 3600.0; c.segmentation.sampleRate = 48000; },
         Kind::invalidConfiguration,
         "segmentation window of 3600.0 s at 48000 Hz gives 172800000.0 samples per window; allowed 1 to 57600000"},
        {"window below a sample", [](auto& c) { c.segmentation.windowDurationSeconds = 1e-5; },
         Kind::invalidConfiguration, "segmentation window of 1e-05 s at 16000 Hz gives 0.16 samples per window; allowed 1 to 57600000"},
        {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize, "embeddingBatchSize must be > 0"},
        {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
         "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations 0", [](auto& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
         "maxVBxIterations must be > 0, got 0"},
        {"tolerance 0", [](auto& c) { c.vbx.convergenceTolerance = 0.0; }, Kind::invalidConfiguration,
         "convergenceTolerance must be positive"},
        {"min segment", [](auto& c) { c.embedding.minSegmentDurationSeconds = -0.1; }, Kind::invalidConfiguration,
         "embedding.minSegmentDuration must be >= 0"},
        {"min gap", [](auto& c) { c.postProcessing.minGapDurationSeconds = -1.0; }, Kind::invalidConfiguration,
         "minGapDuration must be >= 0"},
        {"zero vote", [](auto& c) { c.zeroVoteReembed.minDurationSeconds = -0.5; }, Kind::invalidConfiguration,
         "zeroVoteReembed.minDurationSeconds must be >= 0, got -0.5"},
        {"min on", [](auto& c) { c.segmentation.minDurationOn = -1.0; }, Kind::invalidConfiguration,
         "segmentation.minDurationOn must be >= 0"},
        {"min off", [](auto& c) { c.segmentation.minDurationOff = -1.0; }, Kind::invalidConfiguration,
         "segmentation.minDurationOff must be >= 0"},
        {"onset", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.1f; }, Kind::invalidConfiguration,
         "speechOnsetThreshold must be within [0, 1], got 1.1"},
        {"offset above onset", [](auto& c) { c.segmentation.speechOnsetThreshold = 0.3f; c.segmentation.speechOffsetThreshold = 0.4f; },
         Kind::invalidConfiguration, "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so the fault of one row cannot mask or cause the error of the
        // next.
        auto config = OfflineDiarizerConfig::defaultConfig();
        c.change(config);
        // Taken after the edit, so the comparison below sees only what validate() itself might
        // have changed.
        const auto before = config;
        EXPECT_THAT([&] { config.validate(); }, ThrowsKind<OfflineDiarizationError>(c.kind, WhatIs(testing::EndsWith(c.message))));
        // The JSON texts are compared because a configuration holding NaN is not equal even to its
        // own copy. The JSON writer prints NaN as null, which makes the two texts comparable.
        EXPECT_EQ(nlohmann::ordered_json(config).dump(), nlohmann::ordered_json(before).dump());  // unchanged, NaN too
    }
}

// The counterpart of the table above: values that sit exactly on a limit are accepted, which fixes
// which ends of the ranges are inclusive.
TEST(OfflineDiarizerConfig, BoundaryValuesPass) {
    using Change = std::function<void(OfflineDiarizerConfig&)>;
    // The threshold may be 2.0, though 2.0000001 is rejected above. The offset may equal the
    // onset, even when both are 0. The last row asks for -3 speakers with a minimum above the
    // maximum and still passes, so a configuration that got through validate() carries no promise
    // about its speaker counts.
    const std::vector<Change> passing = {
        [](auto& c) { c.clustering.threshold = 2.0; },
        [](auto& c) { c.segmentation.stepRatio = 1.0; },
        [](auto& c) { c.embedding.batchSize = 1; },
        [](auto& c) { c.segmentation.speechOnsetThreshold = 0.5f; c.segmentation.speechOffsetThreshold = 0.5f; },
        [](auto& c) { c.segmentation.speechOnsetThreshold = 0.0f; c.segmentation.speechOffsetThreshold = 0.0f; },
        [](auto& c) { c.segmentation.windowDurationSeconds = 3600.0; },  // exactly the largest window
        // Fields validation leaves alone.
        [](auto& c) { c.clustering.numSpeakers = -3; c.clustering.minSpeakers = 9; c.clustering.maxSpeakers = 1; },
    };
    for (std::size_t i = 0; i < passing.size(); ++i) {
        // The edits have no labels, so a failure is traced by its zero-based position in the list.
        SCOPED_TRACE(i);
        auto config = OfflineDiarizerConfig::defaultConfig();
        passing[i](config);
        EXPECT_NO_THROW(config.validate());
    }
}

// Checks the conversion from seconds to samples on values that do not divide evenly, then on
// values far outside the normal range. Neither method depends on validate() having been called
// first.
TEST(OfflineDiarizerConfig, SamplesPerWindowAndStepTruncateAndNeverReachZeroStep) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    // 2.5 s at 8001 Hz is 20002.5 samples. Rounding up would give 20003, and 6001 for the step, so
    // both expectations tell truncation from rounding.
    config.segmentation.windowDurationSeconds = 2.5;
    config.segmentation.sampleRate = 8001;
    config.segmentation.stepRatio = 0.3;
    EXPECT_EQ(config.samplesPerWindow(), 20002);  // 20002.5 truncated
    EXPECT_EQ(config.samplesPerStep(), 6000);     // 6000.6 truncated
    // About 0.00002 of a sample would truncate to 0, and a loop advancing by that step would never
    // move on. The result is therefore held at 1 or more.
    config.segmentation.stepRatio = 1e-9;
    EXPECT_EQ(config.samplesPerStep(), 1);
    // Converting infinity to an integer is undefined in C++, so this case needs its own answer: 0
    // samples for the window, while the step keeps its minimum of 1.
    config.segmentation.windowDurationSeconds = std::numeric_limits<double>::infinity();
    EXPECT_EQ(config.samplesPerWindow(), 0);
    EXPECT_EQ(config.samplesPerStep(), 1);
}

// The exact count and the bounds exclude each other: setting one form clears the other. The
// builders return a changed copy, which is why they can be chained on const objects.
TEST(OfflineDiarizerConfig, BuildersSetEitherTheBoundsOrTheExactCount) {
    const auto bounded = OfflineDiarizerConfig::defaultConfig().withSpeakers(2, 5);
    // Comparing an optional with a number is false when the optional is empty, so this also proves
    // that a value is there.
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_EQ(bounded.clustering.maxSpeakers, 5);
    const auto exact = bounded.withSpeakersExactly(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers.has_value());
    EXPECT_FALSE(exact.clustering.maxSpeakers.has_value());
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);  // the original is untouched
    // Going back to bounds has to drop the exact count of 3. The nullopt leaves the upper bound
    // open instead of keeping an earlier one.
    const auto backToBounds = exact.withSpeakers(2, std::nullopt);
    EXPECT_EQ(backToBounds.clustering.minSpeakers, 2);
    EXPECT_FALSE(backToBounds.clustering.maxSpeakers.has_value());
    EXPECT_FALSE(backToBounds.clustering.numSpeakers.has_value());
}

// Fills the grouped configuration from one flat list of values and reads it back, partly through
// the group fields and partly through the flat accessors, so both routes are shown to lead to the
// same place.
TEST(OfflineDiarizerConfig, TheFlatFormPlacesEachValueAndTheAccessorsReachOneFieldEach) {
    // Where the defaults are asserted in the first test, the values here differ from them, so a
    // value lost on the way would show up as its default. C++20 wants designated initializers in
    // declaration order, so a new field has to be inserted at its own position.
    const auto config = OfflineDiarizerConfig::fromFlat({
        .clusteringThreshold = 0.7, .Fa = 0.1, .Fb = 0.9, .windowDuration = 5.0, .sampleRate = 8000,
        .segmentationStepRatio = 0.5, .embeddingBatchSize = 16, .embeddingExcludeOverlap = false,
        .embeddingSkipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.9f),
        .minSegmentDuration = 0.5, .minGapDuration = 0.2, .exclusiveSegments = false, .speechOnsetThreshold = 0.6f,
        .speechOffsetThreshold = 0.4f, .segmentationMinDurationOn = 0.1, .segmentationMinDurationOff = 0.3,
        .maxVBxIterations = 7, .convergenceTolerance = 1e-3, .embeddingExportPath = "/tmp/e.json"});
    EXPECT_EQ(config.clusteringThreshold(), 0.7);
    EXPECT_EQ(config.clustering.warmStartFa, 0.1);
    EXPECT_EQ(config.Fb(), 0.9);
    EXPECT_EQ(config.segmentation.windowDurationSeconds, 5.0);
    EXPECT_EQ(config.sampleRate(), 8000);
    EXPECT_EQ(config.segmentation.stepRatio, 0.5);
    EXPECT_EQ(config.embedding.batchSize, 16);
    EXPECT_FALSE(config.embeddingExcludeOverlap());
    EXPECT_EQ(config.embedding.skipStrategy.kind, OfflineDiarizerConfig::EmbeddingSkipStrategy::Case::maskSimilarity);
    // The float literal matters: 0.9f and the double 0.9 are different numbers, and a plain 0.9
    // would fail this exact comparison.
    EXPECT_EQ(config.embedding.skipStrategy.threshold, 0.9f);
    EXPECT_EQ(config.minSegmentDuration(), 0.5);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.2);
    EXPECT_FALSE(config.exclusiveSegments());
    EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.6f);
    EXPECT_EQ(config.speechOffsetThreshold(), 0.4f);
    EXPECT_EQ(config.segmentation.minDurationOn, 0.1);
    EXPECT_EQ(config.segmentationMinDurationOff(), 0.3);
    EXPECT_EQ(config.vbx.maxIterations, 7);
    EXPECT_EQ(config.convergenceTolerance(), 1e-3);
    EXPECT_EQ(config.exportSettings.embeddingsPath, "/tmp/e.json");
    // From here on the checks are about settings the list above does not mention; they have to
    // keep their defaults.
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_FALSE(config.clustering.numSpeakers.has_value());
    EXPECT_EQ(config.zeroVoteReembed, OfflineDiarizerConfig::ZeroVoteReembed::disabled());
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    // An empty flat form equals the default configuration, so a default changed in one of the two
    // forms has to be changed in the other as well.
    EXPECT_EQ(OfflineDiarizerConfig::fromFlat({}), OfflineDiarizerConfig::defaultConfig());

    // The setters are compared with direct writes to the group fields. Equality of the whole
    // object also catches a setter that touches a second field.
    auto changed = OfflineDiarizerConfig::defaultConfig();
    changed.setMaxVBxIterations(3);
    changed.setSegmentationStepRatio(0.25);
    changed.setEmbeddingExportPath("out.json");
    auto expected = OfflineDiarizerConfig::defaultConfig();
    expected.vbx.maxIterations = 3;
    expected.segmentation.stepRatio = 0.25;
    expected.exportSettings.embeddingsPath = "out.json";
    EXPECT_EQ(changed, expected);
}

// Checks the JSON form of the configuration, including the order of its groups.
TEST(OfflineDiarizerConfig, TheLogFormListsEveryGroupInOrder) {
    auto config = OfflineDiarizerConfig::defaultConfig().withSpeakersExactly(2);
    // 0.75 is exact in binary, so the float stored here equals the double 0.75 expected below;
    // 0.9f would not match 0.9.
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.75f);
    // The ordered variant keeps the keys as they were inserted. The plain json type sorts them,
    // which would put "clustering" first.
    const nlohmann::ordered_json json = config;
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_THAT(keys, testing::ElementsAre("segmentation", "embedding", "clustering", "vbx", "postProcessing",
                                           "zeroVoteReembed", "export", "exposeChunkEmbeddings"));
    EXPECT_EQ(json["clustering"]["numSpeakers"], 2);
    // An unset optional is written as null, not left out. The key has to exist, since json is
    // const here and looking up a missing key in a const object is undefined.
    EXPECT_TRUE(json["clustering"]["minSpeakers"].is_null());
    // The strategy is written as an object keyed by the name of its case, with the threshold
    // inside it.
    EXPECT_EQ(json["embedding"]["skipStrategy"]["maskSimilarity"]["threshold"], 0.75);
    EXPECT_EQ(json["segmentation"]["sampleRate"], 16000);
}

// what() joins a fixed prefix for the kind with the caller's detail. The characters are compared,
// not the pointers, and the temporary error lives long enough for its text to be read.
TEST(OfflineDiarizationError, DescribesEachCase) {
    EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("offline-diarizer").what(), "Model not loaded: offline-diarizer");
    EXPECT_STREQ(OfflineDiarizationError::invalidConfiguration("x").what(), "Invalid configuration: x");
    EXPECT_STREQ(OfflineDiarizationError::invalidBatchSize("y").what(), "Invalid batch size: y");
    EXPECT_STREQ(OfflineDiarizationError::processingFailed("z").what(), "Processing failed: z");
    EXPECT_STREQ(OfflineDiarizationError::exportFailed("w").what(), "Failed to export data: w");
    EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
    // message() gives the bare detail without the prefix, for callers that add their own wording.
    EXPECT_EQ(OfflineDiarizationError::processingFailed("z").message(), "z");
}

}  // namespace
}  // namespace sonwright
