/*
 * Runs NeuTtsSynthesizer from text to samples against tiny models whose scores are chosen so that
 * the drawn tokens can be worked out by hand. The fixture writes a small repository to a temporary
 * folder, loads it and synthesizes, while a recorder notes which model bundles are run. Where a
 * test must see the exact inputs, or hand back broken outputs, InProcessModels replaces the
 * bundles with lambdas around the same tokenizer. Prefill scores decide the first token, its
 * caches seed the decode state, each decode call decides the next token, and the codec returns the
 * codes it was given as samples.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLState.hpp"
#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"
#include "sonwright/tts/neutts/NeuTtsModels.hpp"
#include "sonwright/tts/neutts/NeuTtsPrompt.hpp"
#include "sonwright/tts/neutts/NeuTtsSynthesizer.hpp"
#include "support/BundleWriter.hpp"
#include "support/FunctionModel.hpp"
#include "support/LogCapture.hpp"
#include "support/PredictionRecorder.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNeuTtsRepository.hpp"

namespace sonwright {
namespace neuttssynthesizertest {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using Repo = testsupport::TinyNeuTtsRepository;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;

// The ids from Repo::speech0 up to the end of the vocabulary are the speech codes, so a token is a
// code exactly when it is at least speech0, and its code is the token minus speech0.
constexpr std::int64_t vocabulary = 16;
constexpr std::int64_t speechCodes = vocabulary - Repo::speech0;  // 8
// One cache value per token id and layer, which lets a cache act as a row of score offsets. The
// dimensions must agree with the two-layer caches built below, or seeding fails.
constexpr NeuTtsSynthesizer::Dimensions tiny{.layerCount = 2, .layerCacheValues = vocabulary};
// "hi" after the transcript "hi": start, h i Ġ h i, end, speech start, the two reference codes.
constexpr std::int64_t promptLength = 10;

// Index into a cache that stores the layers one after the other: layer 1, id 3 sits at 16 + 3 =
// 19.
std::size_t at(std::int64_t layer, std::int64_t id) { return static_cast<std::size_t>(layer * vocabulary + id); }

// Scores that make top-k 1 walk the speech codes 3, 4, 5, …, 7, 0, 1, … from the prefill on,
// while the end token scores highest from the prefill and, through the seeded "kv_k_0", at
// every decode step. The blocks the decode model must not read hold a penalty on the end
// token, so a layer or cache mixed up in seeding shows.
Repo::Options walkingCodes() {
    // Top-k 1 makes the walk independent of the seed. The end token outscores everything from the
    // start, so the codes come out only while the synthesizer keeps the end token from being
    // drawn.
    Repo::Options o;
    o.prefillLogits.assign(vocabulary, 0.0);
    o.prefillLogits[Repo::speech0 + 3] = 1.0;
    o.prefillLogits[Repo::speechEnd] = 9.0;
    o.decodeTable.assign(vocabulary * vocabulary, 0.0);
    for (std::int64_t code = 0; code < speechCodes; ++code) {
        // Row is the token fed in, column the token scored. Code 7 is id 15 and its row favours (7
        // + 1) % 8 = code 0, which closes the cycle so the walk can go on for any length.
        o.decodeTable[static_cast<std::size_t>((Repo::speech0 + code) * vocabulary + Repo::speech0 + (code + 1) % speechCodes)] = 1.0;
    }
    o.kvK.assign(2 * vocabulary, 0.0);
    o.kvV.assign(2 * vocabulary, 0.0);
    o.kvK[at(0, Repo::speechEnd)] = 9.0;
    // The penalties are far larger than the bonus of 9, so if one of these blocks reached the
    // decode scores in place of the right one, the end token would not win and the token count
    // would change.
    o.kvK[at(1, Repo::speechEnd)] = -100.0;
    o.kvV[at(0, Repo::speechEnd)] = -100.0;
    return o;
}

// The first count samples expected from walkingCodes, starting at code 3. For 50 codes the last
// one is (3 + 49) % 8 = 4.
std::vector<float> walkedCodes(std::int64_t count) {
    std::vector<float> codes;
    for (std::int64_t i = 0; i < count; ++i) codes.push_back(static_cast<float>((3 + i) % speechCodes));
    return codes;
}

// Owns the temporary repository and captures the log for the length of a test. Models are loaded
// per test, because each test changes the options first.
class NeuTtsSynthesizerTest : public testing::Test {
protected:
    // Writes the repository before loading it. NeuTtsModels::load takes the parent folder, not
    // repoDir() itself.
    NeuTtsModels load(const Repo::Options& options) {
        Repo::write(repoDir(), options);
        return NeuTtsModels::load(folder_.path());
    }
    fs::path repoDir() const { return folder_.path() / "neutts-2e"; }

    // Speaker, emotion and temperature stay fixed, so tests vary the scores, topK, seed and text.
    // The default topK of 1 gives the greedy walk.
    NeuTtsSynthesizer::Result speak(const NeuTtsModels& models, std::int64_t topK = 1, std::uint64_t seed = 0,
                                    const std::string& text = "hi") {
        return NeuTtsSynthesizer(models, tiny).synthesize(text, "emily", "neutral", 1.0f, topK, seed);
    }

    testsupport::TemporaryDirectory folder_;
    testsupport::LogCapture log_;
};

TEST_F(NeuTtsSynthesizerTest, TheEndTokenComesOnTheFiftyFirstDrawThroughTheSeededState) {
    const auto models = load(walkingCodes());
    testsupport::PredictionRecorder recorder;
    const auto result = speak(models);
    // Fifty codes are drawn while the end token is barred, then the end token wins draw 51. It
    // counts as a generated token but not as a code.
    EXPECT_EQ(result.generatedTokenCount, 51);
    EXPECT_EQ(result.codeCount, 50);
    EXPECT_EQ(result.samples, walkedCodes(50)) << "the codec echoes the codes";
    const auto calls = recorder.bundleNames();
    // The first token comes from the prefill scores, so 51 draws need only 50 decode calls.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "LM-Decode-M2048-fp16-stateful.mlmodelc"), 50)
        << "every token but the end one is fed back";
    EXPECT_EQ(calls.front(), "LM-Prefill-T768-M2048-fp16.mlmodelc");
    EXPECT_EQ(calls.back(), "NeuCodec-Decoder-fp16.mlmodelc");
    EXPECT_GE(result.prefillSeconds, 0.0);
    EXPECT_GE(result.decodeSeconds, 0.0);
    EXPECT_GE(result.codecSeconds, 0.0);
}

TEST_F(NeuTtsSynthesizerTest, EqualInputsAndSeedsGiveEqualTokens) {
    auto options = walkingCodes();
    // Random scores with topK 5 give several plausible tokens per step, so the seed really matters
    // here, unlike in the greedy walk.
    options.decodeTable = testsupport::pseudoRandomWeights(vocabulary * vocabulary, 3, 2.0);
    options.kvK[at(0, Repo::speechEnd)] = 2.0;  // the end is likely soon after the 50th draw
    const auto models = load(options);
    const auto first = speak(models, 5, 7);
    EXPECT_EQ(speak(models, 5, 7).samples, first.samples);
    bool anotherSeedDiffers = false;
    // One other seed could happen to draw the same tokens, so it is enough that one of three
    // differs. The |= keeps a difference found earlier.
    for (std::uint64_t seed : {8ULL, 9ULL, 10ULL}) anotherSeedDiffers |= speak(models, 5, seed).samples != first.samples;
    EXPECT_TRUE(anotherSeedDiffers);
}

TEST_F(NeuTtsSynthesizerTest, TheBudgetEndsTheLoopAndTheCodecGetsAtMostTwoThousandCodes) {
    auto options = walkingCodes();
    // Both places must be lowered: the cache governs the decode steps, the prefill scores only the
    // first draw.
    options.kvK[at(0, Repo::speechEnd)] = -100.0;  // the end token never wins
    options.prefillLogits[Repo::speechEnd] = -100.0;
    const auto models = load(options);
    testsupport::PredictionRecorder recorder;
    const auto result = speak(models);
    // Prompt and generated tokens share the room: 2047 - 10 = 2037 draws.
    constexpr std::int64_t budget = 2047 - promptLength;
    EXPECT_EQ(result.generatedTokenCount, budget);
    EXPECT_EQ(result.codeCount, budget);
    // codeCount still reports all 2037 codes, while the codec receives the first 2000, so the
    // samples are a prefix and not the tail.
    EXPECT_EQ(result.samples, walkedCodes(2000));
    const auto calls = recorder.bundleNames();
    // The first draw uses the prefill scores and the last one ends the loop, which leaves 2036
    // decode calls for 2037 tokens.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "LM-Decode-M2048-fp16-stateful.mlmodelc"), budget - 1)
        << "the last drawn token is not fed back";
}

TEST_F(NeuTtsSynthesizerTest, TheCodecOutputMayBeHalfPrecisionButNotIntegers) {
    auto options = walkingCodes();
    options.codecOutputType = "fp16";
    EXPECT_EQ(speak(load(options)).samples, walkedCodes(50));
    options.codecOutputType = "int32";
    // Loading accepts the integer codec. The failure comes only when its output is read during
    // synthesis, and the text carries the raw value of the int32 type.
    const auto models = load(options);
    EXPECT_THAT([&] { speak(models); },
                ThrowsKind<SynthesisError>(SynthesisError::Kind::missingOutput,
                                           testsupport::WhatIs(testing::StrEq(
                                               "Model output 'unexpected dataType 131104' missing or has unexpected type"))));
}

TEST_F(NeuTtsSynthesizerTest, BadInputFailsBeforeAnyModelRunsAndChangesNoFile) {
    const auto models = load(walkingCodes());
    // The sample files are replaced after the models were loaded, so these cases also show that a
    // voice is read at synthesis time. In the first file the bad code comes second, so checking
    // only the first code would miss it.
    std::ofstream(repoDir() / "samples/paul.json") << R"({"codes": [1, 65536], "text": "hi"})";
    std::ofstream(repoDir() / "samples/sophie.json") << R"({"codes": [-1], "text": "hi"})";
    std::ofstream(repoDir() / "samples/steven.json") << R"({"codes": [1], "text": )";
    const auto paul = testsupport::readFile(repoDir() / "samples/paul.json");
    // Names are matched with their case. The long text gives 761 tokens plus 8 others (start, two
    // transcript letters, the space, end, speech start, two codes), which is 769, one more than
    // the window holds.
    const struct {
        const char* speaker;
        const char* emotion;
        std::string text;
        std::int64_t topK;
        std::string message;
    } cases[] = {
        {"Emily", "neutral", "hi", 1, "Unknown speaker 'Emily'. Available: emily, paul, sophie, steven"},
        {"emily", "HAPPY", "hi", 1,
         "Unknown emotion 'HAPPY'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised"},
        {"emily", "neutral", "hi", 0, "topK must be at least 1 (got 0)"},
        {"emily", "neutral", std::string(761, 'h'), 1, "Prompt is 769 tokens; prefill window is 768. Use shorter text."},
        {"emily", "angry", "h", 1, "Special token <|ANGRY|> missing from tokenizer vocabulary"},
        {"paul", "neutral", "hi", 1, (repoDir() / "samples/paul.json").string() + " is unusable: code 65536"},
        {"sophie", "neutral", "hi", 1, (repoDir() / "samples/sophie.json").string() + " is unusable: code -1"},
        {"steven", "neutral", "hi", 1, "parse error"},
    };
    // Created after loading, so it holds only calls made by the synthesize runs below.
    testsupport::PredictionRecorder recorder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The cases throw different types, a JSON parse error among them, so the text is checked
        // through std::exception instead of one error kind.
        try {
            NeuTtsSynthesizer(models, tiny).synthesize(c.text, c.speaker, c.emotion, 1.0f, c.topK, 0);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            // A substring is enough, since the parse error adds details of its own around the
            // expected words.
            EXPECT_THAT(error.what(), testing::HasSubstr(c.message));
        }
    }
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_EQ(testsupport::readFile(repoDir() / "samples/paul.json"), paul);
}

// In-process models around the tokenizer of a tiny repository: a prefill whose outputs a
// test chooses, a decode model that records what it is fed, and an echoing codec.
struct InProcessModels {
    using Dictionary = coreml::MLDictionaryFeatureProvider::Dictionary;

    // Sets outputs that work as they stand. A test changes the fields afterwards and before
    // synthesize(), which reads them at the time of the call.
    explicit InProcessModels(const fs::path& repoDir) : repoDir(repoDir) {
        // The end token scores 9 here, but the decode scores below give it 0 against 1 for the
        // next code, so an unchanged instance runs until the budget is used up.
        prefillOutputs = {{"logits_last", logitsOf(walkingCodes().prefillLogits)},
                          {"kv_k", cache(MLMultiArrayDataType::float32, 2 * vocabulary)},
                          {"kv_v", cache(MLMultiArrayDataType::float32, 2 * vocabulary)}};
        decodeLogits = [](std::int64_t token) {
            std::vector<double> scores(vocabulary, 0.0);
            scores[static_cast<std::size_t>(Repo::speech0 + (token - Repo::speech0 + 1) % speechCodes)] = 1.0;
            return scores;
        };
    }

    static std::shared_ptr<MLMultiArray> logitsOf(const std::vector<double>& values,
                                                  MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
        return testsupport::arrayOf({1, vocabulary}, values, type);
    }
    // A flat array of count values with no layer dimension, so a test can make it one value too
    // short.
    static std::shared_ptr<MLMultiArray> cache(MLMultiArrayDataType type, std::int64_t count) {
        return MLMultiArray::make({count}, type);
    }

    // Builds the models anew for each call. The prefill and decode lambdas hold this, so the
    // object must stay in place while synthesis runs. Nothing clears the recorded tokens and
    // positions, so a second call would append to them.
    NeuTtsSynthesizer::Result synthesize() {
        NeuTtsModels models;
        models.repoDir = repoDir;
        models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repoDir / "tokenizer.json");
        models.prefill = testsupport::makeFunctionModel({}, [this](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            prefillIds = testsupport::valuesOf(*inputs.multiArray("input_ids"));
            prefillLength = testsupport::valuesOf(*inputs.multiArray("input_len"));
            return prefillOutputs;
        });
        // The decode model must declare its states, a key and a value buffer per layer, because
        // the seeding copies the prefill caches into them by name.
        coreml::MLModelDescription decode;
        for (const char* name : {"kv_k_0", "kv_v_0", "kv_k_1", "kv_v_1"}) {
            decode.states.push_back(testsupport::stateFeature(name, {1, stateValues}));
        }
        models.decode = testsupport::makeFunctionModel(decode, [this](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            const auto token = static_cast<std::int64_t>(testsupport::valuesOf(*inputs.multiArray("input_ids"))[0]);
            // Token and position are recorded in the same call, so equal indexes in fed and
            // positions belong together.
            fed.push_back(token);
            positions.push_back(static_cast<std::int64_t>(testsupport::valuesOf(*inputs.multiArray("cur_len"))[0]));
            return Dictionary{{"logits", logitsOf(decodeLogits(token), decodeType)}};
        });
        models.codec = testsupport::makeFunctionModel({}, [](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            const auto codes = inputs.multiArray("codes");
            // Echoes the codes with their own shape, which makes the samples equal to the codes.
            return Dictionary{{"audio", testsupport::arrayOf(codes->shape(), testsupport::valuesOf(*codes))}};
        });
        return NeuTtsSynthesizer(models, tiny).synthesize("hi", "emily", "neutral", 1.0f, 1, 0);
    }

    fs::path repoDir;
    Dictionary prefillOutputs;
    std::function<std::vector<double>(std::int64_t)> decodeLogits;
    MLMultiArrayDataType decodeType = MLMultiArrayDataType::float32;
    // Size of each declared state buffer. It must hold a layer's 16 values, and a smaller number
    // makes seeding fail.
    std::int64_t stateValues = vocabulary;
    std::vector<double> prefillIds;
    std::vector<double> prefillLength;
    std::vector<std::int64_t> fed;
    std::vector<std::int64_t> positions;
};

TEST_F(NeuTtsSynthesizerTest, ThePromptFillsThePrefillAndEachFedTokenSitsAtItsPosition) {
    Repo::write(repoDir(), walkingCodes());
    InProcessModels in(repoDir());
    const auto result = in.synthesize();
    // The prefill window has a fixed length of 768. The ids after the 10 prompt tokens stay 0, and
    // input_len tells the model where the prompt ends.
    std::vector<double> expectedIds(768, 0.0);
    const std::vector<double> prompt = {Repo::textPromptStart, Repo::letterH,      Repo::letterI,      Repo::space,
                                        Repo::letterH,         Repo::letterI,      Repo::textPromptEnd, Repo::speechStart,
                                        Repo::speech0,         Repo::speech0 + 1};
    std::copy(prompt.begin(), prompt.end(), expectedIds.begin());
    EXPECT_EQ(in.prefillIds, expectedIds);
    EXPECT_EQ(in.prefillLength, std::vector<double>{promptLength});
    ASSERT_EQ(result.generatedTokenCount, 2047 - promptLength);
    // ASSERT and not EXPECT, so that an empty list stops the test before front() is called on it
    // below.
    ASSERT_EQ(in.fed.size(), static_cast<std::size_t>(result.generatedTokenCount - 1));
    for (std::size_t i = 0; i < in.positions.size(); ++i) {
        // The first fed token takes position 10, right after prompt positions 0 to 9. An offset of
        // one here would overwrite the last prompt entry or leave a gap.
        ASSERT_EQ(in.positions[i], promptLength + static_cast<std::int64_t>(i)) << i;
    }
    // The first token fed back is the one drawn from the prefill scores, code 3.
    EXPECT_EQ(in.fed.front(), Repo::speech0 + 3);
}

TEST_F(NeuTtsSynthesizerTest, UnusableOutputsAndScoresFailWithTheirName) {
    Repo::write(repoDir(), walkingCodes());
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    // Each row spoils one thing in an otherwise working set. Missing outputs are reported with all
    // three expected names, a bad cache or state with its own name, and the sampling errors carry
    // no detail.
    const struct {
        const char* what;
        std::function<void(InProcessModels&)> arrange;
        SynthesisError::Kind kind;
        std::string detail;
    } cases[] = {
        {"a short key cache",
         [](auto& m) { m.prefillOutputs["kv_k"] = InProcessModels::cache(MLMultiArrayDataType::float32, 2 * vocabulary - 1); },
         SynthesisError::Kind::missingOutput, "kv_k"},
        {"a half-precision value cache",
         [](auto& m) { m.prefillOutputs["kv_v"] = InProcessModels::cache(MLMultiArrayDataType::float16, 2 * vocabulary); },
         SynthesisError::Kind::missingOutput, "kv_v"},
        {"state buffers shorter than a layer", [](auto& m) { m.stateValues = vocabulary - 1; },
         SynthesisError::Kind::missingOutput, "kv_k_0"},
        {"no value cache", [](auto& m) { m.prefillOutputs.erase("kv_v"); }, SynthesisError::Kind::missingOutput,
         "logits_last/kv_k/kv_v"},
        {"all-NaN prefill scores",
         [&](auto& m) { m.prefillOutputs["logits_last"] = InProcessModels::logitsOf(std::vector<double>(vocabulary, nan)); },
         SynthesisError::Kind::noCandidate, ""},
        {"all-NaN decode scores", [&](auto& m) { m.decodeLogits = [&](std::int64_t) { return std::vector<double>(vocabulary, nan); }; },
         SynthesisError::Kind::noCandidate, ""},
        {"integer decode scores", [](auto& m) { m.decodeType = MLMultiArrayDataType::int32; },
         SynthesisError::Kind::missingOutput, "unexpected dataType 131104"},
        {"only non-speech tokens",
         [](auto& m) {
             // Letter h wins while the end token is barred, then the end token wins with 2. The
             // loop ends normally with tokens but not a single speech code, which must be an error
             // and not empty audio.
             std::vector<double> scores(vocabulary, -1.0);
             scores[Repo::letterH] = 1.0;
             scores[Repo::speechEnd] = 2.0;
             m.prefillOutputs["logits_last"] = InProcessModels::logitsOf(scores);
             m.decodeLogits = [scores](std::int64_t) { return scores; };
         },
         SynthesisError::Kind::noSpeechGenerated, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh instance per row, so one row's damage cannot reach the next.
        InProcessModels in(repoDir());
        c.arrange(in);
        EXPECT_THAT([&] { in.synthesize(); }, ThrowsKind<SynthesisError>(c.kind, ErrorProperty(&SynthesisError::detail, c.detail)));
    }
}

}  // namespace neuttssynthesizertest
}  // namespace sonwright
