/*
 * Drives the embedding extractor with hand-built speaker masks and synthetic audio, and checks
 * which speakers get a record, what it carries and how the work is batched. Windows enter through
 * a channel or as a finished segmentation, pass the mask rules, and go through the filter-bank,
 * embedding and PLDA models to become records. The embedding and PLDA models are wrapped, so tests
 * can count predictions and batch sizes. A channel has to be finished, failed or stopped, or the
 * extractor would keep waiting for more windows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>

#include "OfflineTestSupport.hpp"
#include "coreml/MLModel.hpp"
#include "platform/Channel.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/diarizer/offline/OfflineEmbeddingExtractor.hpp"
#include "sonwright/shared/Error.hpp"
#include "support/LogCapture.hpp"
#include "support/StderrCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyOfflineDiarizerBundles.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Bundles = testsupport::TinyOfflineDiarizerBundles;
using Kind = OfflineDiarizationError::Kind;
using Weights = std::vector<std::vector<float>>;

// Rows of speaker weights in one 10 s window, so a frame lasts about 0.017 s.
constexpr std::int64_t frames = 589;

// The tiny bundles behind models that count their predictions and record PLDA batch sizes.
struct Stack {
    testsupport::TemporaryDirectory folder;
    std::atomic<int> embeddingCalls{0};
    offlinetest::BatchLog pldaBatches;

    // Takes over the bundle's input and output descriptions, so the wrapper can stand in for it.
    // The callback runs before the prediction, so a call counts even if the prediction then
    // throws.
    std::shared_ptr<coreml::MLModel> counting(const std::shared_ptr<coreml::MLModel>& bundle, std::function<void(const coreml::MLFeatureProvider&)> seen) {
        return offlinetest::functionModel(bundle->modelDescription().inputs, bundle->modelDescription().outputs,
                                          [bundle, seen](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
                                              seen(inputs);
                                              const auto outputs = bundle->prediction(inputs);
                                              offlinetest::Outputs answer;
                                              for (const auto& name : outputs->featureNames()) answer[name] = outputs->multiArray(name);
                                              return answer;
                                          });
    }

    // The closures capture this, so the stack must outlive the extractor it returns. The
    // filter-bank model stays unwrapped; its batches are read from the profiling text instead.
    OfflineEmbeddingExtractor extractor(OfflineDiarizerConfig config) {
        const auto fbank = coreml::MLModel::load(Bundles::writeFBank(folder.path()));
        const auto embedding = counting(coreml::MLModel::load(Bundles::writeEmbedding(folder.path())),
                                        [this](const coreml::MLFeatureProvider&) { ++embeddingCalls; });
        const auto plda = counting(coreml::MLModel::load(Bundles::writePldaRho(folder.path())), [this](const coreml::MLFeatureProvider& inputs) {
            // The first dimension of the input is the number of embeddings in the batch.
            pldaBatches.record(inputs.multiArray("embedding")->shape()[0]);
        });
        return {fbank, embedding, PLDATransform(plda, std::vector<double>(128, 1.0)), config};
    }
};

OfflineDiarizerConfig configWith(std::int64_t batchSize = 32) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.batchSize = batchSize;
    return config;
}

// 589 frames of three speakers; speaker j is active (1.0) in frames [from, to) of spans[j].
Weights weights(std::vector<std::pair<int, int>> spans) {
    // An empty pair is {0, 0} and leaves that speaker silent, which is how the tests skip to a
    // later speaker. There may be at most three spans, and none may end beyond frame 589, since
    // the writes are unchecked.
    Weights rows(frames, std::vector<float>(3, 0.0f));
    for (std::size_t j = 0; j < spans.size(); ++j)
        for (int f = spans[j].first; f < spans[j].second; ++f) rows[static_cast<std::size_t>(f)][j] = 1.0f;
    return rows;
}

SegmentationChunk chunk(std::int64_t index, Weights rows, double offset = std::numeric_limits<double>::quiet_NaN()) {
    SegmentationChunk result;
    result.chunkIndex = index;
    // NaN stands for no offset given and places the window at 10 s times its index; other values
    // pass through as they are, infinity included.
    result.chunkOffsetSeconds = std::isnan(offset) ? 10.0 * static_cast<double>(index) : offset;
    result.frameDuration = 10.0 / frames;
    result.speakerWeights = std::move(rows);
    return result;
}

// Queues the windows and finishes the stream before extraction starts, so one thread is enough.
// Without the finish the extractor would wait for another window.
std::vector<TimedEmbedding> extract(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source,
                                    std::vector<SegmentationChunk> chunks) {
    platform::Channel<SegmentationChunk> stream;
    for (auto& c : chunks) stream.send(std::move(c));
    stream.finish();
    return extractor.extractEmbeddings(source, stream);
}

// 30 s of one speaker at level 0.4 (embedding index 2 through the tiny bundles).
ArrayAudioSampleSource levelAudio(std::int64_t seconds = 30) {
    return ArrayAudioSampleSource(diarizertest::speakerAudio(seconds * 16'000, {{0, seconds * 16'000, 0.4f}}));
}

TEST(OfflineEmbeddingExtraction, MaskRulesChooseWhichSpeakersGetAnEmbedding) {
    struct Case {
        const char* name;
        double minSegmentSeconds;
        Weights rows;
        std::vector<std::int64_t> speakers;  // the speakers that get a record
        const char* statistics;
    };
    // Speaker 2 of the last case: 150 clean frames and 50 shared with speaker 1.
    auto overlapped = weights({{}, {0, 100}, {50, 250}});
    // A fifth of 589 frames is 117.8, so in the first case 110 frames are too few and 120 are
    // enough. In the last, speaker 2 has 150 clean frames, or 2.55 s, which is under the 3 s
    // minimum, so the full mask of 200 frames is used. Speaker 1 has 100 frames even with the
    // overlap and gets nothing.
    const std::vector<Case> cases = {
        {"a fifth of the window", 1.0, weights({{0, 110}, {200, 320}}), {1},
         "Embedding masks generated: 1 (meanActiveFrames=120.00, fallbackMasks=0, emptyMasks=2)"},
        {"only overlapped speech", 1.0, weights({{0, 150}, {0, 150}}), {},
         "Embedding extractor produced no valid speaker masks"},
        {"fallback to the full mask", 3.0, overlapped, {2},
         "Embedding masks generated: 1 (meanActiveFrames=200.00, fallbackMasks=1, emptyMasks=2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stack stack;
        auto config = configWith();
        config.embedding.minSegmentDurationSeconds = c.minSegmentSeconds;
        const auto extractor = stack.extractor(config);
        const auto source = levelAudio();
        testsupport::LogCapture log;
        // Capture starts after the extractor is built, so the text begins with the timings of the
        // extraction call.
        testsupport::StderrCapture profile;
        const auto records = extract(extractor, source, {chunk(0, c.rows)});
        std::vector<std::int64_t> speakers;
        for (const auto& record : records) speakers.push_back(record.speakerIndex);
        EXPECT_EQ(speakers, c.speakers);
        EXPECT_TRUE(log.contains(c.statistics));
        EXPECT_THAT(profile.text(), testing::StartsWith("[Profiling] Embedding timings: fbankTotal="));
        // The filter bank runs once even when no speaker passes the mask rules, but PLDA is then
        // not called at all.
        EXPECT_THAT(profile.text(), testing::HasSubstr("batches(fbank=1, plda=" + std::to_string(records.empty() ? 0 : 1) + ")"));
    }
}

TEST(OfflineEmbeddingExtraction, RecordsCarryFramesTimesWeightsAndPldaRows) {
    Stack stack;
    const auto extractor = stack.extractor(configWith());
    // Speaker 0 at level 0.4 for 20 s, then speaker 1 at level 0.6 up to 25 s.
    const ArrayAudioSampleSource source(diarizertest::speakerAudio(25 * 16'000, {{0, 320'000, 0.4f}, {320'000, 400'000, 0.6f}}));
    // A non-finite offset falls back to 10 s × the index; the last window holds 5 s then zeros.
    auto second = chunk(2, weights({{}, {0, 250}}));
    second.chunkOffsetSeconds = std::numeric_limits<double>::infinity();
    // Four windows give two records: window 1 has no rows, and window 3 starts at 30 s, after the
    // audio has ended at 25 s. Records follow the order of arrival, not an order by offset.
    const auto records = extract(extractor, source,
                                 {chunk(0, weights({{100, 300}})), chunk(1, Weights{}), chunk(3, weights({{0, 300}}), 30.0),
                                  second});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].chunkIndex, 0);
    EXPECT_EQ(records[0].startFrame, 100);
    // The end frame is inclusive, while the end time is where that frame stops: frame 299 ends at
    // 300 × 10 / 589, or about 5.09 s.
    EXPECT_EQ(records[0].endFrame, 299);
    EXPECT_DOUBLE_EQ(records[0].startTime, 100 * 10.0 / frames);
    EXPECT_DOUBLE_EQ(records[0].endTime, 300 * 10.0 / frames);
    std::vector<float> mask(frames, 0.0f);
    std::fill(mask.begin() + 100, mask.begin() + 300, 1.0f);
    EXPECT_EQ(records[0].frameWeights, mask);
    EXPECT_EQ(records[0].embedding256[2], 10.0f);
    ASSERT_EQ(records[0].rho128.size(), 128u);
    EXPECT_DOUBLE_EQ(records[0].rho128[2], 10.0);

    EXPECT_EQ(records[1].chunkIndex, 2);
    EXPECT_EQ(records[1].speakerIndex, 1);
    // The replaced offset is 10 s × 2, and the speaker starts at frame 0.
    EXPECT_DOUBLE_EQ(records[1].startTime, 20.0);
    EXPECT_EQ(records[1].frameWeights.size(), static_cast<std::size_t>(frames));
    EXPECT_EQ(records[1].embedding256[3], 10.0f);  // 0.6 over the first 5 s of the window
}

// The similarity is a cosine: 181 / √(200 × 181) is 0.951, and 162 / √(200 × 162) is exactly 0.9,
// which shows that the threshold itself still counts as similar.
TEST(OfflineEmbeddingExtraction, MaskSimilarityReusesWithinOneFilterBankBatchOnly) {
    // 181 of 200 frames: similarity 0.951; 162 of 200: exactly 0.9.
    for (const int shared : {181, 162}) {
        SCOPED_TRACE(shared);
        Stack stack;
        auto config = configWith(2);  // filter-bank batches of two windows
        config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.9f);
        const auto extractor = stack.extractor(config);
        const auto source = levelAudio();
        testsupport::StderrCapture profile;
        // Windows 0 and 1 share the first filter-bank batch, so window 1 reuses the embedding.
        // Window 2 has the same mask as window 0 but opens the next batch, so it needs a
        // prediction of its own.
        const auto records =
            extract(extractor, source, {chunk(0, weights({{0, 200}})), chunk(1, weights({{0, shared}})), chunk(2, weights({{0, 200}}))});
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(stack.embeddingCalls, 1 + 2);  // the warm-up, window 0, window 2 after the cache was emptied
        // Only the embedding is reused; the frame range still comes from the window's own mask.
        EXPECT_EQ(records[1].endFrame, shared - 1);
        EXPECT_EQ(records[1].embedding256, records[0].embedding256);
        EXPECT_THAT(profile.text(), testing::HasSubstr(", skipped=1/3"));
    }
}

TEST(OfflineEmbeddingExtraction, SeventyEmbeddingsGoThroughPldaBatchesOf32) {
    Stack stack;
    const auto extractor = stack.extractor(configWith());
    const auto source = levelAudio(350);
    SegmentationOutput segmentation;
    segmentation.numChunks = 35;
    segmentation.frameDuration = 10.0 / frames;
    for (int i = 0; i < 35; ++i) {
        // Two speakers of 200 frames each, both above a fifth of the window, so 35 windows give 70
        // embeddings.
        segmentation.speakerWeights.push_back(weights({{0, 200}, {300, 500}}));
        segmentation.chunkOffsets.push_back(10.0 * i);
    }
    const auto records = extractor.extractEmbeddings(source, segmentation);
    ASSERT_EQ(records.size(), 70u);
    // Records are ordered by window and then by speaker, so the last one is the second speaker of
    // window 34.
    EXPECT_EQ(records[69].chunkIndex, 34);
    EXPECT_EQ(records[69].speakerIndex, 1);
    // The transform's own zero warm-up (a batch of one) comes before each batch.
    auto batches = stack.pldaBatches.rows();
    // Removing the ones drops only warm-ups, because 70 splits into 32, 32 and 6 and leaves no
    // real batch of one. Another number of windows could break this.
    std::erase(batches, 1);
    EXPECT_EQ(batches, (std::vector<std::int64_t>{32, 32, 6}));
    // The sample-array form gives the same records.
    EXPECT_EQ(extractor.extractEmbeddings(source.samples, segmentation), records);
}

TEST(OfflineEmbeddingExtraction, TakesWindowsWhileAnotherThreadStillProducesThem) {
    Stack stack;
    const auto extractor = stack.extractor(configWith(2));
    const auto source = levelAudio();
    platform::Channel<SegmentationChunk> stream;
    // The thread is declared after the stream it captures, so it is joined before the stream is
    // destroyed.
    std::jthread producer([&] {
        for (int i = 0; i < 3; ++i) stream.send(chunk(i, weights({{0, 200}, {300, 589}})));
        stream.finish();
    });
    const auto records = extractor.extractEmbeddings(source, stream);
    // Three windows with batches of two leave the last batch half full, and its two records must
    // still arrive.
    ASSERT_EQ(records.size(), 6u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].chunkIndex, static_cast<std::int64_t>(i / 2));
        EXPECT_EQ(records[i].speakerIndex, static_cast<std::int64_t>(i % 2));
    }
}

TEST(OfflineEmbeddingExtraction, FailuresEndTheCall) {
    Stack stack;
    const auto extractor = stack.extractor(configWith());
    const auto source = levelAudio();
    {
        platform::Channel<SegmentationChunk> stream;
        stream.send(chunk(0, weights({{0, 200}})));
        // The failure is queued behind a valid window; the call must throw the producer's own
        // exception and not return the record it could have made.
        stream.fail(std::make_exception_ptr(std::runtime_error("segmentation broke")));
        EXPECT_THAT([&] { extractor.extractEmbeddings(source, stream); }, testing::ThrowsMessage<std::runtime_error>("segmentation broke"));
    }
    {
        auto ragged = weights({{0, 200}});
        // One short row among 589 is enough: the widths 3 and 2 in the message show that rows are
        // compared with each other before use.
        ragged[5].pop_back();
        EXPECT_THAT([&] { extract(extractor, source, {chunk(0, ragged)}); },
                    ThrowsKind<OfflineDiarizationError>(Kind::processingFailed,
                                                        WhatIs("Processing failed: Segmentation chunk 0 has rows of 3 and 2 speaker weights")));
    }
    {
        platform::Channel<SegmentationChunk> stream;  // never ends: only the stop ends the call
        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(extractor.extractEmbeddings(source, stream, stop.get_token()), CancellationError);
    }
}

}  // namespace
}  // namespace sonwright
