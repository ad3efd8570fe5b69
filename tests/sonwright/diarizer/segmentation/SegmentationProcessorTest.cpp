/*
 * Checks the step that sends an audio chunk to a segmentation model and turns its seven class
 * scores per frame into activity flags for three local speakers. Fake models return fixed arrays
 * and can record the audio they receive, so input fitting and output decoding are tested apart.
 * Decoding picks the best class of each frame and looks up its speakers. The remaining tests cover
 * array layouts, refused outputs, errors passed through, and agreement between the two conversion
 * routines.
 */
#include "sonwright/diarizer/segmentation/SegmentationProcessor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../DiarizerTestSupport.hpp"
#include "coreml/MLModelError.hpp"
#include "sonwright/shared/DiarizerError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Frame = std::vector<float>;

// Scores with `winner` highest in each frame (0.9 against 0.1).
std::vector<double> scoresOf(const std::vector<int>& winners) {
    // Flat and frame by frame, seven scores for each winner, which matches an array of shape [1,
    // frames, 7].
    std::vector<double> scores;
    for (int winner : winners) {
        for (int k = 0; k < 7; ++k) scores.push_back(k == winner ? 0.9 : 0.1);
    }
    return scores;
}

// A segmentation model that answers `segments` and keeps the audio it was given.
std::shared_ptr<coreml::MLModel> answering(std::shared_ptr<MLMultiArray> segments, std::vector<double>* audio = nullptr,
                                           const std::string& outputName = "segments") {
    // The lambda copies the shared pointer, so the array lives as long as the model. `audio` is
    // copied as a raw pointer and must outlive each run of the model.
    return diarizertest::segmentationModel([=](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
        if (audio != nullptr) *audio = testsupport::valuesOf(*inputs.multiArray("audio"));
        return coreml::MLDictionaryFeatureProvider::Dictionary{{outputName, segments}};
    });
}

TEST(SegmentationProcessor, StartsWithItsOwnLoggerCategoryAndItsOwnEmptyPool) {
    SegmentationProcessor first;
    SegmentationProcessor second;
    EXPECT_EQ(first.logger.category(), "Segmentation");
    // Fatal, because the pool is dereferenced below.
    ASSERT_NE(first.memoryOptimizer, nullptr);
    EXPECT_NE(first.memoryOptimizer, second.memoryOptimizer);
    EXPECT_EQ(first.memoryOptimizer->pooledBufferCount(), 0u);
}

TEST(SegmentationProcessor, PadsAShortChunkWithZerosAndCutsALongOneToTheModelInput) {
    const auto segments = testsupport::arrayOf({1, 1, 7}, scoresOf({0}));
    struct Case {
        std::size_t length;
    };
    // Shorter than, longer than and equal to the 160,000 samples the model takes.
    for (const Case& c : {Case{80'000}, Case{200'000}, Case{160'000}}) {
        SCOPED_TRACE(c.length);
        std::vector<float> chunk(c.length);
        // Values run from 1 to 1000 and are never 0, so a real sample cannot be mistaken for
        // padding.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 1000 + 1);
        std::vector<double> sent;
        SegmentationProcessor processor;
        processor.getSegments(chunk, *answering(segments, &sent), 160'000);
        ASSERT_EQ(sent.size(), 160'000u);
        const std::size_t real = std::min<std::size_t>(c.length, 160'000);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // The condition also keeps the read inside `chunk`, which is shorter than `sent` in
            // the padded case.
            const double expected = i < real ? chunk[i] : 0.0;
            // `FAIL` leaves the test at the first wrong sample; an `EXPECT` here could print up to
            // 160,000 failures.
            if (sent[i] != expected) FAIL() << "sample " << i << " is " << sent[i] << ", expected " << expected;
        }
    }
}

TEST(SegmentationProcessor, EachFrameTakesTheLocalSpeakersOfItsBestPowersetClass) {
    // Classes 0 … 6, then class 5 again and a tie of classes 2 and 4 (the lower wins).
    auto scores = scoresOf({0, 1, 2, 3, 4, 5, 6, 5});
    std::vector<double> tie(7, 0.1);
    tie[2] = tie[4] = 0.8;
    scores.insert(scores.end(), tie.begin(), tie.end());
    SegmentationProcessor processor;
    const auto result = processor.getSegments(std::vector<float>(16'000, 0.1f),
                                              *answering(testsupport::arrayOf({1, 9, 7}, scores)), 160'000);
    // Class 0 is silence, classes 1 … 3 are one speaker each, and 4, 5 and 6 are the pairs 0+1,
    // 0+2 and 1+2. The last row is the tie: class 2 gives speaker 1 alone, where class 4 would
    // give speakers 0 and 1.
    const std::vector<Frame> expected{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0},
                                      {1, 0, 1}, {0, 1, 1}, {1, 0, 1}, {0, 1, 0}};
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments.front(), expected);
    // The result also hands on the model's own output, not just the decoded flags.
    EXPECT_NE(result.featureProvider->multiArray("segments"), nullptr);
}

TEST(SegmentationProcessor, ReadsOutputsOfOtherTypesAndLayoutsElementByElement) {
    const auto values = scoresOf({3, 6, 1});
    SegmentationProcessor processor;
    // 0.9 and 0.1 are rounded in float16, but their order survives, and only the order decides the
    // class.
    for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float64, MLMultiArrayDataType::float32}) {
        SCOPED_TRACE(static_cast<int>(type));
        // Padded rows: each frame's 7 scores followed by 9 unused slots.
        auto padded = MLMultiArray::make({1, 3, 7}, type, {48, 16, 1});
        // The index counts elements, not storage slots: element 7 is the first score of frame 1
        // and lies at slot 16. A reader that ignored the strides would take padding for scores
        // from frame 1 on.
        for (std::int64_t i = 0; i < 21; ++i) padded->setValue(i, values[static_cast<std::size_t>(i)]);
        const auto result = processor.getSegments({}, *answering(padded), 160'000);
        EXPECT_EQ(result.segments.front(), (std::vector<Frame>{{0, 0, 1}, {0, 1, 1}, {1, 0, 0}}));
    }
}

TEST(SegmentationProcessor, AnOutputWithoutFramesGivesOneBatchElementWithoutFrames) {
    SegmentationProcessor processor;
    // Zero frames are a valid answer, unlike the empty batch refused in the next test. The caller
    // still gets one batch element, so `front()` can be used.
    const auto result =
        processor.getSegments({}, *answering(MLMultiArray::make({1, 0, 7}, MLMultiArrayDataType::float32)), 160'000);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_TRUE(result.segments.front().empty());
}

TEST(SegmentationProcessor, RefusesOutputsItCannotReadNamingWhatItFound) {
    using testing::HasSubstr;
    struct Case {
        const char* what;
        std::shared_ptr<coreml::MLModel> model;
        std::string message;
    };
    const auto frames = testsupport::arrayOf({1, 2, 7}, scoresOf({1, 2}));
    // The last case has the right rank and class count, but its shape multiplies to 0 values where
    // 589 * 7 = 4123 are needed. The check therefore has to compare sizes before any score is
    // read.
    const std::vector<Case> cases{
        {"no segments output", answering(frames, nullptr, "logits"),
         "Processing failed: Missing segments output from segmentation model"},
        {"two dimensions", answering(testsupport::arrayOf({2, 7}, scoresOf({1, 2}))),
         "has the shape [2, 7], expected [batch, frames, 7]"},
        {"six classes", answering(MLMultiArray::make({1, 589, 6}, MLMultiArrayDataType::float32)),
         "has 6 classes per frame (shape [1, 589, 6]), expected 7"},
        {"no batch element", answering(MLMultiArray::make({0, 589, 7}, MLMultiArrayDataType::float32)),
         "holds 0 values (shape [0, 589, 7]), fewer than the 4123 of its 589 frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SegmentationProcessor processor;
        EXPECT_THAT([&] { processor.getSegments({}, *c.model, 160'000); },
                    ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed, WhatIs(HasSubstr(c.message))));
    }
}

TEST(SegmentationProcessor, PassesTheModelsOwnErrorOnAndRefusesANegativeChunkSize) {
    const auto failing = diarizertest::segmentationModel([](const coreml::MLFeatureProvider&, coreml::MLState*)
                                                             -> coreml::MLDictionaryFeatureProvider::Dictionary {
        throw coreml::MLModelError(coreml::MLModelError::Kind::invalidArray, "boom");
    });
    SegmentationProcessor processor;
    EXPECT_THROW(processor.getSegments({}, *failing, 160'000), coreml::MLModelError);
    // This model throws `MLModelError` whenever it runs, and that type is passed on unchanged.
    // Getting a `DiarizerError` instead shows that the size is refused before the model is called.
    EXPECT_THAT([&] { processor.getSegments({}, *failing, -1); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed));
}

TEST(SegmentationProcessor, TheScratchAndThePlainConversionAgree) {
    // Comparisons with NaN are false. The search starts at class 0 and moves only to a strictly
    // greater score, so a NaN in first place stays the best even against 0.9.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Every class, a NaN first score (class 0: NaN never wins, nothing beats it), a NaN later.
    std::vector<float> scores;
    for (double value : scoresOf({0, 1, 2, 3, 4, 5, 6})) scores.push_back(static_cast<float>(value));
    scores.insert(scores.end(), {nan, 0.5f, 0.9f, 0, 0, 0, 0});
    scores.insert(scores.end(), {0.1f, nan, 0.2f, 0.9f, 0, 0, 0});
    // Seven frames from `scoresOf` and the two NaN frames; it must match the number of scores
    // divided by 7.
    const std::int64_t frames = 9;
    SegmentationProcessor processor;
    const auto scratch = processor.powersetConversion(scores, frames);
    EXPECT_EQ(scratch, SegmentationProcessor::plainPowersetConversion(scores, frames));
    EXPECT_EQ(scratch.front()[7], (Frame{0, 0, 0}));
    EXPECT_EQ(scratch.front()[8], (Frame{0, 0, 1}));
    // With no scores the search has nothing to compare and falls back to class 0, silence.
    EXPECT_EQ(SegmentationProcessor::powersetClass({}), 0);
}

}  // namespace
}  // namespace sonwright
