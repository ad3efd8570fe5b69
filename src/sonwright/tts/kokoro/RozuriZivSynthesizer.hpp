#pragma once
// The Kokoro acoustic model run as its seven compiled stages (albert, postAlbert, alignment,
// prosody, noise, vocoder, tail) on one sequence of phoneme ids and one pair of style vectors:
// 24 kHz mono float samples, the ids, the predicted durations and each stage's time.
//
//     const auto result = RozuriZivSynthesizer::synthesize(ids, styles.styleS, styles.styleTimbre,
//                                                          1.0f, store);
//     result.samples;                 // as the tail stage returned them
//     result.timings.totalMs();
//
// Stateless and re-entrant: every call builds its tensors afresh, and concurrent calls share
// only the loaded models, whose predictions may run at once. A stop request is honoured after
// the input checks and after the output handling of each of the first six stages.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "sonwright/tts/kokoro/RozuriZivConstants.hpp"

namespace coreml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

class RozuriZivModelStore;

// Wall-clock milliseconds of each stage's prediction.
struct RozuriZivStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    double totalMs() const noexcept { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
    // The field of `stage`.
    double& of(RozuriZivStage stage) noexcept;
    bool operator==(const RozuriZivStageTimings&) const = default;
};

struct RozuriZivSynthesisResult {
    std::vector<float> samples;  // mono, as the tail stage returns them
    int sampleRate = RozuriZivConstants::sampleRate;
    std::int64_t encoderTokens = 0;   // input ids, the boundary ids included
    std::int64_t acousticFrames = 0;  // the sum of the predicted durations
    std::vector<std::int32_t> inputIds;
    std::vector<std::int32_t> predictedDurations;  // frames per duration value of the post-ALBERT stage
    std::optional<std::string> normalizedText;      // set by the text road
    std::string phonemes;                           // set by the manager
    RozuriZivStageTimings timings;

    // Sample count ÷ sample rate.
    double durationSeconds() const noexcept {
        return sampleRate > 0 ? static_cast<double>(samples.size()) / static_cast<double>(sampleRate) : 0.0;
    }
};

struct RozuriZivSynthesizer {
    RozuriZivSynthesizer() = delete;

    // Where the stage models come from: the model of a stage, looked up just before it runs.
    // Throws what the lookup throws (the store: modelNotLoaded with the bundle name).
    using ModelLookup = std::function<std::shared_ptr<coreml::MLModel>(RozuriZivStage)>;

    // Runs the seven stages over `store`'s models. `styleS` and `styleTimbre` must hold 128
    // values each. `speed` reaches the post-ALBERT stage unchanged; nothing on the host scales
    // durations or samples by it. Throws RozuriZivError: invalidVoicePack (a style of another
    // length, before any model runs), modelNotLoaded (a stage the store lacks),
    // predictionFailed (naming the stage), unexpectedOutputShape (a missing output),
    // nonFiniteModelOutput (a duration that is not finite), acousticFramesExceedCap (more than
    // 2,000 frames); CancellationError once `stop` is requested; the array helpers' errors
    // unchanged. No partial result.
    static RozuriZivSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                               std::span<const float> styleTimbre, float speed,
                                               const RozuriZivModelStore& store, std::stop_token stop = {});
    static RozuriZivSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                               std::span<const float> styleTimbre, float speed,
                                               const ModelLookup& models, std::stop_token stop = {});

    // Frames per duration value: each rounded half away from zero and clamped to 1…2,000.
    // Throws RozuriZivError nonFiniteModelOutput("postAlbert", "duration") when any value is
    // infinite or NaN, before converting any.
    static std::vector<std::int32_t> predictedDurations(std::span<const float> durations);

    // The named output of `stage` as an array. Throws RozuriZivError unexpectedOutputShape
    // ("MLMultiArray for '<key>'", "nil") when it is missing or not an array.
    static std::shared_ptr<coreml::MLMultiArray> outputArray(const coreml::MLFeatureProvider& outputs,
                                                             const std::string& key, RozuriZivStage stage);
};

}  // namespace sonwright
