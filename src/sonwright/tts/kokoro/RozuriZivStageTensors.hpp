#pragma once
// The tensors the seven Kokoro stages exchange, built and converted between them: the input
// ids, mask, style and speed tensors made once per synthesis, then each stage's outputs
// checked when the stage returns and copied into the element type the next stage takes just
// before it runs (16-bit float everywhere except the noise stage's inputs and the tail's
// input, which take 32-bit floats). Every copy is a fresh contiguous array in the output's
// shape.
//
//     RozuriZivStageTensors tensors(ids, styleS, styleTimbre, speed);
//     for (const auto stage : allRozuriZivStages) {
//         auto outputs = model(stage)->prediction(coreml::MLDictionaryFeatureProvider(tensors.inputs(stage)));
//         tensors.take(stage, *outputs);                 // durations and the frame cap after postAlbert
//     }
//     tensors.samples();
//
// One synthesis at a time: an object is used by one thread.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/tts/kokoro/RozuriZivConstants.hpp"

namespace sonwright {

class RozuriZivStageTensors {
public:
    using ArrayPtr = std::shared_ptr<coreml::MLMultiArray>;
    // Feature name → array, ready to become the stage's input provider.
    using Inputs = coreml::MLDictionaryFeatureProvider::Dictionary;

    // Builds the input ids and attention mask [1, T] (int32), style s [1, 128] (float16),
    // style timbre [1, 128] (float32 and float16) and speed [1] (float16). The styles must
    // hold 128 values each (the synthesizer checks them first).
    RozuriZivStageTensors(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                          std::span<const float> styleTimbre, float speed);

    // The named inputs of `stage`, from the outputs the stages before it returned.
    Inputs inputs(RozuriZivStage stage) const;

    // Checks and keeps what `stage` returned. After postAlbert: the durations
    // (RozuriZivSynthesizer::predictedDurations) and their sum, which must not pass 2,000
    // frames. Throws RozuriZivError unexpectedOutputShape for a missing output,
    // nonFiniteModelOutput and acousticFramesExceedCap.
    void take(RozuriZivStage stage, const coreml::MLFeatureProvider& outputs);

    const std::vector<std::int32_t>& durations() const noexcept { return durations_; }
    std::int64_t acousticFrames() const noexcept { return frames_; }
    // The tail's "audio" as 32-bit floats.
    const std::vector<float>& samples() const& noexcept { return samples_; }
    std::vector<float> samples() && noexcept { return std::move(samples_); }

private:
    ArrayPtr ids_, mask_, styleS16_, timbre32_, timbre16_, speed16_;
    ArrayPtr bertDuration_, d_, tEn_, en_, asr_, f0_, n_, xSource0_, xSource1_, xPre_;
    std::vector<std::int32_t> durations_;
    std::int64_t frames_ = 0;
    std::vector<float> samples_;
};

}  // namespace sonwright
