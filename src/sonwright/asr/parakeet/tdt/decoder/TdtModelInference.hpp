#pragma once
// The model-facing layer under the TDT decoder: normalising the prediction network's output
// into the joint's decoder input, and running the joint network into preallocated outputs.
//
// Joint network contract: inputs "encoder_step" float [1, H, 1] and "decoder_step" float
// [1, 640, 1]; outputs "token_id" int32, "token_prob" float and "duration" int32 of one
// element each, and optionally "top_k_ids" int32 / "top_k_logits" float of K elements.
// The prediction options are replaced before every call, so one value serves one decode at a
// time. Every failure is ASRError.processingFailed, except the model's own errors, which pass
// through.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/EncoderFrameView.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/ReusableJointInputProvider.hpp"

namespace sonwright {

struct TdtJointDecision {
    std::int64_t token = 0;
    float probability = 0;
    std::int64_t durationBin = 0;
    std::optional<std::vector<std::int64_t>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

struct TdtModelInference {
    coreml::MLPredictionOptions predictionOptions;

    // Copies a [1, 640, 1] or [1, 1, 640] float "decoder" output into `destination` (a float
    // [1, 640, 1] array; a new aligned one when null) and returns it.
    std::shared_ptr<coreml::MLMultiArray> normalizeDecoderProjection(
        const coreml::MLMultiArray& projection, std::shared_ptr<coreml::MLMultiArray> destination) const;

    // One joint evaluation at frame `timeIndex`: copies the frame into `inputProvider`'s
    // encoder step, runs `model` with the three decision outputs written into the backings,
    // and reads the decision (and the top-K lists when `needsTopK`).
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                      const coreml::MLModel& model, const ReusableJointInputProvider& inputProvider,
                                      const std::shared_ptr<coreml::MLMultiArray>& tokenIdBacking,
                                      const std::shared_ptr<coreml::MLMultiArray>& tokenProbBacking,
                                      const std::shared_ptr<coreml::MLMultiArray>& durationBacking, bool needsTopK);

private:
    // Which decision outputs the joint declares with one element, looked up once per model.
    const coreml::MLModel* backedJoint_ = nullptr;
    bool backsTokenId_ = false;
    bool backsTokenProb_ = false;
    bool backsDuration_ = false;
};

}  // namespace sonwright
