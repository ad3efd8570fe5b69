/*
 * Runs the model stages in order to turn token ids, two style vectors and a speed into audio
 * samples. Each pass of the loop asks the tensor holder for the stage's inputs, looks up the
 * model, times its prediction and gives the outputs back to the holder, which checks them and
 * keeps them for later stages. A stop request is honoured between stages and not during a
 * prediction. Failures inside a model are wrapped with the stage's name, while cancellation keeps
 * its own type. The result is gathered only after the last stage has succeeded.
 */
#include "sonwright/tts/kokoro/RozuriZivSynthesizer.hpp"

#include <chrono>
#include <cmath>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelStore.hpp"
#include "sonwright/tts/kokoro/RozuriZivStageTensors.hpp"

namespace sonwright {
namespace {

using coreml::MLFeatureProvider;
using coreml::MLMultiArray;

constexpr std::size_t styleLength = 128;

// Cancellation is reported by exception, so a stopped synthesis returns no partial result.
void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// A wrong length points to a bad voice pack, so it is reported as one, with the name of the style
// input concerned.
void requireStyleLength(std::span<const float> style, const char* name) {
    if (style.size() != styleLength) {
        throw RozuriZivError::invalidVoicePack(std::string(name) + " must be length 128, got " +
                                               std::to_string(style.size()));
    }
}

// One stage's prediction, timed around the call alone; `timing` is written only on success.
std::shared_ptr<MLFeatureProvider> predict(RozuriZivStage stage, const RozuriZivSynthesizer::ModelLookup& models,
                                           RozuriZivStageTensors::Inputs inputs, double& timing) {
    // The lookup stands before the clock starts and outside the try block: time spent obtaining a
    // model is not counted, and its errors reach the caller unwrapped.
    const auto model = models(stage);
    const coreml::MLDictionaryFeatureProvider provider(std::move(inputs));

    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<MLFeatureProvider> outputs;
    try {
        outputs = model->prediction(provider, coreml::MLPredictionOptions{});
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // The original exception travels inside the new one, so the cause stays available next to
        // the stage's name.
        throw RozuriZivError::predictionFailed(std::string(rawValue(stage)), std::current_exception());
    }
    timing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return outputs;
}

}  // namespace

// Returns a reference so that predict can write the time straight into the field of the stage it
// runs.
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
    // Not reached for a real stage, but a reference has to be returned on every path.
    return albert;
}

// Turns the model's float durations into whole frames, one entry per value and in the same order.
std::vector<std::int32_t> RozuriZivSynthesizer::predictedDurations(std::span<const float> durations) {
    // All values are checked before any is converted: NaN fails both comparisons below and would
    // reach the integer cast, where its result is undefined.
    for (const auto value : durations) {
        if (!std::isfinite(value)) throw RozuriZivError::nonFiniteModelOutput("postAlbert", "duration");
    }
    std::vector<std::int32_t> frames;
    frames.reserve(durations.size());
    constexpr auto cap = RozuriZivConstants::maxAcousticFrames;
    for (const auto value : durations) {
        // Rounding half away from zero gives at most 1 below 1.5 and more than the cap from
        // cap + 0.5 on; between them v + 0.5 is exact in double and truncation rounds it. The
        // bounds are compared in floating point, so a huge value never reaches the conversion.
        const double v = value;
        // A value of 2.5 becomes 3 frames, while 0.2 and even a negative value become 1, so every
        // token keeps at least one frame.
        frames.push_back(v < 1.5 ? 1 : v >= cap + 0.5 ? cap : static_cast<std::int32_t>(v + 0.5));
    }
    return frames;
}

std::shared_ptr<MLMultiArray> RozuriZivSynthesizer::outputArray(const MLFeatureProvider& outputs,
                                                                const std::string& key, RozuriZivStage stage) {
    // A missing output is turned into an error naming the stage and key here, so callers can
    // dereference the result without a check of their own.
    auto array = outputs.multiArray(key);
    if (!array) {
        throw RozuriZivError::unexpectedOutputShape(std::string(rawValue(stage)), "MLMultiArray for '" + key + "'",
                                                    "nil");
    }
    return array;
}

RozuriZivSynthesisResult RozuriZivSynthesizer::synthesize(std::span<const std::int32_t> inputIds,
                                                          std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          const RozuriZivModelStore& store, std::stop_token stop) {
    // The lambda holds the store by reference, which is enough because the lookup is used only
    // during this call.
    return synthesize(inputIds, styleS, styleTimbre, speed, [&store](RozuriZivStage stage) { return store.model(stage); },
                      std::move(stop));
}

RozuriZivSynthesisResult RozuriZivSynthesizer::synthesize(std::span<const std::int32_t> inputIds,
                                                          std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          const ModelLookup& models, std::stop_token stop) {
    // Both lengths are checked before any array is built or model run, so bad styles fail early
    // and are reported even when a stop is already pending.
    requireStyleLength(styleS, "style_s");
    requireStyleLength(styleTimbre, "style_timbre");
    checkStop(stop);

    RozuriZivStageTensors tensors(inputIds, styleS, styleTimbre, speed);
    RozuriZivStageTimings timings;
    for (const auto stage : allRozuriZivStages) {
        const auto outputs = predict(stage, models, tensors.inputs(stage), timings.of(stage));
        // Taking the outputs before the stop check means that an output error wins over a stop
        // requested during the same stage.
        tensors.take(stage, *outputs);
        // After the tail the audio is complete, so a stop that arrives during the last stage is
        // ignored and the result is returned.
        if (stage != RozuriZivStage::tail) checkStop(stop);
    }

    RozuriZivSynthesisResult result;
    result.encoderTokens = static_cast<std::int64_t>(inputIds.size());
    result.acousticFrames = tensors.acousticFrames();
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    result.predictedDurations = tensors.durations();
    // The rvalue overload of samples() moves the audio out instead of copying it, which leaves
    // nothing to read from tensors afterwards.
    result.samples = std::move(tensors).samples();
    result.timings = timings;
    return result;
}

}  // namespace sonwright
