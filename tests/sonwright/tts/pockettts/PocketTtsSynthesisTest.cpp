// Batch and streaming synthesis end to end: a store loaded from the loopback hub's tiny
// language pack, its bundles run through the runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stop_token>

#include "sonwright/shared/AudioWAV.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsFrameStream.hpp"
#include "sonwright/tts/pockettts/PocketTtsModelStore.hpp"
#include "sonwright/tts/pockettts/PocketTtsSession.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "sonwright/tts/shared/AudioPostProcessor.hpp"
#include "support/PredictionRecorder.hpp"
#include "support/ThrowsKind.hpp"
#include "tests/sonwright/tts/pockettts/PocketTtsHubFixture.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Synth = PocketTtsSynthesizer;
constexpr auto english = PocketTtsLanguage::english;

class PocketTtsSynthesisTest : public testsupport::PocketTtsHubFixture {
protected:
    // Makes and loads a fresh store, replacing the one from an earlier call. The returned
    // reference points into `store_`, so it holds until the next call or the end of the test.
    PocketTtsModelStore& loadedStore(PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu) {
        store_ = std::make_unique<PocketTtsModelStore>(english, std::nullopt, PocketTtsPrecision::fp16, placement,
                                                       PocketTtsComputeUnits::defaultUnits());
        store_->loadIfNeeded();
        return *store_;
    }

    // Reads the stream to its end and joins the frames' samples in order, so that a stream can be
    // compared with a batch result sample by sample.
    static std::vector<float> streamed(PocketTtsFrameStream frames) {
        std::vector<float> samples;
        while (auto frame = frames.next()) samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
        return samples;
    }

    std::unique_ptr<PocketTtsModelStore> store_;
};

// Covers both voice forms, by name and by data, for batch and streaming. The streaming calls must
// throw at the call itself, not when the first frame is read.
TEST_F(PocketTtsSynthesisTest, EveryEntryPointNeedsABoundStore) {
    const auto unbound = ThrowsKind<PocketTTSError>(
        PocketTTSError::Kind::processingFailed,
        WhatIs("Processing failed: PocketTtsSynthesizer requires a model store context."));
    const PocketTtsVoiceData voice;
    EXPECT_THAT([] { Synth::synthesize("Hi.", "alba", 0.7F, 1, false, 512, english); }, unbound);
    EXPECT_THAT([&] { Synth::synthesize("Hi.", voice, 0.7F, 1, false, 512, english); }, unbound);
    EXPECT_THAT([] { Synth::synthesizeStreaming("Hi.", "alba", 0.7F, 1, 512, english); }, unbound);
    EXPECT_THAT([&] { Synth::synthesizeStreaming("Hi.", voice, 0.7F, 1, 512, english); }, unbound);
    EXPECT_EQ(Synth::boundModelStore(), nullptr);
    // The binding is checked before any voice is fetched, so even the calls that name a voice
    // leave the hub untouched.
    EXPECT_EQ(server_.connectionCount(), 0u);
}

// One batch result with seed 42 is the reference for everything below: the streams, the cleaned
// variant and the cancelled call are all compared with it or use its arguments.
TEST_F(PocketTtsSynthesisTest, ABatchCallIsTheStreamCollectedAndEncoded) {
    auto& store = loadedStore();
    const auto result = Synth::withModelStore(store, [] {
        return Synth::synthesize("Hello there.", "alba", 0.7F, 42, false, 512, english);
    });
    // Speech ends at the first step; a short text pads it with three frames and two more.
    EXPECT_EQ(result.frameCount, 5);
    // A frame is 1920 samples. Five make 9600, which at 24000 samples a second is the 0.40s in the
    // log line below.
    EXPECT_EQ(result.samples.size(), 5u * 1920u);
    EXPECT_FALSE(result.eosStep);
    EXPECT_EQ(result.audio, AudioWAV::data(result.samples, 24000, true));
    EXPECT_TRUE(log_.contains("PocketTTS synthesizing with custom voice: 'Hello there.'"));
    EXPECT_TRUE(log_.contains("Generated 5 frames in "));
    EXPECT_TRUE(log_.contains("Audio duration: 0.40s"));
    EXPECT_EQ(Synth::boundModelStore(), nullptr) << "the binding ends with the operation";

    Synth::withModelStore(store, [&] {
        // Equality needs the same seed and the same order of noise draws in both paths. The two
        // streams after it change only the seed, which shows that the match is not due to the
        // noise being ignored.
        EXPECT_EQ(streamed(Synth::synthesizeStreaming("Hello there.", "alba", 0.7F, 42, 512, english)), result.samples)
            << "bit for bit";
        EXPECT_NE(streamed(Synth::synthesizeStreaming("Hello there.", "alba", 0.7F, 43, 512, english)), result.samples);
        EXPECT_NE(streamed(Synth::synthesizeStreaming("Hello there.", "alba", 0.7F, std::nullopt, 512, english)),
                  result.samples)
            << "without a seed the noise is fresh";

        // Post-processing works in place, so it runs on a copy and the reference samples stay raw
        // for the comparisons. The batch call with its flag set must equal the raw samples put
        // through this step with these arguments.
        auto cleaned = result.samples;
        AudioPostProcessor::applyTtsPostProcessing(cleaned, 24000.0F, -3.0F, false);
        EXPECT_EQ(Synth::synthesize("Hello there.", "alba", 0.7F, 42, true, 512, english).samples, cleaned);

        std::stop_source stop;
        // The stop is requested before the call begins, so no frame can be finished and the
        // expected count is exactly zero.
        stop.request_stop();
        const auto cancelled = Synth::synthesize("Hello there.", "alba", 0.7F, 42, false, 512, english, stop.get_token());
        EXPECT_EQ(cancelled.frameCount, 0) << "a cancelled call returns what it had, without an error";
    });
}

TEST_F(PocketTtsSynthesisTest, ClonedVoicesConditionThroughThePrefillModel) {
    auto& store = loadedStore();
    // 125 prompt frames of 1024 floats. With the one bos position before them the voice takes 126
    // positions and leaves 511 - 126 = 385 tokens, which is what the 600 asked for below is cut
    // to.
    PocketTtsVoiceData clone{std::vector<float>(125 * 1024, 0.25F), 125, std::nullopt};
    Synth::withModelStore(store, [&] {
        // A budget above the room the voice leaves (511 − 126) is lowered, not refused.
        const auto result = Synth::synthesize("Hello there.", clone, 0.7F, 1, false, 600, english);
        EXPECT_EQ(result.frameCount, 5);
        // At position 511 the room is 511 - 511 = 0. A budget can be lowered but not to nothing,
        // so this voice is refused, and already when the stream is requested.
        PocketTtsVoiceData full;
        full.cacheSnapshot = PocketTtsVoiceCacheSnapshot{std::vector<PocketTtsVoiceCacheSnapshot::LayerCache>(
                                                             6, {std::vector<float>(2048), 511}),
                                                         1};
        EXPECT_THAT([&] { Synth::synthesizeStreaming("Hello.", full, 0.7F, 1, 512, english); },
                    ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                               WhatIs(testing::HasSubstr("leaving too little room"))));
    });
}

// Each step removes one obstacle and expects the next error, which pins the order of the checks. A
// reordering would change which message a caller sees when several things are wrong at once.
TEST_F(PocketTtsSynthesisTest, StateSessionsCheckTheContextThenTheRuntimeThenTheStore) {
    const auto failure = [](PocketTTSError::Kind kind, const std::string& message) {
        return ThrowsKind<PocketTTSError>(kind, testsupport::ErrorProperty(&PocketTTSError::message, message));
    };
    const auto processing = PocketTTSError::Kind::processingFailed;
    const auto notFound = PocketTTSError::Kind::modelNotFound;
    const PocketTtsVoiceData voice;
    const auto makeStateSession = [&] { return Synth::makeStateSession(voice, 0.7F, 1, english, 512); };

    EXPECT_THAT(makeStateSession, failure(processing, "PocketTtsSynthesizer requires a model store context."));
    // The context comes first, then the runtime, then the store's members.
    PocketTtsModelStore oldRuntime(english, std::nullopt, PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState,
                                   PocketTtsComputeUnits::defaultUnits(), {.multiFunctionModels = false});
    Synth::withModelStore(oldRuntime, [&] {
        EXPECT_THAT(makeStateSession,
                    failure(processing, "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and "
                                        "multifunction CoreML models)."));
    });
    // The runtime is now accepted, so the check gets as far as the store's members and stops at
    // the constants.
    PocketTtsModelStore unloaded(english, std::nullopt, PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState,
                                 PocketTtsComputeUnits::defaultUnits());
    Synth::withModelStore(unloaded, [&] { EXPECT_THAT(makeStateSession, failure(notFound, "PocketTTS constants not loaded")); });
    // A store loaded for the default gpu placement has its constants but no state models, so the
    // last check is the one that fails.
    Synth::withModelStore(loadedStore(), [&] {
        EXPECT_THAT(makeStateSession, failure(notFound, "PocketTTS state models not loaded"));
    });
}

TEST_F(PocketTtsSynthesisTest, TheStatefulPlacementSpeaksThroughItsSessions) {
    // "pocket_state.mlmodelc" is not on the hub: it is placed by hand.
    testsupport::TinyPocketTtsRepository::writePocketState(languageFolder("english"));
    auto& store = loadedStore(PocketTtsModelPlacement::aneState);
    // Lives until the end of the test, so the bundle names checked last cover batch, streaming and
    // session calls together.
    testsupport::PredictionRecorder recorder;
    Synth::withModelStore(store, [&] {
        const auto alba = store.voiceData("alba");
        // With a stateful store, the general `makeSession` has to give the same kind of session as
        // `makeStateSession`. One asks for 600 tokens and the other takes the default; both end at
        // the same budget.
        for (const auto& session : {Synth::makeStateSession(*alba, 0.7F, 5, english, 600),
                                    Synth::makeSession(*alba, 0.7F, 5, english)}) {
            const auto& setup = session->setup();
            EXPECT_TRUE(setup.stateModels && setup.stateVoiceData);
            EXPECT_FALSE(setup.useCondPrefill);
            // None of the stateless models or their cache keys may be set, so such a session
            // cannot fall back to the other path.
            EXPECT_FALSE(setup.condModel || setup.condPrefillModel || setup.stepModel || setup.flowModel);
            EXPECT_FALSE(setup.condLayerKeys || setup.condPrefillLayerKeys || setup.flowlmLayerKeys ||
                         setup.voiceKVSnapshot);
            EXPECT_EQ(session->maxTokensPerChunk(), 508) << "511 less the voice's three positions";
        }
        // Makes a new session for each call, so the noise starts from the seed again. The session
        // is not started here: unlike one built directly from a setup, it comes from `makeSession`
        // ready to speak.
        const auto speakOnce = [&](std::uint64_t seed) {
            const auto session = Synth::makeSession(*alba, 0.7F, seed, english);
            auto frames = session->frames();
            session->enqueue("Hello there.");
            session->finish();
            return streamed(std::move(frames));
        };
        const auto first = speakOnce(5);
        EXPECT_EQ(first.size(), 5u * 1920u);
        EXPECT_EQ(speakOnce(5), first) << "one seed, one noise";
        EXPECT_NE(speakOnce(6), first);

        EXPECT_EQ(streamed(Synth::synthesizeStreaming("Hello there.", "alba", 0.7F, 5, 512, english)), first)
            << "streaming synthesis is a session speaking the whole text";
        const auto result = Synth::synthesize("Hello there.", "alba", 0.7F, 5, false, 512, english);
        EXPECT_EQ(result.samples, first);
        EXPECT_EQ(result.frameCount, 5);

        // The layers hold no floats at all. The refusal therefore rests on the position alone and
        // comes before the cache contents matter.
        PocketTtsVoiceData crowded;
        crowded.cacheSnapshot = PocketTtsVoiceCacheSnapshot{
            std::vector<PocketTtsVoiceCacheSnapshot::LayerCache>(6, {std::vector<float>(), 511}), 0};
        EXPECT_THAT([&] { Synth::makeStateSession(crowded, 0.7F, 5, english, 512); },
                    ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                               WhatIs(testing::HasSubstr("leaving too little room"))));
    });
    // Names repeat once per call, so they are reduced to a set. Its exact equality shows that
    // nothing but the state model and the audio decoder ran.
    const auto names = recorder.bundleNames();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc"}));
}

TEST_F(PocketTtsSynthesisTest, SessionsPrefillTheVoiceOnceAndSpeakFromIt) {
    auto& store = loadedStore();
    // The position is free while the cache stays at one row (2 * 1 * 1024 floats), which lets the
    // cases place a voice anywhere in the cache without building a large one.
    const auto snapshotVoice = [](std::int64_t position) {
        PocketTtsVoiceData voice;
        voice.cacheSnapshot = PocketTtsVoiceCacheSnapshot{
            std::vector<PocketTtsVoiceCacheSnapshot::LayerCache>(6, {std::vector<float>(2048, 0.5F), position}), 1};
        return voice;
    };
    PocketTtsVoiceData clone{std::vector<float>(125 * 1024, 0.25F), 125, std::nullopt};
    // Carries a snapshot at 7 and a prompt that would end at 126, so the resulting position tells
    // which of the two was used.
    auto both = snapshotVoice(7);
    both.audioPrompt = clone.audioPrompt;
    both.promptLength = 125;
    // In every case the budget is 511 less the position: 511 - 126 = 385 for the clone and 511 - 7
    // = 504 for the snapshot. Position 510 leaves 1, the smallest budget that is still accepted.
    const struct {
        const char* name;
        PocketTtsVoiceData voice;
        int position;
        int budget;
    } cases[] = {
        {"neither snapshot nor prompt", {}, 0, 511},
        {"a 125-frame clone in one cond_prefill request", clone, 126, 385},
        {"a snapshot wins over a prompt", both, 7, 504},
        {"a snapshot at 510", snapshotVoice(510), 510, 1},
    };
    Synth::withModelStore(store, [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Without this, the exact match below would also see the lines of the earlier cases.
            log_.clear();
            const auto session = Synth::makeSession(c.voice, 0.7F, 5, english);
            EXPECT_EQ(session->voiceCachePosition(), c.position);
            EXPECT_EQ(session->maxTokensPerChunk(), c.budget);
            EXPECT_TRUE(log_.containsExactly("Session voice prefill at position " + std::to_string(c.position),
                                             platform::LogType::info));
        }
        // One position past the last accepted case: 511 leaves nothing, and making the session
        // fails.
        EXPECT_THAT([&] { Synth::makeSession(snapshotVoice(511), 0.7F, 5, english); },
                    ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                               WhatIs(testing::HasSubstr("leaving too little room"))));
        // One float short of two frames. Here the voice is prefilled while the session is made, so
        // the error is thrown by `makeSession`, whereas a stateful session reports it with its
        // first chunk.
        PocketTtsVoiceData shortPrompt{std::vector<float>(1024 * 2 - 1), 2, std::nullopt};
        EXPECT_THAT([&] { Synth::makeSession(shortPrompt, 0.7F, 5, english); },
                    ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                               WhatIs(testing::HasSubstr("voice prompt has 2047 floats, expected 2048"))));

        // A session speaks the pieces from the prefilled voice, as a batch call would.
        const auto session = Synth::makeSession(clone, 0.7F, 5, english);
        auto frames = session->frames();
        session->enqueue("Hello there.");
        session->finish();
        std::vector<float> samples;
        while (auto frame = frames.next()) {
            // One piece was enqueued, so every frame belongs to utterance 0.
            EXPECT_EQ(frame->utteranceIndex, 0);
            samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
        }
        EXPECT_EQ(samples.size(), 5u * 1920u);
    });
    // Runs after the binding has ended, so even the empty voice, which was accepted above, is
    // refused.
    EXPECT_THAT([] { Synth::makeSession({}, 0.7F, 5, english); },
                ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                           WhatIs("Processing failed: PocketTtsSynthesizer requires a model store context.")));
}

}  // namespace
}  // namespace sonwright
