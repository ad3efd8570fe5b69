// The recogniser over scripted in-process models (window cutting, masks, the greedy loop and
// its limits, refused outputs) and over the tiny model set in the real format (a recording
// with loud and quiet stretches, from samples and from a WAV file).
#include "sonwright/asr/canary/CanaryManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <numbers>

#include "coreml/Float16.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/asr/canary/CanaryConfig.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/AudioConverterError.hpp"
#include "support/AudioFixtures.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyCanaryBundles.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Dictionary = coreml::MLDictionaryFeatureProvider::Dictionary;
using testsupport::arrayFeature;
using testsupport::arrayOf;
using testsupport::ThrowsKind;
using testsupport::ErrorProperty;
using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;

constexpr std::int64_t kVocabulary = 20;
constexpr std::int64_t kHidden = CanaryConfig::encoderHidden;
constexpr std::int64_t kFrames = CanaryConfig::encoderFrames;

// In-process models whose outputs a test scripts and whose inputs it records.
struct ScriptedCanary {
    // Tokens the projection gives, one per call; the end token once they run out.
    std::deque<std::int64_t> tokens;
    std::optional<std::int64_t> encoderLength = kFrames;  // none: no "encoder_length" output
    std::int64_t encoderOutputFrames = kFrames;
    std::optional<MLMultiArray::Shape> inputIdsShape = MLMultiArray::Shape{1, 16};  // none: not declared
    std::int64_t decoderOutputLength = 16;
    std::string droppedOutput;  // an output name the models leave out

    // (audio_length, first sample) of every preprocessor call.
    std::vector<std::pair<std::int64_t, float>> windows;
    std::vector<std::vector<double>> encoderMasks;
    int projectionCalls = 0;

    Dictionary without(Dictionary outputs) const {
        outputs.erase(droppedOutput);
        return outputs;
    }

    CanaryModels models(const std::filesystem::path& folder) {
        using coreml::MLModelDescription;
        CanaryModels result;
        result.preprocessor = testsupport::makeFunctionModel(
            MLModelDescription{.inputs = {arrayFeature("audio_signal", {1, CanaryConfig::maxSamples}),
                                          arrayFeature("audio_length", {1}, MLMultiArrayDataType::int32)}},
            [this](const coreml::MLFeatureProvider& in, coreml::MLState*) {
                const auto signal = in.multiArray("audio_signal");
                windows.emplace_back(in.multiArray("audio_length")->value(0).int64Value(), signal->value(0).floatValue());
                return without({{"processed", arrayOf({1, 1, 1}, {0.0})},
                                {"processed_length", arrayOf({1}, {1501}, MLMultiArrayDataType::int32)}});
            });
        result.encoder = testsupport::makeFunctionModel(
            MLModelDescription{.inputs = {arrayFeature("features", {}),
                                          arrayFeature("features_length", {1}, MLMultiArrayDataType::int32)}},
            [this](const coreml::MLFeatureProvider&, coreml::MLState*) {
                Dictionary outputs{{"encoder", MLMultiArray::make({1, kHidden, encoderOutputFrames}, MLMultiArrayDataType::float32)}};
                if (encoderLength) outputs["encoder_length"] = arrayOf({1}, {double(*encoderLength)}, MLMultiArrayDataType::int32);
                return without(outputs);
            });
        coreml::MLModelDescription decoder;
        if (inputIdsShape) decoder.inputs.push_back(arrayFeature("input_ids", *inputIdsShape, MLMultiArrayDataType::int32));
        result.decoder = testsupport::makeFunctionModel(decoder, [this](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            encoderMasks.push_back(testsupport::valuesOf(*in.multiArray("encoder_mask")));
            return without({{"decoder", MLMultiArray::make({1, decoderOutputLength, kHidden}, MLMultiArrayDataType::float32)}});
        });
        result.projection = testsupport::makeFunctionModel({}, [this](const coreml::MLFeatureProvider&, coreml::MLState*) {
            ++projectionCalls;
            std::vector<double> logits(kVocabulary, 0.0);
            logits[tokens.empty() ? CanaryConfig::eosId : tokens.front()] = 1.0;
            if (!tokens.empty()) tokens.pop_front();
            return without({{"logits", arrayOf({1, kVocabulary}, logits)}});
        });
        std::ofstream(folder / "vocab.json")
            << R"({"1": "<|en|>", "3": "<|endoftext|>", "5": "\u2581the", "6": "\u2581quick", "7": "<|pnc|>", "8": "\u2581brown"})";
        result.tokenizer = std::make_shared<const Tokenizer>(folder / "vocab.json");
        return result;
    }
};

class CanaryManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<CanaryManager> manager(std::vector<std::int32_t> prompt = {4, 1}) {
        return std::make_unique<CanaryManager>(script_.models(folder_.path()), std::move(prompt));
    }

    testsupport::TemporaryDirectory folder_;
    ScriptedCanary script_;
};

TEST_F(CanaryManagerTest, CutsLongAudioIntoWindowsTwelveSecondsApart) {
    const std::vector<std::pair<std::int64_t, Windows>> cases = {
        {0, {{0, 0}}},
        {240'000, {{0, 240'000}}},
        {240'001, {{0, 240'000}, {192'000, 240'001}}},
        {432'000, {{0, 240'000}, {192'000, 432'000}}},
        {432'001, {{0, 240'000}, {192'000, 432'000}, {384'000, 432'001}}},
    };
    for (const auto& [count, expected] : cases) {
        SCOPED_TRACE(count);
        EXPECT_EQ(CanaryManager::windows(count), expected);
    }

    // Each window reaches the preprocessor with its own samples and length.
    std::vector<float> audio(432'001);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
    EXPECT_EQ(manager()->transcribe(audio), "");
    const std::vector<std::pair<std::int64_t, float>> seen{{240'000, 0.0F}, {240'000, 192'000.0F}, {48'001, 384'000.0F}};
    EXPECT_EQ(script_.windows, seen);
}

TEST_F(CanaryManagerTest, GeneratesAtMostTheDecoderLengthLessThePrompt) {
    struct Case {
        std::optional<MLMultiArray::Shape> inputIds;
        std::size_t promptLength;
        int expectedTokens;
    };
    const std::vector<Case> cases = {
        {MLMultiArray::Shape{1, 64}, 10, 54},
        {std::nullopt, 10, 118},            // no "input_ids" declared: 128 positions
        {MLMultiArray::Shape{}, 10, 118},   // declared without a shape
        {MLMultiArray::Shape{1, 10}, 10, 0},  // the prompt fills the sequence
    };
    for (const auto& c : cases) {
        script_ = ScriptedCanary{};
        script_.inputIdsShape = c.inputIds;
        script_.decoderOutputLength = 128;
        script_.tokens.assign(200, 5);
        auto recogniser = manager(std::vector<std::int32_t>(c.promptLength, 1));
        const std::string text = recogniser->transcribe(std::vector<float>(1'000));
        EXPECT_EQ(script_.projectionCalls, c.expectedTokens);
        EXPECT_EQ(text.size(), c.expectedTokens == 0 ? 0U : std::size_t(c.expectedTokens) * 4 - 1);  // "the the …"
    }
}

TEST_F(CanaryManagerTest, TextDropsSpecialTokensAndStopsAtTheEndToken) {
    script_.tokens = {7, 5, 6, 1, 8, 3, 5};
    EXPECT_EQ(manager()->transcribe(std::vector<float>(16'000)), "the quick brown");
    EXPECT_EQ(script_.projectionCalls, 6);

    script_ = ScriptedCanary{};
    script_.tokens = {3, 5, 6};  // the end token first: the window says nothing
    EXPECT_EQ(manager()->transcribe(std::vector<float>(16'000)), "");
    EXPECT_EQ(script_.projectionCalls, 1);
}

TEST_F(CanaryManagerTest, EncoderMaskUnmasksTheValidFramesAndAlwaysOne) {
    const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> cases = {
        {0, 1}, {-5, 1}, {40, 40}, {188, 188}, {500, 188}, {std::nullopt, 188}};
    for (const auto& [length, unmasked] : cases) {
        script_ = ScriptedCanary{};
        script_.encoderLength = length;
        script_.tokens = {5};
        manager()->transcribe(std::vector<float>(100));
        ASSERT_EQ(script_.encoderMasks.size(), 2U);
        std::vector<double> expected(kFrames, 0.0);
        std::fill_n(expected.begin(), unmasked, 1.0);
        EXPECT_EQ(script_.encoderMasks[0], expected) << (length ? *length : -1);
    }
}

TEST_F(CanaryManagerTest, ContextIsTimeMajorWhateverTheEncoderLayout) {
    // Half-precision frames behind padded strides: element (h, t) at 200 h + t.
    const MLMultiArray::Shape shape{1, kHidden, kFrames};
    auto encoder = MLMultiArray::make(shape, MLMultiArrayDataType::float16, {kHidden * 200, 200, 1});
    const auto value = [](std::int64_t h, std::int64_t t) { return static_cast<float>((h * 7 + t * 3) % 512); };
    for (std::int64_t h = 0; h < kHidden; ++h) {
        for (std::int64_t t = 0; t < kFrames; ++t) encoder->setValue({0, h, t}, value(h, t));
    }
    const auto [embeddings, mask] = CanaryManager::makeDecoderContext(*encoder, 3);
    ASSERT_EQ(embeddings->shape(), (MLMultiArray::Shape{1, kFrames, kHidden}));
    for (std::int64_t t = 0; t < kFrames; ++t) {
        for (std::int64_t h = 0; h < kHidden; ++h) {
            ASSERT_EQ(embeddings->value({0, t, h}).floatValue(), value(h, t)) << t << ", " << h;
        }
    }
    EXPECT_EQ(testsupport::valuesOf(*mask), [] {
        std::vector<double> expected(kFrames, 0.0);
        std::fill_n(expected.begin(), 3, 1.0);
        return expected;
    }());
}

TEST_F(CanaryManagerTest, MissingOrShortOutputsAreRefusedNamingThem) {
    const std::vector<std::pair<std::string, std::string>> missing = {
        {"processed", "Canary preprocessor produced no `processed`"},
        {"processed_length", "Canary preprocessor produced no `processed`"},
        {"encoder", "Canary encoder produced no `encoder`"},
        {"decoder", "Canary decoder produced no `decoder`"},
        {"logits", "Canary projection produced no `logits`"},
    };
    for (const auto& [output, message] : missing) {
        script_ = ScriptedCanary{};
        script_.droppedOutput = output;
        EXPECT_THAT([&] { manager()->transcribe(std::vector<float>(100)); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, message)));
    }

    script_ = ScriptedCanary{};
    script_.encoderOutputFrames = 100;
    EXPECT_THAT([&] { manager()->transcribe(std::vector<float>(100)); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     ErrorProperty(&ASRError::message, testing::StartsWith("Canary encoder output `encoder` has shape [1, 1024, 100]"))));
    script_ = ScriptedCanary{};
    script_.decoderOutputLength = 15;
    EXPECT_THAT([&] { manager()->transcribe(std::vector<float>(100)); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     ErrorProperty(&ASRError::message, testing::StartsWith("Canary decoder output `decoder` has shape [1, 15, 1024]"))));
}

TEST_F(CanaryManagerTest, RefusesAnEmptyPromptAndMissingModels) {
    EXPECT_THAT([&] { manager({}); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, testing::HasSubstr("prompt is empty"))));
    auto models = script_.models(folder_.path());
    models.projection.reset();
    EXPECT_THAT([&] { CanaryManager(models, {1}); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, "Canary projection is not loaded")));
}

// ---- The tiny model set in the real format ------------------------------------------------

// 27 s: a loud stretch (12 s), a soft one (12 s), then silence, so the three windows are
// loud, middle and quiet.
std::vector<float> recording() {
    std::vector<float> samples(432'001, 0.0F);
    for (std::size_t i = 0; i < 384'000; ++i) {
        const float amplitude = i < 192'000 ? 0.6F : 0.05F;
        samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(i) / 16'000));
    }
    return samples;
}

TEST(CanaryManagerBundleTest, JoinsTheWindowsOfARecordingFromSamplesAndFromAFile) {
    testsupport::TemporaryDirectory folder;
    testsupport::TinyCanaryBundles::write(folder.path());
    CanaryManager manager(CanaryModels::load(folder.path(), CanaryPrecision::int8), testsupport::TinyCanaryBundles::prompt);

    const auto samples = recording();
    EXPECT_EQ(manager.transcribe(std::span(samples).first(200'000)), "the quick brown fox jumps over");
    EXPECT_EQ(manager.transcribe(std::span(samples).subspan(200'000, 150'000)), "brown fox jumps over the lazy dog.");
    EXPECT_EQ(manager.transcribe(samples), "the quick brown fox jumps over the lazy dog.");

    // The same recording at 44.1 kHz in stereo, as 16-bit samples.
    std::vector<float> stereo;
    const auto resampled = [&] {
        std::vector<float> out;
        const auto count = static_cast<std::size_t>(std::llround(double(samples.size()) * 44'100 / 16'000));
        for (std::size_t k = 0; k < count; ++k) {
            const double position = double(k) * 16'000 / 44'100;
            out.push_back(0.6F * (position < 192'000 ? 1.0F : position < 384'000 ? 0.05F / 0.6F : 0.0F) *
                          static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * position / 16'000)));
        }
        return out;
    }();
    for (const float sample : resampled) stereo.insert(stereo.end(), {sample, sample});
    const auto wav = folder.path() / "recording.wav";
    testsupport::writeAudioFile(wav, stereo, 2, 44'100);
    EXPECT_EQ(manager.transcribe(wav), "the quick brown fox jumps over the lazy dog.");
}

}  // namespace
}  // namespace sonwright

namespace sonwright {
namespace {

TEST_F(CanaryManagerTest, AFileThatCannotBeReadIsReportedByTheConverter) {
    EXPECT_THAT([&] { manager()->transcribe(folder_.path() / "missing.wav"); },
                ThrowsKind<AudioConverterError>(AudioConverterError::Kind::fileReadFailed));
    EXPECT_TRUE(script_.windows.empty());
}

}  // namespace
}  // namespace sonwright
