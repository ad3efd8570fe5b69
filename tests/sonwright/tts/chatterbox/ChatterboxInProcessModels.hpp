#pragma once
// A Chatterbox Multilingual bundle of in-process models at small dimensions (hidden width 4,
// one layer of 8 state values each), with a scripted token sequence: the prefill and decode
// models put a large logit on the script's next token in both rows, and their alignment
// attention is what `attention` gives (zero without it). The flow echoes a channel-and-frame ramp as its mel; the vocoder
// returns `audioLength` samples of 1.0. Every model records what it was given.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coreml/MLFeatureValue.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLState.hpp"
#include "sonwright/tts/chatterbox/ChatterboxSynthesizer.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTokenizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"

namespace testsupport {

class InProcessChatterbox {
public:
    static constexpr std::int64_t hidden = 4;
    static constexpr std::int64_t layerElements = 8;
    static constexpr std::int64_t logits = 8194;
    static constexpr std::int64_t context = 1024;
    static constexpr std::int64_t tagId = 5;   // "[en]" and the other language tags
    static constexpr std::int64_t letterId = 3;  // "a"
    static constexpr std::int64_t unkId = 1;     // everything else ("." too)

    struct Recorded {
        std::vector<float> prefillEmbeds;
        std::int64_t prefillLength = 0;
        std::int64_t decodeCalls = 0;
        std::vector<std::vector<float>> stepEmbeds;
        std::vector<std::int64_t> curLens;
        std::vector<float> firstDecodeState;  // kv_k_0 as the first decode call found it
        bool stateCarried = true;             // each call found the mark the previous one left
        std::vector<std::int32_t> flowTokens;
        std::int64_t tokenLen = 0, promptLen = 0;
        std::vector<float> z, vocoderMel, phases, noise;
    };

    // `script(s)` is the token the s-th sampling should pick (s from 0).
    std::function<std::int64_t(std::int64_t step)> script = [](std::int64_t step) { return step < 3 ? 10 + step : 6562; };
    // Logits of the unconditioned row where they differ from the conditioned one.
    std::function<void(std::int64_t step, float* conditioned, float* unconditioned)> shapeLogits;
    // The alignment attention of `head` at key `position` in the output that the s-th sampling
    // reads: the prefill's (both query rows alike) for s = 0, else the decode call's before it.
    std::function<float(std::int64_t step, std::int64_t head, std::int64_t position)> attention;
    std::int64_t audioLength = 1 << 20;  // the vocoder's output samples (before the trim)
    std::int64_t logitsCount = 2 * logits;
    std::int64_t prefillAlignCount = 3 * 2 * context;
    std::int64_t decodeAlignCount = 3 * context;
    std::int64_t melCount = -1;  // -1: 80 × melFrames

    sonwright::ChatterboxSynthesizer::Dimensions dimensions(std::int64_t flowTokens = 10, std::int64_t melFrames = 20) const {
        sonwright::ChatterboxSynthesizer::Dimensions d;
        d.tables = {.hiddenSize = hidden,
                    .textRows = 256,
                    .speechRows = logits,
                    .textPosRows = 256,
                    .speechPosRows = context,
                    .maxPromptFeatRows = melFrames};
        d.layerCount = 1;
        d.layerStateElements = layerElements;
        d.flowTokenBucket = flowTokens;
        return d;
    }

    // Table values: text row r, column k → 100 r + k; text position r → 0.5 r; speech row r →
    // r + 0.25 k; speech position r → −r. Condition row r → 1000 + r.
    sonwright::ChatterboxModels models(std::int64_t conditioningRows = 2, std::int64_t promptTokens = 3,
                                       std::int64_t melFrames = 20, std::int64_t textRows = 256,
                                       std::int64_t speechRows = logits) {
        sonwright::ChatterboxModels m;
        auto tables = std::make_shared<sonwright::ChatterboxTables>();
        tables->textEmb = table(textRows, [](auto r, auto k) { return 100.0F * r + k; });
        tables->speechEmb = table(speechRows, [](auto r, auto k) { return r + 0.25F * k; });
        tables->textPos = table(256, [](auto r, auto) { return 0.5F * r; });
        tables->speechPos = table(context, [](auto r, auto) { return -static_cast<float>(r); });
        m.tables = tables;
        auto voice = std::make_shared<sonwright::ChatterboxTables::Voice>();
        voice->condEmb = table(conditioningRows, [](auto r, auto) { return 1000.0F + r; });
        for (std::int64_t i = 0; i < promptTokens; ++i) voice->promptTokens.push_back(static_cast<std::int32_t>(100 + i));
        voice->promptFeat.rows = 2 * promptTokens;
        voice->promptFeat.cols = 80;
        voice->promptFeat.values.assign(static_cast<std::size_t>(2 * promptTokens * 80), 0.5F);
        voice->embedding.assign(192, 0.125F);
        m.voice = voice;
        m.tokenizer = std::make_shared<const sonwright::ChatterboxTokenizer>(writeTokenizer());
        m.prefill = prefillModel();
        m.decode = decodeModel();
        m.flow = flowModel(melFrames);
        m.vocoder = vocoderModel(melFrames);
        return m;
    }

    Recorded recorded() const {
        std::lock_guard lock(mutex_);
        return recorded_;
    }

    std::filesystem::path writeTokenizer() const {
        nlohmann::json json = {{"model", {{"vocab", {{"[UNK]", unkId}, {"a", letterId}}}}}, {"added_tokens", nlohmann::json::array()}};
        for (const auto* tag : {"[en]", "[fr]", "[sv]", "[de]"}) json["added_tokens"].push_back({{"content", tag}, {"id", tagId}});
        return dir_.writeFile("tokenizer.json", json.dump());
    }

    // A text of `count` ids with the start and stop tokens: "A…a." gives the tag, the letters
    // and the period.
    static std::string textOfTokens(std::int64_t count) { return std::string(static_cast<std::size_t>(count - 4), 'a'); }

private:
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

    // `rows` query rows of three heads over the context: head × rows × context + row × context + position.
    std::shared_ptr<coreml::MLMultiArray> attentionFor(std::int64_t step, std::int64_t rows, std::int64_t count) const {
        auto array = coreml::MLMultiArray::make({count}, coreml::MLMultiArrayDataType::float32);
        if (!attention || count < 3 * rows * context) return array;
        auto* values = array->dataAs<float>();
        for (std::int64_t head = 0; head < 3; ++head) {
            for (std::int64_t row = 0; row < rows; ++row) {
                for (std::int64_t position = 0; position < context; ++position) {
                    values[(head * rows + row) * context + position] = attention(step, head, position);
                }
            }
        }
        return array;
    }

    std::shared_ptr<coreml::MLMultiArray> logitsFor(std::int64_t step) const {
        auto array = coreml::MLMultiArray::make({logitsCount}, coreml::MLMultiArrayDataType::float32);
        auto* values = array->dataAs<float>();
        if (logitsCount >= 2 * logits) {
            const auto token = script(step);
            values[token] = 1000.0F;
            values[logits + token] = 1000.0F;
            if (shapeLogits) shapeLogits(step, values, values + logits);
        }
        return array;
    }

    std::shared_ptr<const coreml::MLModel> prefillModel() {
        coreml::MLModelDescription description;
        description.inputs = {arrayFeature("inputs_embeds", {2, 256, hidden}),
                              arrayFeature("input_len", {1}, coreml::MLMultiArrayDataType::int32)};
        return makeFunctionModel(std::move(description), [this](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            {
                std::lock_guard lock(mutex_);
                recorded_.prefillEmbeds = floatsOf(inputs, "inputs_embeds");
                recorded_.prefillLength = intOf(inputs, "input_len");
            }
            std::vector<double> cache(static_cast<std::size_t>(layerElements));
            for (std::size_t i = 0; i < cache.size(); ++i) cache[i] = 0.5 * static_cast<double>(i);
            return coreml::MLDictionaryFeatureProvider::Dictionary{
                {"logits", logitsFor(0)},
                {"align_attn", attentionFor(0, 2, prefillAlignCount)},
                {"kv_k", arrayOf({layerElements}, cache)},
                {"kv_v", arrayOf({layerElements}, cache)}};
        });
    }

    std::shared_ptr<const coreml::MLModel> decodeModel() {
        coreml::MLModelDescription description;
        description.inputs = {arrayFeature("inputs_embeds", {2, 1, hidden}),
                              arrayFeature("cur_len", {1}, coreml::MLMultiArrayDataType::int32)};
        description.states = {stateFeature("kv_k_0", {layerElements}), stateFeature("kv_v_0", {layerElements})};
        return makeFunctionModel(std::move(description), [this](const coreml::MLFeatureProvider& inputs, coreml::MLState* state) {
            const auto curLen = intOf(inputs, "cur_len");
            std::int64_t step = 0;
            {
                std::lock_guard lock(mutex_);
                auto& buffer = *state->multiArray("kv_k_0");
                if (recorded_.decodeCalls == 0) {
                    const auto values = valuesOf(buffer);
                    recorded_.firstDecodeState.assign(values.begin(), values.end());
                } else if (buffer.value(0).int64Value() != curLen - 1) {
                    recorded_.stateCarried = false;
                }
                buffer.setValue(0, coreml::Number(static_cast<double>(curLen)));  // the mark for the next call
                recorded_.decodeCalls += 1;
                recorded_.stepEmbeds.push_back(floatsOf(inputs, "inputs_embeds"));
                recorded_.curLens.push_back(curLen);
                step = curLen - recorded_.prefillLength + 1;
            }
            return coreml::MLDictionaryFeatureProvider::Dictionary{
                {"logits", logitsFor(step)},
                {"align_attn", attentionFor(step, 1, decodeAlignCount)}};
        });
    }

    std::shared_ptr<const coreml::MLModel> flowModel(std::int64_t frames) {
        coreml::MLModelDescription description;
        return makeFunctionModel(std::move(description), [this, frames](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            {
                std::lock_guard lock(mutex_);
                const auto tokens = valuesOf(*inputs.multiArray("tokens"));
                recorded_.flowTokens.assign(tokens.begin(), tokens.end());
                recorded_.tokenLen = intOf(inputs, "token_len");
                recorded_.promptLen = intOf(inputs, "prompt_len");
                recorded_.z = floatsOf(inputs, "z");
            }
            const auto count = melCount >= 0 ? melCount : 80 * frames;
            std::vector<double> mel(static_cast<std::size_t>(count));
            for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<double>(i);  // channel × frames + frame
            return coreml::MLDictionaryFeatureProvider::Dictionary{{"mel", arrayOf({count}, mel)}};
        });
    }

    std::shared_ptr<const coreml::MLModel> vocoderModel(std::int64_t) {
        coreml::MLModelDescription description;
        return makeFunctionModel(std::move(description), [this](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            {
                std::lock_guard lock(mutex_);
                recorded_.vocoderMel = floatsOf(inputs, "mel");
                recorded_.phases = floatsOf(inputs, "phase_vec");
                recorded_.noise = floatsOf(inputs, "noise");
            }
            return coreml::MLDictionaryFeatureProvider::Dictionary{
                {"audio", arrayOf({audioLength}, std::vector<double>(static_cast<std::size_t>(audioLength), 1.0))}};
        });
    }

    mutable std::mutex mutex_;
    Recorded recorded_;
    TemporaryDirectory dir_;
};

}  // namespace testsupport
