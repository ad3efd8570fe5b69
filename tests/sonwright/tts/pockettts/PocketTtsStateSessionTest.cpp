// Sessions of the stateful placement: chunks spoken through the compiled two-function state
// model, the engine rewound to the voice's snapshot before every chunk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsSession.hpp"
#include "sonwright/tts/pockettts/TinyPocketStateModel.hpp"
#include "support/LogCapture.hpp"
#include "support/PredictionRecorder.hpp"
#include "support/ThrowsKind.hpp"
#include "tests/sonwright/tts/pockettts/TinyPocketTtsModels.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using tinymodels::drain;
using tinymodels::Spoken;
using Frame = PocketTtsSynthesizer::AudioFrame;

constexpr int stateLayers = 6;  // English
// The constants' start-of-speech latent holds this value in all 32 places, so it is the first term
// in the sums that the tests expect for a chunk's first frame.
constexpr float startFrame = 0.25F;
// Long enough to get the shorter end padding: a chunk of this text yields three frames, where
// "hello" yields five.
const std::string longSentence = "this sentence has well over four words";

// Builds a snapshot voice with one cache per layer. Each cache is 2 * seqLen * 1024 floats: the
// first half holds `key` and the second half -1, so a mix-up of the halves would show in the
// largest key. `offset` is independent of `seqLen`, so a voice can claim a late position while
// carrying no rows at all.
PocketTtsVoiceData preparedStateVoice(std::int64_t seqLen, std::int64_t offset, float key) {
    PocketTtsVoiceData voice;
    voice.cacheSnapshot.emplace();
    voice.cacheSnapshot->cacheSeqLen = seqLen;
    for (int i = 0; i < stateLayers; ++i) {
        std::vector<float> cache(static_cast<std::size_t>(2 * seqLen * 1024), -1.0F);
        std::fill(cache.begin(), cache.begin() + seqLen * 1024, key);
        voice.cacheSnapshot->layers.push_back({std::move(cache), offset});
    }
    return voice;
}

// Builds a voice with a prompt and no snapshot. The frame count and the float count are passed
// separately so that they can disagree: 2 frames need 2 * 1024 = 2048 floats, and 2047 makes a
// prompt that must be refused.
PocketTtsVoiceData clonedStateVoice(std::int64_t frames, std::size_t floats) {
    return {std::vector<float>(floats, 0.75F), frames, std::nullopt};
}

// The state model's calls, told apart by their inputs.
struct EngineCalls {
    // Filled together, so entry i of the positions and entry i of the lengths describe the same
    // prefill call, in call order.
    std::vector<float> prefillPositions;
    std::vector<float> prefillLengths;
    std::vector<float> generatePositions;
    // The noise of each generation call, parallel to `generatePositions`.
    std::vector<std::vector<float>> noises;
};

// Sorts the recorded predictions by input name: "conditioning" marks a prefill and "sequence" a
// generation step. Calls with neither input, such as those of the audio decoder, are skipped, so
// the counts and indices in the tests cover the state model alone.
EngineCalls engineCalls(const testsupport::PredictionRecorder& recorder) {
    EngineCalls calls;
    for (const auto& call : recorder.calls()) {
        const auto position = [&] { return call.inputs.at("position")->value(0).floatValue(); };
        if (call.inputs.contains("conditioning")) {
            calls.prefillPositions.push_back(position());
            calls.prefillLengths.push_back(call.inputs.at("valid_len")->value(0).floatValue());
        } else if (call.inputs.contains("sequence")) {
            calls.generatePositions.push_back(position());
            const auto& noise = *call.inputs.at("latent_init");
            // The 32 values are copied out, so the result does not depend on the recorder's
            // arrays, which `clear()` may drop.
            calls.noises.emplace_back(noise.dataAs<float>(), noise.dataAs<float>() + 32);
        }
    }
    return calls;
}

class PocketTtsStateSessionTest : public testing::Test {
protected:
    // The compiled bundle is written once and shared by the whole suite. Tests only load from it,
    // and the folder must outlive them, which is why it is released in the suite's teardown and
    // not after a test.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<testsupport::TemporaryDirectory>();
        bundle_ = tinymodels::writeStateModel(folder_->path(), stateLayers, false);
    }
    static void TearDownTestSuite() { folder_.reset(); }

    // A stateful session's setup over the state model, speaking with `voice`.
    static PocketTtsSession::Setup setup(const PocketTtsVoiceData& voice, std::uint64_t seed = 7,
                                         bool withBosBeforeVoice = true) {
        PocketTtsSession::Setup s;
        s.constants = std::make_shared<PocketTtsConstantsBundle>(PocketTtsConstantsBundle{
            std::vector<float>(32, startFrame), std::vector<float>(4 * 1024, 0.5F),
            SentencePieceTokenizer(testsupport::bytesOf(
                testsupport::SentencePieceModelWriter().piece("\u2581", -1).piece("a", -2).piece("b", -3).data())),
            withBosBeforeVoice ? std::optional(std::vector<float>(1024, 0.125F)) : std::nullopt});
        s.mimiModel = tinymodels::TinyModels::mimi();
        s.mimiKeys = PocketTtsMimiKeys::discover(*s.mimiModel);
        s.bosEmb = PocketTtsSynthesizer::createBosEmbedding(s.constants->bosEmbedding);
        // The position has to be known before the next line, because the chunk budget is what
        // remains of the cache behind the voice.
        s.voiceCachePosition = PocketTtsSynthesizer::voiceCachePosition(voice);
        s.maxTokensPerChunk = PocketTtsSynthesizer::effectiveMaxTokensPerChunk(512, s.voiceCachePosition);
        s.rng = SeededRNG(seed);
        s.stateModels = tinymodels::loadStateModels(bundle_);
        // The session gets the voice's data and not a ready snapshot: turning it into engine state
        // is the work that the tests observe.
        s.stateVoiceData = voice;
        return s;
    }

    // A started session that speaks `pieces` and is finished.
    static Spoken speak(PocketTtsSession::Setup s, const std::vector<std::string>& pieces) {
        // The frame stream is taken before anything is enqueued, and `finish()` comes before the
        // drain so that the stream has an end to reach. An error does not throw here; it is handed
        // back in `Spoken::error`.
        auto session = PocketTtsSession::make(std::move(s));
        session->start();
        auto frames = session->frames();
        for (const auto& piece : pieces) session->enqueue(piece);
        session->finish();
        return drain(frames);
    }

    // Counts tokens the way a session sees them, after normalization, since that step can change
    // the text. The tests compute their expected positions from this count, so they hold no fixed
    // numbers that depend on the tiny tokenizer.
    static int tokensOf(const std::string& text) {
        const auto s = setup({});
        return static_cast<int>(
            s.constants->tokenizer
                .encode(PocketTtsSynthesizer::normalizeText(text, false, PocketTtsLanguage::english).text)
                .size());
    }

    static inline std::unique_ptr<testsupport::TemporaryDirectory> folder_;
    static inline fs::path bundle_;
    testsupport::LogCapture log_;
    testsupport::PredictionRecorder recorder_;
};

// Each case speaks the same word twice, so the second chunk would expose any state left over from
// the first. In the expected keys each prefill pass adds one: 0.5 becomes 1.5 for the prepared
// voice, 0 becomes 1 for the empty one, and the clone reaches 2 through its voice pass and a text
// pass. Without the rewind, the second chunk's key would be higher than the first's.
TEST_F(PocketTtsStateSessionTest, TheVoiceSnapshotIsMadeOnceAndEveryChunkRewindsToIt) {
    const int tokens = tokensOf("hello");
    struct Case {
        const char* name;
        PocketTtsVoiceData voice;
        int position;                           // where the voice leaves the engine
        std::vector<float> voicePrefills;       // the voice's own prefill lengths
        float largestKey;                       // "k_cache0" after the voice and one text pass
    };
    const Case cases[] = {
        {"a prepared voice converts without a model call", preparedStateVoice(2, 2, 0.5F), 2, {}, 1.5F},
        {"neither snapshot nor prompt starts from zeros at 0", {}, 0, {}, 1.0F},
        {"a cloned voice is prefilled once behind bos_before_voice", clonedStateVoice(2, 2048), 3, {3.0F}, 2.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log and the recorder live for the whole test, so both are emptied here; otherwise
        // the counts below would include the previous case.
        log_.clear();
        recorder_.clear();
        const auto spoken = speak(setup(c.voice), {"hello", "hello"});
        ASSERT_FALSE(spoken.error);
        EXPECT_TRUE(log_.containsExactly("Session state voice snapshot ready at position " + std::to_string(c.position),
                                         platform::LogType::info));
        // Both chunks must log the same end position. Had the second continued from the first, its
        // line would name a later one and the count would be 1.
        const std::string prefilled = "State KV prefilled to position " + std::to_string(c.position + tokens);
        const auto lines = log_.messages();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), prefilled), 2);

        const auto calls = engineCalls(recorder_);
        auto expectedLengths = c.voicePrefills;
        // The voice's own prefill, if there is one, comes first and once, followed by one text
        // pass per chunk. For the clone that is {3, tokens, tokens}.
        expectedLengths.insert(expectedLengths.end(), {float(tokens), float(tokens)});
        EXPECT_EQ(calls.prefillLengths, expectedLengths);
        // Both text passes start where the voice left the engine, whatever the first chunk left.
        EXPECT_EQ(calls.prefillPositions.back(), float(c.position));
        EXPECT_EQ(calls.prefillPositions[calls.prefillPositions.size() - 2], float(c.position));

        // "hello" ends at the first frame and pads with 3 + 2: five frames and a sixth call per chunk.
        ASSERT_EQ(spoken.frames.size(), 10u);
        ASSERT_EQ(calls.generatePositions.size(), 12u);
        // Calls 0 and 6 are the first generation steps of the two chunks. Frames run five to a
        // chunk and calls six, so call 6 belongs to frame 5.
        for (const std::size_t first : {0u, 6u}) {
            EXPECT_EQ(calls.generatePositions[first], float(c.position + tokens));
            // latent = start frame + noise + the largest key the chunk's state holds.
            const auto& frame = spoken.frames[first == 0 ? 0 : 5];
            EXPECT_EQ(frame.frameIndex, 0);
            EXPECT_FLOAT_EQ(frame.samples[0], startFrame + calls.noises[first][0] + c.largestKey);
        }
    }
}

// Both chunks draw from one generator that is never reseeded: 8 calls of 32 values are 256 draws
// in a row. If the dropped latent's noise were not drawn, the second chunk's values would sit 32
// places too early in the sequence.
TEST_F(PocketTtsStateSessionTest, EndOfSpeechAtTheFirstStepDropsTheLastLatentButItsNoiseIsDrawn) {
    const auto spoken = speak(setup({}, 11), {longSentence, longSentence});
    ASSERT_FALSE(spoken.error);
    // Six words pad the end with 1 + 2 steps: frames 0, 1 and 2; the fourth call's latent is dropped.
    EXPECT_THAT(spoken.field(&Frame::frameIndex), ElementsAre(0, 1, 2, 0, 1, 2));
    EXPECT_THAT(spoken.utterances(), ElementsAre(0, 0, 0, 1, 1, 1));
    const auto calls = engineCalls(recorder_);
    ASSERT_EQ(calls.noises.size(), 8u);
    SeededRNG expected(11);
    // Standard normal draws times the square root of 0.7 have a variance of 0.7. The comparison
    // below is exact, so the session has to scale its draws in the same way.
    const float scale = std::sqrt(0.7F);
    for (std::size_t call = 0; call < calls.noises.size(); ++call) {
        for (std::size_t i = 0; i < 32; ++i) {
            ASSERT_EQ(calls.noises[call][i], scale * randomStandardNormal(expected)) << "call " << call << " value " << i;
        }
    }
    // Each frame conditions the next: the second frame starts from the first one's latent.
    EXPECT_FLOAT_EQ(spoken.frames[1].samples[0], spoken.frames[0].samples[0] + calls.noises[1][0] + 1.0F);
}

// The voice ends at 512 - tokens and the text adds `tokens`, so conditioning lands exactly on the
// capacity of 512 and leaves no position for a generation step.
TEST_F(PocketTtsStateSessionTest, AChunkWhoseConditioningFillsTheCacheSpeaksNothing) {
    const int tokens = tokensOf(longSentence);
    auto s = setup(preparedStateVoice(0, 512 - tokens, 0.0F));
    // By the usual rule the budget would be 511 less the voice's position, here tokens - 1, one
    // short of the text. Only the session's bookkeeping is overridden; the snapshot keeps its late
    // offset, so the engine still fills up.
    s.voiceCachePosition = 0;  // chunking would refuse the text otherwise
    s.maxTokensPerChunk = 512;
    const auto spoken = speak(std::move(s), {longSentence});
    EXPECT_TRUE(spoken.frames.empty());
    EXPECT_THAT([&] { std::rethrow_exception(spoken.error); },
                ThrowsKind<PocketTTSError>(
                    PocketTTSError::Kind::processingFailed,
                    WhatIs("Processing failed: PocketTTS generation exhausted the KV cache before completing the text: "
                           "conditioning ended at position 512, capacity 512")));
    // The failure comes between the prefill and the first step, not after a step that ran past the
    // cache.
    EXPECT_TRUE(engineCalls(recorder_).generatePositions.empty());
}

// Making and starting a stateful session does not look at the voice or the runtime. The first
// chunk does, and its failure reaches the reader through the frame stream.
TEST_F(PocketTtsStateSessionTest, WhatTheVoiceOrRuntimeLacksFailsTheFirstChunkNotTheSession) {
    auto withoutBos = setup(clonedStateVoice(2, 2048), 7, false);
    auto shortPrompt = setup(clonedStateVoice(2, 2047));
    auto withoutVoice = setup({});
    // An empty voice is valid and starts from zeros, so the missing-voice case has to remove the
    // value that `setup` always sets.
    withoutVoice.stateVoiceData.reset();
    auto oldRuntime = setup({});
    oldRuntime.capabilities.statefulModels = false;
    struct Case {
        const char* name;
        PocketTtsSession::Setup setup;
        std::string message;
    };
    // Not const, because a setup is moved out of its case when the session is made.
    Case cases[] = {
        {"no bos_before_voice", std::move(withoutBos),
         "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack (Sonwright "
         "#592 fix)."},
        {"a prompt shorter than its frames", std::move(shortPrompt), "voice prompt has 2047 floats, expected 2048 for 2 frames"},
        {"no voice", std::move(withoutVoice), "PocketTTS state session missing voice data"},
        {"no stateful runtime", std::move(oldRuntime), "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.clear();
        auto session = PocketTtsSession::make(std::move(c.setup));
        session->start();
        auto frames = session->frames();
        EXPECT_TRUE(recorder_.calls().empty()) << "nothing runs before the first chunk";
        session->enqueue("hello");
        // `finish()` was never called, so this drain can return only because the error ends the
        // stream.
        const auto spoken = drain(frames);
        EXPECT_TRUE(spoken.frames.empty());
        EXPECT_THAT([&] { std::rethrow_exception(spoken.error); },
                    ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                               testsupport::ErrorProperty(&PocketTTSError::message, c.message)));
        EXPECT_TRUE(engineCalls(recorder_).prefillLengths.empty()) << "the state was never written";
        session->cancel();
    }
}

}  // namespace
}  // namespace sonwright
