// The Cohere pipeline on tiny bundles written in the real format (an encoder, v2 and v1
// decoders that speak a script) and on a recording in-process decoder: the prompt, the token
// budget, the external caches, the score rules, byte-fallback text, long audio and failures.
#include "sonwright/asr/cohere/CoherePipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include "coreml/Float16.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "sonwright/asr/cohere/CohereAsrError.hpp"
#include "sonwright/asr/cohere/CohereMelSpectrogram.hpp"
#include "support/FunctionModel.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyCohereBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::ProgramProfile;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::TinyCohereBundles;
using testsupport::TinyCohereDecoderOptions;
using testsupport::WhatIs;
using Ids = std::vector<std::int64_t>;
using Language = CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;

// Drives the Cohere pipeline from generated audio to text. The fixture writes a tiny encoder,
// decoder and vocabulary into a new folder, loads them and transcribes a sine tone; the decoder
// answers with a script whatever it hears, so the expected tokens are known in advance. The number
// of predictions per bundle is read from the program profile, and a decoder running in process
// shows what each step is given. The score, mask, text and merging functions are also called
// directly on small values.
std::shared_ptr<const CohereMelSpectrogram> modelFrontEnd() {
    // Built once and shared by all tests, which is possible because the object is const.
    static const auto mel = std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{
        .sampleRate = 16'000, .winLength = 400, .hopLength = 160, .nMels = 128, .fMin = 0.0f, .fMax = 8'000.0f,
        .preemph = 0.97f, .magPower = 2.0f, .logZeroGuard = 0x1p-24f, .cmvnEpsilon = 1e-5f});
    return mel;
}

std::vector<float> audioOf(double seconds) {
    // The fraction of a sample is dropped. At 16,000 samples a second, 35 seconds give 560,000
    // samples, exactly one full window.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16'000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    return samples;
}

std::int64_t callsOf(const std::string& bundle) {
    std::int64_t calls = 0;
    for (const auto& entry : ProgramProfile::snapshot()) {
        // Entries that name an operation are left out, so that only predictions of the whole
        // bundle add up. A bundle that never ran gives 0, and the token budget test relies on
        // that.
        if (entry.operation.empty() && entry.model == bundle) calls += entry.calls;
    }
    return calls;
}

// Counts the predictions of every bundle while it lives.
struct PredictionCount {
    PredictionCount() {
        // Level and counters belong to the whole process, and the destructor switches the level
        // off for everyone. Two of these objects must therefore not overlap; the tests create one
        // per case inside the loop body, which also restarts the counts at zero.
        ProgramProfile::setLevel(ProgramProfile::Level::predictions);
        ProgramProfile::reset();
    }
    ~PredictionCount() { ProgramProfile::setLevel(ProgramProfile::Level::off); }
};

class CoherePipelineTest : public ::testing::Test {
protected:
    // One folder serves as encoder, decoder and vocabulary folder. The v1 option decides both
    // which decoder is written and which variant is loaded, so the two always agree.
    CoherePipeline::LoadedModels load(const TinyCohereDecoderOptions& options) {
        // The counter gives each load its own folder, so a test can hold several model sets at
        // once without one overwriting another.
        const auto folder = directory_ / ("models" + std::to_string(++written_));
        TinyCohereBundles::writeEncoder(folder);
        TinyCohereBundles::writeDecoder(folder, options);
        TinyCohereBundles::writeVocabulary(folder);
        return CoherePipeline::loadModels(folder, folder, folder, options.v1 ? Variant::v1 : Variant::v2,
                                          coreml::MLComputeUnits::cpuOnly);
    }

    CoherePipeline::TranscriptionResult run(const CoherePipeline::LoadedModels& models, std::int64_t maxNewTokens = 50,
                                            double seconds = 1.0) {
        // A repetition penalty of 1 and an n-gram size of 0 change no score, so the output is the
        // decoder's script until the token budget runs out.
        return pipeline_.transcribe(audioOf(seconds), models, Language::english, maxNewTokens, 1.0f, 0);
    }

    testsupport::TemporaryDirectory directory_;
    testsupport::LogCapture log_;
    CoherePipeline pipeline_{modelFrontEnd()};
    int written_ = 0;
};

TEST_F(CoherePipelineTest, BothDecoderVariantsSpeakTheirScript) {
    for (const bool v1 : {false, true}) {
        const auto models = load({.script = {5, 6, 20, 21, 22, 23}, .v1 = v1});
        const auto result = run(models);
        EXPECT_EQ(result.tokenIds, (Ids{5, 6, 20, 21, 22, 23})) << (v1 ? "v1" : "v2");
        // Tokens 20, 21 and 22 each carry one byte of the euro sign, so the text comes out right
        // only if the bytes are joined before they are decoded.
        EXPECT_EQ(result.text, "hello world\u20ac x") << (v1 ? "v1" : "v2");
        EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
    }
    EXPECT_TRUE(log_.contains("Loaded vocabulary with 26 tokens", "CoherePipeline"));
}

TEST_F(CoherePipelineTest, TheTokenBudgetFollowsMaxNewTokens) {
    Ids long_;
    // 120 tokens are more than the 108 positions of the cache can hold, so the script never ends a
    // run here. Only the budget or the cache does.
    for (int i = 0; i < 120; ++i) long_.push_back(5 + i % 2);
    const auto models = load({.script = long_});
    struct Case {
        std::int64_t maxNewTokens;
        std::size_t tokens;
        std::int64_t decoderCalls;
    };
    // The prompt takes 10 steps and the last of them predicts the first token. The decoder thus
    // runs 10 + maxNewTokens times, at least 0 and at most 108, and yields 9 tokens fewer than it
    // has runs, but not below 0. For 1 that is 11 runs and 2 tokens; for 500 it is 108 runs and 99
    // tokens; for -9 it is a single run and no token. The two extreme values would overflow or
    // misbehave if the sum were formed carelessly.
    for (const auto& c : std::vector<Case>{{0, 1, 10}, {1, 2, 11}, {500, 99, 108}, {std::numeric_limits<std::int64_t>::max(), 99, 108}, {-9, 0, 1}, {-10, 0, 0}, {std::numeric_limits<std::int64_t>::min(), 0, 0}}) {
        const PredictionCount count;
        EXPECT_EQ(run(models, c.maxNewTokens).tokenIds.size(), c.tokens) << c.maxNewTokens;
        EXPECT_EQ(callsOf("cohere_decoder_cache_external_v2.mlmodelc"), c.decoderCalls) << c.maxNewTokens;
    }
    // An end token predicted at position 9 ends the stream before it starts.
    const auto silent = load({.script = {}});
    const auto result = run(silent);
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_EQ(result.text, "");
}

// A decoder in process that records what each step is given and answers with `script`.
struct RecordingDecoder {
    // The caches are kept as addresses because the test asks whether the very same arrays come
    // back, not whether their contents match. The addresses are compared and never read through.
    struct Step {
        std::int64_t inputId = 0;
        std::int64_t positionId = 0;
        std::vector<const void*> cacheInputs;   // k_cache_0 … 7, then v_cache_0 … 7
        std::vector<const void*> cacheOutputs;  // the arrays it returned, same order
        std::vector<double> attentionMask;
        std::vector<double> crossMask;
    };

    // The returned model holds a copy of the script but a plain pointer to this recorder, so the
    // recorder must stay alive and in place while the model is being run.
    std::shared_ptr<coreml::MLModel> model(Ids script) {
        coreml::MLModelDescription description;
        for (const char* name : {"input_id", "position_id", "encoder_hidden_states", "cross_attention_mask", "attention_mask"}) {
            description.inputs.push_back(testsupport::arrayFeature(name, {}, MLMultiArrayDataType::float16));
        }
        // Eight layers with a key and a value cache each make 16 inputs. The third dimension, 108,
        // is the number of positions the cache can hold.
        for (const char* prefix : {"k_cache_", "v_cache_"}) {
            for (int layer = 0; layer < 8; ++layer) {
                description.inputs.push_back(testsupport::arrayFeature(prefix + std::to_string(layer), {1, 8, 108, 128},
                                                                       MLMultiArrayDataType::float16));
            }
        }
        return testsupport::makeFunctionModel(description, [this, script](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            Step step;
            step.inputId = inputs.multiArray("input_id")->value(0).int64Value();
            step.positionId = inputs.multiArray("position_id")->value(0).int64Value();
            step.attentionMask = testsupport::valuesOf(*inputs.multiArray("attention_mask"));
            step.crossMask = testsupport::valuesOf(*inputs.multiArray("cross_attention_mask"));
            coreml::MLDictionaryFeatureProvider::Dictionary outputs;
            for (const char* prefix : {"k_cache_", "v_cache_"}) {
                for (int layer = 0; layer < 8; ++layer) {
                    const std::string name = prefix + std::to_string(layer);
                    step.cacheInputs.push_back(inputs.multiArray(name)->dataPointer());
                    // Every step returns new arrays. If it returned its inputs, the addresses
                    // would match at each step and could not show which step's output was passed
                    // on.
                    auto next = MLMultiArray::make({1, 8, 108, 128}, MLMultiArrayDataType::float16);
                    step.cacheOutputs.push_back(next->dataPointer());
                    outputs.emplace(name + "_out", next);
                }
            }
            // Position 9 is the last prompt step and answers with the first script entry. Earlier
            // positions would give a negative index, so it is held at 0 and the next line answers
            // them with token 0.
            const auto k = static_cast<std::size_t>(std::max<std::int64_t>(step.positionId - 9, 0));
            // Once the script is used up the answer is 3, the end token. For the script 8, 9, 10
            // the positions 9 to 12 answer 8, 9, 10 and 3.
            const std::int64_t token = step.positionId < 9 ? 0 : k < script.size() ? script[k] : 3;
            std::vector<double> scores(32, 0.0);
            // A single raised score makes the choice unambiguous. The row has 32 entries, so the
            // ids in a script must be below 32.
            scores[static_cast<std::size_t>(token)] = 10.0;
            outputs.emplace("logits", testsupport::arrayOf({1, 1, 32}, scores, MLMultiArrayDataType::float16));
            steps.push_back(std::move(step));
            return outputs;
        });
    }

    std::vector<Step> steps;
};

TEST_F(CoherePipelineTest, ThePromptLeadsAndEachStepTakesThePreviousStepsCaches) {
    // The bundles supply the encoder and the vocabulary. Their decoder is replaced two lines
    // further on, so its empty script has no effect.
    auto models = load({.script = {}});
    RecordingDecoder recorder;
    models.decoder = recorder.model({8, 9, 10});
    const auto result = pipeline_.transcribe(audioOf(1.0), models, Language::korean, 50, 1.0f, 0);
    EXPECT_EQ(result.tokenIds, (Ids{8, 9, 10}));
    EXPECT_EQ(result.text, "a b c");

    const auto& steps = recorder.steps;
    ASSERT_EQ(steps.size(), 13u);  // ten prompt steps, three tokens, the end
    const auto prompt = CohereAsrConfig::promptSequence(Language::korean);
    for (std::size_t s = 0; s < steps.size(); ++s) {
        EXPECT_EQ(steps[s].positionId, static_cast<std::int64_t>(s));
        // After the prompt each step is fed the token predicted just before it: step 10 gets 8,
        // step 11 gets 9 and step 12 gets 10, which is s - 2. Step 12 then predicts the end.
        EXPECT_EQ(steps[s].inputId, s < 10 ? prompt[s] : static_cast<std::int64_t>(s) - 2) << "step " << s;
        // The static mask opens the positions fed so far.
        ASSERT_EQ(steps[s].attentionMask.size(), 108u);
        EXPECT_EQ(steps[s].attentionMask[s], 0.0);
        if (s + 1 < 108) {
            EXPECT_EQ(steps[s].attentionMask[s + 1], -10'000.0);
        }
        // The first step has no predecessor whose outputs it could be given.
        if (s == 0) continue;
        EXPECT_EQ(steps[s].cacheInputs, steps[s - 1].cacheOutputs) << "step " << s << " got copies";
    }
    // One second: 100 valid mel frames, ⌈100 × 438 / 3500⌉ = 13 encoder frames open.
    ASSERT_EQ(steps[0].crossMask.size(), 438u);
    // Thirteen open frames are the indexes 0 to 12, so the mask has to close at 13.
    EXPECT_EQ(steps[0].crossMask[12], 0.0);
    EXPECT_EQ(steps[0].crossMask[13], -10'000.0);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(100, 438, 3'500, 438), 13);
    // Even with no valid mel frame one encoder frame stays open, so the decoder always has
    // something to attend to.
    EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3'500, 438), 1);
    // A full window works out at 438 frames, but the second argument allows only 400, and the
    // result is held to that.
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3'500, 400, 3'500, 438), 400);
}

TEST_F(CoherePipelineTest, ScoresArePenalisedAndRepeatedNgramsBanned) {
    std::vector<float> scores{4.0f, -4.0f, 1.0f};
    // The penalty pushes both signs down: 4 is divided by 2 and becomes 2, while -4 is multiplied
    // by 2 and becomes -8. Id 0 occurs twice in the history but is divided once, otherwise it
    // would end at 1.
    CoherePipeline::applyRepetitionPenalty(scores, Ids{0, 1, 0, 7, -1}, 2.0f);
    EXPECT_EQ(scores, (std::vector<float>{2.0f, -8.0f, 1.0f})) << "each id once; ids outside the scores ignored";
    CoherePipeline::applyRepetitionPenalty(scores, Ids{0, 1}, 1.0f);
    EXPECT_EQ(scores, (std::vector<float>{2.0f, -8.0f, 1.0f}));

    const float banned = CoherePipeline::bannedScore;
    struct Case {
        Ids history;
        std::int64_t n;
        std::vector<std::int64_t> bannedIds;
    };
    // The last n - 1 tokens form the key, and each id that followed this key earlier is banned. In
    // the first case the key 5, 6 was followed by 7; in the second it was followed by 7 and later
    // by 9. With n = 1 the key is empty, so the whole history is banned, while n = 0 turns the
    // rule off. The last case shows that matches may overlap: a 2 came after a 2.
    const std::vector<Case> cases{
        {{5, 6, 7, 5, 6}, 3, {7}},
        {{5, 6, 7, 5, 6, 9, 5, 6}, 3, {7, 9}},
        {{5, 6}, 3, {}},  // the key is the whole history
        {{5, 6, 5}, 1, {5, 6}},
        {{5, 6, 7, 5, 6}, 0, {}},
        {{5}, 4, {}},
        {{2, 2, 2}, 2, {2}},
    };
    for (const auto& c : cases) {
        std::vector<float> row(10, 1.0f);
        CoherePipeline::applyNoRepeatNgram(row, c.history, c.n);
        for (std::int64_t id = 0; id < 10; ++id) {
            const bool expected = std::find(c.bannedIds.begin(), c.bannedIds.end(), id) != c.bannedIds.end();
            EXPECT_EQ(row[static_cast<std::size_t>(id)], expected ? banned : 1.0f) << "n " << c.n << ", id " << id;
        }
    }

    // Through the decoder. The token fed at a step joins the history after that step, so the
    // rules see the stream one token late: when 7 is due the second time, the history ends
    // 5, 6 only if another token came between.
    const auto models = load({.script = {5, 6, 7, 5, 6, 8, 7}});
    auto result = pipeline_.transcribe(audioOf(1.0), models, Language::english, 50, 1.0f, 3);
    // When the second 7 is due, the token being fed is 8 and the history still ends in 5, 6. That
    // bans 7, the only raised score, and leaves the others level at 0.
    EXPECT_EQ(result.tokenIds, (Ids{5, 6, 7, 5, 6, 8, 0})) << "7 is banned after 5, 6; the lowest id wins the zeros";
    // Here the second 7 is due while 6 is being fed, so the history ends in 7, 5. That pair has no
    // earlier follower and the repeated trigram passes.
    result = pipeline_.transcribe(audioOf(1.0), load({.script = {5, 6, 7, 5, 6, 7}}), Language::english, 50, 1.0f, 3);
    EXPECT_EQ(result.tokenIds, (Ids{5, 6, 7, 5, 6, 7}));
}

TEST_F(CoherePipelineTest, BytePiecesBecomeUtf8Text) {
    CoherePipeline::Vocabulary vocabulary{{3, "<|endoftext|>"}, {5, "\u2581hello"}, {7, "<|en|>"}, {20, "<0xE2>"},
                                          {21, "<0x82>"},        {22, "<0xac>"},      {23, "\u2581x"},  {24, "<0xzz>"},
                                          {25, ""},              {26, "<0x41"},       {27, "\t"},       {28, "<0xC3>"}};
    struct Case {
        Ids ids;
        std::string text;
    };
    // Bytes are gathered across tokens and decoded together, as 20, 21, 22 show. In the case 28, 5
    // the lead byte meets a space instead of its second byte, so it becomes the replacement
    // character and the space is kept. A space at the very start of the text is trimmed.
    const std::vector<Case> cases{
        {{20, 21, 22, 23}, "\u20ac x"},
        {{5, 20, 21, 22}, "hello\u20ac"},
        {{20, 21, 22}, "\u20ac"},
        {{3, 7, 5, 99, 25}, "hello"},         // end token, "<|" pieces, unknown ids, empty pieces
        {{0, 1, 2, 4, 5}, "hello"},
        {{24, 26}, "<0xzz><0x41"},            // not byte pieces
        {{28, 5}, "\ufffd hello"},            // a lone lead byte
        {{27, 5, 27}, "hello"},               // tabs trimmed
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CoherePipeline::convertTokensToText(c.ids, vocabulary), c.text);
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xE2>"), std::uint8_t{0xE2});
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xe2>"), std::uint8_t{0xE2});
    // Exactly two hex digits are needed; one digit, or a letter beyond F, gives no value. Such
    // pieces then stay in the text as ordinary characters.
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xE>"), std::nullopt);
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xG1>"), std::nullopt);
}

TEST_F(CoherePipelineTest, LongAudioRunsInWindowsJoinedAtTheirSeams) {
    const auto models = load({.script = {8, 9, 10, 11, 12}});
    struct Case {
        double seconds;
        std::int64_t windows;
    };
    // Windows are 35 seconds long and start every 30 seconds until one reaches the end of the
    // audio. For 65 seconds the window starting at 30 ends exactly at 65, so two are enough; for
    // 70 seconds a third has to start at 60.
    for (const auto& c : std::vector<Case>{{35.0, 1}, {70.0, 3}, {65.0, 2}, {60.0, 2}}) {
        const PredictionCount count;
        const auto result = pipeline_.transcribeLong(audioOf(c.seconds), models, Language::english, 50, 1.0f, 0);
        EXPECT_EQ(callsOf("cohere_encoder.mlmodelc"), c.windows) << c.seconds << " s";
        // Every window speaks the same five tokens: the seams overlap by all five.
        EXPECT_EQ(result.tokenIds, (Ids{8, 9, 10, 11, 12})) << c.seconds << " s";
    }
    const PredictionCount count;
    EXPECT_EQ(run(models, 50, 60.0).tokenIds.size(), 5u);
    EXPECT_EQ(callsOf("cohere_encoder.mlmodelc"), 1) << "transcribe hears the first 35 s only";

    // The end of the first stream and the start of the second share 11, 12, 13, 14. That is the
    // minimum of four tokens given as the last argument, so the shared part is kept once.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams(Ids{1, 11, 12, 13, 14}, Ids{11, 12, 13, 14, 15}, 32, 4),
              (Ids{1, 11, 12, 13, 14, 15}));
    // Only three tokens agree here, one short of the minimum, so the streams are put end to end
    // and the repetition stays.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams(Ids{1, 11, 12, 13}, Ids{11, 12, 13, 15}, 32, 4),
              (Ids{1, 11, 12, 13, 11, 12, 13, 15}));
}

TEST_F(CoherePipelineTest, BadInputsAreRefusedWithTheirMessages) {
    const auto models = load({.script = {5}});
    const auto invalid = [](const std::string& text) {
        return ThrowsKind<CohereAsrError>(CohereAsrError::Kind::invalidInput, WhatIs(HasSubstr(text)));
    };
    // 159 samples are one short of a hop, so there is no valid mel frame for the encoder.
    EXPECT_THAT([&] { pipeline_.transcribe(std::vector<float>(159, 0.1f), models, Language::english, 5, 1.0f, 0); },
                invalid("Invalid input: Audio too short to extract mel features"));
    // The penalty is a divisor and a factor, so zero, negative, infinite and NaN values are all
    // refused. Both entry points are tried, the long one with audio that needs more than one
    // window.
    for (const float penalty : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_THAT([&] { pipeline_.transcribe(audioOf(1.0), models, Language::english, 5, penalty, 0); },
                    invalid("repetitionPenalty"))
            << penalty;
        EXPECT_THAT([&] { pipeline_.transcribeLong(audioOf(40.0), models, Language::english, 5, penalty, 0); },
                    invalid("repetitionPenalty"))
            << penalty;
    }
    auto fewRows = CohereMelSpectrogram::Config{.sampleRate = 16'000, .winLength = 400, .hopLength = 160, .nMels = 80,
                                                .fMin = 0, .fMax = 8'000, .preemph = 0.97f, .magPower = 2,
                                                .logZeroGuard = 1e-6f, .cmvnEpsilon = 1e-5f};
    // The wrong number of rows is refused when the pipeline is constructed, before there is a
    // model or any audio.
    EXPECT_THAT([&] { CoherePipeline(std::make_shared<const CohereMelSpectrogram>(fewRows)); }, invalid("80 mel rows"));
}

TEST_F(CoherePipelineTest, BrokenModelFilesAndOutputsAreNamed) {
    const auto folder = directory_ / "broken";
    TinyCohereBundles::writeEncoder(folder);
    TinyCohereBundles::writeVocabulary(folder);
    // Each call reads the folder afresh, so the steps below can change one file at a time and load
    // again. Their order matters: a fault is repaired before the next one is introduced, so that
    // the new one is what the load reports.
    const auto loadV2 = [&] {
        return CoherePipeline::loadModels(folder, folder, folder, Variant::v2, coreml::MLComputeUnits::cpuOnly);
    };
    const auto decoderPath = folder / "cohere_decoder_cache_external_v2.mlmodelc";
    EXPECT_THAT(loadV2, ThrowsKind<CohereAsrError>(CohereAsrError::Kind::modelNotFound,
                                                   testsupport::ErrorProperty(&CohereAsrError::message,
                                                                              "Decoder not found at " + decoderPath.string() +
                                                                                  " (variant: v2).")));

    TinyCohereBundles::writeDecoder(folder, {.notCacheExternal = true});
    EXPECT_THAT(loadV2, ThrowsKind<CohereAsrError>(CohereAsrError::Kind::decodingFailed,
                                                   WhatIs(HasSubstr("Decoding failed: Decoder at " + decoderPath.string() +
                                                                    " is not cache-external (missing k_cache_0)."))));

    // A proper decoder replaces the faulty one, which leaves the vocabulary as the only thing that
    // can fail.
    TinyCohereBundles::writeDecoder(folder, {.script = {5}});
    // The JSON is valid but one value is a number instead of a string. The temporary stream closes
    // with the statement, so the file is complete before the next load.
    std::ofstream(folder / "vocab.json", std::ios::trunc) << R"({"0": "<unk>", "1": 5})";
    EXPECT_THAT(loadV2, ThrowsKind<CohereAsrError>(CohereAsrError::Kind::modelNotFound,
                                                   WhatIs("Model not found: Invalid vocab.json format")));
    // Here the top level is an array instead of an object. Both forms of wrong content end in the
    // same message.
    std::ofstream(folder / "vocab.json", std::ios::trunc) << R"(["<unk>"])";
    EXPECT_THAT(loadV2, ThrowsKind<CohereAsrError>(CohereAsrError::Kind::modelNotFound,
                                                   WhatIs("Model not found: Invalid vocab.json format")));

    struct Case {
        TinyCohereDecoderOptions decoder;
        bool rank1 = false;
        bool withoutHidden = false;
        CohereAsrError::Kind kind;
        std::string message;
    };
    // These faults lie in the outputs, so the models load and the error appears only when they
    // run. The missing cache is reported with its layer number, 3.
    const std::vector<Case> cases{
        {{.script = {5}, .withoutLogits = true}, false, false, CohereAsrError::Kind::decodingFailed,
         "Decoding failed: Decoder output missing 'logits'"},
        {{.script = {5}, .withoutCacheOutput = 3}, false, false, CohereAsrError::Kind::decodingFailed,
         "Decoding failed: Missing updated cache for layer 3"},
        {{.script = {5}}, false, true, CohereAsrError::Kind::encodingFailed,
         "Encoding failed: Encoder output missing 'hidden_states'"},
        {{.script = {5}}, true, false, CohereAsrError::Kind::encodingFailed, "fewer than two dimensions"},
    };
    for (const auto& c : cases) {
        const auto caseFolder = directory_ / ("case" + std::to_string(++written_));
        TinyCohereBundles::writeEncoder(caseFolder, c.rank1, c.withoutHidden);
        TinyCohereBundles::writeDecoder(caseFolder, c.decoder);
        TinyCohereBundles::writeVocabulary(caseFolder);
        // The load stands outside the throw check, so an exception from loading would fail the
        // test instead of passing for the expected error.
        const auto models =
            CoherePipeline::loadModels(caseFolder, caseFolder, caseFolder, Variant::v2, coreml::MLComputeUnits::cpuOnly);
        EXPECT_THAT([&] { run(models); }, ThrowsKind<CohereAsrError>(c.kind, WhatIs(HasSubstr(c.message)))) << c.message;
    }
}

TEST_F(CoherePipelineTest, MasksAndCachesTakeTheDeclaredType) {
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64}) {
        // The first argument is the length of the mask and the second the number of open frames. A
        // count of -2 opens nothing and a count of 9 opens all three frames, so values out of
        // range are clamped. The closing value -10,000 is exact in all three types, which permits
        // an exact comparison.
        const auto cross = CoherePipeline::buildCrossAttentionMask(6, 4, type);
        EXPECT_EQ(cross->dataType(), type);
        EXPECT_EQ(testsupport::valuesOf(*cross), (std::vector<double>{0, 0, 0, 0, -10'000, -10'000}));
        EXPECT_EQ(testsupport::valuesOf(*CoherePipeline::buildCrossAttentionMask(3, -2, type)),
                  (std::vector<double>{-10'000, -10'000, -10'000}));
        EXPECT_EQ(testsupport::valuesOf(*CoherePipeline::buildCrossAttentionMask(3, 9, type)), (std::vector<double>{0, 0, 0}));
        // Without the static form the mask grows with the step: step 4 covers positions 0 to 4, so
        // it has five entries and all of them are open.
        const auto dynamic = CoherePipeline::buildSelfAttentionMask(4, false, type);
        EXPECT_EQ(dynamic->shape(), (MLMultiArray::Shape{1, 1, 1, 5}));
        EXPECT_EQ(testsupport::valuesOf(*dynamic), std::vector<double>(5, 0.0));
        // The static form always has 108 entries. At step 107, the last position, none is left to
        // close.
        const auto last = testsupport::valuesOf(*CoherePipeline::buildSelfAttentionMask(107, true, type));
        EXPECT_EQ(last, std::vector<double>(108, 0.0));
        auto filled = testsupport::arrayOf({2, 3}, {1, 2, 3, 4, 5, 6}, type);
        CoherePipeline::zeroFill(*filled);
        EXPECT_EQ(testsupport::valuesOf(*filled), std::vector<double>(6, 0.0));
    }
    // These values are exact in half precision, so the conversion to float must return them
    // unchanged.
    const auto half = testsupport::arrayOf({1, 1, 3}, {1.5, -2, 0.25}, MLMultiArrayDataType::float16);
    EXPECT_EQ(CoherePipeline::copyLogitsFloat32(*half), (std::vector<float>{1.5f, -2.0f, 0.25f}));
    // Integer scores must be converted by value; reading their bytes as floats would give quite
    // different numbers.
    const auto integers = testsupport::arrayOf({3}, {7, -1, 2}, MLMultiArrayDataType::int32);
    EXPECT_EQ(CoherePipeline::copyLogitsFloat32(*integers), (std::vector<float>{7.0f, -1.0f, 2.0f}));
}

}  // namespace
}  // namespace sonwright
