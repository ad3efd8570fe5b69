// The FSMN detector over the tiny preprocessor and scorer (real bundles, real runtime), and
// over in-process models for the outputs a broken model could give.
#include "sonwright/vad/fsmn/FsmnVadManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/vad/fsmn/FsmnVadDecision.hpp"
#include "support/AudioFixtures.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyAuxiliaryBundles.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArrayDataType;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using ::testing::HasSubstr;

// placeholder
constexpr std::int64_t frame = FsmnVadManager::samplesPerFrame;

// A half-open range: the end frame itself stays silent.
struct Stretch {
    std::int64_t startFrame;
    std::int64_t endFrame;
};

// Silence with loud stretches (a square wave of amplitude 0.9, which the tiny scorer gives
// a silence probability of 0.1 per frame); also the probabilities the scorer should give.
struct Signal {
    // Both vectors describe the same audio, with one silence probability for each whole frame of
    // samples.
    std::vector<float> samples;
    std::vector<float> silence;
};

// Builds the audio and the matching probabilities together, so a test can compare the manager with
// the decision alone. The stretch {500, 1'200} makes samples 80,000 to 191,999 loud and sets
// frames 500 to 1,199 to 0.1. Samples after the last whole frame get no probability. Stretches
// have to lie within the audio, because the indexing is unchecked.
Signal signalWith(std::int64_t samples, const std::vector<Stretch>& stretches) {
    Signal signal{std::vector<float>(static_cast<std::size_t>(samples), 0.0f),
                  std::vector<float>(static_cast<std::size_t>(samples / frame), 1.0f)};
    for (const auto& stretch : stretches) {
        for (auto f = stretch.startFrame; f < stretch.endFrame; ++f) {
            signal.silence[static_cast<std::size_t>(f)] = 0.1f;
            for (auto i = f * frame; i < (f + 1) * frame; ++i) signal.samples[static_cast<std::size_t>(i)] = i % 2 ? 0.9f : -0.9f;
        }
    }
    return signal;
}

class FsmnVadManagerTest : public ::testing::Test {
protected:
    // Writes and loads the bundles once for the whole suite; the tests share the loaded models and
    // each builds its own manager from them.
    static void SetUpTestSuite() {
        folder_ = new testsupport::TemporaryDirectory;
        testsupport::TinyFsmnVadBundles::writePreprocessor(folder_->path());
        testsupport::TinyFsmnVadBundles::writeScorer(folder_->path());
        models_ = new FsmnVadModels(FsmnVadModels::load(folder_->path()));
    }
    static void TearDownTestSuite() {
        // Released in reverse order, so the models do not outlive the folder they were loaded
        // from.
        delete models_;
        delete folder_;
    }

    static testsupport::TemporaryDirectory* folder_;
    static FsmnVadModels* models_;
};

testsupport::TemporaryDirectory* FsmnVadManagerTest::folder_ = nullptr;
FsmnVadModels* FsmnVadManagerTest::models_ = nullptr;

TEST_F(FsmnVadManagerTest, LongAudioScoredInOverlappingChunksDecidesLikeOneProbabilityPerFrame) {
    // 70 s: three chunks; the second stretch runs across the first chunk boundary (30.52 s),
    // the third across the second.
    const auto signal = signalWith(1'120'000, {{500, 1'200}, {2'900, 3'300}, {6'050, 6'200}});
    const auto expected = FsmnVadDecision::decide(signal.silence);
    // Three separate segments are required here, or the comparison below would say little about
    // the stretches at the chunk boundaries.
    ASSERT_EQ(expected.size(), 3U);

    // A chunk is 3,052 frames and the next one starts two frames before its end, so the chunks
    // start at frames 0, 3,050 and 6,100. A frame lost or counted twice at a boundary would shift
    // the later segments against the expected ones.
    FsmnVadManager manager(*models_);
    EXPECT_EQ(manager.detect(signal.samples), expected);

    // From a file: converted to 16 kHz mono first (a 16-bit file quantizes 0.9 a little).
    const testsupport::TemporaryDirectory files;
    const auto wav = files / "speech.wav";
    // At 25 s this fits in one chunk, so a difference here points to reading the file and not to
    // joining chunks.
    const auto shorter = signalWith(400'000, {{500, 1'200}});
    testsupport::writeAudioFile(wav, shorter.samples, 1, 16'000);
    EXPECT_EQ(manager.detect(wav), FsmnVadDecision::decide(shorter.silence));
}

// In the last case the audio has 488,330 samples and the second chunk starts at 488,000. Its 330
// samples hold two whole frames, which brings the total to 3,052 frames or 30,520 ms.
TEST_F(FsmnVadManagerTest, AudioWithoutWholeFramesGivesNoSegments) {
    FsmnVadManager manager(*models_);
    const struct {
        const char* name;
        std::int64_t samples;
        std::vector<FsmnVadSegment> expected;
    } cases[] = {
        {"no samples", 0, {}},
        {"a first chunk of fewer than 160 samples", 100, {}},
        // The second chunk starts two frames before the end of the first and gives just those.
        {"a second chunk of only the overlap", FsmnVadManager::chunkSamples + 10, {{0, 30'520}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager.detect(std::vector<float>(static_cast<std::size_t>(c.samples), 0.9f)), c.expected);
    }
}

// ---- In-process models for what a broken model could give ---------------------------------

coreml::MLFeatureDescription waveformFeature() {
    // The first dimension is fixed at 1 and the second runs from 1 without an upper limit, so a
    // short last chunk is accepted at its own length.
    coreml::MLMultiArrayShapeConstraint range{.type = coreml::MLMultiArrayShapeConstraint::Type::range,
                                              .sizeRangeForDimension = {{1, 1}, {1, std::nullopt}}};
    return testsupport::arrayFeature("waveform", {1, 1}, MLMultiArrayDataType::float32, range);
}

coreml::MLFeatureDescription featsFeature() {
    // The scorer takes just these lengths, so features have to be padded or cut to one of them:
    // 300 frames go in as 512 and 4,000 as 3,072. A full chunk of 3,052 frames still fits the
    // largest.
    coreml::MLMultiArrayShapeConstraint lengths{.type = coreml::MLMultiArrayShapeConstraint::Type::enumerated,
                                                .enumeratedShapes = {{1, 512, 400}, {1, 1'024, 400}, {1, 2'048, 400}, {1, 3'072, 400}}};
    return testsupport::arrayFeature("feats", {1, 512, 400}, MLMultiArrayDataType::float32, lengths);
}

// A preprocessor giving `frames(samples)` frames of zeros under `name`.
std::shared_ptr<coreml::MLModel> preprocessorGiving(std::function<std::int64_t(std::int64_t)> frames,
                                                    std::string name = "features") {
    // The closure is kept by the model and runs after this function has returned, so it captures
    // its values by copy. The output is declared without a shape because the frame count depends
    // on the input.
    return testsupport::makeFunctionModel({.inputs = {waveformFeature()}, .outputs = {testsupport::arrayFeature(name, {})}},
                                          [frames, name](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
                                              const auto samples = inputs.multiArray("waveform")->shape()[1];
                                              return coreml::MLDictionaryFeatureProvider::Dictionary{
                                                  {name, coreml::MLMultiArray::make({1, frames(samples), 400}, MLMultiArrayDataType::float32)}};
                                          });
}

// A scorer giving `rows(T)` rows of two columns of 0.1 under `name`, recording its input shape.
std::shared_ptr<coreml::MLModel> scorerGiving(std::function<std::int64_t(std::int64_t)> rows, std::string name = "scores",
                                              std::shared_ptr<coreml::MLMultiArray::Shape> seen = nullptr) {
    return testsupport::makeFunctionModel(
        {.inputs = {featsFeature()}, .outputs = {testsupport::arrayFeature(name, {})}},
        [rows, name, seen](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            const auto& shape = inputs.multiArray("feats")->shape();
            // Recording is optional; the shape is shared with the test through the pointer, which
            // the closure keeps alive.
            if (seen) *seen = shape;
            // The count follows the padded length, not the number of real feature frames, so a
            // scorer that answers row for row gives 512 rows for 100 frames.
            const auto count = rows(shape[1]);
            return coreml::MLDictionaryFeatureProvider::Dictionary{
                {name, testsupport::arrayOf({1, count, 2}, std::vector<double>(static_cast<std::size_t>(count * 2), 0.1))}};
        });
}

std::int64_t wholeFrames(std::int64_t samples) { return samples / frame; }
std::int64_t sameRows(std::int64_t rows) { return rows; }

// One second of audio gives 100 feature frames. The first two cases return their output under
// another name, and the third returns 10 rows whatever it is given. The models are accepted when
// the manager is built, and the failure comes from detect.
TEST(FsmnVadManager, MissingOrShortOutputsFailNamingWhatIsWrong) {
    const std::vector<float> audio(16'000, 0.5f);
    const struct {
        const char* name;
        FsmnVadModels models;
        testing::Matcher<const ASRError&> error;
    } cases[] = {
        {"no features", {preprocessorGiving(wholeFrames, "frames"), scorerGiving(sameRows)},
         WhatIs("ASR processing failed: FSMN-VAD preprocessor produced no `features`")},
        {"no scores", {preprocessorGiving(wholeFrames), scorerGiving(sameRows, "probabilities")},
         WhatIs("ASR processing failed: FSMN-VAD scorer produced no `scores`")},
        {"fewer score rows than feature frames", {preprocessorGiving(wholeFrames), scorerGiving([](std::int64_t) { return 10; })},
         WhatIs(HasSubstr("FSMN-VAD scorer `scores` has shape [1, 10, 2] for 100 feature frames"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FsmnVadManager manager(c.models);
        EXPECT_THAT([&] { manager.detect(audio); }, ThrowsKind<ASRError>(ASRError::Kind::processingFailed, c.error));
    }
}

// The scorer sees 3,072 of the 4,000 frames and answers with as many rows, which leaves 928 frames
// without a score. That has to be an error, since segments decided from the shortened scores would
// silently miss the end.
TEST(FsmnVadManager, MoreFramesThanTheLargestScorerInputAreCutToItAndThenRefused) {
    auto seen = std::make_shared<coreml::MLMultiArray::Shape>();
    FsmnVadManager manager({preprocessorGiving([](std::int64_t) { return 4'000; }), scorerGiving(sameRows, "scores", seen)});
    EXPECT_THAT([&] { manager.detect(std::vector<float>(16'000, 0.5f)); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("[1, 3072, 2] for 4000"))));
    // The scorer did run, and on the cut input: the refusal comes from comparing its rows with the
    // frames.
    EXPECT_EQ(*seen, (coreml::MLMultiArray::Shape{1, 3'072, 400}));
}

TEST(FsmnVadManager, FeaturesAndScoresOfOtherElementTypesAreConvertedValueByValue) {
    // float16 features of 1 in every value; the scorer checks that exactly the feature frames
    // arrived, padded with zeros, and answers in float16 with three columns.
    const auto preprocessor = testsupport::makeFunctionModel(
        {.inputs = {waveformFeature()}, .outputs = {testsupport::arrayFeature("features", {})}},
        [](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            const auto frames = inputs.multiArray("waveform")->shape()[1] / frame;
            return coreml::MLDictionaryFeatureProvider::Dictionary{
                {"features", testsupport::arrayOf({1, frames, 400}, std::vector<double>(static_cast<std::size_t>(frames * 400), 1.0),
                                                  MLMultiArrayDataType::float16)}};
        });
    // Written inside the prediction and read by the test afterwards; being atomic, it stays well
    // defined even if the prediction runs on another thread.
    std::atomic<bool> paddedAsExpected = true;
    const auto scorer = testsupport::makeFunctionModel(
        {.inputs = {featsFeature()}, .outputs = {testsupport::arrayFeature("scores", {})}},
        [&](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            const auto& feats = *inputs.multiArray("feats");
            const auto values = testsupport::valuesOf(feats);
            // Combining with the previous value keeps a failure from an earlier call. For 300
            // frames the array must hold 120,000 ones and 84,800 padding zeros, with the last
            // feature value still at its own index.
            paddedAsExpected = paddedAsExpected && feats.shape()[1] == 512 &&
                               std::count(values.begin(), values.end(), 1.0) == 300 * 400 &&
                               std::count(values.begin(), values.end(), 0.0) == 212 * 400 && values[300 * 400 - 1] == 1.0;
            std::vector<double> scores(512 * 3, 0.5);
            // 0.125 is exact in float16 and counts as speech-like, while 0.5 in the other two
            // columns does not. Reading another column, or stepping by two values instead of
            // three, would therefore change the segments.
            for (std::size_t row = 0; row < 512; ++row) scores[row * 3] = 0.125;
            return coreml::MLDictionaryFeatureProvider::Dictionary{
                {"scores", testsupport::arrayOf({1, 512, 3}, scores, MLMultiArrayDataType::float16)}};
        });
    FsmnVadManager manager({preprocessor, scorer});
    // The audio is silent, so the segment comes from the scores alone. It ends at 3,000 ms and not
    // at 5,120, because the rows for the padding are left out.
    EXPECT_EQ(manager.detect(std::vector<float>(300 * frame, 0.0f)), (std::vector<FsmnVadSegment>{{0, 3'000}}));
    EXPECT_TRUE(paddedAsExpected);
}

TEST(FsmnVadManager, AChunkThatGivesTooFewFramesToMoveOnEndsTheScoring) {
    // One frame for a whole chunk would put the next chunk 160 samples before the first.
    std::atomic<int> calls = 0;
    // The next chunk starts two frames before the end of the frames received, so one frame gives
    // (1 − 2) × 160 = −160. Going on from there would never reach the end of the audio.
    FsmnVadManager manager({preprocessorGiving([&](std::int64_t) {
                                ++calls;
                                return 1;
                            }),
                            scorerGiving(sameRows)});
    // The single scored frame is speech-like, but one frame is too few to start speech. Audio of
    // this length would otherwise take three chunks, hence the check on the number of calls.
    EXPECT_EQ(manager.detect(std::vector<float>(1'000'000, 0.5f)), std::vector<FsmnVadSegment>{});
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace sonwright
