#include "sonwright/tts/kokoro/RozuriZivSynthesizer.hpp"

#include <chrono>
#include <cmath>
#include <map>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/tts/kokoro/RozuriZivArrays.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelStore.hpp"

namespace sonwright {
namespace {

using coreml::MLFeatureProvider;
using coreml::MLMultiArray;
using ArrayPtr = std::shared_ptr<MLMultiArray>;
using Inputs = std::map<std::string, ArrayPtr>;

constexpr std::size_t styleLength = 128;

void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

void requireStyleLength(std::span<const float> style, const char* name) {
    if (style.size() != styleLength) {
        throw RozuriZivError::invalidVoicePack(std::string(name) + " must be length 128, got " +
                                               std::to_string(style.size()));
    }
}

// One stage's prediction, timed around the call alone; `timing` is written only on success.
std::shared_ptr<MLFeatureProvider> predict(RozuriZivStage stage, const RozuriZivSynthesizer::ModelLookup& models,
                                           const Inputs& inputs, double& timing) {
    const auto model = models(stage);
    coreml::MLDictionaryFeatureProvider::Dictionary dictionary;
    for (const auto& [name, array] : inputs) dictionary.emplace(name, coreml::MLFeatureValue(array));
    const coreml::MLDictionaryFeatureProvider provider(std::move(dictionary));

    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<MLFeatureProvider> outputs;
    try {
        outputs = model->prediction(provider, coreml::MLPredictionOptions{});
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        throw RozuriZivError::predictionFailed(std::string(rawValue(stage)), std::current_exception());
    }
    timing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return outputs;
}

ArrayPtr copyAs(const MLFeatureProvider& outputs, const std::string& key, RozuriZivStage stage, bool half) {
    const auto array = RozuriZivSynthesizer::outputArray(outputs, key, stage);
    return half ? RozuriZivArrays::float16Array(array->shape(), *array)
                : RozuriZivArrays::float32Array(array->shape(), *array);
}

}  // namespace

double& RozuriZivStageTimings::of(RozuriZivStage stage) noexcept {
    switch (stage) {
        case RozuriZivStage::albert: return albert;
        case RozuriZivStage::postAlbert: return postAlbert;
        case RozuriZivStage::alignment: return alignment;
        case RozuriZivStage::prosody: return prosody;
        case RozuriZivStage::noise: return noise;
        case RozuriZivStage::vocoder: return vocoder;
        case RozuriZivStage::tail: return tail;
    }
    return albert;
}

std::vector<std::int32_t> RozuriZivSynthesizer::predictedDurations(std::span<const float> durations) {
    for (const auto value : durations) {
        if (!std::isfinite(value)) throw RozuriZivError::nonFiniteModelOutput("postAlbert", "duration");
    }
    std::vector<std::int32_t> frames;
    frames.reserve(durations.size());
    const auto cap = static_cast<double>(RozuriZivConstants::maxAcousticFrames);
    for (const auto value : durations) {
        // Clamped while still floating point, so a huge value never overflows the conversion.
        const double rounded = std::round(static_cast<double>(value));
        frames.push_back(static_cast<std::int32_t>(rounded <= 1.0 ? 1.0 : rounded > cap ? cap : rounded));
    }
    return frames;
}

std::shared_ptr<MLMultiArray> RozuriZivSynthesizer::outputArray(const MLFeatureProvider& outputs,
                                                                const std::string& key, RozuriZivStage stage) {
    auto array = outputs.multiArray(key);
    if (!array) {
        throw RozuriZivError::unexpectedOutputShape(std::string(rawValue(stage)), "MLMultiArray for '" + key + "'",
                                                    "nil");
    }
    return array;
}

std::shared_ptr<MLMultiArray> RozuriZivSynthesizer::rebuild16(const MLFeatureProvider& outputs, const std::string& key,
                                                              RozuriZivStage stage) {
    return copyAs(outputs, key, stage, true);
}

std::shared_ptr<MLMultiArray> RozuriZivSynthesizer::rebuild32(const MLFeatureProvider& outputs, const std::string& key,
                                                              RozuriZivStage stage) {
    return copyAs(outputs, key, stage, false);
}

RozuriZivSynthesisResult RozuriZivSynthesizer::synthesize(std::span<const std::int32_t> inputIds,
                                                          std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          const RozuriZivModelStore& store, std::stop_token stop) {
    return synthesize(inputIds, styleS, styleTimbre, speed, [&store](RozuriZivStage stage) { return store.model(stage); },
                      std::move(stop));
}

RozuriZivSynthesisResult RozuriZivSynthesizer::synthesize(std::span<const std::int32_t> inputIds,
                                                          std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          const ModelLookup& models, std::stop_token stop) {
    using Stage = RozuriZivStage;
    requireStyleLength(styleS, "style_s");
    requireStyleLength(styleTimbre, "style_timbre");
    checkStop(stop);

    RozuriZivStageTimings timings;
    const auto tokens = static_cast<std::int64_t>(inputIds.size());
    const std::vector<std::int32_t> ones(inputIds.size(), 1);
    const auto ids = RozuriZivArrays::int32Array({1, tokens}, inputIds);
    const auto mask = RozuriZivArrays::int32Array({1, tokens}, ones);
    const auto styleS16 = RozuriZivArrays::float16Array({1, 128}, styleS);
    const auto timbre32 = RozuriZivArrays::float32Array({1, 128}, styleTimbre);
    const auto timbre16 = RozuriZivArrays::float16Array({1, 128}, styleTimbre);
    const auto speed16 = RozuriZivArrays::float16Array({1}, std::span<const float>(&speed, 1));

    const auto albert = predict(Stage::albert, models, {{"input_ids", ids}, {"attention_mask", mask}}, timings.albert);
    const auto bertDuration = rebuild16(*albert, "bert_dur", Stage::albert);
    checkStop(stop);

    const auto postAlbert = predict(Stage::postAlbert, models,
                                    {{"bert_dur", bertDuration},
                                     {"input_ids", ids},
                                     {"style_s", styleS16},
                                     {"speed", speed16},
                                     {"attention_mask", mask}},
                                    timings.postAlbert);
    const auto durations =
        predictedDurations(RozuriZivArrays::readFloats(*outputArray(*postAlbert, "duration", Stage::postAlbert)));
    std::int64_t frames = 0;
    for (const auto duration : durations) frames += duration;
    if (frames > RozuriZivConstants::maxAcousticFrames) {
        throw RozuriZivError::acousticFramesExceedCap(frames, RozuriZivConstants::maxAcousticFrames);
    }
    const auto predicted =
        RozuriZivArrays::int32Array({1, static_cast<std::int64_t>(durations.size())}, durations);
    const auto d = rebuild16(*postAlbert, "d", Stage::postAlbert);
    const auto tEn = rebuild16(*postAlbert, "t_en", Stage::postAlbert);
    checkStop(stop);

    const auto alignment =
        predict(Stage::alignment, models, {{"pred_dur", predicted}, {"d", d}, {"t_en", tEn}}, timings.alignment);
    const auto en = rebuild16(*alignment, "en", Stage::alignment);
    const auto asr = rebuild16(*alignment, "asr", Stage::alignment);
    checkStop(stop);

    const auto prosody = predict(Stage::prosody, models, {{"en", en}, {"style_s", styleS16}}, timings.prosody);
    const auto f0 = outputArray(*prosody, "F0", Stage::prosody);
    const auto n = outputArray(*prosody, "N", Stage::prosody);
    checkStop(stop);
    const auto f0Curve32 = RozuriZivArrays::float32Array(f0->shape(), *f0);

    const auto noise =
        predict(Stage::noise, models, {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}}, timings.noise);
    checkStop(stop);
    const auto f0Curve16 = RozuriZivArrays::float16Array(f0->shape(), *f0);
    const auto nPred = RozuriZivArrays::float16Array(n->shape(), *n);
    const auto xSource0 = rebuild16(*noise, "x_source_0", Stage::noise);
    const auto xSource1 = rebuild16(*noise, "x_source_1", Stage::noise);

    const auto vocoder = predict(Stage::vocoder, models,
                                 {{"asr", asr},
                                  {"F0_curve", f0Curve16},
                                  {"N_pred", nPred},
                                  {"x_source_0", xSource0},
                                  {"x_source_1", xSource1},
                                  {"style_timbre", timbre16}},
                                 timings.vocoder);
    checkStop(stop);
    const auto xPre = rebuild32(*vocoder, "x_pre", Stage::vocoder);

    const auto tail = predict(Stage::tail, models, {{"x_pre", xPre}}, timings.tail);
    auto samples = RozuriZivArrays::readFloats(*outputArray(*tail, "audio", Stage::tail));

    RozuriZivSynthesisResult result;
    result.samples = std::move(samples);
    result.encoderTokens = tokens;
    result.acousticFrames = frames;
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    result.predictedDurations = durations;
    result.timings = timings;
    return result;
}

}  // namespace sonwright
