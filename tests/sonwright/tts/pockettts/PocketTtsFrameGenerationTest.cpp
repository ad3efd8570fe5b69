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

const MLMultiArray::Shape cacheShape = {2, 1, 512, 16, 64};
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// One-layer stand-ins of the four models. The conditioner and the step pass the cache through
// untouched and advance the position by one; the step's end-of-speech logit comes from
// `logit(call)`, its transformer output is the call number; the flow decoder adds the
// transformer output's first value to the noise it is given; the Mimi decoder repeats the
// latent sixty times.
struct TinyModels {
    std::function<float(int call)> logit = [](int) { return -10.0F; };
    std::atomic<int> stepCalls = 0;
    std::atomic<int> flowCalls = 0;
    std::mutex mutex;
    std::vector<std::vector<float>> noises;  // latent_init of every flow call

    static void passCache(const coreml::MLFeatureProvider& in, coreml::MLDictionaryFeatureProvider::Dictionary& out) {
        out.emplace("new_cache_1", in.multiArray("cache0"));
        out.emplace("pos_0", arrayOf({1}, {in.multiArray("position0")->value(0).doubleValue() + 1}));
    }

    std::shared_ptr<coreml::MLModel> conditioner() {
        coreml::MLModelDescription d;
        d.inputs = {arrayFeature("conditioning", {1, 1, 1024}), arrayFeature("cache0", cacheShape),
                    arrayFeature("position0", {1})};
        d.outputs = {arrayFeature("new_cache_1", cacheShape), arrayFeature("pos_0", {1})};
        return testsupport::makeFunctionModel(d, [](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            coreml::MLDictionaryFeatureProvider::Dictionary out;
            passCache(in, out);
            return out;
        });
    }

    std::shared_ptr<coreml::MLModel> step() {
        coreml::MLModelDescription d;
        d.inputs = {arrayFeature("sequence", {1, 1, 32}), arrayFeature("bos_emb", {32}), arrayFeature("cache0", cacheShape),
                    arrayFeature("position0", {1})};
        d.outputs = {arrayFeature("new_cache_1", cacheShape), arrayFeature("pos_0", {1}),
                     arrayFeature("hidden", {1, 1, 1024}), arrayFeature("eos", {1, 1, 1})};
        return testsupport::makeFunctionModel(d, [this](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            const int call = stepCalls++;
            coreml::MLDictionaryFeatureProvider::Dictionary out;
            passCache(in, out);
            out.emplace("hidden", arrayOf({1, 1, 1024}, std::vector<double>(1024, call)));
            out.emplace("eos", arrayOf({1, 1, 1}, {logit(call)}));
            return out;
        });
    }

    std::shared_ptr<coreml::MLModel> flowDecoder(std::string outputName = "latent_final") {
        coreml::MLModelDescription d;
        d.inputs = {arrayFeature("transformer_out", {1, 1024}), arrayFeature("latent_init", {1, 32})};
        return testsupport::makeFunctionModel(d, [this, outputName](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            ++flowCalls;
            const float* noise = in.multiArray("latent_init")->dataAs<float>();
            const float first = in.multiArray("transformer_out")->dataAs<float>()[0];
            std::vector<double> latent;
            for (int i = 0; i < 32; ++i) latent.push_back(noise[i] + first);
            {
                std::lock_guard lock(mutex);
                noises.emplace_back(noise, noise + 32);
            }
            coreml::MLDictionaryFeatureProvider::Dictionary out;
            out.emplace(outputName, arrayOf({1, 32}, latent));
            return out;
        });
    }

    static std::shared_ptr<coreml::MLModel> mimi() {
        coreml::MLModelDescription d;
        d.inputs = {arrayFeature("latent", {1, 32})};
        d.outputs = {arrayFeature("audio", {1, 1, 1920})};
        return testsupport::makeFunctionModel(d, [](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            const float* latent = in.multiArray("latent")->dataAs<float>();
            std::vector<double> audio;
            for (int i = 0; i < 1920; ++i) audio.push_back(latent[i % 32]);
            coreml::MLDictionaryFeatureProvider::Dictionary out;
            out.emplace("audio", arrayOf({1, 1, 1920}, audio));
            return out;
        });
    }

    // A generator over these models speaking `texts`, one chunk each, with a voice whose
    // cache snapshot ends at `voicePosition`.
    PocketTtsStreamingGenerator generator(std::vector<std::string> texts, std::uint64_t seed = 7, int voicePosition = 1) {
        PocketTtsStreamingGenerator g;
        auto constants = std::make_shared<PocketTtsConstantsBundle>(PocketTtsConstantsBundle{
            std::vector<float>(32, 0.25F), std::vector<float>(4 * 1024, 0.5F),
            SentencePieceTokenizer(testsupport::bytesOf(
                testsupport::SentencePieceModelWriter().piece("\u2581", -1).piece("a", -2).piece("b", -3).data())),
            std::nullopt});
        g.constants = constants;
        PocketTtsVoiceData voice;
        voice.cacheSnapshot = PocketTtsVoiceCacheSnapshot{{{std::vector<float>(2048, 0.0F), voicePosition}}, 1};
        g.voiceData = std::make_shared<const PocketTtsVoiceData>(voice);
        for (auto& text : texts) g.chunks.push_back({std::move(text), false});
        g.condModel = conditioner();
        g.condPrefillModel = g.condModel;
        g.stepModel = step();
        g.flowModel = flowDecoder();
        g.mimiModel = mimi();
        g.condLayerKeys = PocketTtsLayerKeys::discover(g.condModel->modelDescription(), ModelKind::conditioner, 1, "c");
        g.flowlmLayerKeys = PocketTtsLayerKeys::discover(g.stepModel->modelDescription(), ModelKind::flowLM, 1, "s");
        g.mimiKeys = PocketTtsMimiKeys::discover(*g.mimiModel);
        g.bosEmb = Synth::createBosEmbedding(constants->bosEmbedding);
        g.rng = SeededRNG(seed);
        g.chunkCount = static_cast<int>(g.chunks.size());
        return g;
    }
};

struct Collected {
    std::vector<Synth::AudioFrame> frames;
    std::exception_ptr error;
};

Collected collect(PocketTtsFrameStream stream) {
    Collected result;
    try {
        while (auto frame = stream.next()) result.frames.push_back(std::move(*frame));
    } catch (...) {
        result.error = std::current_exception();
    }
    return result;
}

std::vector<int> frameIndices(const Collected& collected) {
    std::vector<int> indices;
    for (const auto& frame : collected.frames) indices.push_back(frame.frameIndex);
    return indices;
}

const std::string longText = "this sentence has well over four words";  // 1 frame after the end
const std::string shortText = "hello";                                  // 3 frames after the end

TEST(PocketTtsFrameGeneration, EndOfSpeechAndItsPaddingBoundEveryChunk) {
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
        TinyModels models;
        models.logit = c.logit;
        const auto collected = collect(Synth::makeStream(models.generator({c.text})));
        EXPECT_FALSE(collected.error);
        ASSERT_EQ(collected.frames.size(), static_cast<std::size_t>(c.frames));
        EXPECT_EQ(collected.frames.back().frameIndex, c.frames - 1);
        EXPECT_EQ(models.flowCalls, c.frames) << "the step that ends the chunk is not decoded";
        const bool endedByPadding = c.frames != estimateLong;
        EXPECT_EQ(models.stepCalls, c.frames + (endedByPadding ? 1 : 0));
        EXPECT_EQ(collected.frames[0].samples.size(), 1920u);
    }
}

TEST(PocketTtsFrameGeneration, ChunksRestartTheirFramesAndShareTheCount) {
    TinyModels models;
    models.logit = [](int) { return 0.0F; };
    const auto collected = collect(Synth::makeStream(models.generator({longText, longText, shortText})));
    ASSERT_FALSE(collected.error);
    EXPECT_THAT(frameIndices(collected), testing::ElementsAre(0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4));
    std::vector<int> chunkIndices;
    for (const auto& frame : collected.frames) {
        chunkIndices.push_back(frame.chunkIndex);
        EXPECT_EQ(frame.chunkCount, 3);
        EXPECT_FALSE(frame.utteranceIndex);
    }
    EXPECT_THAT(chunkIndices, testing::ElementsAre(0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2));

    TinyModels none;
    const auto empty = collect(Synth::makeStream(none.generator({})));
    EXPECT_TRUE(empty.frames.empty());
    EXPECT_FALSE(empty.error);
    EXPECT_EQ(none.stepCalls, 0);
}

TEST(PocketTtsFrameGeneration, AChunkTheCacheCannotHoldFailsWithItsPosition) {
    TinyModels models;
    const auto& g = models.generator({});
    const auto tokens = static_cast<int>(
        g.constants->tokenizer.encode(Synth::normalizeText(longText, false, PocketTtsLanguage::english).text).size());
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
        EXPECT_EQ(collected.frames.size(), static_cast<std::size_t>(c.frames));
        EXPECT_THAT([&] { std::rethrow_exception(collected.error); },
                    ThrowsKind<PocketTTSError>(
                        PocketTTSError::Kind::processingFailed,
                        WhatIs("Processing failed: PocketTTS generation exhausted the KV cache before completing the "
                               "text: " + std::string(c.message))));
    }
}

TEST(PocketTtsFrameGeneration, NoiseFollowsTheSeedAndTheTemperature) {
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
    samplesOf(42, 0.0F, cold);
    for (const auto& noise : cold.noises) EXPECT_THAT(noise, testing::Each(0.0F));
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
    const auto half = arrayOf({1, 1, 1024}, std::vector<double>(1024, 1.0), coreml::MLMultiArrayDataType::float16);
    EXPECT_THAT([&] { Synth::flowDecode(*half, 0.7F, *models.flowDecoder(), rng); },
                ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed, WhatIs(testing::HasSubstr("of another type"))));
}

TEST(PocketTtsFrameGeneration, ClosingTheStreamStopsGenerationWithoutAnError) {
    TinyModels models;  // never ends on its own before the estimate
    auto stream = Synth::makeStream(models.generator({longText, longText, longText}));
    ASSERT_TRUE(stream.next());
    stream.close();  // returns once the generation thread has ended
    const int steps = models.stepCalls;
    EXPECT_LT(steps, 3 * Synth::estimateMaxFrames(longText));
    EXPECT_EQ(models.stepCalls, steps) << "nothing runs after close";

    // Dropping an unread stream does the same.
    TinyModels dropped;
    { auto unread = Synth::makeStream(dropped.generator({longText})); }
    const int after = dropped.stepCalls;
    EXPECT_EQ(dropped.stepCalls, after);
}

}  // namespace
}  // namespace sonwright
