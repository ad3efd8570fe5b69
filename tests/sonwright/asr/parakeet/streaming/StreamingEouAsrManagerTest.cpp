// The end-of-utterance engine on tiny bundles written in the real format: the counter encoder
// decodes its script row by row, so each case scripts the tokens of every encoder frame.
#include "sonwright/asr/parakeet/streaming/StreamingEouAsrManager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "coreml/MLModelError.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "platform/LogSink.hpp"
#include "sonwright/asr/parakeet/streaming/RnntDecoder.hpp"
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyEouBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::ProgramProfile;
using Ids = std::vector<std::int64_t>;
using Script = std::vector<Ids>;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::TinyEouBundleOptions;
using testsupport::TinyEouBundles;
using testsupport::WhatIs;

constexpr std::int64_t eouToken = TinyEouBundleOptions::eou;

// `rows` silent frames with the given rows filled in.
Script scriptWith(std::size_t rows, const std::map<std::size_t, Ids>& filled) {
    // Rows that are not named stay empty and decode to nothing. The row index is not checked, so
    // it must be below `rows`.
    Script script(rows);
    for (const auto& [row, tokens] : filled) script[row] = tokens;
    return script;
}

// Frame k emits token k mod 14: every frame speaks and no two neighbours repeat.
Script counting() {
    Script script;
    for (std::int64_t k = 0; k < 14; ++k) script.push_back({k});
    return script;
}

// Samples whose chunk loop decodes exactly `chunks` chunks.
std::size_t samplesFor(StreamingChunkSize size, std::int64_t chunks) {
    // The first chunk needs its full length and each further one adds a shift. At ms160 two chunks
    // take 2'560 + 1'280 = 3'840 samples. `chunks` must be at least 1.
    return static_cast<std::size_t>(StreamingChunkSizes::chunkSamples(size) +
                                    (chunks - 1) * StreamingChunkSizes::shiftSamples(size));
}

class StreamingEouAsrManagerTest : public ::testing::Test {
protected:
    // The counter gives each bundle set a folder of its own (models1, models2 and so on), so one
    // test can hold a good and a broken set side by side.
    fs::path write(StreamingChunkSize size, const TinyEouBundleOptions& options) {
        const auto folder = directory_ / ("models" + std::to_string(++written_));
        TinyEouBundles::write(folder, size, options);
        return folder;
    }

    // An engine with its models in place. The debounce and the debug flag are fixed at
    // construction, so a test that varies them has to pass them here.
    std::unique_ptr<StreamingEouAsrManager> loaded(StreamingChunkSize size, const TinyEouBundleOptions& options,
                                                   std::int64_t debounceMs = 1'280, bool debugFeatures = false) {
        auto engine = std::make_unique<StreamingEouAsrManager>(std::nullopt, size, debounceMs, debugFeatures);
        engine->loadModelsFrom(write(size, options));
        return engine;
    }

    // The tokens come from the script and not from the sound, so the sample value has no influence
    // on the text.
    static void append(StreamingEouAsrManager& engine, std::size_t samples, float value = 0.01f) {
        engine.appendAudio(testsupport::monoBuffer(std::vector<float>(samples, value)));
    }

    testsupport::TemporaryDirectory directory_;
    testsupport::ScopedEnvironment environment_;  // QUIRN_EOU_FUSED unset
    testsupport::LogCapture log_;
    int written_ = 0;
};

TEST_F(StreamingEouAsrManagerTest, ChunkSizesFixTheChunkLoop) {
    struct Case {
        StreamingChunkSize size;
        std::size_t samples;
        std::int64_t chunks;
        std::size_t left;
    };
    // A chunk is decoded once its full length is buffered, then one shift is removed. At ms320 the
    // chunk is 10'080 samples and the shift 5'120, so 15'200 samples give two chunks and leave
    // 15'200 - 2 × 5'120 = 4'960. At ms1280 chunk and shift are both 20'480, so two chunks leave
    // nothing, and one sample less loses the second chunk.
    const std::vector<Case> cases{
        {StreamingChunkSize::ms160, 2'559, 0, 2'559},   {StreamingChunkSize::ms160, 2'560, 1, 1'280},
        {StreamingChunkSize::ms160, 3'840, 2, 1'280},   {StreamingChunkSize::ms320, 15'200, 2, 4'960},
        {StreamingChunkSize::ms1280, 40'960, 2, 0},     {StreamingChunkSize::ms1280, 40'959, 1, 20'479},
    };
    for (const auto& c : cases) {
        const auto name = std::string(StreamingChunkSizes::caseName(c.size)) + " with " + std::to_string(c.samples);
        auto engine = loaded(c.size, {.script = counting()});
        append(*engine, c.samples);
        engine->processBufferedAudio();
        EXPECT_EQ(engine->processedChunks(), c.chunks) << name;
        EXPECT_EQ(engine->bufferedAudio().size(), c.left) << name;
        // The counting script speaks one token per frame, so the number of timestamps equals the
        // number of decoded frames: 2, 4 or 16 per chunk for the three sizes.
        EXPECT_EQ(engine->getTokenTimestampsMs().size(),
                  static_cast<std::size_t>(c.chunks * StreamingChunkSizes::validOutputLen(c.size)))
            << name << ": every valid frame of a chunk decodes, the look-ahead frame does not";
    }

    struct Geometry {
        StreamingChunkSize size;
        std::string displayName;
        std::int64_t melFrames;
        std::int64_t frameMs;
    };
    // The mel frame count is the chunk length over a hop of 160 samples, plus one: 2'560 / 160 + 1
    // = 17, 10'080 / 160 + 1 = 64 and 20'480 / 160 + 1 = 129. The name of ms320 says 630ms because
    // that is the length of its 10'080 samples at 16 kHz; its shift is 320 ms. A frame lasts the
    // shift divided by the valid frames, so 80 / 2 = 40 ms at ms160 and 320 / 4 = 80 ms at ms320.
    for (const auto& g : std::vector<Geometry>{{StreamingChunkSize::ms160, "Parakeet EOU 120M (160ms)", 17, 40},
                                               {StreamingChunkSize::ms320, "Parakeet EOU 120M (630ms)", 64, 80},
                                               {StreamingChunkSize::ms1280, "Parakeet EOU 120M (1280ms)", 129, 80}}) {
        EXPECT_EQ(StreamingEouAsrManager(std::nullopt, g.size).displayName(), g.displayName);
        EXPECT_EQ(StreamingChunkSizes::melFrames(g.size), g.melFrames);
        EXPECT_EQ(StreamingChunkSizes::frameDurationMs(g.size), g.frameMs);
    }
}

TEST_F(StreamingEouAsrManagerTest, TokensAreTimedOnTheFrameGridOfTheirChunkSize) {
    struct Case {
        StreamingChunkSize size;
        std::size_t frame;  // global encoder frame of the token
        std::int64_t ms;
    };
    // ms320: frame 3 of the sixth chunk is (5 × 4 + 3) × 80 ms.
    for (const auto& c : std::vector<Case>{{StreamingChunkSize::ms160, 5, 200},
                                           {StreamingChunkSize::ms320, 23, 1'840},
                                           {StreamingChunkSize::ms1280, 20, 1'600}}) {
        const auto name = StreamingChunkSizes::caseName(c.size);
        auto engine = loaded(c.size, {.script = scriptWith(64, {{c.frame, {9}}})});
        // The number of chunks needed to reach the frame. Frame 5 at two frames per chunk lies in
        // the third chunk, and frame 20 at sixteen per chunk in the second.
        const auto chunks = static_cast<std::int64_t>(c.frame) / StreamingChunkSizes::validOutputLen(c.size) + 1;
        append(*engine, samplesFor(c.size, chunks));
        engine->processBufferedAudio();
        // The braces build a list holding the one timestamp; parentheses would build a list of
        // that many zeros.
        EXPECT_EQ(engine->getTokenTimestampsMs(), Ids{c.ms}) << name;
        // Raw pieces keep the word-start mark that the transcript turns into spacing.
        EXPECT_EQ(engine->getRawTokenStrings(), std::vector<std::string>{"\u2581w9"}) << name;
    }
}

TEST_F(StreamingEouAsrManagerTest, RawPiecesNameIdsOutsideTheVocabulary) {
    const auto folder = write(StreamingChunkSize::ms160, {.script = {{0}, {3}, {4}, {}}});
    // The vocabulary is rewritten without id 3 before the load, while the script still emits that
    // id.
    std::ofstream(folder / "vocab.json", std::ios::trunc) << TinyEouBundles::vocabularyJson(16, {3});
    StreamingEouAsrManager engine;
    engine.loadModelsFrom(folder);
    std::vector<std::string> partials;
    engine.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    append(engine, samplesFor(StreamingChunkSize::ms160, 2));
    // The empty buffer adds nothing, but process still decodes the two chunks that were appended
    // before it.
    EXPECT_EQ(engine.process(testsupport::monoBuffer({})), "") << "text arrives through callbacks and getters only";
    EXPECT_EQ(engine.getRawTokenStrings(), (std::vector<std::string>{"\u2581w0", "<id:3>", "\u2581w4"}));
    // The unknown id is missing from the text, yet it keeps its raw placeholder and its timestamp
    // of 40 ms.
    EXPECT_EQ(engine.getPartialTranscript(), "w0 w4");
    // The first chunk decodes ids 0 and 3, the second id 4 and a silent frame, so there are two
    // calls.
    EXPECT_EQ(partials, (std::vector<std::string>{"w0", "w0 w4"})) << "the whole transcript after every chunk with text";
    EXPECT_EQ(engine.getTokenTimestampsMs(), (Ids{0, 40, 80}));
}

TEST_F(StreamingEouAsrManagerTest, AnUtteranceEndIsConfirmedAfterTheDebounceWithoutText) {
    // Chunk k decodes frames 2k and 2k + 1 at ms160: the end in frame 4 is chunk 2's.
    struct Case {
        const char* name;
        Script script;
        std::int64_t debounceMs;
        Ids ends;  // after 19 chunks
    };
    // A chunk advances the stream by 80 ms, so a debounce of 1'280 ms spans 16 chunks. An end in
    // chunk 2 is confirmed by chunk 18 and timed (2 + 17) × 80 = 1'520 ms. In the second case id 1
    // in chunk 10 cancels it. With a debounce of 0 the time is (2 + 1) × 80 = 240 ms. In the last
    // case the end token comes again in chunk 4; had that restarted the wait, chunk 18 would be
    // too early and the list would be empty.
    const std::vector<Case> cases{
        {"confirmed at the end of chunk k + 16, timed (k + 17) × 80 ms", scriptWith(64, {{0, {0}}, {4, {eouToken}}}), 1'280,
         {1'520}},
        {"cancelled by a decoded id", scriptWith(64, {{4, {eouToken}}, {20, {1}}}), 1'280, {}},
        {"never from a chunk that also decodes ids", scriptWith(64, {{4, {2, eouToken}}}), 1'280, {}},
        {"a debounce of 0 confirms in the same chunk", scriptWith(64, {{4, {eouToken}}}), 0, {240}},
        {"a pending end survives chunks that report nothing", scriptWith(64, {{4, {eouToken}}, {8, {eouToken}}}), 1'280, {1'520}},
    };
    for (const auto& c : cases) {
        auto engine = loaded(StreamingChunkSize::ms160, {.script = c.script}, c.debounceMs);
        std::vector<std::string> ends;
        engine->setEouCallback([&](const std::string& text) { ends.push_back(text); });
        // Eighteen chunks are numbers 0 to 17, one short of the chunk that confirms an end from
        // chunk 2.
        append(*engine, samplesFor(StreamingChunkSize::ms160, 18));
        engine->processBufferedAudio();
        // With a debounce of 0 the end has already been confirmed by now, so this check does not
        // apply.
        if (c.debounceMs > 0) {
            EXPECT_TRUE(engine->getEouTimestampsMs().empty()) << c.name << ": not after 18 chunks";
        }
        // One shift completes exactly one more chunk, because the look-ahead of the last one is
        // still buffered.
        append(*engine, 1'280);
        engine->processBufferedAudio();
        // The timestamps, the flag and the number of callbacks must tell the same story, whether
        // the end was confirmed or not.
        EXPECT_EQ(engine->getEouTimestampsMs(), c.ends) << c.name;
        EXPECT_EQ(engine->eouDetected(), !c.ends.empty()) << c.name;
        EXPECT_EQ(ends.size(), c.ends.size()) << c.name;
    }
}

TEST_F(StreamingEouAsrManagerTest, AConfirmedEndLatchesUntilReset) {
    // With a debounce of 0 an end confirms in its own chunk: frame 4 gives chunk 2, and frame 12
    // would give chunk 6.
    auto engine = loaded(StreamingChunkSize::ms160, {.script = scriptWith(40, {{0, {0}}, {4, {eouToken}}, {10, {1}}, {12, {eouToken}}})}, 0);
    std::vector<std::string> ends;
    engine->setEouCallback([&](const std::string& text) { ends.push_back(text); });
    // Nineteen chunks consume frames 0 to 37. The padded chunk of the finish below takes 38 and
    // 39, which uses up the forty rows, so the next audio starts at row 0 again.
    append(*engine, samplesFor(StreamingChunkSize::ms160, 19));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getEouTimestampsMs(), Ids{240}) << "the end in chunk 6 comes after a confirmed one";
    // The callback receives the text as it stood at the end of chunk 2, before w1 was decoded in
    // chunk 5.
    EXPECT_EQ(ends, std::vector<std::string>{"w0"});

    EXPECT_EQ(engine->finish(), "w0 w1");
    // Finish clears the list of times but leaves the latch set, so these two checks differ on
    // purpose.
    EXPECT_TRUE(engine->getEouTimestampsMs().empty());
    EXPECT_TRUE(engine->eouDetected()) << "finish alone does not re-arm";
    // Twenty chunks cover frames 40 to 79. Frame 44 is row 4 of the repeated script, an end token
    // that would confirm at once if the latch were open.
    append(*engine, samplesFor(StreamingChunkSize::ms160, 20));
    engine->processBufferedAudio();
    EXPECT_TRUE(engine->getEouTimestampsMs().empty()) << "the script's next end (frame 44) is ignored";

    engine->reset();
    EXPECT_FALSE(engine->eouDetected());
    // Three chunks are just enough to reach frame 4 again when the encoder and the clock both
    // start from zero.
    append(*engine, samplesFor(StreamingChunkSize::ms160, 3));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getEouTimestampsMs(), Ids{240}) << "a new stream, timed from its own start";
    EXPECT_EQ(ends.size(), 2u);
}

TEST_F(StreamingEouAsrManagerTest, ACacheTheEncoderDoesNotGiveKeepsItsValue) {
    // Without a new length the counter stays 0: every chunk decodes the script's first frames.
    auto engine = loaded(StreamingChunkSize::ms160, {.script = counting(), .encoderWithoutLength = true});
    append(*engine, samplesFor(StreamingChunkSize::ms160, 2));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), "w0 w1 w0 w1");
    // The times go on although the tokens repeat, so they follow the engine's own count of chunks
    // and not the length the encoder keeps.
    EXPECT_EQ(engine->getTokenTimestampsMs(), (Ids{0, 40, 80, 120}));
}

TEST_F(StreamingEouAsrManagerTest, FinishDecodesEveryBufferedSample) {
    // Three whole chunks appended and never processed.
    auto whole = loaded(StreamingChunkSize::ms1280, {.script = counting()});
    // Three chunks of sixteen frames are 48 tokens: three rounds of fourteen and then 0 to 5,
    // which is the list expected below.
    append(*whole, 3 * 20'480);
    EXPECT_EQ(whole->finish(), TinyEouBundles::text(Ids{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 1, 2, 3, 4, 5,
                                                        6, 7, 8, 9, 10, 11, 12, 13, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                        11, 12, 13, 0, 1, 2, 3, 4, 5}));
    // Chunk and shift are equal at ms1280, so no sample is left over that would need padding.
    EXPECT_EQ(whole->processedChunks(), 3) << "no padded chunk after an exact multiple";
    EXPECT_TRUE(whole->bufferedAudio().empty());
    EXPECT_EQ(whole->getPartialTranscript(), "") << "finish hands the text over once";

    // The look-ahead left after the last ms160 chunk is decoded as one chunk padded with zeros.
    auto overlapping = loaded(StreamingChunkSize::ms160, {.script = counting()});
    // One chunk is decoded and 1'280 samples remain. Finish fills them up with 1'280 zeros to a
    // second chunk, which gives w2 and w3.
    append(*overlapping, 2'560);
    overlapping->processBufferedAudio();
    EXPECT_EQ(overlapping->bufferedAudio().size(), 1'280u);
    EXPECT_EQ(overlapping->finish(), "w0 w1 w2 w3");
    EXPECT_EQ(overlapping->processedChunks(), 2);

    // Audio after a finish continues the timeline.
    append(*overlapping, 2'560);
    overlapping->processBufferedAudio();
    // The padded chunk counts on the timeline, so this is the third chunk and starts at frame 4: 4
    // × 40 = 160 ms. The earlier timestamps went with the finish.
    EXPECT_EQ(overlapping->getTokenTimestampsMs(), (Ids{160, 200}));
}

TEST_F(StreamingEouAsrManagerTest, TheFusedModelDecodesTheSameTokensWithHalfThePredictions) {
    // Six chunks cover frames 0 to 11. The rows mix silent frames, a frame with two tokens and an
    // end token after a word, so both paths take steps that emit and steps that do not.
    const auto options = TinyEouBundleOptions{.script = scriptWith(20, {{0, {0}}, {1, {1, 2}}, {4, {3}}, {7, {4, eouToken}}})};
    const auto folder = write(StreamingChunkSize::ms160, options);
    // Decodes the same audio with a fresh engine under the given setting and returns the number of
    // predictions per model. The folder is loaded anew on each run, so a bundle removed between
    // runs is noticed.
    const auto run = [&](std::optional<std::string> fused) {
        // Declared first so that the setting is in force while the engine is built, loaded and
        // used, and ends after it.
        testsupport::ScopedEnvironment environment(fused ? std::map<std::string, std::string>{{"QUIRN_EOU_FUSED", *fused}}
                                                         : std::map<std::string, std::string>{});
        // The profile is shared by the whole process. The reset drops counts of earlier runs,
        // which would otherwise be added to this one.
        ProgramProfile::setLevel(ProgramProfile::Level::predictions);
        ProgramProfile::reset();
        StreamingEouAsrManager engine;
        engine.loadModelsFrom(folder);
        append(engine, samplesFor(StreamingChunkSize::ms160, 6));
        engine.processBufferedAudio();
        std::map<std::string, std::int64_t> calls;
        for (const auto& entry : ProgramProfile::snapshot()) {
            // Rows that name an operation are left out, so the map holds one sum per model.
            if (entry.operation.empty()) calls[entry.model] += entry.calls;
        }
        // Switched off again before returning, so later tests do not run with profiling on.
        ProgramProfile::setLevel(ProgramProfile::Level::off);
        EXPECT_EQ(engine.getPartialTranscript(), "w0 w1 w2 w3 w4");
        return calls;
    };
    const auto reference = run(std::nullopt);
    // The reference path runs the decoder and the joint model once per step, so this sum is twice
    // the number of steps. The fused model runs once per step, which is why its count doubled must
    // equal the sum.
    const std::int64_t referenceCalls = reference.at("decoder.mlmodelc") + reference.at("joint_decision.mlmodelc");
    EXPECT_EQ(reference.at("decoder.mlmodelc"), reference.at("joint_decision.mlmodelc"));
    EXPECT_FALSE(reference.contains("decoder_joint_decision_fused.mlmodelc"));

    const auto fused = run("1");
    EXPECT_EQ(fused.at("decoder_joint_decision_fused.mlmodelc") * 2, referenceCalls);
    EXPECT_FALSE(fused.contains("decoder.mlmodelc"));
    EXPECT_TRUE(log_.contains("QUIRN_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)"));
    // Nothing but the exact value 1 selects the fused model. Other spellings, an empty value and a
    // leading space must give the same calls per model as an unset variable.
    for (const char* value : {"true", "01", "", " 1"}) {
        EXPECT_EQ(run(value), reference) << '"' << value << "\" takes the reference path";
    }

    // With the fused bundle gone, the setting must fall back to the reference path and say so in
    // the log, not fail the load.
    fs::remove_all(folder / "decoder_joint_decision_fused.mlmodelc");
    EXPECT_EQ(run("1"), reference);
    EXPECT_TRUE(log_.contains("QUIRN_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                              folder.string() + "; using reference decoder+joint path"));
}

TEST_F(StreamingEouAsrManagerTest, WithoutModelsNothingIsDecodedAndNothingLost) {
    StreamingEouAsrManager engine;
    EXPECT_EQ(engine.getPartialTranscript(), "");
    // An empty buffer returns early with empty text; the same call with samples buffered throws
    // further down.
    EXPECT_EQ(engine.finish(), "") << "nothing buffered, nothing to decode";
    // 3'000 samples are more than one chunk, so decoding is due and the missing models are
    // noticed.
    const std::vector<float> samples(3'000, 0.25f);
    engine.appendAudio(testsupport::monoBuffer(samples));
    EXPECT_THAT([&] { engine.processBufferedAudio(); }, ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
    EXPECT_THAT([&] { engine.finish(); }, ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
    // Finish must fail before it pads, otherwise zeros would stay behind the caller's samples.
    EXPECT_EQ(engine.bufferedAudio(), samples) << "the samples stay, unpadded";

    engine.loadModelsFrom(write(StreamingChunkSize::ms160, {.script = counting()}));
    // The samples are appended again because a load starts with an empty stream. 3'000 samples
    // give one chunk and leave 1'720, which finish pads to a second, so four words. With the
    // earlier 3'000 still buffered there would be four chunks and eight words.
    engine.appendAudio(testsupport::monoBuffer(samples));
    EXPECT_EQ(engine.finish(), "w0 w1 w2 w3");
}

TEST_F(StreamingEouAsrManagerTest, ModelOutputsItCannotUseFailTheChunkAndKeepTheStream) {
    struct Case {
        const char* name;
        TinyEouBundleOptions options;
        // Receives the failing call and checks the error it throws, so one expectation can serve
        // both processBufferedAudio and finish.
        std::function<void(const std::function<void()>&)> expectation;
    };
    // The first two cases fail on the encoder's output. The third fails later, in the token
    // decoder, when the encoder has already run, and must leave the stream just as untouched.
    const std::vector<Case> cases{
        {"no encoded_output", {.encoderWithoutOutput = true},
         [](const auto& call) {
             EXPECT_THAT(call, ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                                    WhatIs("ASR processing failed: Missing encoder output")));
         }},
        {"integer encoded_output", {.encoderIntegers = true},
         [](const auto& call) {
             EXPECT_THAT(call, ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("\"encoded_output\""))));
         }},
        {"no token_id", {.jointWithoutTokenId = true},
         [](const auto& call) {
             EXPECT_THAT(call, ThrowsKind<RnntDecoderError>(RnntDecoderError::Kind::missingOutput,
                                                            WhatIs("RNNT decoder missing expected output: token_id")));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are constant, so the script is added to a copy.
        auto options = c.options;
        options.script = counting();
        auto engine = loaded(StreamingChunkSize::ms160, options);
        // One chunk and 440 samples more: a partly consumed buffer would show in the size.
        append(*engine, 3'000);
        c.expectation([&] { engine->processBufferedAudio(); });
        EXPECT_EQ(engine->bufferedAudio().size(), 3'000u) << "the chunk's samples stay buffered";
        EXPECT_EQ(engine->processedChunks(), 0);
        EXPECT_TRUE(engine->getTokenTimestampsMs().empty());
        // A second attempt must meet the same error, and finish must neither drop the samples nor
        // pad them.
        c.expectation([&] { engine->finish(); });
        EXPECT_EQ(engine->bufferedAudio().size(), 3'000u);
    }

    // The counterpart to the integer case: another element type is accepted as long as it is a
    // float.
    auto half = loaded(StreamingChunkSize::ms160, {.script = counting(), .encoderHalfPrecision = true});
    append(*half, 2'560);
    half->processBufferedAudio();
    EXPECT_EQ(half->getPartialTranscript(), "w0 w1") << "16-bit floats are widened";
}

TEST_F(StreamingEouAsrManagerTest, AFailedLoadKeepsTheModelsLoadedBefore) {
    auto engine = loaded(StreamingChunkSize::ms160, {.script = counting()});
    // A second complete set in a folder of its own, in which the vocabulary alone is then spoiled.
    // The models themselves can be read, so the load fails on the last check by content and not on
    // a missing file.
    const auto broken = write(StreamingChunkSize::ms160, {.script = counting()});
    std::ofstream(broken / "vocab.json", std::ios::trunc) << R"(["a", "b"])";
    EXPECT_THAT([&] { engine->loadModelsFrom(broken); },
                ThrowsKind<Tokenizer::Error>(Tokenizer::Error::Kind::unexpectedFormat, WhatIs(HasSubstr("array"))));
    // This folder does not exist, so the failure comes from opening a bundle and carries a
    // different error type.
    EXPECT_THAT([&] { engine->loadModelsFrom(directory_ / "nowhere"); },
                ThrowsKind<coreml::MLModelError>(coreml::MLModelError::Kind::malformedBundle));
    // Decoding after both failures shows that the first models and their vocabulary are still in
    // use.
    append(*engine, 2'560);
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), "w0 w1");
}

TEST_F(StreamingEouAsrManagerTest, InjectSilenceAppendsZerosAndRefusesImpossibleDurations) {
    StreamingEouAsrManager engine;
    // 0.5 s at 16 kHz are 8'000 samples. The next call asks for 0.16 of a sample, which truncates
    // to none and is not an error.
    engine.injectSilence(0.5);
    engine.injectSilence(0.00001);
    EXPECT_EQ(engine.bufferedAudio(), std::vector<float>(8'000, 0.0f)) << "truncated to whole samples";
    // Besides not-a-number, negative and infinite values, two finite ones are refused because
    // their sample count is too large: 1e15 s would be 1.6e19 samples, beyond a signed 64-bit
    // integer.
    for (const double seconds : {std::nan(""), -0.5, std::numeric_limits<double>::infinity(), 1e300, 1e15}) {
        EXPECT_THAT([&] { engine.injectSilence(seconds); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("injectSilence"))))
            << seconds;
    }
    // The refused calls left the buffer as it was.
    EXPECT_EQ(engine.bufferedAudio().size(), 8'000u);
}

TEST_F(StreamingEouAsrManagerTest, DebugFeaturesAreTheChunksMelFeaturesAsPrettyJson) {
    auto engine = loaded(StreamingChunkSize::ms160, {.script = counting()}, 1'280, true);
    // 3'840 samples make two overlapping chunks, so the dump must hold the features of both in
    // order.
    const auto speech = testsupport::sine(440, 16'000, 3'840);
    engine->appendAudio(testsupport::monoBuffer(speech));
    engine->processBufferedAudio();
    const auto file = directory_ / "features.json";
    engine->saveDebugFeatures(file);

    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The ordered variant keeps the keys as written in the file; the default JSON type would sort
    // them and hide which one comes first.
    const auto json = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(json.begin().key(), "mel_features");
    // Two chunks of 128 mel bins by 17 frames are 4'352 values.
    EXPECT_EQ(json.at("count"), 2 * 128 * 17);
    ASSERT_EQ(json.at("mel_features").size(), 2u * 128 * 17);
    EXPECT_NE(text.find("\n  \"count\""), std::string::npos) << "pretty-printed";
    // The features are computed again here, apart from the engine, to have something to compare
    // the dump with.
    AudioMelSpectrogram mel(16'000, 128, 512, 160, 400);
    // The second chunk starts one shift, 1'280 samples, into the audio and is 2'560 long.
    const auto second = mel.computeFlat(std::span<const float>(speech).subspan(1'280, 2'560), 0);
    // A step of 97 shares no factor with 128 or 17, so the spot checks spread over bins and
    // frames. The second chunk's values begin at 128 × 17 = 2'176. They are compared exactly, so
    // the text form must not lose precision.
    for (std::size_t i = 0; i < second.mel.size(); i += 97) {
        EXPECT_EQ(json.at("mel_features").at(128 * 17 + i).get<float>(), second.mel[i]) << i;
    }
    EXPECT_TRUE(log_.contains("Dumped 4352 features to " + file.string()));
    // A folder cannot be opened as the output file, and that must reach the caller as an error.
    EXPECT_THROW(engine->saveDebugFeatures(directory_.path()), fs::filesystem_error);
}

TEST_F(StreamingEouAsrManagerTest, ACallbackThatCallsBackIntoTheEngineIsRefusedNotDeadlocked) {
    auto engine = loaded(StreamingChunkSize::ms160, {.script = counting()});
    std::vector<std::string> refusals;
    engine->setPartialCallback([&](const std::string&) {
        // Caught inside the callback, so the refusal does not travel on into the decoding loop and
        // the chunk completes normally.
        try {
            engine->getPartialTranscript();
        } catch (const ASRError& error) {
            refusals.push_back(error.what());
        }
    });
    append(*engine, 2'560);
    engine->processBufferedAudio();
    // An assertion that stops the test, since the next line reads the first element.
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find("getPartialTranscript was called from inside one of its own callbacks"), std::string::npos);

    // A callback that throws: the chunk is accounted for and the error reaches the caller.
    engine->setPartialCallback([](const std::string&) { throw std::runtime_error("display gone"); });
    // Together with the 1'280 samples left over, 3'840 are buffered and two chunks are due. The
    // first one's callback throws, so one shift is removed and 2'560 samples remain.
    append(*engine, 2'560);
    EXPECT_THROW(engine->processBufferedAudio(), std::runtime_error);
    EXPECT_EQ(engine->processedChunks(), 2) << "the loop stops after the chunk whose callback failed";
    EXPECT_EQ(engine->bufferedAudio().size(), 2'560u);
    engine->setPartialCallback({});
    // The remaining samples are one chunk. The transcript has no gap, so the tokens of the chunk
    // whose callback threw were kept and not decoded twice.
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), "w0 w1 w2 w3 w4 w5");
}

// One thread appends, one decodes, one reads: the chunks fall where the samples put them, so
// the result is what one thread would get.
TEST(StreamingEouAsrManagerConcurrency, AppendingDecodingAndReadingOnThreeThreads) {
    testsupport::TemporaryDirectory directory;
    TinyEouBundles::write(directory / "models", StreamingChunkSize::ms160, {.script = counting()});
    StreamingEouAsrManager engine;
    engine.loadModelsFrom(directory / "models");
    std::mutex mutex;
    std::vector<std::string> partials;
    engine.setPartialCallback([&](const std::string& text) {
        std::lock_guard lock(mutex);
        partials.push_back(text);
    });

    // Tells the reader and the decoding loop to stop once the last samples are in.
    std::atomic<bool> appended = false;
    std::thread appender([&] {
        // 60 × 640 = 38'400 samples. A single append is a quarter of a chunk, so chunks are put
        // together from several of them.
        for (int i = 0; i < 60; ++i) engine.appendAudio(testsupport::monoBuffer(std::vector<float>(640, 0.1f)));
        appended = true;
    });
    std::thread reader([&] {
        while (!appended) {
            // The script gives 60 tokens in total, so a larger number seen midway would mean that
            // a chunk was decoded twice.
            EXPECT_LE(engine.getTokenTimestampsMs().size(), 60u);
            engine.getPartialTranscript();
        }
    });
    while (!appended) engine.processBufferedAudio();
    appender.join();
    reader.join();
    // The loop above may see the flag after its last pass missed the final samples, so one more
    // pass takes what is left.
    engine.processBufferedAudio();
    // 1 + (38'400 - 2'560) / 1'280 = 29 whole chunks. The remaining 1'280 samples are left for
    // finish.
    EXPECT_EQ(engine.processedChunks(), 29);

    Ids expected;
    for (std::int64_t k = 0; k < 60; ++k) expected.push_back(k % 14);
    EXPECT_EQ(engine.finish(), TinyEouBundles::text(expected));
    std::lock_guard lock(mutex);
    // Each chunk has text, so there are 29 partials from the loop and one from the padded chunk of
    // finish.
    ASSERT_EQ(partials.size(), 30u);
    // Each partial must begin with the one before it, so the text only grew and the callbacks came
    // in order.
    for (std::size_t i = 1; i < partials.size(); ++i) EXPECT_EQ(partials[i].rfind(partials[i - 1], 0), 0u) << i;
}

}  // namespace
}  // namespace sonwright
