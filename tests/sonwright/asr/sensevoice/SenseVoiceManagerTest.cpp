// The SenseVoice recogniser: bucket padding, the ids handed to the encoder, the frames decoded,
// CTC collapse and the splitting of tags, through scripted models and the tiny bundle set.
#include "sonwright/asr/sensevoice/SenseVoiceManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/AudioFixtures.hpp"
#include "support/FunctionModel.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyBucketedAsrBundles.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Dictionary = coreml::MLDictionaryFeatureProvider::Dictionary;
using testsupport::ErrorProperty;
using testsupport::makeFunctionModel;
using testsupport::ThrowsKind;
using testsupport::TinySenseVoiceBundles;
using testing::ElementsAre;

constexpr std::int64_t vocabularySize = TinySenseVoiceBundles::vocabularySize;

// The preprocessor gives `frames` frames; the encoder scores id `scripted[f]` at frame f of
// its bucket + 4 output frames (blank elsewhere) and keeps what it was given.
struct ScriptedSet {
    std::int64_t frames = 10;
    std::map<std::int64_t, int> scripted;
    std::string missingOutput;

    std::vector<std::int64_t> speechShape;
    std::vector<double> speech;
    // The recorded numbers start at -1 because 0 is a real language id; an encoder that was never
    // called cannot look like one that received the default.
    std::int64_t speechLength = -1;
    std::int64_t language = -1;
    std::int64_t textNorm = -1;

    // Takes the outputs by value and erases the named one. Erasing a name that is not there does
    // nothing, so "ctc_logits" affects only the encoder and "features" only the preprocessor.
    Dictionary without(Dictionary outputs) const {
        outputs.erase(missingOutput);
        return outputs;
    }

    // The closures keep a pointer to this object, so it must outlive the models and stay where it
    // is. They read the script when they are called, not when they are made.
    SenseVoiceModels models() {
        SenseVoiceModels models;
        models.preprocessor = makeFunctionModel({}, [this](const coreml::MLFeatureProvider&, coreml::MLState*) {
            auto features = MLMultiArray::make({1, frames, 560}, MLMultiArrayDataType::float32);
            // Real frames hold only ones, so they can be told from zero padding and their sum
            // equals the number of values.
            for (std::int64_t i = 0; i < features->count(); ++i) features->dataAs<float>()[i] = 1.0F;
            return without({{"features", features}});
        });
        models.encoder = makeFunctionModel({}, [this](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            speechShape = in.multiArray("speech")->shape();
            speech = testsupport::valuesOf(*in.multiArray("speech"));
            speechLength = in.multiArray("speech_lengths")->value(0).int64Value();
            language = in.multiArray("language")->value(0).int64Value();
            textNorm = in.multiArray("textnorm")->value(0).int64Value();
            const auto outputFrames = speechShape[1] + 4;
            auto logits = MLMultiArray::make({1, outputFrames, vocabularySize}, MLMultiArrayDataType::float32);
            for (std::int64_t f = 0; f < outputFrames; ++f) {
                const auto found = scripted.find(f);
                // Rows lie one after another, so frame f starts at f * vocabularySize. A frame
                // that is not scripted scores id 0, the blank.
                logits->dataAs<float>()[f * vocabularySize + (found == scripted.end() ? 0 : found->second)] = 1.0F;
            }
            return without({{"ctc_logits", logits}});
        });
        for (std::size_t id = 0; id < TinySenseVoiceBundles::pieces.size(); ++id) {
            models.vocabulary[static_cast<int>(id)] = TinySenseVoiceBundles::pieces[id];
        }
        return models;
    }
};

TEST(SenseVoiceConfigTest, BucketsAndPrecisionNames) {
    // A bucket includes its upper limit: 128 frames stay in 128, and 129 move on to 256. Zero
    // frames get the smallest bucket, and anything above 1800 stays in the largest.
    const std::vector<std::pair<std::int64_t, std::int64_t>> buckets = {
        {0, 128}, {128, 128}, {129, 256}, {1025, 1800}, {1800, 1800}, {5000, 1800}};
    for (const auto& [frames, bucket] : buckets) EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
    EXPECT_EQ(senseVoiceEncoderPrecisionFromRawValue("fp32"), SenseVoiceEncoderPrecision::fp32);
    EXPECT_EQ(senseVoiceEncoderPrecisionFromRawValue("INT8"), std::nullopt);
}

TEST(SenseVoiceManagerTest, ThreeHundredFramesUseBucket512AndDecodeAtMost304Frames) {
    ScriptedSet set;
    set.frames = 300;
    // The encoder returns 512 + 4 = 516 frames, but only 300 + 4 = 304 belong to real input,
    // numbers 0 to 303. Id 11 at frame 303 gives the "a", and id 12 at frame 304 must not appear.
    set.scripted = {{0, 2}, {303, 11}, {304, 12}};  // the last valid frame, then one past it
    SenseVoiceManager manager(set.models(), 3, 14);
    // The samples do not matter, since the scripted preprocessor ignores its input and always
    // reports the set number of frames.
    const auto result = manager.transcribeDetailed(std::vector<float>(16000, 0.0F));
    EXPECT_THAT(set.speechShape, ElementsAre(1, 512, 560));
    EXPECT_EQ(set.speechLength, 300);
    // The first 300 * 560 values are the real frames and the rest is padding. Checking both sums
    // catches padding in the wrong place as well as lost frames.
    EXPECT_EQ(std::accumulate(set.speech.begin() + 300 * 560, set.speech.end(), 0.0), 0.0);
    EXPECT_EQ(std::accumulate(set.speech.begin(), set.speech.begin() + 300 * 560, 0.0), 300.0 * 560);
    EXPECT_EQ(result.text, "a");
    EXPECT_EQ(result.language, "en");
    // The manager's ids reach the encoder; the defaults are 0 and 15.
    EXPECT_EQ(set.language, 3);
    EXPECT_EQ(set.textNorm, 14);
    // The second manager writes its ids into the same set, so the checks of 3 and 14 have to come
    // before this run.
    SenseVoiceManager defaults(set.models());
    defaults.transcribe(std::vector<float>(16000, 0.0F));
    EXPECT_EQ(set.language, 0);
    EXPECT_EQ(set.textNorm, 15);
}

TEST(SenseVoiceManagerTest, LongInputIsCutTo1800FramesWithAWarning) {
    testsupport::LogCapture log;
    ScriptedSet set;
    set.frames = 2000;
    // After the cut, 1800 + 4 = 1804 frames are decoded, so 1803 is the last one. Its id gives the
    // "c", and the id at frame 1804 is ignored.
    set.scripted = {{1803, 13}, {1804, 14}};
    SenseVoiceManager manager(set.models());
    EXPECT_EQ(manager.transcribe(std::vector<float>(16000, 0.0F)), "c");
    EXPECT_TRUE(log.contains("Audio exceeds max length; truncating 2000 \u2192 1800 frames", "SenseVoiceManager"));
    EXPECT_THAT(set.speechShape, ElementsAre(1, 1800, 560));
    EXPECT_EQ(set.speechLength, 1800);
}

TEST(SenseVoiceManagerTest, MissingOutputsAreNamed) {
    // Each message names the stage as well as the output, so a failure shows which of the two
    // models fell short.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"features", "SenseVoice preprocessor produced no `features`"},
        {"ctc_logits", "SenseVoice encoder produced no `ctc_logits`"}};
    for (const auto& [missing, message] : cases) {
        ScriptedSet set;
        set.missingOutput = missing;
        SenseVoiceManager manager(set.models());
        EXPECT_THAT([&] { manager.transcribe(std::vector<float>(960, 0.0F)); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, message)));
    }
}

TEST(SenseVoiceManagerTest, TagsAreSplitOffAndTheLanguageChosen) {
    struct Case {
        std::string raw;
        SenseVoiceTranscription expected;
    };
    // A language code wins over earlier tags, as "yue" after "NEUTRAL" shows; without one the
    // first tag is used, and without tags there is no language. Only the ends of the text are
    // trimmed, so a tag removed from the middle leaves two spaces. A tag with a bar inside stays
    // in the text, while an empty one counts as a tag.
    const std::vector<Case> cases = {
        {"<|ja|><|NEUTRAL|><|Speech|><|withitn|>  hello", {"hello", "ja", {"ja", "NEUTRAL", "Speech", "withitn"}}},
        {"<|HAPPY|><|Speech|> hi", {"hi", "HAPPY", {"HAPPY", "Speech"}}},
        {"<|NEUTRAL|><|yue|>x", {"x", "yue", {"NEUTRAL", "yue"}}},
        {" plain words ", {"plain words", std::nullopt, {}}},
        {"hello <|HAPPY|> world", {"hello  world", "HAPPY", {"HAPPY"}}},
        {"<|a|b|> <||>", {"<|a|b|>", "", {""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(SenseVoiceManager::splitTags(c.raw), c.expected) << c.raw;
}

TEST(SenseVoiceBundleTest, CollapsesRepeatsAndSixteenBitLogitsGiveTheSameText) {
    testsupport::TemporaryDirectory folder;
    TinySenseVoiceBundles::writeRepository(folder.path());
    // Ids 1, 3, 11, 11, 0, 11, 12, 12: "<|ja|><|NEUTRAL|>" then a, a, b.
    const auto audio = TinySenseVoiceBundles::audio({1, 3, 11, 11, 0, 11, 12, 12});
    for (const auto precision : {SenseVoiceEncoderPrecision::fp32, SenseVoiceEncoderPrecision::int8}) {
        SCOPED_TRACE(std::string(rawValue(precision)));
        SenseVoiceManager manager(SenseVoiceModels::load(folder.path(), precision));
        const auto result = manager.transcribeDetailed(audio);
        EXPECT_EQ(result.text, "a a b");
        EXPECT_EQ(result.language, "ja");
        EXPECT_THAT(result.tags, ElementsAre("ja", "NEUTRAL"));
    }
    // The third precision also covers the overload that takes a file. The same samples are written
    // as mono float audio at 16000 Hz, so the text must not change.
    SenseVoiceManager manager(SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::fp16));
    const auto file = folder.path() / "speech.wav";
    testsupport::writeAudioFile(file, audio, 1, 16000, testsupport::AudioFileKind::wavFloat);
    EXPECT_EQ(manager.transcribe(file), "a a b");
}

}  // namespace
}  // namespace sonwright
