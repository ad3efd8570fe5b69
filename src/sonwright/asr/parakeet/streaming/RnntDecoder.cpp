/*
 * Turns an encoder chunk into tokens by greedy search. For each frame, decodeWithEOU copies the
 * frame's values into a reusable input array and runs the step chosen at construction, at most
 * twice. Both kinds of step feed the last token and LSTM state in and end in stepResult, which
 * reads back a token and a new state. That state is adopted only when the token is a real symbol.
 * The members holding it are rewritten only after the whole chunk succeeds, so they carry the
 * stream from one call to the next until resetState.
 */
#include "sonwright/asr/parakeet/streaming/RnntDecoder.hpp"

#include <algorithm>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/parakeet/streaming/EncoderCacheManager.hpp"
#include "sonwright/asr/parakeet/streaming/ModelOutputArrays.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/EncoderFrameView.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/Error.hpp"

namespace sonwright {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

std::shared_ptr<MLMultiArray> zeroState() {
    try {
        return EncoderCacheManager::createZeroArray({RnntDecoder::layers, 1, RnntDecoder::hiddenSize},
                                                    MLMultiArrayDataType::float32);
    } catch (const std::exception& error) {
        fatalError(std::string("RnntDecoder cannot create its LSTM state: ") + error.what(), "RnntDecoder");
    }
}

// Turns an absent output into an error at the point of reading, so code after it can dereference
// the array without a check.
std::shared_ptr<MLMultiArray> requiredOutput(const MLFeatureProvider& outputs, const char* name) {
    auto array = outputs.multiArray(name);
    if (!array) throw RnntDecoderError::missingOutput(name);
    return array;
}

std::int32_t tokenOf(const MLFeatureProvider& outputs) {
    const auto tokenId = requiredOutput(outputs, "token_id");
    if (tokenId->count() < 1) throw ASRError::processingFailed("\"token_id\" holds no value");
    return tokenId->value(0).as<std::int32_t>();
}

// The last time step [1, D, 1] of a prediction output [1, D, U]; outputs of one step, or of
// another rank, are used as they are.
std::shared_ptr<MLMultiArray> lastDecoderStep(const std::shared_ptr<MLMultiArray>& raw) {
    auto output = ModelOutputArrays::float32(raw, "decoder");
    if (output->count() < 1) throw ASRError::processingFailed("\"decoder\" holds no values");
    const auto& shape = output->shape();
    // With a single step, or a rank other than 3, there is nothing to select and the array goes on
    // unchanged.
    if (shape.size() != 3 || shape[2] < 2) return output;
    const std::int64_t width = shape[1];
    auto step = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
    // Strides count elements, not bytes. For a contiguous [1, 640, 3] output the strides are
    // [1920, 3, 1], so the source starts at element 2 and takes every third float, 640 in all.
    const float* source = output->dataAs<float>() + (shape[2] - 1) * output->strides()[2];
    stridedCopy(source, output->strides()[1], step->dataAs<float>(), 1, width);
    return step;
}

}  // namespace

RnntDecoderError RnntDecoderError::missingOutput(std::string name) {
    std::string description = "RNNT decoder missing expected output: " + name;
    return RnntDecoderError(Kind::missingOutput, std::move(description), std::move(name));
}

// The input arrays of one decoding call, filled again for every step.
struct RnntDecoder::StepInputs {
    std::shared_ptr<MLMultiArray> targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> encoderStep;
    std::shared_ptr<MLMultiArray> h;
    std::shared_ptr<MLMultiArray> c;
    std::int32_t lastToken = blankId;
};

RnntDecoder::RnntDecoder(std::shared_ptr<const coreml::MLModel> decoderModel,
                         std::shared_ptr<const coreml::MLModel> jointModel,
                         std::shared_ptr<const coreml::MLModel> fusedModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)),
      step_(fusedModel_ ? &RnntDecoder::fusedStep : &RnntDecoder::referenceStep) {
    // Both networks are required even when a fused model is given and no step would call them.
    if (!decoderModel_ || !jointModel_) {
        throw ASRError::processingFailed("RnntDecoder needs a loaded prediction network and joint network");
    }
    resetState();
}

RnntDecoder::~RnntDecoder() = default;

void RnntDecoder::resetState() {
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = blankId;
}

DecodeResult RnntDecoder::decodeWithEOU(const std::shared_ptr<MLMultiArray>& encoderOutput, std::int64_t /*timeOffset*/,
                                        std::int64_t skipFrames, std::optional<std::int64_t> validOutLen) {
    if (!encoderOutput) throw ASRError::processingFailed("RnntDecoder was given no encoder output");
    if (encoderOutput->rank() < 3) {
        throw ASRError::processingFailed("Encoder output " + encoderOutput->description() +
                                         " has fewer than three dimensions; expected [1, H, T]");
    }
    const std::int64_t frames = encoderOutput->shape()[2];
    // A validOutLen larger than the real frame count is cut to it, so the loop cannot read past
    // the array.
    const std::int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;
    DecodeResult result;
    // An empty range, such as skipFrames 4 with validOutLen 4, returns before the element type is
    // checked or any model runs, and leaves the carried state alone.
    if (std::max<std::int64_t>(skipFrames, 0) >= end) return result;

    // Widening happens once per call, not per frame. This pointer must stay in scope while base is
    // read, because a widened copy has no other owner.
    const auto encoder = ModelOutputArrays::float32(encoderOutput, "encoder output");
    if (encoder->count() < 1) throw ASRError::processingFailed("Encoder output " + encoder->description() + " holds no values");
    const std::int64_t width = encoder->shape()[1];
    const std::int64_t widthStride = encoder->strides()[1];
    const std::int64_t frameStride = encoder->strides()[2];
    const float* base = encoder->dataAs<float>();

    // Work on the call's own copy of the state: a failure leaves the decoder as it was.
    StepInputs inputs;
    inputs.targetLength->setValue(0, 1);
    inputs.encoderStep = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
    // Only the pointers are copied. Later steps rebind inputs.h and inputs.c to new outputs, so
    // the member state still refers to the old arrays if something throws.
    inputs.h = hState_;
    inputs.c = cState_;
    inputs.lastToken = lastToken_;
    float* step = inputs.encoderStep->dataAs<float>();

    for (std::int64_t t = std::max<std::int64_t>(skipFrames, 0); t < end && !result.eouDetected; ++t) {
        // Gathers one frame across the width. With contiguous strides and T = 4, frame 2 starts at
        // element 2 and its values lie 4 apart. The same array is overwritten for every frame, so
        // the step inputs need no rebinding.
        stridedCopy(base + t * frameStride, widthStride, step, 1, width);
        // Reaching the limit moves on without waiting for a blank. If frame 3 yields tokens 5 and
        // 7, both are recorded with frame 3, and frame 4 starts from token 7 and its state.
        for (std::int64_t symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            StepResult emitted = (this->*step_)(inputs);
            if (emitted.token == eouId) {
                result.eouDetected = true;
                break;
            }
            // A blank discards the step's new h and c, as the end-of-utterance branch does: the
            // prediction state advances only with emitted symbols, so it stays matched to
            // lastToken.
            if (emitted.token == blankId) break;
            result.tokenIds.push_back(emitted.token);
            result.tokenFrames.push_back(t);
            inputs.lastToken = emitted.token;
            inputs.h = std::move(emitted.h);
            inputs.c = std::move(emitted.c);
        }
    }
    // Reached only if no step threw. An end of utterance also commits here and does not reset, so
    // starting afresh is left to the caller.
    hState_ = std::move(inputs.h);
    cState_ = std::move(inputs.c);
    lastToken_ = inputs.lastToken;
    return result;
}

RnntDecoder::StepResult RnntDecoder::referenceStep(StepInputs& inputs) const {
    inputs.targets->setValue(0, inputs.lastToken);
    const MLDictionaryFeatureProvider decoderInputs{
        {"targets", inputs.targets}, {"target_length", inputs.targetLength}, {"h_in", inputs.h}, {"c_in", inputs.c}};
    const auto decoded = decoderModel_->prediction(decoderInputs);
    const auto decoderStep = lastDecoderStep(requiredOutput(*decoded, "decoder"));
    const MLDictionaryFeatureProvider jointInputs{{"encoder_step", inputs.encoderStep}, {"decoder_step", decoderStep}};
    const auto joined = jointModel_->prediction(jointInputs);
    // The token comes from the joint network but the state from the prediction network, hence two
    // providers; the fused step passes the same one twice.
    return stepResult(*joined, *decoded);
}

RnntDecoder::StepResult RnntDecoder::fusedStep(StepInputs& inputs) const {
    inputs.targets->setValue(0, inputs.lastToken);
    const MLDictionaryFeatureProvider fusedInputs{
        {"targets", inputs.targets}, {"h_in", inputs.h}, {"c_in", inputs.c}, {"encoder_step", inputs.encoderStep}};
    const auto outputs = fusedModel_->prediction(fusedInputs);
    return stepResult(*outputs, *outputs);
}

// Read in this order, so that the first missing output is the one reported.
RnntDecoder::StepResult RnntDecoder::stepResult(const MLFeatureProvider& tokenOutputs,
                                                const MLFeatureProvider& stateOutputs) {
    StepResult result;
    result.token = tokenOf(tokenOutputs);
    result.h = requiredOutput(stateOutputs, "h_out");
    result.c = requiredOutput(stateOutputs, "c_out");
    return result;
}

}  // namespace sonwright
