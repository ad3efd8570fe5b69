// The English Nemotron engine on tiny bundles written in the real format: the counter encoder
// decodes its script row by row (one row per stream frame), so each case scripts the tokens
// of every encoder frame; "metadata.json" gives small caches unless a case needs the real ones.
#include "sonwright/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "coreml/MLModelError.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNemotronBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::ProgramProfile;
using Ids = std::vector<std::int64_t>;
using Options = testsupport::TinyNemotronBundleOptions;
using Row = Options::Row;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::TinyNemotronBundles;
using testsupport::WhatIs;

// One chunk of the default geometry, 224 mel frames of 160 samples, or 2.24 s at 16 kHz. It yields
// 28 stream frames.
constexpr std::size_t chunk = 35'840;

// Stream frame k speaks token k mod 16: every frame emits one token and no two neighbours repeat.
std::vector<Row> counting() {
    // A chunk has 28 frames and the script 16 rows, so the first chunk ends with token 11 and the
    // second starts with token 12.
    std::vector<Row> script;
    for (std::int64_t k = 0; k < 16; ++k) script.push_back({{k, 3.0}});
    return script;
}

// `rows` silent frames with the given rows filled in.
std::vector<Row> scriptWith(std::size_t rows, const std::map<std::size_t, Row>& filled) {
    std::vector<Row> script(rows);
    // The index is not checked, so the keys in `filled` have to be below `rows`. A row left empty
    // offers no token and its frame ends with the blank.
    for (const auto& [row, scores] : filled) script[row] = scores;
    return script;
}

Ids ids(const std::vector<TokenTiming>& timings) {
    Ids result;
    for (const auto& timing : timings) result.push_back(timing.tokenId);
    return result;
}

// Reads by logical index, whatever the memory layout. The arrays compared here have three axes and
// a batch of one.
float at(const MLMultiArray& array, std::int64_t m, std::int64_t t) { return array.value({0, m, t}).floatValue(); }

// Entries without an operation name stand for whole predictions; the others would count single
// operations. Calls are summed per model name, since several entries may share one.
std::map<std::string, std::int64_t> predictionCalls() {
    std::map<std::string, std::int64_t> calls;
    for (const auto& entry : ProgramProfile::snapshot()) {
        if (entry.operation.empty()) calls[entry.model] += entry.calls;
    }
    return calls;
}

class StreamingNemotronAsrManagerTest : public ::testing::Test {
protected:
    // The counter gives each call a folder of its own, so a second model in the same test does not
    // overwrite the first.
    fs::path write(const Options& options) {
        const auto folder = directory_ / ("models" + std::to_string(++written_));
        TinyNemotronBundles::write(folder, options);
        return folder;
    }

    // Loads straight from the folder, with no hub. The load includes the encoder probe, so this
    // throws for options that the probe refuses.
    std::unique_ptr<StreamingNemotronAsrManager> loaded(const Options& options) {
        auto engine = std::make_unique<StreamingNemotronAsrManager>();
        engine->loadModelsFrom(write(options));
        return engine;
    }

    // The constant signal has no bearing on the tokens, which come from the script. Tests that
    // look at the spectrogram append sines instead.
    static void append(StreamingNemotronAsrManager& engine, std::size_t samples, float value = 0.01f) {
        engine.appendAudio(testsupport::monoBuffer(std::vector<float>(samples, value)));
    }

    testsupport::TemporaryDirectory directory_;
    testsupport::LogCapture log_;
    int written_ = 0;
};

TEST_F(StreamingNemotronAsrManagerTest, OnlyWholeChunksAreDecoded) {
    struct Case {
        std::size_t samples;
        std::int64_t chunks;
        std::size_t left;
    };
    // 80,000 samples hold two chunks and leave 80,000 - 71,680 = 8,320. One sample short of a
    // chunk decodes nothing and loses nothing.
    for (const auto& c : std::vector<Case>{{35'839, 0, 35'839}, {35'840, 1, 0}, {71'680, 2, 0}, {80'000, 2, 8'320}}) {
        auto engine = loaded({.script = counting()});
        append(*engine, c.samples);
        engine->processBufferedAudio();
        EXPECT_EQ(engine->streamState().processedChunks, c.chunks) << c.samples;
        EXPECT_EQ(engine->bufferedAudio().size(), c.left) << c.samples;
        EXPECT_EQ(engine->getTokenTimings().size(), static_cast<std::size_t>(28 * c.chunks)) << c.samples;
    }

    // The geometry is the model folder's: a 560 ms model decodes chunks of 8,960 samples.
    auto engine = loaded(Options::geometry(560));
    // The engine was created without a requested size, so these values can only come from the
    // loaded folder.
    EXPECT_EQ(engine->config().chunkSamples(), 8'960);
    EXPECT_EQ(engine->displayName(), "Nemotron 0.6B (560ms)");
    append(*engine, 3 * 8'960 + 5);
    engine->processBufferedAudio();
    EXPECT_EQ(engine->streamState().processedChunks, 3);
    // 8,960 samples are 56 mel frames or 7 stream frames, so three chunks put the base at 21.
    EXPECT_EQ(engine->streamState().absoluteFrameBase, 21);
    EXPECT_EQ(engine->bufferedAudio().size(), 5u);
}

TEST_F(StreamingNemotronAsrManagerTest, ProcessReturnsNothingAndThePartialsCarryTheWholeTranscript) {
    // 84 rows cover three chunks of 28. Row 2 lies in the first, row 30 is frame 2 of the second,
    // and the third is silent.
    auto engine = loaded({.script = scriptWith(84, {{2, {{3, 3.0}}}, {30, {{5, 3.0}}}})});
    std::vector<std::string> partials;
    engine->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    // The return value stays empty even though a token was decoded; the text is reached through
    // the partial transcript and the callback.
    EXPECT_EQ(engine->process(testsupport::monoBuffer(std::vector<float>(chunk, 0.01f))), "");
    EXPECT_EQ(engine->getPartialTranscript(), "w3");
    EXPECT_EQ(engine->process(testsupport::monoBuffer(std::vector<float>(chunk, 0.01f))), "");
    EXPECT_EQ(partials, (std::vector<std::string>{"w3", "w3 w5"}));

    // A chunk of silence decodes nothing and calls nobody, yet the stream moves on.
    engine->process(testsupport::monoBuffer(std::vector<float>(chunk, 0.01f)));
    EXPECT_EQ(partials.size(), 2u);
    const auto state = engine->streamState();
    EXPECT_EQ(state.absoluteFrameBase, 84);
    // The length starts at 1, not 0, and grows by the stream frames of each chunk: 1 + 3 * 28 =
    // 85.
    EXPECT_EQ(state.cacheLen->value(0).int64Value(), 1 + 3 * 28);
    ASSERT_TRUE(state.melCache);
    // The carried frames are kept in the layout of the mel input, 128 bands by 9 frames, ready to
    // go in front of the next chunk.
    EXPECT_EQ(state.melCache->shape(), (std::vector<std::int64_t>{1, 128, 9}));
}

TEST_F(StreamingNemotronAsrManagerTest, FinishDecodesEveryWholeChunkThenThePaddedRest) {
    // 1,000 samples become one chunk of those samples and 34,840 zeros: the encoder sees (in
    // its echoed channel cache) the spectrogram of exactly that.
    Options echo{.script = counting(), .cacheChannelShape = {1, 128, 233}, .echoMelIntoChannelCache = true};
    // The channel cache has the shape of the whole mel input, 128 bands by 224 + 9 frames, so the
    // encoder can hand its input back through it.
    auto engine = loaded(echo);
    const auto audio = testsupport::sine(300, 16'000, 1'000);
    engine->appendAudio(testsupport::monoBuffer(audio));
    EXPECT_EQ(engine->finish(), TinyNemotronBundles::text({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1,
                                                           2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    std::vector<float> padded = audio;
    // Rebuilds by hand what finish() has to feed: the samples first, then zeros up to a full
    // chunk.
    padded.resize(chunk, 0.0f);
    const auto expected = NemotronMelExtractor::make(128).melSpectrogram(padded);
    const auto input = engine->streamState().cacheChannel;
    for (std::int64_t m : {0, 64, 127}) {
        // Frames 0 to 8 of the input are the carried ones, so frame t of the new spectrogram sits
        // at 9 + t. Frame 223 is the last one fed.
        for (std::int64_t t : {0, 5, 100, 223}) EXPECT_EQ(at(*input, m, 9 + t), at(*expected, m, t)) << m << ", " << t;
    }
    EXPECT_TRUE(engine->bufferedAudio().empty());
    EXPECT_EQ(engine->finish(), "") << "a second finish has nothing left";

    // 40,000 samples: the whole chunk and the 4,160 after it, padded; nothing is dropped.
    engine->reset();
    // 40,000 - 35,840 leaves 4,160 samples, which still cost a full padded chunk. That makes two
    // chunks and 2 * 28 = 56 tokens, some of them from padding.
    append(*engine, 40'000);
    const auto [text, timings] = engine->finishWithTokenTimings();
    // finish() hands over the text and timings but does not clear the chunk counter, which is why
    // it can be read here and reaches 3 below.
    EXPECT_EQ(engine->streamState().processedChunks, 2);
    EXPECT_EQ(timings.size(), 56u);
    EXPECT_TRUE(engine->getTokenTimings().empty());
    EXPECT_EQ(engine->getPartialTranscript(), "");

    // With nothing buffered finish returns what was decoded since the last finish.
    append(*engine, chunk);
    engine->processBufferedAudio();
    const auto before = engine->getPartialTranscript();
    // 28 and not 84: the 56 tokens of the previous finish were handed over then and do not come
    // back.
    EXPECT_EQ(engine->finishWithTokenTimings().timings.size(), 28u);
    EXPECT_EQ(engine->streamState().processedChunks, 3) << "nothing further was decoded";
    EXPECT_FALSE(before.empty());
}

TEST_F(StreamingNemotronAsrManagerTest, TokensAreTimedOnTheEightyMillisecondGridSinceTheLastReset) {
    // Stream frame 31 is frame 3 of the second chunk of 28 frames.
    auto engine = loaded({.script = scriptWith(112, {{31, {{7, 3.0}}}, {87, {{8, 3.0}}}})});
    // Both chunks are decoded in one call, so the token's time has to include the 28 frames of the
    // first chunk.
    append(*engine, 2 * chunk);
    engine->processBufferedAudio();
    const auto timings = engine->getTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].token, "\u2581w7");
    EXPECT_EQ(timings[0].tokenId, 7);
    // Frame 31 * 0.08 s = 2.48 s, and a token lasts one frame, up to 32 * 0.08 = 2.56 s.
    EXPECT_NEAR(timings[0].startTime, 2.48, 1e-12);
    EXPECT_NEAR(timings[0].endTime, 2.56, 1e-12);
    EXPECT_EQ(timings[0].confidence, 1.0f);

    // A finish does not restart the clock; a reset does.
    EXPECT_EQ(engine->finish(), "w7");
    // The stream is now 56 frames old, and row 87 is 56 + 31, so token 8 falls on the same place
    // in this pair of chunks as token 7 did in the first.
    append(*engine, 2 * chunk);
    engine->processBufferedAudio();
    ASSERT_EQ(engine->getTokenTimings().size(), 1u);
    EXPECT_EQ(engine->getTokenTimings()[0].tokenId, 8);
    // 87 frames * 0.08 s = 6.96 s. A clock restarted by finish() would give 2.48 s instead.
    EXPECT_NEAR(engine->getTokenTimings()[0].startTime, 56 * 0.08 + 2.48, 1e-9);
    engine->reset();
    append(*engine, 2 * chunk);
    engine->processBufferedAudio();
    ASSERT_EQ(engine->getTokenTimings().size(), 1u);
    // Without the restart this would be (112 + 31) * 0.08 = 11.44 s.
    EXPECT_NEAR(engine->getTokenTimings()[0].startTime, 2.48, 1e-12);
}

TEST_F(StreamingNemotronAsrManagerTest, AFrameEmitsAtMostTenTokensAndTheFirstMaximumWins) {
    struct Case {
        Row row;
        Ids tokens;
    };
    // In the first two rows a token just emitted gives way to the other candidate on the next
    // step, so the two alternate until the limit of ten. In the third, 4 is emitted, then the
    // blank at 2.5 beats 6 at 2.0 and the frame ends.
    const std::vector<Case> cases{
        {{{4, 3.0}, {6, 2.0}}, {4, 6, 4, 6, 4, 6, 4, 6, 4, 6}},  // never a blank: ten, then the next frame
        {{{5, 3.0}, {9, 3.0}}, {5, 9, 5, 9, 5, 9, 5, 9, 5, 9}},  // equal maxima: the lower id first
        {{{4, 3.0}, {6, 2.0}, {16, 2.5}}, {4}},                  // the blank (id 16) outscores 6
    };
    for (const auto& c : cases) {
        // Token 2 in the second row shows that decoding goes on with the next frame after the
        // limit cut the first one short.
        auto engine = loaded({.script = scriptWith(28, {{0, c.row}, {1, {{2, 3.0}}}})});
        append(*engine, chunk);
        engine->processBufferedAudio();
        Ids expected = c.tokens;
        expected.push_back(2);
        const auto timings = engine->getTokenTimings();
        EXPECT_EQ(ids(timings), expected);
        // Tokens from one frame share its start time, so everything but the last token starts at
        // 0.
        for (std::size_t i = 0; i + 1 < timings.size(); ++i) EXPECT_EQ(timings[i].startTime, 0.0);
        EXPECT_NEAR(timings.back().startTime, 0.08, 1e-12);
        // Only the steps that emitted keep their state: h counts them, c is the token fed to the last.
        const auto state = engine->streamState();
        EXPECT_EQ(state.lastToken, 2);
        // The value is 11 for the first two rows and 2 for the third. A state kept from a blank
        // step would push the count higher.
        EXPECT_EQ(state.hState->value({1, 0, 7}).floatValue(), static_cast<float>(expected.size()));
        // Token 2 was emitted but is not yet fed to an emitting step, so c still holds the last
        // token of frame 0: 6, 9 or 4.
        EXPECT_EQ(state.cState->value({0, 0, 0}).floatValue(), static_cast<float>(c.tokens.back()));
    }
}

TEST_F(StreamingNemotronAsrManagerTest, AStreamStartsFromTheBlankAndZeroCachesAfterEveryReset) {
    // The real vocabulary size: the blank is 1024, the first token fed.
    Options options{.script = scriptWith(28, {{0, {{3, 3.0}}}}), .vocabSize = 1024};
    auto engine = loaded(options);
    std::vector<std::string> partials;
    engine->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    const auto fresh = engine->streamState();
    // The blank id equals the vocabulary size. It doubles as the start token because nothing has
    // been emitted yet.
    EXPECT_EQ(fresh.lastToken, 1024);
    EXPECT_EQ(fresh.cacheLen->value(0).int64Value(), 1);
    EXPECT_EQ(fresh.cacheLen->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(fresh.hState->shape(), (std::vector<std::int64_t>{2, 1, 8}));
    EXPECT_EQ(fresh.cacheChannel->shape(), (std::vector<std::int64_t>{1, 2, 4, 8}));
    // No mel frames are carried at the start; the first chunk gets zeros in their place.
    EXPECT_FALSE(fresh.melCache);

    append(*engine, chunk);
    engine->processBufferedAudio();
    auto state = engine->streamState();
    EXPECT_EQ(state.cState->value({0, 0, 0}).floatValue(), 1024.0f) << "token 3 was emitted after the blank was fed";
    EXPECT_EQ(state.lastToken, 3);
    // 1 + 28 stream frames.
    EXPECT_EQ(state.cacheLen->value(0).int64Value(), 29);
    EXPECT_TRUE(state.melCache);

    // Leaves 100 samples that do not fill a chunk, so that the reset has buffered audio to drop.
    append(*engine, 100);
    engine->reset();
    state = engine->streamState();
    EXPECT_EQ(state.absoluteFrameBase, 0);
    EXPECT_EQ(state.processedChunks, 0);
    EXPECT_EQ(state.lastToken, 1024);
    EXPECT_EQ(state.cacheLen->value(0).int64Value(), 1);
    EXPECT_FALSE(state.melCache);
    // One chunk has raised this value, so reading 0 shows that the decoder state was cleared and
    // not just the counters.
    EXPECT_EQ(state.hState->value({0, 0, 0}).floatValue(), 0.0f);
    EXPECT_TRUE(engine->bufferedAudio().empty());
    EXPECT_EQ(engine->getPartialTranscript(), "");

    append(*engine, chunk);
    engine->processBufferedAudio();
    // The second text is "w3" and not "w3 w3", so the transcript was cleared while the callback
    // stayed registered.
    EXPECT_EQ(partials, (std::vector<std::string>{"w3", "w3"})) << "the callback outlives the reset";
}

TEST_F(StreamingNemotronAsrManagerTest, TheEncoderSeesTheCarriedMelFramesBeforeEachChunk) {
    Options echo{.script = counting(), .cacheChannelShape = {1, 128, 233}, .echoMelIntoChannelCache = true};
    auto engine = loaded(echo);
    // The two chunks differ in pitch and level, so frames of one cannot pass for frames of the
    // other in the exact comparisons.
    const auto first = testsupport::sine(440, 16'000, static_cast<std::int64_t>(chunk));
    const auto second = testsupport::sine(1'250, 16'000, static_cast<std::int64_t>(chunk), 1, 0.3f);
    const auto extractor = NemotronMelExtractor::make(128);
    const auto firstMel = extractor.melSpectrogram(first);
    const auto secondMel = extractor.melSpectrogram(second);
    // Centred framing yields one frame more than the 224 that a chunk feeds. The extra one, index
    // 224, takes no part in the chunk itself.
    ASSERT_EQ(firstMel->shape()[2], 225);

    engine->appendAudio(testsupport::monoBuffer(first));
    engine->processBufferedAudio();
    auto input = engine->streamState().cacheChannel;
    // Every ninth band is compared, which keeps the loop short yet reaches across the whole range.
    for (std::int64_t m = 0; m < 128; m += 9) {
        for (std::int64_t f = 0; f < 9; ++f) ASSERT_EQ(at(*input, m, f), 0.0f) << "band " << m << " frame " << f;
        for (std::int64_t f = 0; f < 224; ++f) ASSERT_EQ(at(*input, m, 9 + f), at(*firstMel, m, f)) << m << ", " << f;
    }
    const auto melCache = engine->streamState().melCache;
    // The carried frames are the last nine the extractor made, 216 to 224. They thus include frame
    // 224, which the first chunk did not feed.
    for (std::int64_t f = 0; f < 9; ++f) EXPECT_EQ(at(*melCache, 17, f), at(*firstMel, 17, 216 + f));

    engine->appendAudio(testsupport::monoBuffer(second));
    engine->processBufferedAudio();
    input = engine->streamState().cacheChannel;
    for (std::int64_t m = 0; m < 128; m += 9) {
        // The nine zeros of the first chunk have given way to the end of the first spectrogram,
        // followed by the new chunk from its frame 0.
        for (std::int64_t f = 0; f < 9; ++f) ASSERT_EQ(at(*input, m, f), at(*firstMel, m, 216 + f)) << m << ", " << f;
        for (std::int64_t f = 0; f < 224; ++f) ASSERT_EQ(at(*input, m, 9 + f), at(*secondMel, m, f)) << m << ", " << f;
    }
}

TEST_F(StreamingNemotronAsrManagerTest, ArraysAreReadThroughTheirStrides) {
    // A tiny geometry worked by hand: 2 carried frames plus 3 new ones make 5, with 2 bands.
    auto engine = loaded({.melFeatures = 2, .chunkMelFrames = 3, .preEncodeCache = 2, .totalMelFrames = 5});

    // A mel [1, 2, 4] laid out frame-major (strides [8, 1, 2]): value 10·m + t.
    const auto mel = MLMultiArray::make({1, 2, 4}, MLMultiArrayDataType::float32, {8, 1, 2});
    for (std::int64_t m = 0; m < 2; ++m) {
        for (std::int64_t t = 0; t < 4; ++t) mel->setValue({0, m, t}, static_cast<float>(10 * m + t));
    }
    // No chunk has run yet, so the two carried frames are zeros and the mel starts at index 2.
    const auto input = engine->prependMelCache(*mel);
    EXPECT_EQ(input->shape(), (std::vector<std::int64_t>{1, 2, 5}));
    for (std::int64_t m = 0; m < 2; ++m) {
        EXPECT_EQ(at(*input, m, 0), 0.0f);
        EXPECT_EQ(at(*input, m, 1), 0.0f);
        for (std::int64_t t = 0; t < 3; ++t) EXPECT_EQ(at(*input, m, 2 + t), 10.0f * m + t) << "frame 3 is not fed";
    }
    // Keeps the last two of the four frames, t = 2 and 3, which for band 1 are 10 + 2 and 10 + 3.
    const auto cache = engine->extractMelCache(*mel);
    EXPECT_EQ(cache->shape(), (std::vector<std::int64_t>{1, 2, 2}));
    EXPECT_EQ(at(*cache, 1, 0), 12.0f);
    EXPECT_EQ(at(*cache, 1, 1), 13.0f);
    const auto single = MLMultiArray::make({1, 2, 1}, MLMultiArrayDataType::float32);
    EXPECT_EQ(engine->extractMelCache(*single)->shape()[2], 1) << "a mel shorter than the carried frames is kept whole";

    // "encoded" [1, 3, 4] as 16-bit floats, frame-major (strides [12, 1, 3]): value 10·d + t.
    const auto encoded = MLMultiArray::make({1, 3, 4}, MLMultiArrayDataType::float16, {12, 1, 3});
    for (std::int64_t d = 0; d < 3; ++d) {
        for (std::int64_t t = 0; t < 4; ++t) encoded->setValue({0, d, t}, static_cast<float>(10 * d + t));
    }
    // Takes time step 2 over all three features, giving 2, 12 and 22, and widens the
    // half-precision values to 32 bits on the way.
    const auto step = StreamingNemotronAsrManager::extractEncoderStep(*encoded, 2);
    EXPECT_EQ(step->shape(), (std::vector<std::int64_t>{1, 3, 1}));
    EXPECT_EQ(step->dataType(), MLMultiArrayDataType::float32);
    for (std::int64_t d = 0; d < 3; ++d) EXPECT_EQ(at(*step, d, 0), 10.0f * d + 2);

    // "decoder_out" [1, 3, 2]: position 0 of the last axis.
    const auto decoderOut = MLMultiArray::make({1, 3, 2}, MLMultiArrayDataType::float32, {6, 1, 3});
    for (std::int64_t h = 0; h < 3; ++h) {
        decoderOut->setValue({0, h, 0}, static_cast<float>(h + 1));
        // A value that cannot be mistaken for the expected 1, 2 and 3, should position 1 be read
        // by accident.
        decoderOut->setValue({0, h, 1}, -100.0f);
    }
    const auto slice = StreamingNemotronAsrManager::sliceDecoderOutput(*decoderOut);
    for (std::int64_t h = 0; h < 3; ++h) EXPECT_EQ(at(*slice, h, 0), static_cast<float>(h + 1));

    const auto integers = MLMultiArray::make({1, 3, 4}, MLMultiArrayDataType::int32);
    const auto flat = MLMultiArray::make({3, 4}, MLMultiArrayDataType::float32);
    // Three bands, while the engine loaded above works with two.
    const auto wrongBands = MLMultiArray::make({1, 3, 4}, MLMultiArrayDataType::float32);
    const auto refused = ThrowsKind<ASRError>(ASRError::Kind::processingFailed);
    // The steps run from 0 to 3, so index 4 is the first one past the end. The calls after it vary
    // the element type, the number of axes and the band count one at a time.
    EXPECT_THAT([&] { StreamingNemotronAsrManager::extractEncoderStep(*encoded, 4); }, refused);
    EXPECT_THAT([&] { StreamingNemotronAsrManager::extractEncoderStep(*integers, 0); }, refused);
    EXPECT_THAT([&] { StreamingNemotronAsrManager::extractEncoderStep(*flat, 0); }, refused);
    EXPECT_THAT([&] { StreamingNemotronAsrManager::sliceDecoderOutput(*integers); }, refused);
    EXPECT_THAT([&] { engine->prependMelCache(*wrongBands); }, refused);
}

TEST_F(StreamingNemotronAsrManagerTest, ACacheTheEncoderDoesNotReturnKeepsItsValue) {
    Options options{.script = counting(), .encoderWithoutTimeCache = true};
    auto engine = loaded(options);
    append(*engine, 2 * chunk);
    engine->processBufferedAudio();
    const auto state = engine->streamState();
    // The shape is the one the cache started with: an output the encoder leaves out is not
    // replaced by an empty array.
    EXPECT_EQ(state.cacheTime->shape(), (std::vector<std::int64_t>{1, 2, 8, 4}));
    // 1 + 2 * 28, so the stream position moves on although one cache stands still.
    EXPECT_EQ(state.cacheLen->value(0).int64Value(), 57) << "the others still advance";
    EXPECT_EQ(engine->getTokenTimings().size(), 56u);
}

TEST_F(StreamingNemotronAsrManagerTest, TheFusedModelReplacesTheDecoderAndJoint) {
    // Keyed by whether the fused model is present, so that both transcripts can be compared after
    // the loop.
    std::map<bool, std::string> texts;
    for (const bool fused : {false, true}) {
        auto engine = loaded({.script = scriptWith(28, {{0, {{4, 3.0}, {6, 2.0}}}, {5, {{1, 3.0}}}}),
                              .withFusedModel = fused});
        // Counting starts after the load, because the load-time probe runs the encoder too and
        // would make its count 2.
        ProgramProfile::setLevel(ProgramProfile::Level::predictions);
        ProgramProfile::reset();
        append(*engine, chunk);
        engine->processBufferedAudio();
        // Not const, because looking up a model that did not run inserts it with a count of 0,
        // which is what the comparison needs.
        auto calls = predictionCalls();
        // The profile level is shared by the process, so it is switched off again before another
        // test runs.
        ProgramProfile::setLevel(ProgramProfile::Level::off);
        texts[fused] = engine->getPartialTranscript();
        // Frame 0 ends with its tenth token, every other frame with a blank step; 11 tokens.
        EXPECT_EQ(calls["decoder_joint.mlmodelc"], fused ? 38 : 0);
        // 38 steps: 10 for frame 0, which the limit ends without a blank, 27 blanks for the other
        // frames, and 1 for the token of frame 5. The separate path runs the decoder and the joint
        // once each per step.
        EXPECT_EQ(calls["decoder.mlmodelc"], fused ? 0 : 38);
        EXPECT_EQ(calls["joint.mlmodelc"], fused ? 0 : 38);
        EXPECT_EQ(calls["encoder_int8.mlmodelc"], 1);
    }
    EXPECT_EQ(texts[true], texts[false]);
    EXPECT_EQ(texts[true], "w4 w6 w4 w6 w4 w6 w4 w6 w4 w6 w1");
}

TEST_F(StreamingNemotronAsrManagerTest, HalfPrecisionOutputsAreWidenedAndOtherTypesRefused) {
    struct Case {
        std::string output;
        std::string type;
    };
    // Integer "encoded" is not in this table because loaded() would already throw on it; it has
    // its own check after the loop.
    const std::vector<Case> cases{{"encoded", "fp16"}, {"decoder_out", "fp16"}, {"logits", "fp16"},
                                  {"decoder_out", "int32"}, {"logits", "int32"}};
    for (const auto& c : cases) {
        // The nested conditional after this picks which of the three type fields receives the
        // case's type; the other two keep their defaults.
        Options options{.script = scriptWith(28, {{0, {{4, 3.0}}}, {3, {{9, 3.0}}}})};
        (c.output == "encoded" ? options.encodedType : c.output == "decoder_out" ? options.decoderOutType
                                                                                  : options.logitsType) = c.type;
        auto engine = loaded(options);
        append(*engine, chunk);
        if (c.type == "fp16") {
            engine->processBufferedAudio();
            EXPECT_EQ(engine->getPartialTranscript(), "w4 w9") << c.output;
            continue;
        }
        EXPECT_THAT([&] { engine->processBufferedAudio(); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("\"" + c.output + "\""))))
            << c.output;
        // The samples leave the buffer only once their chunk has succeeded, so a failed chunk can
        // be tried again.
        EXPECT_EQ(engine->bufferedAudio().size(), chunk) << c.output;
        EXPECT_EQ(engine->streamState().processedChunks, 0) << c.output;
    }

    // Integer "encoded" is refused by the load-time probe already.
    StreamingNemotronAsrManager engine;
    EXPECT_THAT([&] { engine.loadModelsFrom(write({.encodedType = "int32"})); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("\"encoded\""))));
}

TEST_F(StreamingNemotronAsrManagerTest, IncompleteModelOutputsFailTheChunkAndLeaveTheStreamAsItWas) {
    struct Case {
        std::string name;
        Options options;
        std::string message;
    };
    // Each model output has its own message, and the fused path reports under its own name
    // although the same output is absent.
    const std::vector<Case> cases{
        {"no decoder_out", {.script = counting(), .decoderWithoutDecoderOut = true}, "Decoder failed"},
        {"no logits", {.script = counting(), .withoutLogits = true}, "Joint failed"},
        {"no fused logits", {.script = counting(), .withFusedModel = true, .withoutLogits = true},
         "Fused decoder_joint failed"},
    };
    for (const auto& c : cases) {
        auto engine = loaded(c.options);
        std::vector<std::string> partials;
        engine->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        // Ten samples beyond the chunk, so that dropping either the chunk or the remainder would
        // change the size checked below.
        append(*engine, chunk + 10);
        EXPECT_THAT([&] { engine->processBufferedAudio(); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr(c.message))))
            << c.name;
        // The encoder has already run when the decoder or joint fails. Its new cache length and
        // mel frames must not show here, which means the state is taken over after the whole chunk
        // has been decoded.
        const auto state = engine->streamState();
        EXPECT_EQ(engine->bufferedAudio().size(), chunk + 10) << c.name;
        EXPECT_EQ(state.processedChunks, 0) << c.name;
        EXPECT_EQ(state.absoluteFrameBase, 0) << c.name;
        EXPECT_EQ(state.cacheLen->value(0).int64Value(), 1) << c.name;
        EXPECT_FALSE(state.melCache) << c.name;
        EXPECT_TRUE(engine->getTokenTimings().empty()) << c.name;
        EXPECT_TRUE(partials.empty()) << c.name;
        // finish() has to fill the ten spare samples up to a chunk, and the same model failure
        // interrupts it. The buffer must then hold the original samples without the added zeros,
        // or a later append would follow silence.
        EXPECT_THAT([&] { engine->finish(); }, ThrowsKind<ASRError>(ASRError::Kind::processingFailed)) << c.name;
        EXPECT_EQ(engine->bufferedAudio().size(), chunk + 10) << c.name << ": finish takes its padding back";
    }

    // Without "encoded" the load-time probe fails first; the models stay loaded.
    StreamingNemotronAsrManager engine;
    EXPECT_THAT([&] { engine.loadModelsFrom(write({.encoderWithoutEncoded = true})); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     WhatIs(HasSubstr("Encoder probe produced no `encoded` output"))));
    append(engine, chunk);
    // The message is about the encoder output and the kind is not notInitialized, which shows that
    // the failed load left the models in place.
    EXPECT_THAT([&] { engine.processBufferedAudio(); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("Encoder failed to produce output"))));
    EXPECT_EQ(engine.streamState().cacheLen->value(0).int64Value(), 1);
}

TEST_F(StreamingNemotronAsrManagerTest, AnEncoderGivingOnlyZerosFailsTheLoadButStaysLoaded) {
    StreamingNemotronAsrManager engine;
    const auto folder = write({.encoderAllZero = true});
    EXPECT_THAT([&] { engine.loadModelsFrom(folder); },
                ThrowsKind<ASRError>(
                    ASRError::Kind::encoderInstantiationFailed,
                    testsupport::ErrorProperty(
                        &ASRError::message,
                        std::string("Nemotron int8 encoder returned all-zero output on a load-time probe \u2014 the ANE "
                                    "program did not instantiate (see CoreML ANEProgramProcessRequestDirect "
                                    "status=0x12). This is the iPadOS cold-start failure in issue #739; re-download "
                                    "or update the encoder model."))));
    // This call throws notInitialized when no encoder is loaded, so a plain false also proves that
    // one is.
    EXPECT_FALSE(engine.encoderProducesNonZeroOutput()) << "the encoder is loaded";

    auto working = loaded({.script = counting()});
    EXPECT_TRUE(working->encoderProducesNonZeroOutput());
    // Two probes have run by now, one during the load and one just above, and the length still has
    // its starting value.
    EXPECT_EQ(working->streamState().cacheLen->value(0).int64Value(), 1) << "the probe leaves the caches alone";
    EXPECT_TRUE(log_.contains("Nemotron models loaded successfully (2240ms chunks).", "NemotronStreaming"));
}

TEST_F(StreamingNemotronAsrManagerTest, DecodingNeedsLoadedModels) {
    StreamingNemotronAsrManager engine(std::nullopt, NemotronChunkSize::ms560);
    // The requested 560 ms does not show in the name: until a model folder is read, the name
    // follows the default configuration.
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (2240ms)") << "the configuration is the default until loaded";
    EXPECT_EQ(engine.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(engine.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    // Audio may be appended before the models are loaded; it waits in the buffer.
    append(engine, chunk);
    const auto notInitialized = ThrowsKind<ASRError>(ASRError::Kind::notInitialized);
    EXPECT_THAT([&] { engine.processBufferedAudio(); }, notInitialized);
    EXPECT_THAT([&] { engine.finish(); }, notInitialized);
    // process() has to refuse before it appends. Otherwise its one sample would make the size
    // checked below 35,841.
    EXPECT_THAT([&] { engine.process(testsupport::monoBuffer({0.1f})); }, notInitialized);
    EXPECT_THAT([&] { engine.encoderProducesNonZeroOutput(); }, notInitialized);
    EXPECT_EQ(engine.bufferedAudio().size(), chunk) << "nothing was appended or dropped";
    EXPECT_EQ(engine.getPartialTranscript(), "");

    auto loadedEngine = loaded({.script = counting()});
    // Too few samples for a chunk, so cleanup() finds them still buffered and has to drop them.
    append(*loadedEngine, 500);
    loadedEngine->cleanup();
    EXPECT_TRUE(log_.contains("StreamingNemotronAsrManager resources cleaned up"));
    // After a cleanup the engine behaves like one that was not loaded yet, so it needs a new load
    // before it can decode.
    EXPECT_THAT([&] { loadedEngine->finish(); }, notInitialized);
    EXPECT_TRUE(loadedEngine->bufferedAudio().empty());
    EXPECT_EQ(loadedEngine->displayName(), "Nemotron 0.6B (2240ms)");
}

TEST_F(StreamingNemotronAsrManagerTest, AFolderWithoutMetadataRunsWithTheDefaultGeometry) {
    // The real cache and state shapes, which the engine's defaults give.
    Options options{.script = counting(),
                    .vocabSize = 1024,
                    .cacheChannelShape = {1, 24, 70, 1024},
                    .cacheTimeShape = {1, 24, 1024, 8},
                    .decoderHidden = 640,
                    .withMetadata = false};
    auto engine = loaded(options);
    // With no metadata file the member defaults apply, 224 frames a chunk. That differs from a
    // file without frame keys, which gives 112.
    EXPECT_EQ(engine->config(), NemotronStreamingConfig{});
    EXPECT_EQ(engine->displayName(), "Nemotron 0.6B (2240ms)");
    append(*engine, chunk);
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getTokenTimings().size(), 28u);
    // The state size comes from the default of 640. The bundle is written with the same size,
    // since nothing in the folder would announce another one.
    EXPECT_EQ(engine->streamState().hState->shape(), (std::vector<std::int64_t>{2, 1, 640}));
}

TEST_F(StreamingNemotronAsrManagerTest, AFailedLoadKeepsWhatWasLoadedBefore) {
    auto engine = loaded({.script = counting()});
    const auto config = engine->config();

    // The folder is complete and valid except for the metadata written over it, so the failure can
    // be pinned on that one file.
    const auto badMetadata = write({.script = counting()});
    std::ofstream(badMetadata / "metadata.json", std::ios::trunc) << R"({"chunk_mel_frames": 0})";
    EXPECT_THAT([&] { engine->loadModelsFrom(badMetadata); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("chunk_mel_frames 0"))));

    const auto list = write({.script = counting()});
    std::ofstream(list / "metadata.json", std::ios::trunc) << "[1, 2]";
    EXPECT_THAT([&] { engine->loadModelsFrom(list); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("Invalid metadata.json format"))));

    // A 560 ms geometry on purpose: if the failed load took over the new configuration before
    // reaching the decoder, the comparison at the end would show it.
    const auto noDecoder = write(Options::geometry(560));
    fs::remove_all(noDecoder / "decoder.mlmodelc");
    EXPECT_THAT([&] { engine->loadModelsFrom(noDecoder); }, ThrowsKind<coreml::MLModelError>(coreml::MLModelError::Kind::malformedBundle));

    const auto badVocabulary = write(Options::geometry(560));
    std::ofstream(badVocabulary / "tokenizer.json", std::ios::trunc) << R"({"0": 5})";
    // The tokenizer's error arrives as its own type, as the bundle error above does, and is not
    // turned into an ASRError. Callers have to expect all three types.
    EXPECT_THAT([&] { engine->loadModelsFrom(badVocabulary); },
                ThrowsKind<Tokenizer::Error>(Tokenizer::Error::Kind::unexpectedFormat));

    EXPECT_EQ(engine->config(), config);
    append(*engine, chunk);
    engine->processBufferedAudio();
    // 28 tokens mean that the old models still run with the old geometry; a 560 ms chunk would
    // give 7.
    EXPECT_EQ(engine->getTokenTimings().size(), 28u);
}

TEST_F(StreamingNemotronAsrManagerTest, TheCallbackHearsEveryChunkAndMayNotCallBack) {
    auto engine = loaded({.script = counting()});
    std::vector<std::string> partials;
    engine->setPartialCallback([&](const std::string& text) {
        partials.push_back(text);
        // A call from inside the callback is answered with an exception, not by waiting on the
        // engine. The matcher catches it here, so the callback itself returns normally and
        // decoding goes on.
        EXPECT_THAT([&] { engine->getPartialTranscript(); }, ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
    });
    append(*engine, 2 * chunk);
    engine->processBufferedAudio();
    ASSERT_EQ(partials.size(), 2u);
    // The second text starts with the first, since each partial holds the whole transcript so far.
    EXPECT_EQ(partials[1].rfind(partials[0], 0), 0u);

    // A throwing callback reaches the caller after its chunk is fully accounted for.
    engine->setPartialTranscriptCallback([](const std::string&) { throw std::runtime_error("listener failed"); });
    append(*engine, chunk);
    EXPECT_THROW(engine->processBufferedAudio(), std::runtime_error);
    // The chunk counts as done and its samples are gone although the exception came through, so
    // calling again does not decode it twice.
    EXPECT_EQ(engine->streamState().processedChunks, 3);
    EXPECT_TRUE(engine->bufferedAudio().empty());
}

// One thread appends, one decodes, one reads: the chunks fall where the samples put them, so
// the result is what one thread would get.
TEST(StreamingNemotronAsrManagerConcurrency, AppendingDecodingAndReadingOnThreeThreads) {
    testsupport::TemporaryDirectory directory;
    auto options = Options::geometry(560);  // chunks of 8,960 samples and 7 frames
    options.script = counting();
    TinyNemotronBundles::write(directory / "models", options);
    StreamingNemotronAsrManager engine;
    engine.loadModelsFrom(directory / "models");
    std::mutex mutex;
    std::vector<std::string> partials;
    engine.setPartialCallback([&](const std::string& text) {
        // The lock guards the list itself; the engine's own locking does not extend to the test's
        // data.
        std::lock_guard lock(mutex);
        partials.push_back(text);
    });

    std::atomic<bool> appended = false;
    std::thread appender([&] {
        // 50 * 1,792 = 89,600 samples, exactly ten chunks of 8,960. Five appends fill a chunk, so
        // the decoder often meets a partly filled one.
        for (int i = 0; i < 50; ++i) engine.appendAudio(testsupport::monoBuffer(std::vector<float>(1'792, 0.1f)));
        // Set after the last append, so whoever sees true knows that the audio is complete.
        appended = true;
    });
    std::thread reader([&] {
        while (!appended) {
            // The upper limit is 10 chunks * 7 frames with one token each. A reader may see fewer
            // but not more.
            EXPECT_LE(engine.getTokenTimings().size(), 70u);
            engine.getPartialTranscript();
            engine.streamState();
        }
    });
    while (!appended) engine.processBufferedAudio();
    appender.join();
    reader.join();
    // The flag can turn true just after the decoding loop's last look at the buffer. This extra
    // pass takes the chunks that were left.
    engine.processBufferedAudio();
    EXPECT_EQ(engine.streamState().processedChunks, 10);

    Ids expected;
    for (std::int64_t k = 0; k < 70; ++k) expected.push_back(k % 16);
    // The audio divides evenly into chunks, so finish() has nothing to pad and returns the 70
    // tokens already decoded.
    EXPECT_EQ(engine.finish(), TinyNemotronBundles::text(expected));
    std::lock_guard lock(mutex);
    // One callback for each chunk, however the appends and the decoding passes interleaved.
    ASSERT_EQ(partials.size(), 10u);
    // Each text has to extend the one before it, which also proves that the callbacks came in
    // stream order.
    for (std::size_t i = 1; i < partials.size(); ++i) EXPECT_EQ(partials[i].rfind(partials[i - 1], 0), 0u) << i;
}

}  // namespace
}  // namespace sonwright
