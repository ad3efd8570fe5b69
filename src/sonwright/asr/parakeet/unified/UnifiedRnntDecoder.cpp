/*
 * Runs the greedy transducer loop: the joint picks a token from one encoder frame and the current
 * decoder vector, a token is fed back through the decoder, and blank moves on to the next frame.
 * Between calls the object keeps the last token and the LSTM state from before that token was fed.
 * decode therefore opens by feeding the token again to rebuild the decoder vector. Call reset
 * before unrelated audio, or its first tokens will depend on the previous audio.
 */
#include "sonwright/asr/parakeet/unified/UnifiedRnntDecoder.hpp"

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/parakeet/streaming/ModelOutputArrays.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedFeatureProviders.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/asr/shared/FloatReader.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Writes element 0 alone, which fills the array because both uses ask for a single element.
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->dataAs<std::int32_t>()[0] = value;
    return array;
}

}  // namespace

// Members initialise in declaration order, and config_ is declared ahead of the states, so
// zeroState can read its sizes. Moving config_ below them in the class would make it read an
// uninitialised config.
UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<const coreml::MLModel> decoderModel,
                                       std::shared_ptr<const coreml::MLModel> jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      hState_(zeroState()),
      cState_(zeroState()),
      lastToken_(static_cast<std::int32_t>(config.blankIdx)) {}

std::shared_ptr<MLMultiArray> UnifiedRnntDecoder::zeroState() const {
    // New arrays are zero-filled.
    return MLMultiArray::make({config_.decoderLayers, 1, config_.decoderHidden}, MLMultiArrayDataType::float32);
}

void UnifiedRnntDecoder::reset() {
    // The arrays are replaced, not cleared in place, so a pointer copied earlier from hState()
    // keeps its values.
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

// Takes the token and state as arguments and changes no member, which lets decode step ahead
// without committing anything.
UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token,
                                                               const std::shared_ptr<MLMultiArray>& h,
                                                               const std::shared_ptr<MLMultiArray>& c) const {
    const UnifiedDecoderFeatureProvider inputs(h, c, int32Array({1, 1}, token), int32Array({1}, 1));
    const auto outputs = decoderModel_->prediction(inputs);
    DecoderStep step{outputs->multiArray("decoder"), outputs->multiArray("h_out"), outputs->multiArray("c_out")};
    // All three are needed: the vector feeds the joint, and the two states become the inputs of
    // the next step.
    if (!step.decoder || !step.hOut || !step.cOut) throw ASRError::processingFailed("Unified decoder failed");
    return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const std::shared_ptr<MLMultiArray>& encodedOutput,
                                                                     std::int64_t frameBegin, std::int64_t frameEnd,
                                                                     std::int64_t globalFrameOffset) {
    const auto encoded = ModelOutputArrays::float32(encodedOutput, "encoder");
    if (encoded->rank() != 3 || encoded->shape()[0] < 1) {
        throw ASRError::processingFailed("\"encoder\" must be [1, hidden, T], not " + encoded->description());
    }
    const std::int64_t hidden = encoded->shape()[1];
    const std::int64_t frames = encoded->shape()[2];
    // Equal bounds pass, so an empty range is valid and yields no emissions.
    if (frameBegin < 0 || frameEnd > frames || frameBegin > frameEnd) {
        throw ASRError::processingFailed("Frames [" + std::to_string(frameBegin) + ", " + std::to_string(frameEnd) +
                                         ") lie outside the " + std::to_string(frames) + " frames of \"encoder\"");
    }

    // Committed state (before the last token was fed) and the pending one after it.
    std::int32_t token = lastToken_;
    auto h = hState_;
    auto c = cState_;
    // Feeds the pending token. If the range then gives nothing but blanks, the same token and
    // states are committed, and the next call repeats this step from the same point.
    DecoderStep step = runDecoder(token, h, c);
    const auto blank = static_cast<std::int32_t>(config_.blankIdx);
    const FloatReader read(*encoded);
    // Strides come from the converted array, whose layout may differ from the input's. For a
    // packed [1, 512, 74] the time stride is 1 and the hidden stride 74, so frame 5 starts at
    // element 5 and takes every 74th value.
    const std::int64_t timeStride = encoded->strides()[2];
    const std::int64_t hiddenStride = encoded->strides()[1];
    std::vector<Emission> emissions;
    for (std::int64_t t = frameBegin; t < frameEnd; ++t) {
        auto encoderStep = MLMultiArray::make({1, hidden, 1}, MLMultiArrayDataType::float32);
        read.readRun(t * timeStride, hiddenStride, hidden, encoderStep->dataAs<float>());
        // The cap ends a frame whose joint keeps returning tokens: at 10, the loop moves on after
        // the tenth. At 0 the joint is not asked at all.
        for (std::int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            const UnifiedJointDecisionFeatureProvider jointInputs(encoderStep, step.decoder);
            const auto outputs = jointDecisionModel_->prediction(jointInputs);
            const auto tokenId = outputs->multiArray("token_id");
            if (!tokenId) throw ASRError::processingFailed("Unified joint decision missing token_id");
            if (tokenId->count() < 1) throw ASRError::processingFailed("Unified joint decision gave an empty token_id");
            const std::int32_t id = tokenId->value(0).int32Value();
            // Blank leaves step untouched, so the next frame is judged with the same decoder
            // vector.
            if (id == blank) break;
            const auto tokenProb = outputs->multiArray("token_prob");
            const float prob = tokenProb && tokenProb->count() > 0 ? tokenProb->value(0).floatValue() : 0.0f;
            // With an offset of 26, a token found at local frame 3 is reported at frame 29.
            emissions.push_back({id, globalFrameOffset + t, prob});
            // The states must be taken from step before the new run replaces it. They then stand
            // just before id, matching token. After emitting 7 and then 9, h and c are the state
            // after 7, and token is 9.
            h = step.hOut;
            c = step.cOut;
            token = id;
            step = runDecoder(id, h, c);
        }
    }
    // Everything that can throw lies above; these assignments and moves cannot, so the three
    // members change together.
    lastToken_ = token;
    hState_ = std::move(h);
    cState_ = std::move(c);
    return emissions;
}

}  // namespace sonwright
