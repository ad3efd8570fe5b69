// The frame generator and its stream with in-process models: scripted end-of-speech logits
// and deterministic outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

#include "coreml/MLModelDescription.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsFrameStream.hpp"
#include "sonwright/tts/pockettts/PocketTtsStreamingGenerator.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/SentencePieceModelWriter.hpp"
#include "tests/sonwright/tts/pockettts/TinyPocketTtsModels.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using testsupport::arrayFeature;
using testsupport::arrayOf;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Synth = PocketTtsSynthesizer;
using ModelKind = PocketTtsLayerKeys::ModelKind;
using tinymodels::nan;
using tinymodels::TinyModels;

// Reads a stream to its end.
tinymodels::Spoken collect(PocketTtsFrameStream stream) { return tinymodels::drain(stream); }

// Seven words, which puts this text in the group with the short padding, while the single word
// below gets the long one. The expected frame counts in these tests rest on that split, so a
// rewording must keep each text on its side.
const std::string longText = "this sentence has well over four words";  // 1 frame after the end
const std::string shortText = "hello";                                  // 3 frames after the end

// Runs one chunk per case and checks how it ends. With an end the decoded frames come to end step
// + padding + 2: 0 + 1 + 2 = 3, 0 + 3 + 2 = 5 and 2 + 1 + 2 = 5. In the third case the logit falls
// back to -9 after step 2, so the end must be remembered once seen. A logit of exactly -4 or NaN
// does not count as an end, and the frame estimate then stops the chunk.
TEST(PocketTtsFrameGeneration, EndOfSpeechAndItsPaddingBoundEveryChunk) {
    // The estimate is taken from the normalized text, the form the expected frame limit is based
    // on; the raw text could give another number.
    const int estimateLong = Synth::estimateMaxFrames(Synth::normalizeText(longText, false, PocketTtsLanguage::english).text);
    const struct {
        const char* name;
        std::string text;
        std::function<float(int)> logit;
        int frames;  // decoded frames; one more step runs when the padding ends the chunk
    } cases[] = {
        {"end at step 0, padding 1", longText, [](int) { return 0.0F; }, 3},
        {"end at step 0, padding 3", shortText, [](int) { return 0.0F; }, 5},
        {"end at step 2", longText, [](int call) { return call == 2 ? 1.0F : -9.0F; }, 5},
        {"exactly -4 is no end", longText, [](int) { return -4.0F; }, estimateLong},
        {"NaN is no end", longText, [](int) { return nan; }, estimateLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh models for each case, because the call counters and the step number handed to the
        // logit function must start at 0.
        TinyModels models;
        models.logit = c.logit;
        const auto collected = collect(Synth::makeStream(models.generator({c.text})));
        EXPECT_FALSE(collected.error);
        // A fatal check, since the lines below read the first and the last frame.
        ASSERT_EQ(collected.frames.size(), static_cast<std::size_t>(c.frames));
        EXPECT_EQ(collected.frames.back().frameIndex, c.frames - 1);
        EXPECT_EQ(models.flowCalls, c.frames) << "the step that ends the chunk is not decoded";
        // The two ways to end are told apart by the frame count alone. This works only while the
        // estimate for the long text is neither 3 nor 5. Padding costs one step that is not
        // decoded, so 3 frames take 4 steps; a chunk stopped by the estimate takes as many steps
        // as it has frames.
        const bool endedByPadding = c.frames != estimateLong;
        EXPECT_EQ(models.stepCalls, c.frames + (endedByPadding ? 1 : 0));
        EXPECT_EQ(collected.frames[0].samples.size(), 1920u);
    }
}

// The end comes at step 0 in each chunk, so the two long texts give 3 frames each and the short
// one gives 5. Frame numbers start again at 0 per chunk, while the chunk count is already the full
// 3 on the first frame.
TEST(PocketTtsFrameGeneration, ChunksRestartTheirFramesAndShareTheCount) {
    TinyModels models;
    models.logit = [](int) { return 0.0F; };
    const auto collected = collect(Synth::makeStream(models.generator({longText, longText, shortText})));
    ASSERT_FALSE(collected.error);
    EXPECT_THAT(collected.field(&Synth::AudioFrame::frameIndex), testing::ElementsAre(0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4));
    std::vector<int> chunkIndices;
    for (const auto& frame : collected.frames) {
        chunkIndices.push_back(frame.chunkIndex);
        EXPECT_EQ(frame.chunkCount, 3);
        EXPECT_FALSE(frame.utteranceIndex);
    }
    EXPECT_THAT(chunkIndices, testing::ElementsAre(0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2));

    // With no chunks the stream ends at once: no frame, no error and no model step.
    TinyModels none;
    const auto empty = collect(Synth::makeStream(none.generator({})));
    EXPECT_TRUE(empty.frames.empty());
    EXPECT_FALSE(empty.error);
    EXPECT_EQ(none.stepCalls, 0);
}

TEST(PocketTtsFrameGeneration, AChunkTheCacheCannotHoldFailsWithItsPosition) {
    TinyModels models;
    // Built only for its tokenizer, to learn how many cache positions the text takes.
    const auto& g = models.generator({});
    // Counted on the normalized text, because these tokens must bring the position to exactly 512
    // or 510 below.
    const auto tokens = static_cast<int>(
        g.constants->tokenizer.encode(Synth::normalizeText(longText, false, PocketTtsLanguage::english).text).size());
    // In the first case voice and text fill all 512 positions, so not even one step fits. In the
    // second they end at 510, two steps fit and give two frames, and the third is refused. The
    // message names the position where conditioning ended, not the one where generation stopped.
    const struct {
        int voicePosition;
        int frames;
        const char* message;
    } cases[] = {
        {512 - tokens, 0, "conditioning ended at position 512, capacity 512"},
        {512 - tokens - 2, 2, "conditioning ended at position 510, capacity 512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voicePosition);
        TinyModels m;
        m.logit = [](int) { return 0.0F; };  // the end and its padding need 4 steps
        const auto collected = collect(Synth::makeStream(m.generator({longText}, 7, c.voicePosition)));
        // Frames made before the failure still reach the reader; the error comes after them.
        EXPECT_EQ(collected.frames.size(), static_cast<std::size_t>(c.frames));
        EXPECT_THAT([&] { std::rethrow_exception(collected.error); },
                    ThrowsKind<PocketTTSError>(
                        PocketTTSError::Kind::processingFailed,
                        WhatIs("Processing failed: PocketTTS generation exhausted the KV cache before completing the "
                               "text: " + std::string(c.message))));
    }
}

TEST(PocketTtsFrameGeneration, NoiseFollowsTheSeedAndTheTemperature) {
    // Speaks the long text as two chunks and joins all samples. The models are passed in by
    // reference so that their recorded noise can be read afterwards.
    const auto samplesOf = [](std::uint64_t seed, float temperature, TinyModels& models) {
        auto g = models.generator({longText, longText}, seed);
        g.temperature = temperature;
        std::vector<float> samples;
        for (const auto& frame : collect(Synth::makeStream(std::move(g))).frames) {
            samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
        }
        return samples;
    };
    TinyModels a, b, c, cold;
    a.logit = b.logit = c.logit = cold.logit = [](int) { return 0.0F; };
    const auto first = samplesOf(42, 0.7F, a);
    EXPECT_EQ(samplesOf(42, 0.7F, b), first) << "bit-identical for one seed";
    EXPECT_NE(samplesOf(43, 0.7F, c), first);
    // Only the recorded noise matters here, so the samples are dropped: at temperature 0 each
    // noise value must be exactly 0.
    samplesOf(42, 0.0F, cold);
    for (const auto& noise : cold.noises) EXPECT_THAT(noise, testing::Each(0.0F));
    // Each chunk decodes 3 frames, so entry 3 is the first noise of the second chunk. Seeding
    // again per chunk would make it equal to entry 0.
    EXPECT_NE(a.noises[3], a.noises[0]) << "the noise sequence continues across chunks";
}

TEST(PocketTtsFrameGeneration, FlowDecodingChecksWhatTheModelsGive) {
    TinyModels models;
    SeededRNG rng(3);
    const auto transformer = arrayOf({1, 1, 1024}, std::vector<double>(1024, 2.0));
    const auto latent = Synth::flowDecode(*transformer, 0.0F, *models.flowDecoder("renamed"), rng);
    EXPECT_THAT(latent, testing::ElementsAreArray(std::vector<float>(32, 2.0F))) << "the only output, by another name";

    SeededRNG before(3);
    EXPECT_THAT([&] { Synth::flowDecode(*arrayOf({1, 512}, std::vector<double>(512, 1.0)), 0.7F, *models.flowDecoder(), rng); },
                ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                           WhatIs(testing::HasSubstr("transformer output must hold at least 1024 float32 "
                                                                     "values, got 512"))));
    EXPECT_NE(rng.state(), before.state()) << "the noise is drawn before anything else";
    // This array has the 1024 values that the one above lacks, so it passes the count and is
    // refused for its element type alone.
    const auto half = arrayOf({1, 1, 1024}, std::vector<double>(1024, 1.0), coreml::MLMultiArrayDataType::float16);
    EXPECT_THAT([&] { Synth::flowDecode(*half, 0.7F, *models.flowDecoder(), rng); },
                ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed, WhatIs(testing::HasSubstr("of another type"))));
}

TEST(PocketTtsFrameGeneration, ClosingTheStreamStopsGenerationWithoutAnError) {
    // The generation holds its models until its thread ends: once they are gone, nothing can
    // run any more.
    TinyModels models;  // never ends on its own before the estimate
    auto generator = models.generator({longText, longText, longText});
    // Taken before the generator is moved away. A weak pointer does not keep the model alive, so
    // its expiry shows that the generation has let go of it.
    const std::weak_ptr<coreml::MLModel> stepModel = generator.stepModel;
    auto stream = Synth::makeStream(std::move(generator));
    // Reading one frame makes sure that generation is under way when the stream is closed.
    ASSERT_TRUE(stream.next());
    stream.close();
    EXPECT_TRUE(stepModel.expired()) << "close returns once the generation has ended";
    EXPECT_LT(models.stepCalls, 3 * Synth::estimateMaxFrames(longText)) << "the generation stopped early";

    // Dropping an unread stream does the same.
    TinyModels dropped;
    // No frame is read from this stream; leaving the inner block destroys it, and the destructor
    // has to end the generation as close() does.
    auto unreadGenerator = dropped.generator({longText});
    const std::weak_ptr<coreml::MLModel> unreadStepModel = unreadGenerator.stepModel;
    { auto unread = Synth::makeStream(std::move(unreadGenerator)); }
    EXPECT_TRUE(unreadStepModel.expired());
}

}  // namespace
}  // namespace sonwright
