/*
 * Prepares the joint network's inputs and reads its decision back. normalizeDecoderProjection
 * brings either accepted layout of the prediction output into one [1, 640, 1] array.
 * runJointPrepared then fills the encoder half of the input, offers the caller's arrays as output
 * storage, runs the model and checks the outputs before reading them. It does not write the
 * provider's decoder step, so that array must already hold the projection meant for this
 * evaluation.
 */
#include "sonwright/asr/parakeet/tdt/decoder/TdtModelInference.hpp"

#include <limits>
#include <string>

#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/ANEMemoryUtils.hpp"
#include "sonwright/shared/IntegerCasts.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t kDecoderHidden = 640;

// Builds the shape text for error messages, with a separator before each dimension but the first:
// {1, 640, 1} becomes "1x640x1".
std::string joinedShape(const MLMultiArray::Shape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "x" : "") + std::to_string(shape[i]);
    return text;
}

// A backing only for an output the model declares with one element (or an unknown shape), so
// that a missing or oversized output reaches the decision checks below instead of failing
// inside the runtime.
bool canBack(const coreml::MLModel& model, const std::string& name) {
    const auto* output = model.modelDescription().output(name);
    if (output == nullptr) return false;
    if (!output->multiArrayConstraint || output->multiArrayConstraint->shape.empty()) return true;
    // The product of the dimensions is the element count, so [1, 1, 1] can be backed by a
    // one-element array while [1, 5] cannot.
    std::int64_t count = 1;
    for (const auto dimension : output->multiArrayConstraint->shape) count *= dimension;
    return count == 1;
}

// The named output read consecutively from its storage, or nullopt when absent.
template <typename T>
std::optional<std::vector<T>> extractArray(const coreml::MLFeatureProvider& outputs, const std::string& key,
                                           MLMultiArrayDataType expected, const char* typeLabel) {
    // Absence is no error at this level; the caller decides whether a missing list is acceptable.
    const auto array = outputs.multiArray(key);
    if (!array) return std::nullopt;
    if (array->dataType() != expected) {
        throw ASRError::processingFailed(std::string("Expected ") + typeLabel + " for " + key + ", got " +
                                         std::to_string(coreml::rawValue(array->dataType())));
    }
    // The read below takes count() elements in a row, so storage shorter than that would be
    // overrun.
    if (array->storageCount() < array->count()) {
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    using Stored = std::conditional_t<std::is_same_v<T, float>, float, std::int32_t>;
    // Ids are stored as 32-bit integers and widened one by one as the vector is built; floats are
    // copied as they are.
    const Stored* data = array->dataAs<Stored>();
    return std::vector<T>(data, data + array->count());
}

}  // namespace

// All checks come before the copy, so a rejected projection leaves the caller's destination
// unchanged.
std::shared_ptr<MLMultiArray> TdtModelInference::normalizeDecoderProjection(const MLMultiArray& projection,
                                                                            std::shared_ptr<MLMultiArray> destination) const {
    const auto& shape = projection.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid decoder projection rank: " + MLMultiArray::describeShape(shape));
    }
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(coreml::dataTypeName(projection.dataType())));
    }
    std::size_t hiddenAxis = 0;
    std::size_t timeAxis = 0;
    // The last axis is tried first: [1, 1, 640] gives hidden axis 2 and time axis 1, [1, 640, 1]
    // the reverse. A [1, 640, 640] array also takes the first branch and is then refused, because
    // its time axis is not 1.
    if (shape[2] == kDecoderHidden) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == kDecoderHidden) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + MLMultiArray::describeShape(shape));
    }
    if (shape[timeAxis] != 1) {
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + MLMultiArray::describeShape(shape));
    }
    // A supplied array is reused only with exactly this type and shape, since the copy below
    // writes 640 floats along its axis 1.
    if (destination) {
        if (destination->dataType() != MLMultiArrayDataType::float32 ||
            destination->shape() != MLMultiArray::Shape{1, kDecoderHidden, 1}) {
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + joinedShape(destination->shape()));
        }
    } else {
        destination = ANEMemoryUtils::createAlignedArray({1, kDecoderHidden, 1}, MLMultiArrayDataType::float32, true);
    }
    // Strides are taken from the arrays rather than assumed to be 1, because either one may have
    // padding between its hidden elements.
    const std::int64_t sourceStride = projection.strides()[hiddenAxis];
    const std::int64_t destinationStride = destination->strides()[1];
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    stridedCopy(projection.dataAs<float>(), sourceStride, destination->dataAs<float>(), destinationStride, kDecoderHidden);
    return destination;
}

// Works in a fixed order: copy the frame, offer the backings, predict, check the three required
// outputs, then read the optional lists. The decision holds copied values, so it stays valid when
// the backings are overwritten by the next evaluation.
TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                                     const coreml::MLModel& model,
                                                     const ReusableJointInputProvider& inputProvider,
                                                     const std::shared_ptr<MLMultiArray>& tokenIdBacking,
                                                     const std::shared_ptr<MLMultiArray>& tokenProbBacking,
                                                     const std::shared_ptr<MLMultiArray>& durationBacking,
                                                     bool needsTopK) {
    const auto& encoderStep = inputProvider.encoderStep();
    encoderFrames.copyFrame(timeIndex, encoderStep->dataAs<float>(), encoderStep->strides()[1]);
    prefetchToNeuralEngine(*encoderStep);
    prefetchToNeuralEngine(*inputProvider.decoderStep());

    // The model's description is examined only when a different model object is passed, so
    // successive frames with the same joint reuse the three flags.
    if (backedJoint_ != &model) {
        backedJoint_ = &model;
        backsTokenId_ = canBack(model, "token_id");
        backsTokenProb_ = canBack(model, "token_prob");
        backsDuration_ = canBack(model, "duration");
    }
    // Entries of the previous call go first, because emplace keeps an existing key and would leave
    // the earlier caller's array in place.
    predictionOptions.outputBackings.clear();
    if (backsTokenId_) predictionOptions.outputBackings.emplace("token_id", tokenIdBacking);
    if (backsTokenProb_) predictionOptions.outputBackings.emplace("token_prob", tokenProbBacking);
    if (backsDuration_) predictionOptions.outputBackings.emplace("duration", durationBacking);
    const auto outputs = model.prediction(inputProvider, predictionOptions);

    // The results are read from the returned outputs and not from the backings, so outputs that
    // were given no backing are handled the same way.
    const auto tokenId = outputs->multiArray("token_id");
    if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
    const auto tokenProb = outputs->multiArray("token_prob");
    if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
    const auto duration = outputs->multiArray("duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    // Exactly one element each is required, since only element 0 is read: an empty output has
    // none, and a larger one would be silently cut.
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }

    TdtJointDecision decision;
    decision.token = tokenId->value(0).int64Value();
    decision.probability = tokenProb->value(0).floatValue();
    decision.durationBin = duration->value(0).int64Value();
    // Without the request both lists stay empty optionals. With it, a model that has neither
    // output still succeeds, while one list without the other is an error.
    if (needsTopK) {
        decision.topKIds = extractArray<std::int64_t>(*outputs, "top_k_ids", MLMultiArrayDataType::int32, "Int32");
        decision.topKLogits = extractArray<float>(*outputs, "top_k_logits", MLMultiArrayDataType::float32, "Float32");
        if (decision.topKIds.has_value() != decision.topKLogits.has_value()) {
            throw ASRError::processingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        }
        // Position i of the ids belongs to position i of the logits, so lists of unequal length
        // cannot be matched up.
        if (decision.topKIds && decision.topKIds->size() != decision.topKLogits->size()) {
            throw ASRError::processingFailed("Joint decision top-K length mismatch: " +
                                             std::to_string(decision.topKIds->size()) + " vs " +
                                             std::to_string(decision.topKLogits->size()));
        }
    }
    return decision;
}

}  // namespace sonwright
