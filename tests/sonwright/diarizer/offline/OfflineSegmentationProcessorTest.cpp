/*
 * Checks how audio is cut into overlapping windows, sent through a segmentation model in batches
 * and decoded into speaker weights per frame. A run starts with a warm-up prediction on silence,
 * then goes batch by batch, offering each decoded window to an optional handler.
 * ScriptedSegmentation stands at the model's end and records batch sizes and audio rows, with the
 * warm-up as the first entry, so window k is found at row k + 1. Other tests cover the choice of
 * output, outputs that are refused, cancellation and timing lines.
 */
#include "sonwright/diarizer/offline/OfflineSegmentationProcessor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>

#include "OfflineTestSupport.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerConfig.hpp"
#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "support/LogCapture.hpp"
#include "support/StderrCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyOfflineDiarizerBundles.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using offlinetest::CountingSource;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Kind = OfflineDiarizationError::Kind;

// Window length in samples: 10 s at 16,000 samples per second.
constexpr std::int64_t W = 160'000;
// Distance between window starts, 2 s. A window therefore shares 128,000 samples with the one
// before it.
constexpr std::int64_t S = 32'000;

const OfflineDiarizerConfig& defaults() { return OfflineDiarizerConfig::defaultConfig(); }

// A segmentation model with `frames` frames of `classes` scores per window: frame f of a
// window scores class winner(window's first sample, f) 1 and every other class 0. Records the
// batch sizes (warm-up included) and, on request, the audio rows.
struct ScriptedSegmentation {
    // Set `frames` and `classes` before calling model(): the declared output shape is fixed there,
    // while the callback reads the fields again on each prediction.
    std::int64_t frames = 4;
    std::int64_t classes = 7;
    // Class 1 decodes to the first speaker alone, so by default each frame becomes {1, 0, 0}.
    std::function<std::int64_t(float firstSample, std::int64_t frame)> winner = [](float, std::int64_t) { return 1; };
    // Keeps every audio row it was given (slow for long audio).
    bool keepRows = false;
    // One row per window in the order the model received them, the silent warm-up row first. Stays
    // empty unless `keepRows` is set.
    std::vector<std::vector<float>> rows;
    offlinetest::BatchLog batches;
    std::mutex mutex;

    // `answer` receives the finished scores and may change, rename or replace them; without it
    // they come back as `segments`. The model refers to this object, which must outlive it.
    std::shared_ptr<coreml::MLModel> model(std::function<offlinetest::Outputs(std::shared_ptr<MLMultiArray>)> answer = {}) {
        return offlinetest::functionModel(
            {offlinetest::batchedAudioFeature()}, {testsupport::arrayFeature("segments", {1, frames, classes})},
            [this, answer](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
                const auto audio = inputs.multiArray("audio");
                // The first dimension is the batch size, which differs between the warm-up, full
                // batches and the last batch, so the scores are sized from the input and not from
                // the declaration.
                const std::int64_t n = audio->shape()[0];
                const std::int64_t width = audio->shape()[2];
                batches.record(n);
                auto scores = MLMultiArray::make({n, frames, classes}, MLMultiArrayDataType::float32);
                {
                    std::lock_guard lock(mutex);
                    for (std::int64_t b = 0; b < n; ++b) {
                        // The first sample tells `winner` which window it is scoring, since a row
                        // does not carry its index.
                        const float first = audio->value({b, 0, 0}).floatValue();
                        for (std::int64_t f = 0; f < frames; ++f) scores->setValue({b, f, winner(first, f)}, 1.0f);
                    }
                    if (keepRows) {
                        std::vector<float> values(static_cast<std::size_t>(n * width));
                        // Copies the whole batch into one flat buffer, row after row, which is
                        // then cut every `width` values.
                        readFloats(*audio, values);
                        for (std::int64_t b = 0; b < n; ++b) {
                            const auto begin = values.begin() + b * width;
                            rows.emplace_back(begin, begin + width);
                        }
                    }
                }
                // Runs after the lock is released, so `answer` does its own locking if it shares
                // state.
                if (answer) return answer(scores);
                return offlinetest::Outputs{{"segments", scores}};
            });
    }
};

// The expected content of a window, copied straight from the samples with zeros past their end. It
// avoids the sliding that the processor uses, so the two can be compared.
std::vector<float> wholeRead(const std::vector<float>& samples, std::int64_t start) {
    std::vector<float> window(W, 0.0f);
    for (std::int64_t i = 0; i < W && start + i < static_cast<std::int64_t>(samples.size()); ++i) {
        window[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(start + i)];
    }
    return window;
}

// 70 s are 1,120,000 samples, and a window starts every 32,000 while audio is left, which makes 35
// windows: one batch of 32 and one of 3.
TEST(OfflineSegmentationProcessor, SeventySecondsGoInBatchesOf32And3WithSlidWindowsEqualToWholeReads) {
    CountingSource source(offlinetest::rampAudio(70 * 16'000));
    ScriptedSegmentation scripted;
    scripted.keepRows = true;
    const auto model = scripted.model();
    OfflineSegmentationProcessor processor;
    const auto output = processor.process(source, *model, defaults());

    EXPECT_EQ(scripted.batches.rows(), (std::vector<std::int64_t>{1, 32, 3}));  // the warm-up, then the windows
    // One warm-up row and 35 windows. It is an ASSERT because the loop below indexes up to 35.
    ASSERT_EQ(scripted.rows.size(), 36u);
    EXPECT_THAT(scripted.rows.front(), testing::Each(0.0f));
    for (std::int64_t k = 0; k < 35; ++k) {
        SCOPED_TRACE(k);
        // Row 0 belongs to the warm-up, hence k + 1. Comparing whole rows also covers the last
        // windows, whose tails are zeros, and so would reveal samples left over from the previous
        // window.
        ASSERT_EQ(scripted.rows[static_cast<std::size_t>(k + 1)], wholeRead(source.samples(), k * S));
    }
    // Each sample is read once: the first window whole, then only each step's new samples.
    EXPECT_EQ(source.copied(), source.sampleCount());
    EXPECT_EQ(output.numChunks, 35);
    EXPECT_EQ(output.numFrames, 4);
    EXPECT_EQ(output.numSpeakers, 3);
    // A 10 s window split into 4 frames.
    EXPECT_DOUBLE_EQ(output.frameDuration, 2.5);
    ASSERT_EQ(output.chunkOffsets.size(), 35u);
    // The last window starts at 34 x 2 s and holds 2 s of audio.
    EXPECT_EQ(output.chunkOffsets[34], 68.0);
    EXPECT_EQ(processor.memoryOptimizer->pooledBufferCount(), 3u);  // warm-up, 32 and 3 windows
}

TEST(OfflineSegmentationProcessor, ThirtyFiveSecondsOfSpeakersOnTheTinyBundle) {
    testsupport::TemporaryDirectory folder;
    const auto model = coreml::MLModel::load(testsupport::TinyOfflineDiarizerBundles::writeSegmentation(folder.path()));
    // Speaker 0 (level 0.2) in the first two seconds, speaker 1 (0.4) in the last second.
    const auto samples = diarizertest::speakerAudio(560'000, {{0, 32'000, 0.2f}, {544'000, 560'000, 0.4f}});
    CountingSource source(samples);
    std::vector<std::int64_t> handled;
    OfflineSegmentationProcessor processor;
    testsupport::LogCapture log;
    // The handler sees each decoded window with its index and start time; `proceed` asks for the
    // next one.
    const auto output = processor.process(source, *model, defaults(), [&](const SegmentationChunk& chunk) {
        handled.push_back(chunk.chunkIndex);
        EXPECT_EQ(chunk.chunkOffsetSeconds, 2.0 * static_cast<double>(chunk.chunkIndex));
        EXPECT_EQ(chunk.speakerWeights.size(), 589u);
        return SegmentationChunkContinuation::proceed;
    });

    // 560,000 / 32,000 is 17.5, and the half step still gets a window of its own, so there are 18.
    EXPECT_EQ(output.numChunks, 18);
    EXPECT_EQ(handled.size(), 18u);
    EXPECT_EQ(handled.back(), 17);
    EXPECT_EQ(output.chunkOffsets.back(), 34.0);
    EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589.0);
    EXPECT_EQ(source.copied(), 560'000);
    using Frame = std::vector<float>;
    const auto& first = output.speakerWeights.front();
    EXPECT_EQ(first[0], (Frame{1, 0, 0}));
    EXPECT_EQ(first[117], (Frame{1, 0, 0}));   // 31,590 … 31,859: still speaker 0
    EXPECT_EQ(first[200], (Frame{0, 0, 0}));
    // The last window holds one second of speaker 1 and 144,000 zeros.
    const auto& last = output.speakerWeights.back();
    EXPECT_EQ(last[0], (Frame{0, 1, 0}));
    // Frames advance by 270 samples, so frame 58 ends at 15,929, inside the speech, and frame 60
    // starts at 16,200, behind it. Frame 59 straddles the end at 16,000 and is left out.
    EXPECT_EQ(last[58], (Frame{0, 1, 0}));
    EXPECT_EQ(last[60], (Frame{0, 0, 0}));
    EXPECT_EQ(last[588], (Frame{0, 0, 0}));
    // Normalised log-probabilities: the probabilities of each frame sum to 1.
    for (const auto& frame : {output.logProbs[0][0], output.logProbs[17][300]}) {
        // Summed in double so that rounding over the classes stays well below the tolerance.
        double sum = 0.0;
        for (float value : frame) sum += std::exp(static_cast<double>(value));
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
    EXPECT_TRUE(log.contains("Offline segmentation: chunkSize=160000, stepSize=32000, totalSamples=560000"));
    // Frames 0 to 118 make 119. Frame 118 covers samples 31,860 to 32,129, a little over half of
    // them speech, and still counts for speaker 0.
    EXPECT_TRUE(log.contains("Chunk 0 speaker frame counts: [119, 0, 0]"));
    EXPECT_TRUE(log.contains("Segmentation timings: windows=18 prepareTotal="));
}

TEST(OfflineSegmentationProcessor, AudioShorterThanAWindowIsOneZeroPaddedWindow) {
    CountingSource source(offlinetest::rampAudio(5'000));
    ScriptedSegmentation scripted;
    scripted.keepRows = true;
    const auto model = scripted.model();
    const auto output = OfflineSegmentationProcessor().process(source, *model, defaults());
    EXPECT_EQ(output.numChunks, 1);
    // The warm-up and one window: 5,000 samples are less than one step.
    ASSERT_EQ(scripted.rows.size(), 2u);
    EXPECT_EQ(scripted.rows[1], wholeRead(source.samples(), 0));
}

// Decoding takes the highest class of a frame and looks up its speakers. Equal scores go to the
// lowest class, so 4 wins over 6 and gives the first two speakers. Class 8 lies past the table's
// last index, 7, and counts as everyone speaking.
TEST(OfflineSegmentationProcessor, TiesTakeTheFirstClassAndClassesPastTheTableTakeEveryone) {
    ScriptedSegmentation scripted;
    scripted.frames = 3;
    scripted.classes = 9;
    const auto model = scripted.model([](std::shared_ptr<MLMultiArray> scores) {
        for (std::int64_t b = 0; b < scores->shape()[0]; ++b) {
            // Overwrites all nine classes of the three frames, so the 1 that `winner` set earlier
            // cannot decide anything.
            for (std::int64_t k = 0; k < 9; ++k) {
                scores->setValue({b, 0, k}, k == 4 || k == 6 ? 2.0f : 0.0f);  // 4 and 6 tie
                scores->setValue({b, 1, k}, k == 8 ? 3.0f : 0.0f);
                scores->setValue({b, 2, k}, 0.0f);                          // all equal: class 0
            }
        }
        return offlinetest::Outputs{{"segments", scores}};
    });
    testsupport::LogCapture log;
    CountingSource source(offlinetest::rampAudio(70 * 16'000));
    const auto output = OfflineSegmentationProcessor().process(source, *model, defaults());
    using Frame = std::vector<float>;
    EXPECT_EQ(output.speakerWeights[0][0], (Frame{1, 1, 0}));
    EXPECT_EQ(output.speakerWeights[0][1], (Frame{1, 1, 1}));
    EXPECT_EQ(output.speakerWeights[0][2], (Frame{0, 0, 0}));
    // The log-probabilities keep all the classes of the model, including the one past the table.
    EXPECT_EQ(output.logProbs[0][0].size(), 9u);
    std::size_t lines = 0;
    for (const auto& entry : log.entries()) {
        if (entry.message == "Segmentation model returned 9 classes but only 8 powerset entries available") ++lines;
    }
    // The 70 s make two batches. The warm-up returns nine classes as well but adds no warning.
    EXPECT_EQ(lines, 2u);  // one per batch
}

// `stop` ends the calls to the handler, not the segmentation: the remaining windows are still
// computed and returned. Ending the run itself takes the stop token, tested further down.
TEST(OfflineSegmentationProcessor, AHandlerThatStopsIsCalledOnceAndEveryWindowIsStillReturned) {
    ScriptedSegmentation scripted;
    const auto model = scripted.model();
    CountingSource source(offlinetest::rampAudio(70 * 16'000));
    int calls = 0;
    const auto output = OfflineSegmentationProcessor().process(source, *model, defaults(), [&](const SegmentationChunk&) {
        ++calls;
        return SegmentationChunkContinuation::stop;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(output.numChunks, 35);
    EXPECT_EQ(output.speakerWeights.size(), 35u);
}

// The order of preference is `segments`, then `log_probs`, then whatever array output there is. It
// works on the names in the answer, since the model declares just `segments` in all three cases.
TEST(OfflineSegmentationProcessor, ChoosesItsOutputByNameAndConvertsOtherTypes) {
    struct Case {
        const char* name;
        std::vector<std::string> outputs;  // names answered; the scores go to the last one
        MLMultiArrayDataType type;
    };
    for (const auto& c : {Case{"log_probs over others", {"aaa", "log_probs"}, MLMultiArrayDataType::float32},
                          Case{"first array output", {"scores"}, MLMultiArrayDataType::float16},
                          Case{"segments over log_probs", {"log_probs", "segments"}, MLMultiArrayDataType::float32}}) {
        SCOPED_TRACE(c.name);
        ScriptedSegmentation scripted;
        const auto model = scripted.model([&](std::shared_ptr<MLMultiArray> scores) {
            offlinetest::Outputs outputs;
            for (const auto& name : c.outputs) outputs[name] = MLMultiArray::make(scores->shape(), MLMultiArrayDataType::float32);
            // The other outputs stay at zero, and an all-zero frame decodes to class 0, no
            // speaker. Reading the wrong output would therefore give {0, 0, 0} in place of the
            // expected {1, 0, 0}.
            outputs[c.outputs.back()] = MLMultiArray::makeCopy(*scores, c.type);
            return outputs;
        });
        CountingSource source(offlinetest::rampAudio(16'000));
        const auto output = OfflineSegmentationProcessor().process(source, *model, defaults());
        EXPECT_EQ(output.speakerWeights[0][0], (std::vector<float>{1, 0, 0}));
    }
}

TEST(OfflineSegmentationProcessor, RefusesOutputsItCannotReadWhole) {
    struct Case {
        const char* name;
        std::function<offlinetest::Outputs(std::shared_ptr<MLMultiArray>)> answer;
        std::string message;
    };
    // The cases run on 16,000 samples, which make one window, so an output for two windows is
    // already too many. Without any array output, the message lists the names that were there.
    const std::vector<Case> cases = {
        {"four dimensions",
         [](auto) { return offlinetest::Outputs{{"segments", MLMultiArray::make({1, 1, 4, 7}, MLMultiArrayDataType::float32)}}; },
         "Unexpected segmentation output shape [1, 1, 4, 7]"},
        {"no array output", [](auto) { return offlinetest::Outputs{{"count", coreml::MLFeatureValue::fromInt64(3)}, {"label", coreml::MLFeatureValue::fromString("x")}}; },
         "Segmentation model missing expected multiarray output. Available: [\"count\", \"label\"]"},
        {"more windows than the batch",
         [](auto) { return offlinetest::Outputs{{"segments", MLMultiArray::make({2, 4, 7}, MLMultiArrayDataType::float32)}}; },
         "Segmentation output [2, 4, 7] holds 2 windows for a batch of 1"},
        {"no frames",
         [](auto) { return offlinetest::Outputs{{"segments", MLMultiArray::make({1, 0, 7}, MLMultiArrayDataType::float32)}}; },
         "Unexpected segmentation output shape [1, 0, 7]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSegmentation scripted;
        const auto model = scripted.model(c.answer);
        CountingSource source(offlinetest::rampAudio(16'000));
        EXPECT_THAT([&] { OfflineSegmentationProcessor().process(source, *model, defaults()); },
                    ThrowsKind<OfflineDiarizationError>(Kind::processingFailed, WhatIs("Processing failed: " + c.message)));
    }
    // A two-dimensional output serves one window, not a batch of several.
    ScriptedSegmentation scripted;
    const auto flat = scripted.model(
        [](auto) { return offlinetest::Outputs{{"segments", MLMultiArray::make({4, 7}, MLMultiArrayDataType::float32)}}; });
    CountingSource one(offlinetest::rampAudio(16'000));
    EXPECT_EQ(OfflineSegmentationProcessor().process(one, *flat, defaults()).numChunks, 1);
    // 80,000 samples are 2.5 steps and so 3 windows, which need 3 x 4 x 7 = 84 scores, while the
    // flat output holds 28.
    CountingSource three(offlinetest::rampAudio(80'000));
    EXPECT_THAT([&] { OfflineSegmentationProcessor().process(three, *flat, defaults()); },
                ThrowsKind<OfflineDiarizationError>(
                    Kind::processingFailed,
                    WhatIs("Processing failed: Segmentation output [4, 7] holds 28 values, fewer than the 84 of 3 windows")));
}

TEST(OfflineSegmentationProcessor, NoSamplesAStopAndABadWindowEndTheRun) {
    ScriptedSegmentation scripted;
    const auto model = scripted.model();
    // No samples means no window, reported as an error of its own kind and not as an empty result.
    CountingSource empty(std::vector<float>{});
    EXPECT_THAT([&] { OfflineSegmentationProcessor().process(empty, *model, defaults()); },
                ThrowsKind<OfflineDiarizationError>(Kind::noSpeechDetected));

    CountingSource source(offlinetest::rampAudio(70 * 16'000));
    std::stop_source stop;
    int handled = 0;
    // The stop is requested during the first handler call and takes effect between batches: the
    // remaining 31 windows of the batch are still handled, while the 3 of the second batch are
    // not.
    EXPECT_THROW(OfflineSegmentationProcessor().process(source, *model, defaults(),
                                                         [&](const SegmentationChunk&) {
                                                             ++handled;
                                                             stop.request_stop();
                                                             return SegmentationChunkContinuation::proceed;
                                                         },
                                                         stop.get_token()),
                 CancellationError);
    EXPECT_EQ(handled, 32);  // the first batch ran to its end
    std::stop_source stopped;
    stopped.request_stop();
    // The count so far includes the run above, so the check below compares against it.
    const auto batchesBefore = scripted.batches.rows().size();
    EXPECT_THROW(OfflineSegmentationProcessor().process(source, *model, defaults(), {}, stopped.get_token()),
                 CancellationError);
    EXPECT_EQ(scripted.batches.rows().size(), batchesBefore + 1);  // only the warm-up ran

    // `auto` makes a copy, which leaves the shared default configuration unchanged.
    auto tiny = defaults();
    // 0.00001 s is 0.16 samples, too short for a window of even one sample.
    tiny.segmentation.windowDurationSeconds = 1e-5;
    EXPECT_THAT([&] { OfflineSegmentationProcessor().process(source, *model, tiny); },
                ThrowsKind<OfflineDiarizationError>(Kind::invalidConfiguration));
}

TEST(OfflineSegmentationProcessor, AFailingWarmUpIsSkippedAndATimingLineGoesToStandardError) {
    // Counts predictions across the run; the first one is the warm-up. The model refers to this
    // variable, so it is declared ahead of it.
    std::atomic<int> calls{0};
    ScriptedSegmentation scripted;
    const auto inner = scripted.model();
    const auto model = offlinetest::functionModel(
        {offlinetest::batchedAudioFeature()}, {testsupport::arrayFeature("segments", {1, 4, 7})},
        [&](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            if (calls++ == 0) throw std::runtime_error("warm-up refused");
            // Later calls go to the scripted model, so the run after the failed warm-up gets
            // ordinary scores.
            const auto outputs = inner->prediction(inputs);
            return offlinetest::Outputs{{"segments", outputs->multiArray("segments")}};
        });
    testsupport::LogCapture log;
    testsupport::StderrCapture stderrCapture;
    CountingSource source(offlinetest::rampAudio(35 * 16'000));
    const auto output = OfflineSegmentationProcessor().process(source, *model, defaults());
    // All 18 windows of the 35 s are there, so the failed warm-up costs no window.
    EXPECT_EQ(output.numChunks, 18);
    EXPECT_TRUE(log.contains("Segmentation warmup skipped due to error: "));
    // The times vary from run to run, so the pattern fixes their format: two decimals for the
    // total and four per window.
    EXPECT_THAT(stderrCapture.text(),
                testing::ContainsRegex(R"(\[Profiling\] Segmentation timings: windows=18 prepareTotal=[0-9]+\.[0-9]{2}ms \(perWindow=[0-9]+\.[0-9]{4}ms\) predictionTotal=)"));
}

}  // namespace
}  // namespace sonwright
