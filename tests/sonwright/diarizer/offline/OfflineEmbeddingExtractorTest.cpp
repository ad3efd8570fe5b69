/*
 * Checks how the extractor settles its input shapes from two models' declarations, turns a time
 * span into one audio window plus a weight mask, and reports what it cannot process. The scripted
 * networks in Models keep the arrays they are handed, so a test builds an extractor, runs it and
 * then inspects what was sent. Their answers carry no computed values; the speaker actually found
 * is checked with the tiny bundles. Since the scripted networks write back into their Models
 * object, that object must be created before the extractor and outlive it.
 */
#include "sonwright/diarizer/offline/OfflineEmbeddingExtractor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>

#include "OfflineTestSupport.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "support/LogCapture.hpp"
#include "support/StderrCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyOfflineDiarizerBundles.hpp"

namespace sonwright {
namespace {

using coreml::MLFeatureDescription;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayShapeConstraint;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Kind = OfflineDiarizationError::Kind;
using Shape = OfflineEmbeddingExtractor::Shape;

// The models a test binds, with what they were given.
struct Models {
    // One entry per fbank prediction, as `weights` has one per embedding prediction. The entries
    // are shared pointers to the arrays as received, so a test reads their values after the run.
    std::vector<std::shared_ptr<MLMultiArray>> audio;
    std::vector<std::shared_ptr<MLMultiArray>> weights;
    // Held by both model callbacks while they append, so predictions running at once cannot
    // corrupt the vectors. The tests read them without it, after the extractor call has returned.
    std::mutex mutex;

    // The defaults declare a model the extractor accepts. A test overrides `input` or `outputs` to
    // change what is declared, and `answered` to change the name the result comes back under, so
    // declaration and behaviour can be made to disagree. The returned model holds a pointer to
    // this object and must not run once it is gone.
    std::shared_ptr<coreml::MLModel> fbank(MLFeatureDescription input = testsupport::arrayFeature("audio", {1, 1, 160'000}),
                                           std::vector<MLFeatureDescription> outputs = {testsupport::arrayFeature("fbank_features", {1, 589})},
                                           const std::string& answered = "fbank_features") {
        return offlinetest::functionModel({std::move(input)}, std::move(outputs),
                                          [this, answered](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
                                              std::lock_guard lock(mutex);
                                              audio.push_back(inputs.multiArray("audio"));
                                              return offlinetest::Outputs{{answered, MLMultiArray::make({1, 589}, MLMultiArrayDataType::float32)}};
                                          });
    }
    // Works like fbank(), but records just the weights; the features it receives are ignored.
    std::shared_ptr<coreml::MLModel> embedding(
        std::vector<MLFeatureDescription> inputs = {testsupport::arrayFeature("fbank_features", {1, 589}),
                                                    testsupport::arrayFeature("weights", {1, 589})},
        std::vector<MLFeatureDescription> outputs = {testsupport::arrayFeature("embedding", {1, 256})},
        const std::string& answered = "embedding") {
        return offlinetest::functionModel(std::move(inputs), std::move(outputs),
                                          [this, answered](const coreml::MLFeatureProvider& given, coreml::MLState*) {
                                              std::lock_guard lock(mutex);
                                              weights.push_back(given.multiArray("weights"));
                                              return offlinetest::Outputs{{answered, MLMultiArray::make({1, 256}, MLMultiArrayDataType::float32)}};
                                          });
    }
};

// Takes `models` by reference because the networks record into it; the caller keeps it alive as
// long as the extractor is used.
OfflineEmbeddingExtractor extractorFor(Models& models, MLFeatureDescription audio, std::vector<MLFeatureDescription> embeddingInputs,
                                       std::int64_t batchSize = 32) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.batchSize = batchSize;
    return {models.fbank(std::move(audio)), models.embedding(std::move(embeddingInputs)), offlinetest::projectionWithPsi(), config};
}

// With an empty shape, the constraint alone has to tell the extractor the size; the enumerated and
// ranged cases rely on that.
MLFeatureDescription weightsFeature(Shape shape = {1, 589}, MLMultiArrayShapeConstraint constraint = {}) {
    return testsupport::arrayFeature("weights", std::move(shape), MLMultiArrayDataType::float32, std::move(constraint));
}

// The count of values used and the shape sent are resolved separately. A model declared for
// 240,000 samples keeps the shape {1, 240000} while its count stays at the 160,000 of one window,
// and weights with the shape {1, 1, 800} still count 589.
TEST(OfflineEmbeddingExtractor, ResolvesTheInputShapesFromTheirDeclarations) {
    struct Case {
        const char* name;
        MLFeatureDescription audio;
        MLFeatureDescription weights;
        std::int64_t batchSize;
        std::int64_t audioCount;
        Shape audioShape;
        std::int64_t weightCount;
        Shape weightShape;
        // The configured batch size held between 1 and 32: 0 becomes 1, 64 becomes 32 and 8 stays
        // 8.
        std::int64_t batchLimit;
    };
    // Used with an empty shape; the expected {1, 589} is the first alternative listed, not the
    // largest.
    const MLMultiArrayShapeConstraint enumerated{.type = MLMultiArrayShapeConstraint::Type::enumerated,
                                                 .enumeratedShapes = {{1, 589}, {1, 1000}}};
    // The first number of each pair becomes the dimension, and a 0 is raised to 1, so these ranges
    // resolve to {1, 1, 800}.
    const MLMultiArrayShapeConstraint ranged{.type = MLMultiArrayShapeConstraint::Type::range,
                                             .sizeRangeForDimension = {{0, 4}, {1, 1}, {800, 1000}}};
    // Gives the two-dimensional {1, 160000}, whereas audio with neither shape nor ranges falls
    // back to {1, 1, 160000}.
    const MLMultiArrayShapeConstraint audioRanges{.type = MLMultiArrayShapeConstraint::Type::range,
                                                  .sizeRangeForDimension = {{1, 1}, {160'000, 160'000}}};
    const std::vector<Case> cases = {
        {"a window", testsupport::arrayFeature("audio", {1, 160'000}), weightsFeature(), 32, 160'000, {1, 160'000}, 589, {1, 589}, 32},
        {"more than a window", testsupport::arrayFeature("audio", {1, 240'000}), weightsFeature(), 0, 160'000, {1, 240'000}, 589, {1, 589}, 1},
        {"no declared shape", testsupport::arrayFeature("audio", {}), weightsFeature({}, enumerated), 64, 160'000, {1, 1, 160'000}, 589, {1, 589}, 32},
        {"ranges only", testsupport::arrayFeature("audio", {}, MLMultiArrayDataType::float32, audioRanges),
         weightsFeature({}, ranged), 8, 160'000, {1, 160'000}, 589, {1, 1, 800}, 8},
        // A flexible last dimension counts the one before it.
        {"flexible last dimension", testsupport::arrayFeature("audio", {1, 400, -1}), weightsFeature(), 8, 400,
         {1, 400, 400}, 589, {1, 589}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Models models;
        const auto extractor = extractorFor(models, c.audio, {testsupport::arrayFeature("fbank_features", {1, 589}), c.weights}, c.batchSize);
        EXPECT_EQ(extractor.audioSampleCount, c.audioCount);
        EXPECT_EQ(extractor.fbankInputShape, c.audioShape);
        EXPECT_EQ(extractor.weightFrameCount, c.weightCount);
        EXPECT_EQ(extractor.weightInputShape, c.weightShape);
        EXPECT_EQ(extractor.modelBatchLimit, c.batchLimit);
    }
}

// Entries of zero or less count as unknown. In {1, -1, 0} with the fallback {7, 8}, the 1 stays,
// the -1 takes the 8 at its own position, and the 0, which lies beyond the fallback, ends as 8
// too.
TEST(OfflineEmbeddingExtractor, ShapeHelpersFallBackPositionByPosition) {
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(Shape{1, -1, 0}, Shape{7, 8}), (Shape{1, 8, 8}));
    // Without any fallback an unknown entry becomes 1, so the dimension does not come out as zero.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(Shape{0}, Shape{}), (Shape{1}));
    // An empty shape takes over the whole fallback, to which the same rule applies: its 0 turns
    // into 1.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(Shape{}, Shape{0, 5}), (Shape{1, 5}));
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(nullptr, 9), 9);
    const coreml::MLMultiArrayConstraint trailingFlexible{.shape = {1, 300, 0}};
    // The trailing 0 is a flexible dimension, so the count is the 300 before it and not the
    // default 9.
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(&trailingFlexible, 9), 300);
    // The hint is the number of dimensions, the flexible one included; 0 means there is no
    // constraint.
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(&trailingFlexible), 3);
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(nullptr), 0);
}

// Binding happens in the constructor, so an unsuitable model is refused before any audio is
// processed. Each case breaks one declaration and leaves the rest valid, which ties the message to
// that one feature.
TEST(OfflineEmbeddingExtractor, AModelWithoutARequiredFeatureIsNotBound) {
    struct Case {
        const char* name;
        // Fills in both models through the references. It gets the Models of the running case
        // because the networks record into it.
        std::function<void(Models&, std::shared_ptr<coreml::MLModel>&, std::shared_ptr<coreml::MLModel>&)> build;
        std::string message;
    };
    const auto fbankFeature = testsupport::arrayFeature("fbank_features", {1, 589});
    const std::vector<Case> cases = {
        {"no audio input", [](Models& m, auto& f, auto& e) { f = m.fbank(testsupport::arrayFeature("samples", {1, 160'000})); e = m.embedding(); },
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {"audio that is no array", [](Models& m, auto& f, auto& e) {
             auto input = testsupport::arrayFeature("audio", {1});
             // The name still matches here and the type alone is wrong, which must give the same
             // message as a missing input.
             input.type = coreml::MLFeatureType::double_;
             input.multiArrayConstraint.reset();
             f = m.fbank(input);
             e = m.embedding();
         }, "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {"no feature output", [](Models& m, auto& f, auto& e) { f = m.fbank(testsupport::arrayFeature("audio", {1, 1, 160'000}), {testsupport::arrayFeature("features", {1, 589})}); e = m.embedding(); },
         "FBANK model missing `fbank_features` multiarray output"},
        {"no feature input", [&](Models& m, auto& f, auto& e) { f = m.fbank(); e = m.embedding({testsupport::arrayFeature("features", {1, 589}), weightsFeature()}); },
         "Embedding model missing `fbank_features` multiarray input"},
        {"no weights input", [&](Models& m, auto& f, auto& e) { f = m.fbank(); e = m.embedding({fbankFeature}); },
         "Embedding model missing `weights` multiarray input"},
        {"no embedding output", [&](Models& m, auto& f, auto& e) { f = m.fbank(); e = m.embedding({fbankFeature, weightsFeature()}, {testsupport::arrayFeature("vector", {1, 256})}); },
         "Embedding model missing `embedding` multiarray output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Models models;
        std::shared_ptr<coreml::MLModel> fbank;
        std::shared_ptr<coreml::MLModel> embedding;
        c.build(models, fbank, embedding);
        // Opened before construction, so that it sees what the constructor logs on its way to
        // throwing.
        testsupport::LogCapture log;
        EXPECT_THAT([&] { OfflineEmbeddingExtractor(fbank, embedding, offlinetest::projectionWithPsi(), OfflineDiarizerConfig::defaultConfig()); },
                    ThrowsKind<OfflineDiarizationError>(Kind::processingFailed, WhatIs("Processing failed: " + c.message)));
        EXPECT_TRUE(log.contains(c.message, "OfflineEmbedding"));
    }
}

// A window is 160,000 samples, 10 s at 16,000 per second, and has 589 weight frames. The active
// ones are samples / 160,000 x 589, rounded: 16,000 samples give 58.9 and so 59, and 32,000 give
// 117.8 and so 118.
TEST(OfflineEmbeddingExtractor, EmbedsASpanWithTheShareOfWeightFramesItsSamplesFill) {
    struct Case {
        const char* name;
        double start;
        double end;
        // Start x 16,000, clipped to the audio: 2.0 s gives 32,000, but -3.0 s gives 0 and leaves
        // the 16,000 samples up to 1.0 s. The audio ends at 480,000, so a span starting at 448,000
        // has 32,000 left.
        std::int64_t firstSample;  // of the audio sent
        std::int64_t samples;
        std::int64_t activeWeights;
    };
    const std::vector<Case> cases = {
        {"five seconds", 2.0, 7.0, 32'000, 80'000, 295},  // 294.5 rounds away from zero
        {"twenty seconds: the first window", 1.0, 21.0, 16'000, 160'000, 589},
        {"a negative start", -3.0, 1.0, 0, 16'000, 59},
        {"an end past the audio", 28.0, 40.0, 448'000, 32'000, 118},
        {"a sliver", 3.0, 3.00001, 48'000, 0, 1},  // rounds to no sample: refused below
    };
    offlinetest::CountingSource source(offlinetest::rampAudio(30 * 16'000));
    for (const auto& c : cases) {
        // With no samples, the index `samples - 1` below would be negative. AnEmptySpanIsNamed
        // runs this same span and expects the refusal.
        if (c.samples == 0) continue;
        SCOPED_TRACE(c.name);
        Models models;
        const auto extractor = extractorFor(models, testsupport::arrayFeature("audio", {1, 1, 160'000}),
                                            {testsupport::arrayFeature("fbank_features", {1, 589}), weightsFeature()});
        const auto embedding = extractor.embedSpan(source, c.start, c.end);
        EXPECT_EQ(embedding.size(), 256u);
        // One prediction per span, even for the twenty-second one. As an ASSERT it also protects
        // front() on the next line.
        ASSERT_EQ(models.audio.size(), 1u);
        const auto sent = testsupport::valuesOf(*models.audio.front());
        // Comparing the first and the last sample pins both the offset and the length of the
        // copied stretch.
        for (std::int64_t i : {std::int64_t{0}, c.samples - 1}) {
            EXPECT_EQ(sent[static_cast<std::size_t>(i)], source.samples()[static_cast<std::size_t>(c.firstSample + i)]) << i;
        }
        // A short window is padded with zeros from here on. A full window has no position after
        // its audio, hence the condition.
        if (c.samples < 160'000) {
            EXPECT_EQ(sent[static_cast<std::size_t>(c.samples)], 0.0);
        }
        ASSERT_EQ(models.weights.size(), 1u);
        const auto weights = testsupport::valuesOf(*models.weights.front());
        EXPECT_EQ(std::count(weights.begin(), weights.end(), 1.0), c.activeWeights);
        // The count alone would accept ones anywhere; this one sits where a run starting at frame
        // 0 has to end.
        EXPECT_EQ(weights[static_cast<std::size_t>(c.activeWeights - 1)], 1.0);
    }
}

// The spans are empty for different reasons: end before start, no length, a start past the 5 s of
// audio, a NaN, an infinite end, and a length of 0.00001 s, which is 0.16 samples and rounds to
// none.
TEST(OfflineEmbeddingExtractor, AnEmptySpanIsNamed) {
    Models models;
    const auto extractor = extractorFor(models, testsupport::arrayFeature("audio", {1, 1, 160'000}),
                                        {testsupport::arrayFeature("fbank_features", {1, 589}), weightsFeature()});
    offlinetest::CountingSource source(offlinetest::rampAudio(5 * 16'000));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double start;
        double end;
        const char* text;
    };
    // The message shows the bounds as given, not clipped to the audio. Whole numbers keep one
    // decimal, and the unit follows even nan and inf, hence `nans` and `infs`.
    for (const auto& c : {Case{3.5, 2.0, "embedSpan: empty span [3.5s, 2.0s)"}, Case{2.0, 2.0, "embedSpan: empty span [2.0s, 2.0s)"},
                          Case{6.0, 9.0, "embedSpan: empty span [6.0s, 9.0s)"}, Case{nan, 2.0, "embedSpan: empty span [nans, 2.0s)"},
                          Case{0.0, std::numeric_limits<double>::infinity(), "embedSpan: empty span [0.0s, infs)"},
                          Case{3.0, 3.00001, "embedSpan: empty span [3.0s, 3.00001s)"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_THAT([&] { extractor.embedSpan(source, c.start, c.end); },
                    ThrowsKind<OfflineDiarizationError>(Kind::processingFailed, WhatIs(std::string("Processing failed: ") + c.text)));
    }
    // The refusal comes before the fbank model runs.
    EXPECT_TRUE(models.audio.empty());
}

// The bundles mark a speaker by position: level 0.4 shows at index 2 and level 0.6 at index 3,
// with the value 10 for both.
TEST(OfflineEmbeddingExtractor, TheTinyBundlesEmbedTheSpeakerOfTheSpan) {
    testsupport::TemporaryDirectory folder;
    const auto fbank = coreml::MLModel::load(testsupport::TinyOfflineDiarizerBundles::writeFBank(folder.path()));
    const auto embedding = coreml::MLModel::load(testsupport::TinyOfflineDiarizerBundles::writeEmbedding(folder.path()));
    const OfflineEmbeddingExtractor extractor(fbank, embedding, offlinetest::projectionWithPsi(), OfflineDiarizerConfig::defaultConfig());
    // Speaker of level 0.4 from 0 to 5 s, level 0.6 from 5 to 20 s.
    offlinetest::CountingSource source(diarizertest::speakerAudio(320'000, {{0, 80'000, 0.4f}, {80'000, 320'000, 0.6f}}));
    const auto first = extractor.embedSpan(source, 0.0, 5.0);
    EXPECT_EQ(first[2], 10.0f);
    // 255 zeros among 256 values leave index 2 as the sole one set, so the padding behind this 5 s
    // span adds no second speaker.
    EXPECT_EQ(std::count(first.begin(), first.end(), 0.0f), 255);
    const auto second = extractor.embedSpan(source, 5.0, 20.0);  // the first window: 10 s of level 0.6
    EXPECT_EQ(second[3], 10.0f);
}

// Both models declare what the constructor asks for but answer under `other`, so construction
// succeeds and the gap shows when a prediction's output is read.
TEST(OfflineEmbeddingExtractor, RunnersNameWhatAModelLeftOut) {
    Models models;
    auto config = OfflineDiarizerConfig::defaultConfig();
    const OfflineEmbeddingExtractor extractor(
        models.fbank(testsupport::arrayFeature("audio", {1, 1, 160'000}), {testsupport::arrayFeature("fbank_features", {1, 589})}, "other"),
        models.embedding({testsupport::arrayFeature("fbank_features", {1, 589}), weightsFeature()},
                         {testsupport::arrayFeature("embedding", {1, 256})}, "other"),
        offlinetest::projectionWithPsi(), config);
    std::vector<float> samples(100, 1.0f);
    const auto audio = extractor.prepareFbankInput(samples.data(), 100);
    // An empty batch gives an empty result without a prediction; the count of 2 further down would
    // otherwise be higher.
    EXPECT_TRUE(extractor.runFbankBatch({}).empty());
    EXPECT_THAT([&] { extractor.runFbankBatch({audio, audio}); },
                ThrowsKind<OfflineDiarizationError>(
                    Kind::processingFailed, WhatIs("Processing failed: FBANK model missing fbank_features output at batch index 0")));
    EXPECT_EQ(models.audio.size(), 2u);  // one batch of two predictions
    const auto features = MLMultiArray::make({1, 589}, MLMultiArrayDataType::float32);
    EXPECT_THAT([&] { extractor.runEmbeddingModel(features, extractor.prepareWeightsInput(std::vector<float>(589, 1.0f))); },
                ThrowsKind<OfflineDiarizationError>(Kind::processingFailed,
                                                    WhatIs("Processing failed: Embedding model missing embedding output")));
}

TEST(OfflineEmbeddingExtractor, ProfilingLinesGoToStandardErrorOrBecomeAWarning) {
    {
        // The inner scope ends this capture before the descriptor is closed below, so the two uses
        // of standard error do not overlap.
        testsupport::StderrCapture capture;
        OfflineEmbeddingExtractor::emitProfileLog("Embedding timings: windows=3");
        EXPECT_EQ(capture.text(), "[Profiling] Embedding timings: windows=3\n");
    }
    testsupport::LogCapture log;
    // The duplicate keeps the original standard error open, so that dup2 can put it back after the
    // close.
    const int saved = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    // Writing to the closed descriptor fails; the call must log a warning and return normally.
    OfflineEmbeddingExtractor::emitProfileLog("lost");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Standard error is restored before this point because a failing ASSERT_EQ returns from the
    // test at once.
    const auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings.front(), testing::StartsWith("Failed to write profiling log: "));
}

}  // namespace
}  // namespace sonwright
