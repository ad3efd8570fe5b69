// The Paraformer recogniser: what reaches each model, the plain and the timed roads, and the
// refusal of outputs it cannot read. Scripted in-process models show the inputs; the tiny
// bundle set runs the whole chain through the real runtime.
#include "sonwright/asr/paraformer/ParaformerManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <optional>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/mil/ProgramProfile.hpp"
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
using testsupport::arrayOf;
using testsupport::ErrorProperty;
using testsupport::makeFunctionModel;
using testsupport::ThrowsKind;
using testsupport::TinyParaformerBundles;
using testing::ElementsAre;
using testing::HasSubstr;

// The width of one row of scripted logits. Ids in `decoded` must stay below it, or the score would
// land in the row of the next position.
constexpr std::int64_t vocabularySize = 10;

// Scripted models: the preprocessor gives `frames` feature frames; the weight model gives
// `alphas` (padded with zeros to the bucket); the decoder scores `decoded[k]` at position k.
// Every input each model sees is kept.
struct ScriptedSet {
    std::int64_t frames = 10;
    // 560 and 512 are the widths the manager accepts; the refusal test below sets 80 and 256
    // instead.
    std::int64_t featureWidth = 560;
    std::int64_t rowWidth = 512;
    std::vector<float> alphas;
    std::optional<std::int64_t> alphaCount;  // fewer weights than the bucket
    std::vector<int> decoded;
    // Names the output that `without` takes away from whichever model produces it, so one field
    // can break any of the four models.
    std::string missingOutput;

    std::vector<std::int64_t> speechShape;
    // The recorded numbers start at -1, a value no real length takes, so a model that was never
    // called cannot look like one that received zero.
    std::int64_t speechLength = -1;
    std::vector<double> speech;
    std::int64_t elen = -1;
    std::int64_t tn = -1;
    int decoderCalls = 0;

    // Takes the outputs by value so it can erase from its own copy; erasing a name that is not
    // there changes nothing, and the other models answer in full.
    Dictionary without(Dictionary outputs) const {
        outputs.erase(missingOutput);
        return outputs;
    }

    // The four functions hold a pointer to this set and read its fields when a prediction runs.
    // The set must therefore outlive the manager built from it, and must not be moved. The
    // vocabulary, in contrast, is filled once, here.
    ParaformerModels models() {
        ParaformerModels models;
        models.preprocessor = makeFunctionModel({}, [this](const coreml::MLFeatureProvider&, coreml::MLState*) {
            auto features = MLMultiArray::make({1, frames, featureWidth}, MLMultiArrayDataType::float32);
            // Every feature value is one, so the sum of the encoder's input tells how many real
            // frames reached it.
            for (std::int64_t i = 0; i < features->count(); ++i) features->dataAs<float>()[i] = 1.0F;
            return without({{"features", features}});
        });
        models.encoder = makeFunctionModel({}, [this](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            const auto speechArray = in.multiArray("speech");
            speechShape = speechArray->shape();
            speech = testsupport::valuesOf(*speechArray);
            speechLength = in.multiArray("speech_lengths")->value(0).int64Value();
            // The row count follows the bucket the manager chose. The row values do not matter,
            // because the scripted weight and decoder models never read them.
            return without({{"enc_out", MLMultiArray::make({1, speechShape[1], rowWidth}, MLMultiArrayDataType::float16)}});
        });
        models.cifAlphas = makeFunctionModel({}, [this](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            const auto bucket = in.multiArray("enc_out")->shape()[1];
            // One weight per bucket frame unless `alphaCount` asks for another number; the weights
            // past `alphas` stay zero and add no fires.
            std::vector<double> weights(static_cast<std::size_t>(alphaCount.value_or(bucket)), 0.0);
            for (std::size_t i = 0; i < alphas.size() && i < weights.size(); ++i) weights[i] = alphas[i];
            return without({{"alphas", arrayOf({1, static_cast<std::int64_t>(weights.size())}, weights)}});
        });
        models.decoder = makeFunctionModel({}, [this](const coreml::MLFeatureProvider& in, coreml::MLState*) {
            ++decoderCalls;
            elen = in.multiArray("elen")->value(0).int64Value();
            tn = in.multiArray("tn")->value(0).int64Value();
            // The decoder answers for 128 positions whatever `tn` says, so the manager has to stop
            // reading at the token count.
            std::vector<double> logits(static_cast<std::size_t>(128 * vocabularySize), 0.0);
            for (std::size_t k = 0; k < 128; ++k) {
                // Positions past the script score id 0, a special id that gives no text, so
                // reading too few scripted ids shows up as missing text rather than as an index
                // error.
                const int id = k < decoded.size() ? decoded[k] : 0;
                // A single 5 among zeros makes the scripted id the clear best score of its row.
                logits[k * vocabularySize + static_cast<std::size_t>(id)] = 5.0;
            }
            return without({{"logits", arrayOf({1, 128, vocabularySize}, logits)}});
        });
        for (std::size_t id = 0; id < TinyParaformerBundles::pieces.size(); ++id) {
            models.vocabulary[static_cast<int>(id)] = TinyParaformerBundles::pieces[id];
        }
        models.vocabulary.erase(8);  // an id the vocabulary does not hold
        return models;
    }
};

// Samples at 16 kHz: half a second is 8000 zeros. The scripted preprocessor ignores its input, so
// with a ScriptedSet the duration does not set the number of frames; `frames` does.
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0F); }

// 100 frames go into the 128 bucket, yet the encoder and the decoder are both told the real
// length, 100, so padding is not taken for speech. Two weights of one make two tokens, and the
// second piece has no word mark, so it joins the first without a space.
TEST(ParaformerManagerTest, ShortInputUsesTheSmallestBucketAndPadsWithZeros) {
    ScriptedSet set;
    set.frames = 100;
    set.alphas = {1.0F, 1.0F};
    set.decoded = {3, 4};
    ParaformerManager manager(set.models());
    EXPECT_EQ(manager.transcribe(silence(1.0)), "nihao");
    EXPECT_THAT(set.speechShape, ElementsAre(1, 128, 560));
    EXPECT_EQ(set.speechLength, 100);
    EXPECT_EQ(set.elen, 100);
    EXPECT_EQ(set.tn, 2);
    // Adds up the recorded values in a half-open range of the flattened input, where frame f
    // begins at f * 560.
    const auto sum = [&](std::size_t from, std::size_t to) {
        return std::accumulate(set.speech.begin() + static_cast<std::ptrdiff_t>(from),
                               set.speech.begin() + static_cast<std::ptrdiff_t>(to), 0.0);
    };
    EXPECT_EQ(sum(0, 100 * 560), 100.0 * 560);  // the frames as given
    EXPECT_EQ(sum(100 * 560, 128 * 560), 0.0);   // then 28 zero frames
}

// The bucket table goes on to 1024 and 1800, so 700 frames would fit there; the manager cuts to
// 512 before it picks a bucket. The lengths given to the models must be the cut one, not 700.
TEST(ParaformerManagerTest, LongInputIsCutTo512FramesWithAWarning) {
    testsupport::LogCapture log;
    ScriptedSet set;
    set.frames = 700;
    set.alphas = {1.0F};
    set.decoded = {7};
    ParaformerManager manager(set.models());
    EXPECT_EQ(manager.transcribe(silence(0.5)), "zai");
    EXPECT_TRUE(log.contains("audio too long (700 frames); truncating to 512", "ParaformerManager"));
    EXPECT_THAT(set.speechShape, ElementsAre(1, 512, 560));
    EXPECT_EQ(set.speechLength, 512);
    EXPECT_EQ(set.elen, 512);
}

// An empty result is a normal outcome on both roads, not an error. The decoder is skipped because
// there is no token to ask it about.
TEST(ParaformerManagerTest, WeightsThatNeverFireGiveNothingWithoutADecoderCall) {
    ScriptedSet set;
    set.alphas = {0.2F, 0.2F, 0.14F};  // 0.54: not even the tail fires
    ParaformerManager manager(set.models());
    EXPECT_EQ(manager.transcribe(silence(0.5)), "");
    EXPECT_TRUE(manager.transcribeWithTimestamps(silence(0.5)).empty());
    EXPECT_EQ(set.decoderCalls, 0);
}

// 300 weights of one fire 300 times, but the decoder has 128 positions. The surplus tokens are
// dropped without an error, and `tn` must report the cut count. Piece 4 carries no word mark, so
// the text is 128 times \"hao\", 384 characters with no spaces.
TEST(ParaformerManagerTest, AtMost128TokensReachTheDecoder) {
    ScriptedSet set;
    set.frames = 300;
    set.alphas = std::vector<float>(300, 1.0F);
    set.decoded = std::vector<int>(300, 4);
    ParaformerManager manager(set.models());
    const auto text = manager.transcribe(silence(1.0));
    EXPECT_EQ(set.tn, 128);
    EXPECT_EQ(text.size(), 128 * std::string("hao").size());
}

TEST(ParaformerManagerTest, ThePlainRoadJoinsWordsWithOneSpaceAndKeepsContinuationMarks) {
    struct Case {
        std::vector<int> decoded;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{3, 7}, "ni zai"},            // two words: one space, none in front
        {{5, 6}, "shi@@jie"},          // the mark stays on this road
        {{0, 1, 3, 2, 8, 4}, "nihao"},  // special ids and ids without a piece never reach the text
        {{9, 9}, ""},                   // only word marks: trimmed away
    };
    for (const auto& c : cases) {
        ScriptedSet set;
        // One weight of one per id makes the number of tokens equal to the length of `decoded`, so
        // each scripted id is read.
        set.alphas = std::vector<float>(c.decoded.size(), 1.0F);
        set.decoded = c.decoded;
        ParaformerManager manager(set.models());
        EXPECT_EQ(manager.transcribe(silence(0.5)), c.text);
    }
}

TEST(ParaformerManagerTest, OutputsItCannotReadAreRefusedByName) {
    struct Case {
        std::string missing;
        std::string message;
    };
    const std::vector<Case> missing = {
        {"features", "Paraformer preprocessor produced no `features`"},
        {"enc_out", "Paraformer encoder produced no `enc_out`"},
        {"alphas", "Paraformer CifAlphas produced no `alphas`"},
        {"logits", "Paraformer decoder produced no `logits`"},
    };
    // Each round removes one output from an otherwise working chain, so the message has to come
    // from the step that reads it and name both the model and the output.
    for (const auto& c : missing) {
        ScriptedSet set;
        set.alphas = {1.0F};
        set.decoded = {3};
        set.missingOutput = c.missing;
        ParaformerManager manager(set.models());
        EXPECT_THAT([&] { manager.transcribe(silence(0.5)); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, c.message)));
    }
    // Gives every set one firing weight and one decodable id, so the wrong shape is the one reason
    // left for a refusal.
    const auto refused = [](ScriptedSet& set, const std::string& named) {
        set.alphas = {1.0F};
        set.decoded = {3};
        ParaformerManager manager(set.models());
        EXPECT_THAT([&] { manager.transcribe(silence(0.5)); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, HasSubstr(named))));
    };
    ScriptedSet fewWeights;
    // The bucket is 128, but the manager needs weights just for the ten real frames; five are too
    // few even for those. A check against the bucket size would report a different number.
    fewWeights.alphaCount = 5;  // ten frames
    refused(fewWeights, "`alphas` holds 5 weights; the recogniser reads 10");
    ScriptedSet narrowRows;
    // Rows of the wrong width must be refused before they are summed into embeddings for the
    // decoder.
    narrowRows.rowWidth = 256;
    refused(narrowRows, "`enc_out` has shape [1, 128, 256]");
    ScriptedSet narrowFeatures;
    narrowFeatures.featureWidth = 80;
    refused(narrowFeatures, "`features` has shape [1, 10, 80]");
}

TEST(ParaformerManagerTest, AManagerNeedsEveryModel) {
    ScriptedSet set;
    // The set is complete except for the decoder, and the refusal comes from the constructor, so a
    // manager that exists has its models before the first audio arrives.
    auto models = set.models();
    models.decoder.reset();
    EXPECT_THAT([&] { ParaformerManager{models}; },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, HasSubstr("decoder"))));
}

// ---- The timed road ---------------------------------------------------------------------

// Weights that fire (after the three-step upsampling) at the given frames: 0.34 per frame
// fires on its third step, and the 0.02 left over never adds up to another fire.
std::vector<float> firingAt(std::initializer_list<int> frames, std::size_t count) {
    // `count` is in encoder frames, before upsampling, and each listed frame must be below it. The
    // left-overs add up slowly: after three fires they are 0.06, and 0.06 + 0.34 + 0.34 = 0.74
    // still waits for the third step. The tests that expect segments list one fire more than
    // pieces, so each piece has a fire on either side.
    std::vector<float> alphas(count, 0.0F);
    for (const int f : frames) alphas[static_cast<std::size_t>(f)] = 0.34F;
    return alphas;
}

// The first fire comes at 0.34 s, inside its burst, yet the segment has to start at 0.30 s. The
// edges therefore come from the energy around the fires, not from the fires alone.
TEST(ParaformerTimingTest, EachSegmentSitsOnItsBurstOfEnergy) {
    // Bursts at 0.30–0.50 s and 1.00–1.20 s in 2 s of audio; fires at 0.34 s, 1.06 s and 1.82 s.
    auto audio = silence(2.0);
    // At 16 kHz sample 4800 is 0.30 s and sample 8000 is 0.50 s.
    for (std::size_t i = 4800; i < 8000; ++i) audio[i] = 0.5F;
    for (std::size_t i = 16000; i < 19200; ++i) audio[i] = 0.5F;
    const auto segments =
        ParaformerManager::timedSegments({"\u2581ni", "\u2581hao"}, firingAt({5, 17, 30}, 40), audio);
    ASSERT_EQ(segments.size(), 2U);
    EXPECT_EQ(segments[0].text, "ni");
    EXPECT_EQ(segments[1].text, "hao");
    // The energy is measured in hops of 10 ms, so an edge may be one hop off; the tiny extra
    // absorbs rounding in the subtraction.
    const double hop = 0.01 + 1e-9;
    EXPECT_NEAR(segments[0].startTime, 0.30, hop);
    EXPECT_NEAR(segments[0].endTime, 0.50, hop);
    EXPECT_NEAR(segments[1].startTime, 1.00, hop);
    EXPECT_NEAR(segments[1].endTime, 1.20, hop);
}

TEST(ParaformerTimingTest, SilenceGivesBackToBackDefaultSpansThatNeverPassTheEnd) {
    for (const double seconds : {1.0, 0.005}) {  // the second has no energy frame at all
        SCOPED_TRACE(seconds);
        const auto audio = silence(seconds);
        const auto segments =
            ParaformerManager::timedSegments({"a", "b", "c"}, firingAt({1, 2, 3, 14}, 16), audio);
        ASSERT_EQ(segments.size(), 3U);
        // Starting at zero also requires the first span to begin with the audio.
        double previousEnd = 0;
        for (const auto& segment : segments) {
            EXPECT_DOUBLE_EQ(segment.startTime, previousEnd);
            EXPECT_LE(segment.endTime, seconds + 1e-12);
            // A span lasts at least 0.1 s unless the end of the audio stops it. With 0.005 s of
            // audio the first span takes it all, and the other two start and end at 0.005 s; they
            // are kept, so the number of segments still matches the pieces.
            EXPECT_TRUE(segment.endTime - segment.startTime >= 0.1 - 1e-9 || segment.endTime >= seconds - 1e-12);
            previousEnd = segment.endTime;
        }
    }
}

// A trailing @@ joins a piece to the next one, also over several pieces, as in a@@ b@@ c. A piece
// without a word mark still gets its own segment here, whereas the plain road would write ni and
// hao as one word.
TEST(ParaformerTimingTest, ContinuedPiecesJoinAndBareMarksGiveNoSegment) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {{"\u2581shi@@", "\u2581jie", "\u2581ma"}, {"shijie", "ma"}},
        {{"\u2581ni", "hao"}, {"ni", "hao"}},
        {{"\u2581", "hao"}, {"hao"}},
        {{"a@@", "b@@", "c"}, {"abc"}},
        {{"a", "b@@"}, {"a", "b"}},  // a mark with nothing after it is only dropped
    };
    for (const auto& c : cases) {
        std::vector<float> alphas(6 * c.pieces.size() + 6, 0.0F);
        // Fires sit three frames apart, one more than there are pieces. With three pieces they are
        // at frames 1, 4, 7 and 10, well inside the 24 weights.
        for (std::size_t k = 0; k <= c.pieces.size(); ++k) alphas[3 * k + 1] = 0.34F;
        const auto segments = ParaformerManager::timedSegments(c.pieces, alphas, silence(3.0));
        std::vector<std::string> texts;
        for (const auto& segment : segments) texts.push_back(segment.text);
        EXPECT_EQ(texts, c.texts);
    }
}

TEST(ParaformerTimingTest, FireCountsBelowTwoGiveNoSegments) {
    // No weights means no fires, so the piece has no place in time; the call below has two fires
    // but no piece to place. Both return an empty list instead of failing.
    EXPECT_TRUE(ParaformerManager::timedSegments({"a"}, {}, silence(1.0)).empty());
    EXPECT_TRUE(ParaformerManager::timedSegments({}, firingAt({1, 2}, 4), silence(1.0)).empty());
}

TEST(ParaformerTimingTest, TheStepsOfTheEnergyAnalysis) {
    // Step 1 brings the sum to one and fires. Step 2 adds 2.5, fires once and leaves about 1.5;
    // step 3 adds nothing but fires on that and leaves about 0.5. The last 0.2 gives about 0.7,
    // below the threshold, and this function has no tail rule to round it up.
    EXPECT_THAT(ParaformerManager::cifWoHiddenFireIndices(std::vector<float>{0.5F, 0.5F, 2.5F, 0.0F, 0.2F}, 0.9999F),
                ElementsAre(1, 2, 3));  // one fire per step: the carried 1.5 fires on the next
    // 160 samples are exactly one hop at 16 kHz, and that is still too short for an envelope, so
    // its users must cope with an empty one.
    EXPECT_TRUE(ParaformerManager::energyEnvelope(std::vector<float>(160, 1.0F), 16000, 0.01).empty());
    std::vector<float> audio(330, 0.0F);
    std::fill(audio.begin() + 160, audio.begin() + 320, 0.5F);
    // A steady 0.5 comes back as 0.5, so the envelope is on the scale of the samples and not of
    // their squares. Of the 330 samples, the last 10 do not fill a hop.
    EXPECT_THAT(ParaformerManager::energyEnvelope(audio, 16000, 0.01), ElementsAre(0.0F, 0.5F));  // partial hop dropped
    // At the ends the mean is over the neighbours that exist: (3 + 0) / 2 = 1.5 and (0 + 6) / 2 =
    // 3, while the inner values divide by three. Dividing by the full window everywhere would pull
    // the edges down.
    EXPECT_THAT(ParaformerManager::smooth(std::vector<float>{3, 0, 0, 6}, 3), ElementsAre(1.5F, 1.0F, 2.0F, 3.0F));
    EXPECT_THAT(ParaformerManager::smooth(std::vector<float>{3, 0, 6}, 3), ElementsAre(3, 0, 6));  // window ≥ count
    // The input need not be sorted, and the result is one of its values: interpolating at 0.1
    // would give 1.4 between 1 and 2, not 1.
    EXPECT_EQ(ParaformerManager::percentile(std::vector<float>{5, 1, 4, 2, 3}, 0.1F), 1.0F);
    EXPECT_EQ(ParaformerManager::percentile(std::vector<float>{5, 1, 4, 2, 3}, 0.5F), 3.0F);
    // No values give zero instead of an out-of-range read.
    EXPECT_EQ(ParaformerManager::percentile({}, 0.5F), 0.0F);
}

// ---- The tiny bundle set through the runtime -----------------------------------------------

TEST(ParaformerBundleTest, TheWholeChainRunsAndSixteenBitRowsGiveTheSameText) {
    testsupport::TemporaryDirectory folder;
    TinyParaformerBundles::writeRepository(folder.path());
    // "▁ni" "hao" "▁shi@@" "jie": one frame each, then silence.
    const auto audio = TinyParaformerBundles::audio({{1.0F, 3}, {1.0F, 4}, {0.0F, -1}, {1.0F, 5}, {1.0F, 6}, {0.0F, -1}});
    // Both precisions must give the same text. The two roads differ on the same audio: the plain
    // one keeps the @@ mark, the timed one joins the pieces around it.
    for (const auto precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
        SCOPED_TRACE(std::string(rawValue(precision)));
        ParaformerManager manager(ParaformerModels::load(folder.path(), precision));
        EXPECT_EQ(manager.transcribe(audio), "nihao shi@@jie");
        std::vector<std::string> texts;
        for (const auto& segment : manager.transcribeWithTimestamps(audio)) texts.push_back(segment.text);
        EXPECT_THAT(texts, ElementsAre("ni", "hao", "shijie"));
    }
}

TEST(ParaformerBundleTest, TheDecoderIsNotCalledWhenNothingFires) {
    testsupport::TemporaryDirectory folder;
    TinyParaformerBundles::write(folder.path());
    ParaformerManager manager(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
    // Recording starts after the load, so the counts below belong to the one transcription. The
    // weights 0.3 and 0.2 add up to 0.5, too little even for the tail.
    coreml::ProgramProfile::setLevel(coreml::ProgramProfile::Level::predictions);
    coreml::ProgramProfile::reset();
    EXPECT_EQ(manager.transcribe(TinyParaformerBundles::audio({{0.3F, 3}, {0.2F, 4}})), "");
    std::map<std::string, std::int64_t> calls;
    // Entries are added up per model, because a snapshot may list a model more than once.
    for (const auto& entry : coreml::ProgramProfile::snapshot()) calls[entry.model] += entry.calls;
    // The level is static state, so it is switched off again for the tests that follow in the same
    // process.
    coreml::ProgramProfile::setLevel(coreml::ProgramProfile::Level::off);
    // The weight model's one call proves that recording worked, which gives the decoder's absence
    // its meaning. `count` is used for the decoder because indexing would insert the key.
    EXPECT_EQ(calls["ParaformerCifAlphas.mlmodelc"], 1);
    EXPECT_EQ(calls.count("ParaformerDecoder.mlmodelc"), 0U);
}

TEST(ParaformerBundleTest, AnAudioFileGivesTheTextOfItsSamples) {
    testsupport::TemporaryDirectory folder;
    TinyParaformerBundles::write(folder.path());
    ParaformerManager manager(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
    const auto audio = TinyParaformerBundles::audio({{1.0F, 7}, {1.0F, 3}, {0.0F, -1}});
    const auto file = folder.path() / "speech.wav";
    // Mono float samples at 16 kHz already have the format the manager works on, so the comparison
    // with the in-memory samples does not depend on resampling or rounding to integers.
    testsupport::writeAudioFile(file, audio, 1, 16000, testsupport::AudioFileKind::wavFloat);
    EXPECT_EQ(manager.transcribe(file), manager.transcribe(audio));
    EXPECT_EQ(manager.transcribe(file), "zai ni");
    EXPECT_EQ(manager.transcribeWithTimestamps(file).size(), 2U);
}

}  // namespace
}  // namespace sonwright
