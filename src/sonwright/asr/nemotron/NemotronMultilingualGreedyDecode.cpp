// The greedy transducer loop over one chunk: at every encoder frame the step models are run
// until they yield the blank or ten tokens have been emitted at the frame (the step and the
// path choice are in NemotronMultilingualDecodeStep.cpp). Emitted tokens, timings and the
// detected language go to the recogniser's fields at once; the prediction-network state stays
// in the working state for the chunk's end to write back.

#include <string>

#include "coreml/MLMultiArray.hpp"
#include "platform/Environment.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"

namespace sonwright {

using coreml::MLMultiArray;

namespace {

constexpr int maxTokensPerFrame = 10;
constexpr std::int64_t projectedWidth = NemotronMultilingualModels::projectionWidth;

constexpr NemotronDecodeStepTexts greedyStepTexts{
    "B3+B1 fused decoder_joint_noencproj failed", "Triple-fused decoder_joint_argmax failed",
    "Fused decoder_joint failed", "Decoder failed", "Joint failed"};

}  // namespace

void StreamingNemotronMultilingualAsrManager::runGreedyDecodeLocked(const MLMultiArray& encoded,
                                                                    const MLMultiArray* encoderProj,
                                                                    const NemotronMultilingualTokenizer& tokenizer,
                                                                    NemotronDecodeWorkingState& state) {
    Fields& f = *fields_;
    if (encoded.shape().size() != 3) {
        throw ASRError::processingFailed("encoded must be [1, encoderDim, T], not rank " +
                                         std::to_string(encoded.shape().size()));
    }
    const std::int64_t frames = encoded.shape()[2];
    // A projection that does not fit the fused step is refused before any model runs, so that
    // no frame of the chunk is half decoded.
    if (encoderProj && f.models.decoderJointNoEncProj && frames > 0) {
        const auto& shape = encoderProj->shape();
        if (shape.size() != 3 || shape[1] < frames || shape[2] != projectedWidth) {
            std::string dims;
            for (const auto size : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(size);
            throw ASRError::processingFailed("encoder_proj must be [1, " + std::to_string(frames) + ", " +
                                             std::to_string(projectedWidth) + "], not [" + dims + "]");
        }
    }
    for (std::int64_t t = 0; t < frames; ++t) {
        // Models and buffers are read afresh at every frame and step: a vocabulary set while
        // the chunk runs changes the path from the next step on.
        auto inputs = frameStepInputsLocked(encoded, encoderProj, t);
        // Looked up once per frame: a per-step lookup would cost more than the buffers save.
        inputs.bypassTokenBuffers = platform::Environment::get("SONWRIGHT_DISABLE_TOKEN_PREALLOC").has_value();
        inputs.bareDecoder = f.models.decoder.get();
        for (int emitted = 0; emitted < maxTokensPerFrame; ++emitted) {
            auto step = runDecodeStepLocked(inputs, greedyStepTexts, state);
            // A blank ends the frame and leaves the state as it was.
            if (step.token == f.config.blankIdx) break;
            emitTokenLocked(step.token, t, std::move(step.h), std::move(step.c), tokenizer, state);
        }
    }
}

}  // namespace sonwright
