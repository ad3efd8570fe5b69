/*
 * Exercises streaming transcription from buffered audio to partial and final text, using tiny
 * scripted model bundles. The windower decides which samples can be decoded; the engine runs each
 * planned window, keeps the tokens of its new chunk and holds back the look-ahead until more audio
 * arrives or finish is called. With vocabulary rescoring on, decoded tokens are also grouped into
 * segments whose text a callback may replace. Models must be loaded before any decoding, and reset
 * makes an engine ready for a new stream.
 */
#include "sonwright/asr/parakeet/unified/StreamingUnifiedAsrManager.hpp"

#include <gtest/gtest.h>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/AudioFixtures.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyUnifiedBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Plan = UnifiedStreamingWindower::WindowPlan;
using testsupport::monoBuffer;
using testsupport::ThrowsKind;
using testsupport::TinyUnifiedBundles;

// Copies the half-open range from..to. Both bounds must lie within the vector, which is why the
// feeding loops clamp their last step.
std::vector<float> slice(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    return {samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Builds the text expected from the scripted models: ids 0 and 2 give "w0 w2".
std::string words(const std::vector<std::int64_t>& ids) {
    std::string text;
    for (const auto id : ids) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

// Changes only the chunk and look-ahead lengths, both counted in encoder frames. Nothing is
// validated here, so a test can also build an invalid configuration.
UnifiedConfig geometry(std::int64_t chunk, std::int64_t right) {
    UnifiedConfig config;
    config.chunkFrames = chunk;
    config.rightFrames = right;
    return config;
}

// Writes the model bundles once for the whole suite, and every test loads its own engine from that
// folder. The folder is a raw pointer because it has to live from suite setup to suite teardown,
// where it is deleted.
class StreamingUnifiedAsrManagerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::TemporaryDirectory();
        TinyUnifiedBundles::write(folder_->path());
    }
    static void TearDownTestSuite() { delete folder_; }

    static std::unique_ptr<StreamingUnifiedAsrManager> loaded(UnifiedConfig config = {}) {
        auto engine = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config);
        engine->loadModelsFrom(folder_->path());
        return engine;
    }

    static inline testsupport::TemporaryDirectory* folder_ = nullptr;
};

TEST(UnifiedConfigTest, DerivedSizesOfTheFourGeometries) {
    struct Case {
        std::int64_t chunk, right;
        std::string suffix;
        std::int64_t window, chunkSamples, rightSamples, latency;
    };
    // A frame is 1280 samples, or 80 ms at 16 kHz. For 13 and 13 the window is (70 + 13 + 13) *
    // 1280 = 122880 samples, and the latency is (13 + 13) * 80 = 2080 ms: a chunk plus its
    // look-ahead.
    for (const auto& c : std::vector<Case>{{13, 13, "70_13_13", 122'880, 16'640, 16'640, 2'080},
                                           {7, 7, "70_7_7", 107'520, 8'960, 8'960, 1'120},
                                           {2, 2, "70_2_2", 94'720, 2'560, 2'560, 320},
                                           {7, 1, "70_7_1", 99'840, 8'960, 1'280, 640}}) {
        const auto config = geometry(c.chunk, c.right);
        EXPECT_EQ(config.contextSuffix(), c.suffix);
        EXPECT_EQ(config.windowSamples(), c.window);
        EXPECT_EQ(config.chunkSamples(), c.chunkSamples);
        EXPECT_EQ(config.rightSamples(), c.rightSamples);
        EXPECT_EQ(config.latencyMs(), c.latency);
        // The mel extractor steps 160 samples at a time and adds one frame: 122880 / 160 + 1 =
        // 769.
        EXPECT_EQ(UnifiedMelExtractor::make(128, c.window).totalFrames, c.window / 160 + 1);
    }
    auto bad = geometry(0, 13);
    EXPECT_THAT([&] { bad.validate(); }, ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                                              testsupport::WhatIs(testing::HasSubstr("chunkFrames is 0"))));
    for (const auto precision : allUnifiedEncoderPrecisions) {
        EXPECT_EQ(unifiedEncoderPrecisionFromRawValue(rawValue(precision)), precision);
    }
    // Parsing is exact: upper case, unknown names, empty text and a trailing space are all
    // refused.
    for (const char* text : {"INT8", "fp32", "", "int8 "}) EXPECT_EQ(unifiedEncoderPrecisionFromRawValue(text), std::nullopt);
}

TEST(UnifiedStreamingWindowerTest, PlansWindowsAsTheAudioAllows) {
    UnifiedStreamingWindower windower{UnifiedConfig{}};
    // The first window needs a chunk and its look-ahead, (13 + 13) * 1280 = 33280 samples. One
    // sample fewer plans nothing and must leave the position unchanged.
    EXPECT_EQ(windower.nextWindow(33'279, false), std::nullopt);
    EXPECT_EQ(windower.consumedSamples, 0);
    EXPECT_EQ(windower.nextWindow(0, true), std::nullopt);  // no audio at all
    // A finish without audio does not use up the final flush, so the same windower can go on
    // planning below.
    EXPECT_FALSE(windower.finalFlushEmitted);
    // A plan gives the start and end sample, the start as a frame number, and the look-ahead
    // frames that must not be emitted yet.
    EXPECT_EQ(windower.nextWindow(33'280, false), (Plan{0, 33'280, 0, 13}));
    EXPECT_EQ(windower.nextWindow(49'919, false), std::nullopt);
    // Each further window needs one more chunk: 33280 + 16640 = 49920. The start stays at 0 while
    // everything still fits into one window.
    EXPECT_EQ(windower.nextWindow(49'920, false), (Plan{0, 49'920, 0, 13}));
    // The final window takes the remaining 80 samples, although they are less than a chunk, and
    // holds nothing back.
    EXPECT_EQ(windower.nextWindow(50'000, true), (Plan{0, 50'000, 0, 0}));
    // After the final flush no window is planned, even if the sample count grows.
    EXPECT_EQ(windower.nextWindow(60'000, true), std::nullopt);

    // Finishing exactly at the last end plans that window once more, without look-ahead.
    UnifiedStreamingWindower exact{UnifiedConfig{}};
    // This window still held back 13 frames of look-ahead. The repeat with 0 is needed to release
    // them.
    ASSERT_TRUE(exact.nextWindow(33'280, false));
    EXPECT_EQ(exact.nextWindow(33'280, true), (Plan{0, 33'280, 0, 0}));
    EXPECT_EQ(exact.nextWindow(33'280, true), std::nullopt);

    // Past one window, starts trail the end by the window, rounded up to whole frames.
    UnifiedStreamingWindower late{UnifiedConfig{}};
    std::vector<Plan> plans;
    while (auto plan = late.nextWindow(140'000, true)) plans.push_back(*plan);
    // Seven regular windows end at 33280, 49920 and so on up to 133120; the next would need 149760
    // samples, so the eighth is the final flush.
    ASSERT_EQ(plans.size(), 8u);
    // 133120 - 122880 = 10240, which is exactly 8 frames and needs no rounding.
    EXPECT_EQ(plans[6], (Plan{10'240, 133'120, 8, 13}));
    EXPECT_EQ(plans[7], (Plan{17'920, 140'000, 14, 0}));  // 140000 − 122880 = 17120, up to 17920
}

TEST_F(StreamingUnifiedAsrManagerTest, DecodesEachChunkOnceItsLookAheadHasArrived) {
    // One token in every other frame: frame f carries id f % 16 for even f.
    std::vector<std::optional<std::int64_t>> script(40);
    for (std::size_t f = 0; f < script.size(); f += 2) script[f] = static_cast<std::int64_t>(f % 16);
    const auto audio = TinyUnifiedBundles::encode(script);
    const auto spoken = [&](std::size_t fromFrame, std::size_t toFrame) {
        std::vector<std::int64_t> ids;
        for (std::size_t f = fromFrame; f < toFrame; ++f) {
            if (script[f]) ids.push_back(*script[f]);
        }
        return words(ids);
    };

    auto engine = loaded();
    std::vector<std::string> heard;
    engine->setPartialTranscriptCallback([&](const std::string& text) { heard.push_back(text); });
    // One sample short of the first window, so no text may appear and the callback must stay
    // silent.
    engine->appendAudio(monoBuffer(slice(audio, 0, 33'279)));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), "");
    engine->appendAudio(monoBuffer(slice(audio, 33'279, 33'280)));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), spoken(0, 13));  // the last 13 frames wait
    engine->appendAudio(monoBuffer(slice(audio, 33'280, 49'920)));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), spoken(0, 26));
    // These 80 samples do not complete a chunk; they are only decoded by finish.
    engine->appendAudio(monoBuffer(slice(audio, 49'920, 50'000)));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), spoken(0, 26));
    EXPECT_EQ(engine->finish(), spoken(0, 40));
    // One call per change of the text. The rounds that decoded nothing new did not call back.
    EXPECT_EQ(heard, (std::vector<std::string>{spoken(0, 13), spoken(0, 26), spoken(0, 40)}));
    EXPECT_EQ(engine->finish(), spoken(0, 40));  // finished: nothing more is decoded

    const auto timings = engine->consumeTokenTimings();
    // Tokens sit in the 20 even frames from 0 to 38.
    ASSERT_EQ(timings.size(), 20u);
    // The second token is in frame 2: it starts at 2 * 0.08 = 0.16 s and lasts one frame.
    EXPECT_DOUBLE_EQ(timings[1].startTime, 0.16);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 0.24);
    EXPECT_EQ(timings[1].token, " w2");
    // Consuming hands the timings over and empties the list, so a caller gets each one once.
    EXPECT_TRUE(engine->consumeTokenTimings().empty());

    engine->reset();
    EXPECT_EQ(engine->getPartialTranscript(), "");
    EXPECT_EQ(engine->finish(), "");  // no audio: no window
    // The same audio in a single buffer, with no processing in between, must give the same text.
    // finish therefore has to work through all the pending windows, not just the last.
    engine->appendAudio(monoBuffer(slice(audio, 0, 50'000)));
    EXPECT_EQ(engine->finish(), spoken(0, 40));
    const auto wordTimings = engine->consumeWordTimings();
    // Every token begins with a space and so starts a word of its own, which makes 20 words of 20
    // tokens.
    ASSERT_EQ(wordTimings.size(), 20u);
    EXPECT_EQ(wordTimings[0].word, "w0");
}

TEST_F(StreamingUnifiedAsrManagerTest, EveryLatencyReadsLongSpeechAsTheOfflineEngineDoes) {
    // 70 seconds is far more than the longest window of 7.68 s, so the windows have to slide and
    // their tokens must join without gaps or repeats.
    const auto speech = TinyUnifiedBundles::speech(70.0, 5);
    UnifiedAsrManager offline;
    offline.loadModelsFrom(folder_->path());
    const std::string expected = offline.transcribe(speech.samples);
    // Checking the offline result against the script first keeps the comparison below from passing
    // on two equally wrong texts.
    EXPECT_EQ(expected, speech.text);
    for (const auto& [chunk, right] : std::vector<std::pair<int, int>>{{13, 13}, {7, 7}, {2, 2}, {7, 1}}) {
        auto engine = loaded(geometry(chunk, right));
        // Buffers of 0.3 s, processed as they come.
        for (std::size_t at = 0; at < speech.samples.size(); at += 4'800) {
            // The last buffer may be shorter than 4800 samples, hence the clamp.
            engine->appendAudio(monoBuffer(slice(speech.samples, at, std::min(at + 4'800, speech.samples.size()))));
            engine->processBufferedAudio();
        }
        EXPECT_EQ(engine->finish(), expected) << engine->displayName();
    }
}

TEST_F(StreamingUnifiedAsrManagerTest, NothingIsDecodedBeforeLoading) {
    StreamingUnifiedAsrManager engine;
    // Audio is accepted without models. 40000 samples exceed the 33280 of the first window, so
    // there is work waiting when processing is refused.
    engine.appendAudio(monoBuffer(std::vector<float>(40'000, 0.0f)));
    EXPECT_THAT([&] { engine.processBufferedAudio(); }, ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
    EXPECT_THAT([&] { engine.finish(); }, ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
    // The name depends on the configuration alone, whose latency it shows, and is available before
    // loading.
    EXPECT_EQ(engine.displayName(), "Parakeet Unified 0.6B (2080ms)");
    EXPECT_EQ(StreamingUnifiedAsrManager(std::nullopt, geometry(2, 2)).displayName(), "Parakeet Unified 0.6B (320ms)");
}

// ---- Vocabulary segments ---------------------------------------------------------------------

struct RescoringCall {
    std::string text;
    std::vector<TokenTiming> timings;
    std::size_t samples = 0;
};

// A leading space marks the start of a word. The cut is the number of tokens to commit, and the
// last word is kept back because later tokens may still extend it.
TEST(StreamingUnifiedSegmentsTest, SegmentsEndBeforeTheLastWordStart) {
    const auto timing = [](std::string token, double start) { return TokenTiming{std::move(token), 0, start, start + 0.08, 1}; };
    const std::vector<TokenTiming> timings{timing(" a", 0), timing("b", 0.1), timing(" c", 0.2), timing("d", 0.3)};
    // The last word starts at " c", index 2, so the two tokens before it are committed.
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(timings, false), 2u);
    // At the end of the stream nothing can follow, so all four tokens are committed.
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(timings, true), 4u);
    // The only word starts at index 0, which leaves nothing in front of it to commit.
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut({timing(" a", 0), timing("b", 0.1)}, false), std::nullopt);
    // Without any leading space there is no word start to cut at.
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut({timing("a", 0)}, false), std::nullopt);
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut({}, true), std::nullopt);

    // Tokens that start before the offset are dropped and the others shifted back by it, so the
    // times fit audio that begins at 0.1 s. The last end becomes 0.38 - 0.1 = 0.28.
    const auto local = StreamingUnifiedAsrManager::segmentLocalTimings(timings, 0.1);
    ASSERT_EQ(local.size(), 3u);
    EXPECT_EQ(local[0].token, "b");
    EXPECT_DOUBLE_EQ(local[0].startTime, 0.0);
    EXPECT_NEAR(local[2].endTime, 0.28, 1e-12);
}

TEST_F(StreamingUnifiedAsrManagerTest, BoostingCommitsRescoredSegmentsOfFifteenSeconds) {
    const auto speech = TinyUnifiedBundles::speech(24.0, 9);
    auto engine = loaded();
    std::vector<RescoringCall> calls;
    engine->configureVocabularyRescoring(
        [&](std::string_view text, const std::vector<TokenTiming>& timings, const std::vector<float>& samples)
            -> std::optional<std::string> {
            calls.push_back({std::string(text), timings, samples.size()});
            // A fixed answer, unlike any scripted word, makes every replaced segment visible in
            // the transcript.
            return "TERM";
        },
        1);
    std::vector<std::string> heard;
    engine->setPartialTranscriptCallback([&](const std::string& text) { heard.push_back(text); });

    std::size_t fed = 0;
    // Feeds 14 buffers of one second, which stays below the segment length, so the rescorer must
    // not have been called yet.
    while (fed + 16'000 <= 14 * 16'000) {
        engine->appendAudio(monoBuffer(slice(speech.samples, fed, fed + 16'000)));
        fed += 16'000;
        engine->processBufferedAudio();
    }
    EXPECT_TRUE(calls.empty());
    const std::string uncommitted = engine->getPartialTranscript();
    EXPECT_FALSE(uncommitted.empty());
    // Text that is not committed yet is still shown, exactly as decoded.
    EXPECT_TRUE(speech.text.starts_with(uncommitted));

    // Two more seconds bring the stream to 16 s, enough for the first segment to be committed.
    engine->appendAudio(monoBuffer(slice(speech.samples, fed, 16 * 16'000)));
    engine->processBufferedAudio();
    ASSERT_EQ(calls.size(), 1u);
    // The segment text keeps the leading space of its first token; substr(1) removes it for the
    // comparison.
    EXPECT_TRUE(speech.text.starts_with(calls[0].text.substr(1)));  // " w.. w.." without the last word
    // The rescorer receives all the audio kept so far, including what lies beyond the committed
    // words.
    EXPECT_EQ(calls[0].samples, 16u * 16'000);
    EXPECT_DOUBLE_EQ(calls[0].timings.front().startTime, 12 * 0.08);  // the audio starts with the stream
    const std::string afterCommit = engine->getPartialTranscript();
    // Only the start is compared, because newer uncommitted words may follow the replaced segment.
    EXPECT_TRUE(afterCommit.starts_with("TERM"));
    EXPECT_EQ(heard.back(), afterCommit);  // the changed segment was announced

    engine->appendAudio(monoBuffer(slice(speech.samples, 16 * 16'000, speech.samples.size())));
    const std::string final = engine->finish();
    ASSERT_EQ(calls.size(), 2u);  // the rest, committed as one segment
    // The replacement has no leading space, so the engine must put one between the two segments.
    EXPECT_EQ(final, "TERM TERM");
}

TEST_F(StreamingUnifiedAsrManagerTest, BoostingConfiguredMidStreamKeepsTheEarlierTextInFront) {
    const auto speech = TinyUnifiedBundles::speech(10.0, 4);
    auto engine = loaded();
    // The first five seconds are decoded with rescoring off, so that text exists before the
    // switch.
    engine->appendAudio(monoBuffer(slice(speech.samples, 0, 80'000)));
    engine->processBufferedAudio();
    const std::string before = engine->getPartialTranscript();
    ASSERT_FALSE(before.empty());
    std::vector<RescoringCall> calls;
    engine->configureVocabularyRescoring(
        [&](std::string_view text, const std::vector<TokenTiming>& timings, const std::vector<float>& samples)
            -> std::optional<std::string> {
            calls.push_back({std::string(text), timings, samples.size()});
            return std::nullopt;
        },
        1);
    // Switching rescoring on must not change or lose the text already shown.
    EXPECT_EQ(engine->getPartialTranscript(), before);
    engine->appendAudio(monoBuffer(slice(speech.samples, 80'000, speech.samples.size())));
    // The earlier and the later words must join into the full script, with nothing missing or
    // repeated at the switch.
    EXPECT_EQ(engine->finish(), speech.text);
    // Tokens decoded from audio received before the switch lie before the kept audio: that
    // segment is committed as it is, without asking the rescorer.
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace sonwright
