/*
 * Runs the synthesizer on small in-process models that record what they are given, then checks
 * those inputs and the final audio. Token ids go through the encoder, their embeddings are spread
 * over frames, four decoder steps turn noise into mel frames, and a vocoder for 282 or 555 frames
 * renders the new ones. Most expected numbers follow from one budget: with P prompt frames, Pt
 * prompt ids and Tt text ids, G = ceil(P / Pt × Tt / speed) new frames and F = P + G in all. Rig
 * supplies the models and lets a test replace an output to force a failure; two tests at the end
 * use a real model store instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/quortts/QuorTtsError.hpp"
#include "sonwright/tts/quortts/QuorTtsMelExtractor.hpp"
#include "sonwright/tts/quortts/QuorTtsModelStore.hpp"
#include "sonwright/tts/quortts/QuorTtsSynthesizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyQuorTtsBundles.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testing::HasSubstr;
using testsupport::arrayFeature;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Kind = QuorTtsError::Kind;
using Outputs = coreml::MLDictionaryFeatureProvider::Dictionary;

// The decoder's fixed length in frames. F may reach it but not pass it, and frames beyond F are
// padding.
constexpr std::int64_t canvas = 1'024;
// Values per row, both in an embedding and in a mel frame, which is why the decoder's two
// conditions share one shape.
constexpr std::int64_t dim = 100;
constexpr float embeddingStep = 0.01F;  // embedding row s holds s × 0.01 in every value

// A prompt of `count` samples: a 440 Hz tone of the given rms.
std::vector<float> tone(std::int64_t count, float rms = 0.2F) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A sine of amplitude A has an rms of A / √2, so the factor √2 makes the tone's rms the
        // requested one: 0.2 needs a peak of about 0.283.
        samples[i] = rms * std::numbers::sqrt2_v<float> *
                     static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 24'000.0));
    }
    return samples;
}
// The prompt length that gives `frames` mel frames.
std::int64_t samplesForFrames(std::int64_t frames) { return frames * 256 - 128; }

// Consecutive values make a slot easy to recognise: ids(94, 100) runs from 100 to 193.
std::vector<std::int64_t> ids(std::int64_t count, std::int64_t first = 1) {
    std::vector<std::int64_t> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), first);
    return values;
}

std::shared_ptr<MLMultiArray> floatArray(MLMultiArray::Shape shape, float value = 0.0F) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    array->fill(value);
    return array;
}

// In-process stand-ins for the three models. The encoder gives slot s the embedding s × 0.01;
// the decoder returns v = (c − x) / (1 − t) towards c = the text condition, so the solver ends
// on c; the vocoder gives `audioValue` in K × 512 samples. Every input is recorded.
struct Rig {
    // Guards the recordings while models run. The tests read them without it, after synthesize()
    // has returned.
    std::mutex mutex;
    std::vector<Outputs> encoderInputs;
    std::vector<Outputs> decoderInputs;
    std::vector<std::int64_t> vocoderBuckets;
    std::vector<std::shared_ptr<MLMultiArray>> vocoderMels;
    // Counts how often a model is asked for, not how often it runs, so zero means that the
    // synthesizer failed before reaching for one.
    std::atomic<int> modelRequests{0};
    // Receives the index of the sample within the vocoder's output.
    std::function<float(std::int64_t)> audioValue = [](std::int64_t) { return 0.5F; };
    std::function<std::shared_ptr<MLMultiArray>()> decoderOutput;  // replaces v when set
    std::function<std::shared_ptr<MLMultiArray>()> encoderOutput;  // replaces token_embeds when set

    // Records copies, since a kept pointer would show later values if the caller reused an array
    // for its next step.
    static Outputs copyInputs(const coreml::MLFeatureProvider& inputs, std::initializer_list<const char*> names) {
        Outputs copies;
        for (const char* name : names) copies[name] = MLMultiArray::makeCopy(*inputs.multiArray(name));
        return copies;
    }

    QuorTtsSynthesizer::Model encoder() {
        coreml::MLModelDescription description;
        description.inputs = {arrayFeature("tokens", {1, 256}, MLMultiArrayDataType::int32),
                              arrayFeature("padding_mask", {1, 256})};
        description.outputs = {arrayFeature("token_embeds", {1, 256, dim})};
        return testsupport::makeFunctionModel(description, [this](const coreml::MLFeatureProvider& inputs, auto*) {
            {
                std::lock_guard lock(mutex);
                encoderInputs.push_back(copyInputs(inputs, {"tokens", "padding_mask"}));
            }
            // The override is consulted after the inputs are recorded, so a forced failure still
            // leaves them to look at.
            if (encoderOutput) return Outputs{{"token_embeds", encoderOutput()}};
            auto embeds = floatArray({1, 256, dim});
            for (std::int64_t slot = 0; slot < 256; ++slot) {
                // Writes one value across the whole row, so any bin of a later frame reveals which
                // slot it came from.
                std::fill_n(embeds->dataAs<float>() + slot * dim, dim, embeddingStep * static_cast<float>(slot));
            }
            return Outputs{{"token_embeds", embeds}};
        });
    }

    QuorTtsSynthesizer::Model decoder() {
        coreml::MLModelDescription description;
        description.inputs = {arrayFeature("t", {1}),
                              arrayFeature("x", {1, canvas, dim}),
                              arrayFeature("text_condition", {1, canvas, dim}),
                              arrayFeature("speech_condition", {1, canvas, dim}),
                              arrayFeature("guidance_scale", {1}),
                              arrayFeature("padding_mask", {1, canvas})};
        description.outputs = {arrayFeature("v", {1, canvas, dim})};
        return testsupport::makeFunctionModel(description, [this](const coreml::MLFeatureProvider& inputs, auto*) {
            {
                std::lock_guard lock(mutex);
                decoderInputs.push_back(copyInputs(
                    inputs, {"t", "x", "text_condition", "speech_condition", "guidance_scale", "padding_mask"}));
            }
            if (decoderOutput) return Outputs{{"v", decoderOutput()}};
            const float t = inputs.multiArray("t")->dataAs<float>()[0];
            const float* x = inputs.multiArray("x")->dataAs<float>();
            const float* c = inputs.multiArray("text_condition")->dataAs<float>();
            auto v = floatArray({1, canvas, dim});
            // The division is defined because the last step starts at t = 0.6. There v = (c − x) /
            // 0.4, and a step of 0.4 along v lands exactly on c.
            for (std::int64_t i = 0; i < canvas * dim; ++i) v->dataAs<float>()[i] = (c[i] - x[i]) / (1.0F - t);
            return Outputs{{"v", v}};
        });
    }

    // The bucket fixes both shapes. For 282 the mel has 282 frames and the audio 282 × 512 =
    // 144,384 samples.
    QuorTtsSynthesizer::Model vocoder(std::int64_t bucket) {
        coreml::MLModelDescription description;
        description.inputs = {arrayFeature("mel", {1, dim, bucket})};
        description.outputs = {arrayFeature("audio", {1, 1, bucket * 512})};
        return testsupport::makeFunctionModel(description, [this, bucket](const coreml::MLFeatureProvider& inputs,
                                                                          auto*) {
            {
                std::lock_guard lock(mutex);
                vocoderMels.push_back(MLMultiArray::makeCopy(*inputs.multiArray("mel")));
            }
            auto audio = floatArray({1, 1, bucket * 512});
            for (std::int64_t i = 0; i < bucket * 512; ++i) audio->dataAs<float>()[i] = audioValue(i);
            return Outputs{{"audio", audio}};
        });
    }

    // The lambdas hold a pointer to this Rig, which must therefore outlive the synthesizer and any
    // model it hands out.
    QuorTtsSynthesizer synthesizer() {
        return QuorTtsSynthesizer(QuorTtsSynthesizer::Models{
            [this] { ++modelRequests; return encoder(); },
            [this] { ++modelRequests; return decoder(); },
            [this](std::int64_t bucket) {
                ++modelRequests;
                // The lock is still held while vocoder() builds the model, which works because the
                // model's callback takes the mutex only when it runs. The mutex is not recursive,
                // so running the model here would deadlock.
                std::lock_guard lock(mutex);
                vocoderBuckets.push_back(bucket);
                return vocoder(bucket);
            }});
    }
};

// The pointer belongs to the recorded array and is valid as long as that record exists.
const float* floats(const Outputs& inputs, const std::string& name) {
    return inputs.at(name).multiArrayValue()->dataAs<float>();
}

// Follows one utterance through every stage. An even two frames per token keeps each expected
// index easy to work out by hand.
TEST(QuorTtsSynthesizerTest, FillsTheCanvasRunsFourStepsAndRendersTheNewFramesAtThePromptsLoudness) {
    Rig rig;
    rig.audioValue = [](std::int64_t i) { return i % 2 == 0 ? 3.0F : 0.8F; };  // one clipped, one not
    const auto prompt = tone(24'000, 0.05F);  // P = 94, doubled before analysis
    testsupport::LogCapture log;

    // G = ceil(94 / 47 × 94) = 188, F = 282, B = 141: two frames per token, no pad frame.
    const auto result = rig.synthesizer().synthesize(ids(47), ids(94, 100), prompt, 1.0F, 7);

    EXPECT_EQ(result.sampleRate, 48'000);
    EXPECT_EQ(result.promptFrames, 94);
    EXPECT_EQ(result.generatedFrames, 188);
    EXPECT_EQ(result.featuresLength, 282);
    // One frame fewer than generated is rendered: (188 − 1) × 512 = 95,744 samples.
    ASSERT_EQ(result.samples.size(), 187U * 512U);
    // The order matters. Halving first would give 1.5, which clips to 1.0 instead of 0.5.
    EXPECT_FLOAT_EQ(result.samples[0], 0.5F);  // 3 clipped to 1, then halved
    EXPECT_FLOAT_EQ(result.samples[1], 0.4F);
    EXPECT_TRUE(log.contains("QuorTTS synth: prompt 94 frames, generated 188 frames (bucket 282), 95744 samples @48kHz",
                             "QuorTtsSynthesizer"));

    ASSERT_EQ(rig.encoderInputs.size(), 1U);
    // Prompt ids take slots 0 to 46, text ids slots 47 to 140, and zeros fill the remaining slots
    // up to 255.
    const auto& tokens = *rig.encoderInputs[0].at("tokens").multiArrayValue();
    const float* tokenMask = floats(rig.encoderInputs[0], "padding_mask");
    EXPECT_EQ(tokens.value(0).int64Value(), 1);
    EXPECT_EQ(tokens.value(46).int64Value(), 47);
    EXPECT_EQ(tokens.value(47).int64Value(), 100);
    EXPECT_EQ(tokens.value(140).int64Value(), 193);
    EXPECT_EQ(tokens.value(141).int64Value(), 0);
    // In both masks 0 marks a slot in use and 1 marks padding.
    EXPECT_EQ(tokenMask[140], 0.0F);
    EXPECT_EQ(tokenMask[141], 1.0F);
    EXPECT_EQ(tokenMask[255], 1.0F);

    ASSERT_EQ(rig.decoderInputs.size(), 4U);
    // The start times of four steps that are equal in u but not in t. With u = 0, 1/4, 1/2, 3/4
    // they fit t = 0.5u / (1 − 0.5u): for u = 1/4 that is 0.125 / 0.875 = 1/7, and u = 1 would
    // give 1.
    const double expectedTimes[] = {0.0, 1.0 / 7.0, 1.0 / 3.0, 0.6};
    QuorTtsMelExtractor extractor;
    // Repeats the gain the synthesizer applies to a quiet prompt, here 0.1 / 0.05 = 2, so that
    // both mels come from the same samples.
    std::vector<float> doubled(prompt);
    for (float& sample : doubled) sample *= 2.0F;
    const auto promptMel = extractor.extract(doubled);
    // Time and state move on from step to step, while the conditions, the mask and the guidance
    // scale must be the same in all four.
    for (std::size_t step = 0; step < 4; ++step) {
        const auto& inputs = rig.decoderInputs[step];
        SCOPED_TRACE(step);
        EXPECT_NEAR(floats(inputs, "t")[0], expectedTimes[step], 1e-6);
        EXPECT_EQ(floats(inputs, "guidance_scale")[0], 3.0F);
        const float* text = floats(inputs, "text_condition");
        const float* speech = floats(inputs, "speech_condition");
        const float* mask = floats(inputs, "padding_mask");
        EXPECT_FLOAT_EQ(text[5 * dim], embeddingStep * 2);  // frame 5 → token 2
        // The last frame in use belongs to the last token, 281 / 2 = 140, and is checked in its
        // last bin to show that whole rows are copied.
        EXPECT_FLOAT_EQ(text[281 * dim + 99], embeddingStep * 140);
        EXPECT_EQ(text[282 * dim], 0.0F);
        // The decoder sees the prompt's mel scaled by 0.1, in the prompt frames alone. From frame
        // 94 on the speech condition is zero, because those frames are to be generated.
        EXPECT_NEAR(speech[93 * dim + 40], 0.1F * promptMel[93][40], 1e-5);
        EXPECT_EQ(speech[94 * dim], 0.0F);
        EXPECT_EQ(mask[281], 0.0F);
        EXPECT_EQ(mask[282], 1.0F);
        EXPECT_EQ(floats(inputs, "x")[282 * dim], 0.0F);  // nothing beyond the canvas in use
    }

    // The solver lands on the decoder's target; the vocoder gets its new frames unscaled and
    // bin-major, and the silence floor after them.
    ASSERT_EQ(rig.vocoderBuckets, std::vector<std::int64_t>{282});
    const auto& mel = *rig.vocoderMels.at(0);
    EXPECT_EQ(mel.shape(), (MLMultiArray::Shape{1, dim, 282}));
    // The factor 10 undoes the 0.1 scaling of the decoder's side, so slot 47 gives 10 × 0.01 × 47
    // = 4.7.
    EXPECT_NEAR(mel.value({0, 0, 0}).doubleValue(), 10.0 * embeddingStep * 47, 1e-4);  // frame 94 → token 47
    // New frame 187 is frame 281 overall, hence token 140 and the value 14.
    EXPECT_NEAR(mel.value({0, 99, 187}).doubleValue(), 10.0 * embeddingStep * 140, 1e-4);
    // Only 188 of the bucket's 282 frames are new. Both ends of the remainder, 188 and 281, are
    // checked.
    EXPECT_NEAR(mel.value({0, 50, 188}).doubleValue(), -16.118095, 1e-5);
    EXPECT_NEAR(mel.value({0, 50, 281}).doubleValue(), -16.118095, 1e-5);
}

// Many cases break several rules at once, so the expected message also fixes which check comes
// first. The first case, for instance, lacks ids, text and samples and has a speed of zero, yet
// must complain about the prompt ids.
TEST(QuorTtsSynthesizerTest, InputFailuresComeInOrderBeforeAnyModelIsAsked) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto oneSecond = tone(24'000);  // 94 frames
    std::vector<float> nanPrompt(oneSecond);
    // One NaN among 24,000 samples is enough for the whole prompt to be refused as silent.
    nanPrompt[10] = nan;
    struct Case {
        const char* name;
        std::vector<std::int64_t> promptIds;
        std::vector<std::int64_t> textIds;
        std::vector<float> audio;
        float speed;
        Kind kind;
        const char* message;
    };
    // Some limits worked out: 120,000 samples give 469 frames, and 469 / 0.844 rounds up to 556,
    // so F = 1025. With 278 frames at half speed G is also 556, but F = 834 fits, which leaves the
    // bucket limit to object. A speed of 1e-30 asks for about 9.4e31 frames, more than a 64-bit
    // integer holds, and must still end in the length error. For that reason its case checks just
    // the start of the message.
    const std::vector<Case> cases = {
        {"no prompt ids", {}, {}, {}, 0.0F, Kind::tokenizerFailed, "prompt produced no tokens"},
        {"no text ids", {1}, {}, {}, 0.0F, Kind::tokenizerFailed, "text produced no tokens"},
        {"no samples", {1}, {1}, {}, 0.0F, Kind::invalidPromptAudio, "no samples"},
        {"zero speed", {1}, {1}, std::vector<float>(10), 0.0F, Kind::invalidPromptAudio,
         "speed must be > 0 (got 0.0)"},
        {"negative speed", {1}, {1}, std::vector<float>(10), -1.5F, Kind::invalidPromptAudio,
         "speed must be > 0 (got -1.5)"},
        {"speed not a number", {1}, {1}, std::vector<float>(10), nan, Kind::invalidPromptAudio,
         "speed must be > 0 (got nan)"},
        {"silent", {1}, {1}, std::vector<float>(10), 1.0F, Kind::invalidPromptAudio, "prompt audio is silent"},
        {"not a number", ids(300), {1}, nanPrompt, 1.0F, Kind::invalidPromptAudio, "prompt audio is silent"},
        {"127 samples", ids(300), {1}, tone(127), 1.0F, Kind::invalidPromptAudio,
         "prompt too short for one mel frame"},
        {"256 ids", ids(128), ids(128), oneSecond, 1.0F, Kind::inputTooLong,
         "prompt + text tokens 256 + pad slot > 256"},
        {"F = 1025", {1}, {1}, tone(120'000), 0.8440F, Kind::inputTooLong,
         "features length 1025 > 1024 frames (shorter text or shorter prompt required)"},
        {"tiny speed", {1}, {1}, oneSecond, 1e-30F, Kind::inputTooLong, "features length "},
        {"G = 1", ids(94), {1}, oneSecond, 1.0F, Kind::tokenizerFailed,
         "estimated only 1 generated frames — text too short"},
        {"G = 556", {1}, {1}, tone(samplesForFrames(278)), 0.5F, Kind::inputTooLong,
         "generated frames 556 exceed the largest vocoder bucket (555)"},
        {"id beyond 32 bits", {1}, {std::int64_t{1} << 31}, oneSecond, 1.0F, Kind::tokenizerFailed,
         "token id 2147483648 is outside the 32-bit range"},
    };
    Rig rig;
    const auto synthesizer = rig.synthesizer();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_THAT([&] { synthesizer.synthesize(testCase.promptIds, testCase.textIds, testCase.audio, testCase.speed, 1); },
                    ThrowsKind<QuorTtsError>(testCase.kind, WhatIs(HasSubstr(testCase.message))));
    }
    // One Rig serves all cases, so this single zero covers every one of them.
    EXPECT_EQ(rig.modelRequests.load(), 0);
}

// Checks values at the edges of the limits. G = 282 still fits the small vocoder and G = 283 needs
// the large one.
TEST(QuorTtsSynthesizerTest, FrameBudgetPicksTheBucketAndCropsTheOutput) {
    struct Case {
        const char* name;
        std::int64_t promptSamples;
        std::int64_t promptIds;
        std::int64_t textIds;
        float speed;
        std::int64_t promptFrames;
        std::int64_t generated;
        std::int64_t bucket;
    };
    // Three of the rows worked out: 469 / 0.8455 rounds up to 555, so F is exactly 1024. 469 / 128
    // × 127 rounds up to 466, and 255 ids still leave one slot for the pad. 200,000 samples are
    // cut to 120,000, five seconds at 24 kHz, which gives 469 frames again.
    const std::vector<Case> cases = {
        {"G = 2", 24'000, 94, 2, 1.0F, 94, 2, 282},
        {"G = 282", 24'000, 1, 3, 1.0F, 94, 282, 282},
        {"G = 283", samplesForFrames(283), 1, 1, 1.0F, 283, 283, 555},
        {"F = 1024", 120'000, 1, 1, 0.8455F, 469, 555, 555},
        {"255 ids", 120'000, 128, 127, 1.0F, 469, 466, 555},
        {"200,000 samples cut to 5 s", 200'000, 1, 1, 1.0F, 469, 469, 555},
        {"speed 1", 24'000, 47, 94, 1.0F, 94, 188, 282},
        {"speed 2", 24'000, 47, 94, 2.0F, 94, 94, 282},
        {"speed 0.5", 24'000, 47, 94, 0.5F, 94, 376, 555},
    };
    Rig rig;
    const auto synthesizer = rig.synthesizer();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The Rig is shared by all rows, so the bucket of the previous one has to go.
        rig.vocoderBuckets.clear();
        const auto result = synthesizer.synthesize(ids(testCase.promptIds), ids(testCase.textIds),
                                                   tone(testCase.promptSamples), testCase.speed, 3);
        EXPECT_EQ(result.promptFrames, testCase.promptFrames);
        EXPECT_EQ(result.generatedFrames, testCase.generated);
        EXPECT_EQ(result.featuresLength, testCase.promptFrames + testCase.generated);
        EXPECT_EQ(rig.vocoderBuckets, std::vector<std::int64_t>{testCase.bucket});
        EXPECT_EQ(result.samples.size(), static_cast<std::size_t>((testCase.generated - 1) * 512));
        // The prompt's rms is 0.2, already above the 0.1 that quiet prompts are raised to, so no
        // gain has to be undone.
        EXPECT_EQ(result.samples.front(), 0.5F);  // a loud prompt leaves the output alone
    }
}

TEST(QuorTtsSynthesizerTest, SeededNoiseIsRepeatableAndSeedZeroIsTheFixedSeed) {
    Rig rig;
    // With a velocity of zero the four steps change nothing, and the vocoder's input shows the
    // starting noise itself.
    rig.decoderOutput = [] { return floatArray({1, canvas, dim}); };  // v = 0: the state stays the noise
    rig.audioValue = [](std::int64_t) { return 0.25F; };
    const auto synthesizer = rig.synthesizer();
    // Returns the vocoder's input for one seed with everything else held constant, so any
    // difference comes from the seed.
    const auto noiseFor = [&](std::uint64_t seed) {
        rig.vocoderMels.clear();
        synthesizer.synthesize(ids(47), ids(94, 100), tone(24'000), 1.0F, seed);
        return testsupport::valuesOf(*rig.vocoderMels.at(0));
    };
    // Seed 0 is replaced by this value, so the two must give the same noise.
    const auto fixed = noiseFor(0xDEADBEEFCAFEBABEULL);
    EXPECT_EQ(noiseFor(0), fixed);
    EXPECT_EQ(noiseFor(42), noiseFor(42));
    EXPECT_NE(noiseFor(42), fixed);

    // Standard normal values, ten times over in the vocoder's input.
    double sum = 0.0;
    double sumOfSquares = 0.0;
    std::size_t count = 0;
    for (std::int64_t bin = 0; bin < dim; ++bin) {
        for (std::int64_t frame = 0; frame < 188; ++frame) {
            // The mel is stored bin by bin with 282 frames to a bin, so the bucket is the stride.
            // The loop stops at 188 because the silence floor after the new frames would spoil the
            // statistics.
            const double value = fixed[static_cast<std::size_t>(bin * 282 + frame)] / 10.0;
            sum += value;
            sumOfSquares += value * value;
            ++count;
        }
    }
    // For 18,800 standard normal values the mean strays by about 0.007 and the mean square by
    // about 0.01, so 0.05 leaves ample room. The seed is fixed, so the result does not vary
    // between runs.
    EXPECT_NEAR(sum / count, 0.0, 0.05);
    EXPECT_NEAR(sumOfSquares / count, 1.0, 0.05);
}

TEST(QuorTtsSynthesizerTest, ModelFailuresNameTheirStage) {
    // The shape and strides are right but the element type is not, so reading the buffer as 32-bit
    // floats would give nonsense.
    const auto half = [] {
        return MLMultiArray::make({1, canvas, dim}, MLMultiArrayDataType::float16);
    };
    // The right shape and type with every stride doubled, so neighbouring values lie two apart and
    // a row cannot be copied as one block.
    const auto strided = [] {
        return MLMultiArray::make({1, canvas, dim}, MLMultiArrayDataType::float32, {canvas * dim * 2, dim * 2, 2});
    };
    struct Case {
        const char* name;
        // Applied to a new Rig for each case, so an override from one case does not reach the
        // next.
        std::function<void(Rig&)> arrange;
        std::int64_t promptFrames;
        Kind kind;
        const char* message;
    };
    // The read sizes come from the budget. The decoder must give F = 94 + 188 = 282 rows, and the
    // encoder 47 + 94 = 141 token rows plus one for the pad, which makes 141 rows one too few. The
    // flat array has as many values as 256 × 100 but no row dimension. In the last case 3 prompt
    // frames and 10 ids on each side give G = 3, so F = 6 must cover 20 tokens.
    const std::vector<Case> cases = {
        {"half-precision velocity", [&](Rig& rig) { rig.decoderOutput = half; }, 94, Kind::inferenceFailed,
         "QuorTTS inference failed at FmDecoder step 0: unexpected output layout: shape [1, 1024, 100] strides "
         "[102400, 100, 1] dtype 65552 for 282×100 read"},
        {"strided velocity", [&](Rig& rig) { rig.decoderOutput = strided; }, 94, Kind::inferenceFailed,
         "FmDecoder step 0: unexpected output layout: shape [1, 1024, 100] strides [204800, 200, 2] dtype 65568"},
        {"too few embedding rows", [&](Rig& rig) { rig.encoderOutput = [] { return floatArray({1, 141, dim}); }; }, 94,
         Kind::inferenceFailed, "TextEncoder: unexpected output layout: shape [1, 141, 100]"},
        {"a flat embedding", [&](Rig& rig) { rig.encoderOutput = [] { return floatArray({25'600}); }; }, 94,
         Kind::inferenceFailed, "for 142×100 read"},
        {"fewer frames than ids", [](Rig&) {}, 3, Kind::degenerateDuration,
         "features length 6 < token count 20 yields < 1 frame per token"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Rig rig;
        testCase.arrange(rig);
        const std::int64_t promptIds = testCase.promptFrames == 3 ? 10 : 47;
        const std::int64_t textIds = testCase.promptFrames == 3 ? 10 : 94;
        EXPECT_THAT([&] {
            rig.synthesizer().synthesize(ids(promptIds), ids(textIds), tone(samplesForFrames(testCase.promptFrames)),
                                         1.0F, 1);
        }, ThrowsKind<QuorTtsError>(testCase.kind, WhatIs(HasSubstr(testCase.message))));
        // The fault stops the run before the vocoder is given anything, so no audio is made from
        // unusable values.
        EXPECT_TRUE(rig.vocoderMels.empty());
    }
}

TEST(QuorTtsSynthesizerTest, CopyRowsStepsTheRowStrideAndKeepsLeadingIndicesAtZero) {
    // Two leading blocks of 3 rows padded to 5 values; only the first block is read.
    auto array = MLMultiArray::make({2, 3, 4}, MLMultiArrayDataType::float32, {15, 5, 1});
    // Each cell, padding included, holds its own offset, so a copied value tells where it was
    // read.
    for (std::int64_t i = 0; i < array->storageCount(); ++i) array->dataAs<float>()[i] = static_cast<float>(i);
    std::vector<float> rows(6);
    QuorTtsSynthesizer::copyRows(*array, rows.data(), 2, 3, "probe");
    // The second row starts at offset 5, the row stride. Packing by the row length of 4 would give
    // 4, 5, 6, and by the 3 values copied 3, 4, 5.
    EXPECT_EQ(rows, (std::vector<float>{0, 1, 2, 5, 6, 7}));
}

// Puts the synthesizer on bundles read from disk through the store, so names, shapes and model
// loading are covered together.
TEST(QuorTtsSynthesizerTest, RunsOnBundlesLoadedByTheStore) {
    testsupport::TemporaryDirectory directory;
    testsupport::TinyQuorTtsBundles::writeRepository(directory.path() / "quortts");
    auto store = std::make_shared<QuorTtsModelStore>(directory.path(), "gpu", std::nullopt);
    store->loadIfNeeded();

    // P = 94, Pt = 47, Tt = 94: G = 188 and two frames per token, so new frame j ends on the
    // embedding of token (94 + j) / 2, whose id is that slot + 1.
    const auto result = QuorTtsSynthesizer(store).synthesize(ids(47), ids(94, 48), tone(24'000), 1.0F, 5);

    EXPECT_EQ(result.generatedFrames, 188);
    ASSERT_EQ(result.samples.size(), 187U * 512U);
    // Worked out for two of them: frame 0 gives (94 + 0) / 2 + 1 = 48 and a sample of 0.048, and
    // frame 186 gives 280 / 2 + 1 = 141 and 0.141.
    for (const std::int64_t frame : {0, 1, 100, 186}) {
        SCOPED_TRACE(frame);
        const double id = static_cast<double>((94 + frame) / 2 + 1);
        // The mel value 10 × 0.01 × id in every bin, times 0.01 in the vocoder.
        EXPECT_NEAR(result.samples[static_cast<std::size_t>(frame)], 0.001 * id, 1e-4);
    }
    // Sample 200 stands for mel frame 200, past the 188 new ones, so the silence floor appears
    // scaled by 0.01.
    EXPECT_NEAR(result.samples[200], 0.01 * -16.118095, 1e-4);  // the silence after the new frames
    // The tiny vocoder gives one value per mel frame and starts over after the bucket's 282
    // frames.
    EXPECT_EQ(result.samples[282], result.samples[0]);
}

// The ids and the prompt are valid, so the input checks pass and the error comes from asking the
// store for a model. Building the synthesizer on an unloaded store does not fail by itself.
TEST(QuorTtsSynthesizerTest, AStoreThatHasNotLoadedGivesNotInitialized) {
    testsupport::TemporaryDirectory directory;
    QuorTtsSynthesizer synthesizer(std::make_shared<QuorTtsModelStore>(directory.path(), "gpu", std::nullopt));
    EXPECT_THAT([&] { synthesizer.synthesize(ids(47), ids(94, 100), tone(24'000), 1.0F, 1); },
                ThrowsKind<QuorTtsError>(Kind::notInitialized,
                                         WhatIs("QuorTTS is not initialized. Call initialize() first.")));
}

}  // namespace
}  // namespace sonwright
