/*
 * Lets the Nano synthesizer run against lambdas in place of compiled models, with inputs and
 * outputs a test can predict exactly. A test adjusts the public settings, calls models() for the
 * bundle, runs a synthesis and then reads recorded(). The model lambdas capture this object, so it
 * must outlive every bundle it hands out. One mutex guards the recordings, while the settings are
 * read without it and should be in place before a run starts. Most settings are read at each model
 * run, but stateElements is fixed into the decode model's description when models() is called.
 */
#pragma once
// A Chatterbox Nano bundle of in-process models at small dimensions (hidden width 4, one
// layer of 8 state values each) with a scripted token sequence: the prefill and decode
// models put a large score on the script's next token. The flow echoes a ramp as its mel; the
// vocoder returns the first `audioLength` values of its noise input. The models record what
// they were given.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLState.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoSynthesizer.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoTokenizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"

namespace testsupport {

class InProcessNano {
public:
    static constexpr std::int64_t hidden = 4;
    static constexpr std::int64_t layerElements = 8;
    // Row count of the speech table and default length of the scores. The highest valid token is
    // therefore 6562, the one the default script ends with.
    static constexpr std::int64_t scoreCount = 6563;

    // The prefill, flow and vocoder fields hold the latest run, because each run overwrites them.
    // decodeCalls, curLens and stepEmbeds grow with each decode step and are not reset between
    // syntheses, so a test that runs two sees the steps of both.
    struct Recorded {
        std::vector<float> prefillEmbeds;
        std::int64_t prefillLength = 0;
        std::int64_t decodeCalls = 0;
        std::vector<std::int64_t> curLens;
        std::vector<std::vector<float>> stepEmbeds;
        std::vector<std::int32_t> flowTokens;
        std::int64_t tokenLen = 0;
        std::vector<float> vocoderMel;
    };

    // Step 0 is answered by the prefill model and later steps by the decode model. The default
    // yields 10, 11, 12 and then 6562 for every step after that.
    std::function<std::int64_t(std::int64_t step)> script = [](std::int64_t step) { return step < 3 ? 10 + step : 6562; };
    // An upper limit, not an exact length: the vocoder returns fewer values when its noise input
    // is shorter. The default is 4194304.
    std::int64_t audioLength = 1 << 22;
    // Length of the "logits" array the models return. It starts equal to scoreCount but can be
    // changed alone, which gives scores that disagree with the speech table.
    std::int64_t scoresCount = scoreCount;
    // Length of the two cache arrays the prefill model returns, separate from layerElements so
    // that a test can make them disagree with dimensions().
    std::int64_t cacheCount = layerElements;
    // Size declared for the decode model's two states. dimensions() keeps reporting layerElements,
    // so changing this value creates a mismatch between model and dimensions.
    std::int64_t stateElements = layerElements;

    sonwright::ChatterboxNanoSynthesizer::Dimensions dimensions() const {
        sonwright::ChatterboxNanoSynthesizer::Dimensions d;
        d.tables.hiddenSize = hidden;
        d.layerCount = 1;
        d.layerStateElements = layerElements;
        return d;
    }

    // Text row r → 10 r + k; speech row r → r + 0.25 k; condition row r → 1000 + r.
    sonwright::ChatterboxNanoModels models(std::int64_t conditioningRows = 2, std::int64_t promptTokens = 3,
                                           sonwright::ChatterboxNanoOutputCapacity capacity =
                                               sonwright::ChatterboxNanoOutputCapacity::standard) {
        // The table formulas make an embedding traceable to its source. Text row 3, column 2 holds
        // 32, and speech row 10, column 2 holds 10.5: the whole part is the row and the fraction
        // the column, as 0.25 k stays below 1 for four columns.
        sonwright::ChatterboxNanoModels m;
        m.capacity = capacity;
        auto tables = std::make_shared<sonwright::ChatterboxTables::Nano>();
        tables->textEmb = table(16, [](auto r, auto k) { return 10.0F * r + k; });
        tables->speechEmb = table(scoreCount, [](auto r, auto k) { return r + 0.25F * k; });
        m.tables = tables;
        auto voice = std::make_shared<sonwright::ChatterboxTables::Voice>();
        voice->condEmb = table(conditioningRows, [](auto r, auto) { return 1000.0F + r; });
        // Prompt tokens count up from 100, which keeps them apart from the default script's 10,
        // 11, 12 and 6562 in the recorded flow tokens.
        for (std::int64_t i = 0; i < promptTokens; ++i) voice->promptTokens.push_back(static_cast<std::int32_t>(100 + i));
        // Two feature rows of 80 values go with each prompt token, so three tokens need 6 x 80 =
        // 480 values. The row count and the vector's size must change together.
        voice->promptFeat = {2 * promptTokens, 80, std::vector<float>(static_cast<std::size_t>(160 * promptTokens), 0.5F)};
        voice->embedding.assign(192, 0.125F);
        m.voice = voice;
        // Just three pieces have ids: "A", "a" and "a" with its leading space. All of them lie
        // within the 16 rows of the text table.
        m.tokenizer = std::make_shared<const sonwright::ChatterboxNanoTokenizer>(
            dir_.writeFile("vocab.json", R"({"A": 3, "a": 1, "\u0120a": 2})"), dir_.writeFile("merges.txt", "\u0120 a\n"),
            dir_.writeFile("added_tokens.json", "{}"));
        m.prefill = prefillModel();
        m.decode = decodeModel();
        m.flow = flowModel();
        m.vocoder = vocoderModel();
        return m;
    }

    Recorded recorded() const {
        std::lock_guard lock(mutex_);
        return recorded_;
    }

    // A text of `count` ids: "A a a …" (the period has no id here).
    static std::string textOfIds(std::int64_t count) {
        // The first letter stands alone and each further " a" merges into one piece. For a count
        // of 3, puncNorm turns "a a a" into "A a a.", which encodes to 3, 2, 2. A count below 1
        // still gives one id.
        std::string text = "a";
        for (std::int64_t i = 1; i < count; ++i) text += " a";
        return text;
    }

private:
    // Fills the values row by row, so element (r, k) lies at r * hidden + k; the consumer's row
    // lookups depend on that order.
    template <typename F>
    static sonwright::ChatterboxTables::Table table(std::int64_t rows, F value) {
        sonwright::ChatterboxTables::Table t{rows, hidden, {}};
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t k = 0; k < hidden; ++k) t.values.push_back(value(r, k));
        }
        return t;
    }

    static std::vector<float> floatsOf(const coreml::MLFeatureProvider& inputs, const std::string& name) {
        const auto values = valuesOf(*inputs.multiArray(name));
        return {values.begin(), values.end()};
    }
    static std::int64_t intOf(const coreml::MLFeatureProvider& inputs, const std::string& name) {
        return inputs.multiArray(name)->value(0).int64Value();
    }

    // Builds the scores for one step with a peak of 1000 at the script's token. A token at or past
    // scoresCount gets no peak, since writing it would run off the array. The script must return
    // tokens of 0 or more. It is called without the lock held, so a script may itself call
    // recorded().
    std::shared_ptr<coreml::MLMultiArray> scoresFor(std::int64_t step) const {
        auto array = coreml::MLMultiArray::make({scoresCount}, coreml::MLMultiArrayDataType::float32);
        const auto token = script(step);
        if (token < scoresCount) array->dataAs<float>()[token] = 1000.0F;
        return array;
    }

    // Answers with the scores of step 0 and two caches filled with 0.5. The lock covers just the
    // recording and is released before the script runs.
    std::shared_ptr<const coreml::MLModel> prefillModel() {
        coreml::MLModelDescription description;
        description.inputs = {arrayFeature("inputs_embeds", {1, 512, hidden}),
                              arrayFeature("input_len", {1}, coreml::MLMultiArrayDataType::int32)};
        return makeFunctionModel(std::move(description), [this](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            {
                std::lock_guard lock(mutex_);
                recorded_.prefillEmbeds = floatsOf(inputs, "inputs_embeds");
                recorded_.prefillLength = intOf(inputs, "input_len");
            }
            const std::vector<double> cache(static_cast<std::size_t>(cacheCount), 0.5);
            return coreml::MLDictionaryFeatureProvider::Dictionary{
                {"logits", scoresFor(0)}, {"kv_k", arrayOf({cacheCount}, cache)}, {"kv_v", arrayOf({cacheCount}, cache)}};
        });
    }

    // Ignores the state it is passed and answers from the script alone, so the tokens do not
    // depend on what the caller wrote into the caches. The recorded embeddings and positions are
    // what show whether the caller fed each step correctly.
    std::shared_ptr<const coreml::MLModel> decodeModel() {
        coreml::MLModelDescription description;
        description.inputs = {arrayFeature("inputs_embeds", {1, 1, hidden}),
                              arrayFeature("cur_len", {1}, coreml::MLMultiArrayDataType::int32)};
        description.states = {stateFeature("kv_k_0", {stateElements}), stateFeature("kv_v_0", {stateElements})};
        return makeFunctionModel(std::move(description), [this](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            const auto curLen = intOf(inputs, "cur_len");
            std::int64_t step = 0;
            {
                std::lock_guard lock(mutex_);
                recorded_.decodeCalls += 1;
                recorded_.curLens.push_back(curLen);
                recorded_.stepEmbeds.push_back(floatsOf(inputs, "inputs_embeds"));
                // The step is derived from the position and not from a call counter. After a
                // prefill of length 7, cur_len 7 is step 1 and cur_len 8 is step 2. This needs the
                // prefill model to have run first, and a caller that passes a wrong position gets
                // a token from the wrong step.
                step = curLen - recorded_.prefillLength + 1;
            }
            return coreml::MLDictionaryFeatureProvider::Dictionary{{"logits", scoresFor(step)}};
        });
    }

    std::shared_ptr<const coreml::MLModel> flowModel() {
        return makeFunctionModel({}, [this](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            // The length of the mel follows the third dimension of the "z" input, so the caller's
            // choice of noise shape decides how many frames come back.
            const auto frames = inputs.multiArray("z")->shape()[2];
            {
                std::lock_guard lock(mutex_);
                const auto tokens = valuesOf(*inputs.multiArray("tokens"));
                recorded_.flowTokens.assign(tokens.begin(), tokens.end());
                recorded_.tokenLen = intOf(inputs, "token_len");
            }
            // The ramp counts through the frames of one band before the next, so band b, frame f
            // holds b * frames + f. With 4 frames, band 2, frame 1 is 9, which lets a test see
            // which part of the mel reached the vocoder.
            std::vector<double> mel(static_cast<std::size_t>(80 * frames));
            for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<double>(i);
            return coreml::MLDictionaryFeatureProvider::Dictionary{{"mel", arrayOf({1, 80, frames}, mel)}};
        });
    }

    std::shared_ptr<const coreml::MLModel> vocoderModel() {
        return makeFunctionModel({}, [this](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            {
                std::lock_guard lock(mutex_);
                recorded_.vocoderMel = floatsOf(inputs, "mel");
            }
            const auto noise = inputs.multiArray("noise");
            // Taking the smaller length keeps the copy below within the noise array. As the audio
            // is the noise itself, a test can compare samples with what went in.
            const auto length = std::min(audioLength, noise->count());
            auto audio = coreml::MLMultiArray::make({length}, coreml::MLMultiArrayDataType::float32);
            std::copy_n(noise->dataAs<float>(), length, audio->dataAs<float>());
            return coreml::MLDictionaryFeatureProvider::Dictionary{{"audio", audio}};
        });
    }

    // Mutable so that the const recorded() can lock it while a model may still be running.
    mutable std::mutex mutex_;
    Recorded recorded_;
    TemporaryDirectory dir_;
};

}  // namespace testsupport
