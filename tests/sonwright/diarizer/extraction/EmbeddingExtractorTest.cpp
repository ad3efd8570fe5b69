/*
 * Runs the extractor against a fake embedding model that records its inputs, so the tests can see
 * both what was sent and what came back. Each mask yields one embedding, but the model runs only
 * when the mask's sum reaches the threshold; otherwise that place holds zeros. The tests also
 * follow how audio and masks are laid out in the model's three-row inputs, and which masks and
 * outputs are refused.
 */
#include "sonwright/diarizer/extraction/EmbeddingExtractor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "../DiarizerTestSupport.hpp"
#include "sonwright/shared/DiarizerError.hpp"
#include "support/LogCapture.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::ThrowsKind;

// An embedding model that records the inputs of every run and answers [3, 256] arrays whose
// first value counts the runs.
struct RecordingModel {
    // Both inputs are flattened row by row: three rows of 160,000 samples for the waveform and
    // three rows of mask frames.
    struct Run {
        std::vector<double> waveform;
        std::vector<double> mask;
    };

    // An outputShape of nullopt makes the model answer without an "embedding" entry. The frames
    // value is handed to the model and should match the length of the masks a test sends.
    explicit RecordingModel(std::int64_t frames = 589, std::optional<MLMultiArray::Shape> outputShape = MLMultiArray::Shape{3, 256},
                            MLMultiArrayDataType outputType = MLMultiArrayDataType::float32) {
        // The callback captures this, so the object has to stay where it was built for as long as
        // the model may run. A copy would share the model, but runs would still be recorded in the
        // original.
        model = diarizertest::embeddingModel(
            [this, outputShape, outputType](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
                // The run is recorded before the output is built, so the first embedding starts
                // with 1, not 0.
                runs.push_back({testsupport::valuesOf(*inputs.multiArray("waveform")),
                                testsupport::valuesOf(*inputs.multiArray("mask"))});
                coreml::MLDictionaryFeatureProvider::Dictionary outputs;
                if (outputShape) {
                    auto embedding = MLMultiArray::make(*outputShape, outputType);
                    // Multiples of 0.5 up to 3 are exact in both float16 and float32, which lets
                    // the tests compare embeddings for equality.
                    for (std::int64_t i = 0; i < embedding->count(); ++i) embedding->setValue(i, (i % 7) * 0.5);
                    embedding->setValue(0, static_cast<double>(runs.size()));
                    outputs.emplace("embedding", embedding);
                }
                return outputs;
            },
            frames);
    }

    std::shared_ptr<coreml::MLModel> model;
    std::vector<Run> runs;
};

// Repeats the pattern RecordingModel writes, including the run number in the first value; the two
// must change together.
std::vector<float> expectedEmbedding(int run) {
    std::vector<float> values(256);
    for (int i = 0; i < 256; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>((i % 7) * 0.5);
    values[0] = static_cast<float>(run);
    return values;
}

// A mask of `frames` values with ones at [first, end).
std::vector<float> maskOf(std::int64_t frames, std::int64_t first, std::int64_t end) {
    std::vector<float> mask(static_cast<std::size_t>(frames), 0.0f);
    for (auto f = first; f < end; ++f) mask[static_cast<std::size_t>(f)] = 1.0f;
    return mask;
}

TEST(EmbeddingExtractor, LogsThatItIsReady) {
    // The capture has to exist before the extractor, because the message is logged while the
    // extractor is being constructed.
    testsupport::LogCapture log;
    RecordingModel recording;
    EmbeddingExtractor extractor(recording.model);
    EXPECT_TRUE(log.contains("EmbeddingExtractor ready with ANE memory optimizer", "EmbeddingExtractor"));
    EXPECT_EQ(extractor.wespeakerModel(), recording.model);
}

TEST(EmbeddingExtractor, GivesOneEmbeddingPerMaskInOrderAndRunsOnlyForActiveEnoughMasks) {
    RecordingModel recording;
    EmbeddingExtractor extractor(recording.model);
    // With no masks the result is empty and the model is not touched.
    EXPECT_TRUE(extractor.getEmbeddings(std::vector<float>(160'000, 0.1f), {}, 10.0f).empty());
    EXPECT_TRUE(recording.runs.empty());

    // Sums 9 (below the threshold 10: zeros, no run), 10 (runs), 0 (zeros), 40 (runs).
    const std::vector<std::vector<float>> masks{maskOf(589, 0, 9), maskOf(589, 5, 15), maskOf(589, 0, 0),
                                                maskOf(589, 100, 140)};
    const auto embeddings = extractor.getEmbeddings(std::vector<float>(160'000, 0.1f), masks, 10.0f);
    // Skipped masks keep their place as 256 zeros, so results line up with the masks by index. The
    // fourth mask still gets run number 2, since skipped ones do not count as runs.
    const std::vector<float> zeros(256, 0.0f);
    EXPECT_EQ(embeddings, (std::vector<std::vector<float>>{zeros, expectedEmbedding(1), zeros, expectedEmbedding(2)}));
    ASSERT_EQ(recording.runs.size(), 2u);
    // Row 0 of the mask is the request; rows 1 and 2 stay zero.
    for (std::size_t run = 0; run < 2; ++run) {
        const auto& mask = recording.runs[run].mask;
        // The two runs belong to masks 1 and 3, the ones that reached the threshold.
        const auto& expected = masks[run == 0 ? 1 : 3];
        EXPECT_EQ(std::vector<double>(mask.begin(), mask.begin() + 589), std::vector<double>(expected.begin(), expected.end()));
        EXPECT_EQ(std::count(mask.begin() + 589, mask.end(), 0.0), 2 * 589);
    }
}

TEST(EmbeddingExtractor, RepeatsShortAudioAndTheMaskFramesItCoversToTheWholeWindow) {
    struct Case {
        std::int64_t samples;
        std::int64_t validFrames;
    };
    // The window is 160,000 samples for 589 frames. 40,000 samples cover 589 / 4 = 147.25 frames,
    // giving 147; a single sample covers none, and 200,000 are capped at 589.
    for (const Case& c : {Case{40'000, 147}, Case{160'000, 589}, Case{200'000, 589}, Case{1, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(EmbeddingExtractor::validFrameCount(589, c.samples), c.validFrames);
        std::vector<float> audio(static_cast<std::size_t>(c.samples));
        // Adding 1 keeps each sample above zero, so real audio cannot be mistaken for the zeros
        // that fill unused rows.
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 5000) + 1.0f;
        std::vector<float> mask(589);
        for (std::size_t f = 0; f < mask.size(); ++f) mask[f] = static_cast<float>(f % 3);

        RecordingModel recording;
        EmbeddingExtractor extractor(recording.model);
        // A threshold of 0 lets the mask through, so even empty audio leads to one run whose
        // inputs can be inspected.
        extractor.getEmbeddings(audio, {mask}, 0.0f);
        ASSERT_EQ(recording.runs.size(), 1u);
        const auto& waveform = recording.runs.front().waveform;
        const auto& sent = recording.runs.front().mask;
        for (std::int64_t i = 0; i < 3 * 160'000; ++i) {
            // Row 0 repeats short audio; a longer one spills into rows 1 and 2.
            double expected = 0.0;
            if (i < 160'000 && c.samples > 0) expected = audio[static_cast<std::size_t>(i % c.samples)];
            if (i >= 160'000 && i < c.samples) expected = audio[static_cast<std::size_t>(i)];
            // Failing only on a mismatch avoids evaluating a separate assertion for each of the
            // 480,000 values.
            if (waveform[static_cast<std::size_t>(i)] != expected) FAIL() << "waveform value " << i;
        }
        for (std::int64_t f = 0; f < 589; ++f) {
            // With no valid frames the whole row is expected to be zero; the check also keeps the
            // modulo from dividing by zero.
            const double expected = c.validFrames == 0 ? 0.0 : mask[static_cast<std::size_t>(f % c.validFrames)];
            if (sent[static_cast<std::size_t>(f)] != expected) FAIL() << "mask frame " << f;
        }
    }
}

TEST(EmbeddingExtractor, AModelWithoutAnEmbeddingOutputGivesZerosForEveryMaskThatRuns) {
    RecordingModel recording(589, std::nullopt);
    EmbeddingExtractor extractor(recording.model);
    const auto embeddings =
        extractor.getEmbeddings(std::vector<float>(1'000, 0.5f), {maskOf(589, 0, 20), maskOf(589, 0, 2)}, 10.0f);
    EXPECT_EQ(embeddings, (std::vector<std::vector<float>>(2, std::vector<float>(256, 0.0f))));
    // Only the mask of 20 active frames reaches the model. Its missing output becomes zeros
    // instead of an error, so the result looks the same as that of the skipped mask.
    EXPECT_EQ(recording.runs.size(), 1u);
}

TEST(EmbeddingExtractor, ReadsOutputsOfOtherTypesByElement) {
    // The output holds 300 float16 values. The first 256 are expected back as floats and the rest
    // are ignored.
    RecordingModel recording(589, MLMultiArray::Shape{1, 300}, MLMultiArrayDataType::float16);
    EmbeddingExtractor extractor(recording.model);
    EXPECT_EQ(extractor.getEmbeddings(std::vector<float>(1'000, 0.5f), {maskOf(589, 0, 20)}, 10.0f),
              std::vector<std::vector<float>>{expectedEmbedding(1)});
}

TEST(EmbeddingExtractor, RefusesMasksOfUnequalLengthAndShortOutputsBeforeGivingAnything) {
    testsupport::LogCapture log;
    RecordingModel recording(10);
    EmbeddingExtractor extractor(recording.model);
    // The first mask is active enough to run by itself, so the empty run list shows that all
    // lengths are compared before the model is first called.
    EXPECT_THAT([&] { extractor.getEmbeddings(std::vector<float>(100, 0.5f), {maskOf(10, 0, 10), maskOf(9, 0, 9)}, 1.0f); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::invalidArrayBounds));
    EXPECT_TRUE(recording.runs.empty());
    EXPECT_TRUE(log.contains("Mask 1 has 9 frames, the first mask 10", "EmbeddingExtractor"));

    // 255 values are one short of an embedding. Unlike a missing output, this throws, and the
    // message names the output and its size.
    RecordingModel shortOutput(589, MLMultiArray::Shape{255});
    EmbeddingExtractor shortExtractor(shortOutput.model);
    EXPECT_THAT([&] { shortExtractor.getEmbeddings(std::vector<float>(100, 0.5f), {maskOf(589, 0, 20)}, 1.0f); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed,
                                          testsupport::WhatIs(testing::HasSubstr("\"embedding\" holds 255 values"))));
}

}  // namespace
}  // namespace sonwright
