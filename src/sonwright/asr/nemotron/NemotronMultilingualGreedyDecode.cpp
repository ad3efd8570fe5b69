// The greedy transducer loop over one chunk: at every encoder frame the prediction and joint
// networks are stepped until they yield the blank or ten tokens have been emitted at the frame.
// The path is chosen afresh at every step from the loaded step models:
//   B3+B1   "decoder_joint_noencproj", fed the encoder's projected frame
//   B2      "decoder_joint_argmax", which picks the token itself (not while a bias wants logits)
//   B1      "decoder_joint"
//   bare    "decoder" then "joint", two predictions per step
// Emitted tokens, timings and the detected language go to the recogniser's fields at once; the
// prediction-network state stays in the working state for the chunk's end to write back.

#include <string>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "platform/Environment.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

constexpr int maxTokensPerFrame = 10;
constexpr std::int64_t projectedWidth = 640;  // the fused step's "encoder_proj" input

std::shared_ptr<MLMultiArray> int32Scalar(const MLMultiArray::Shape& shape, std::int32_t value) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    array->dataAs<std::int32_t>()[0] = value;
    return array;
}

std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                   const coreml::MLDictionaryFeatureProvider& inputs,
                                                   const std::optional<coreml::MLPredictionOptions>& options) {
    return options ? model.prediction(inputs, *options) : model.prediction(inputs);
}

struct StepOutcome {
    std::int64_t token = 0;
    std::shared_ptr<MLMultiArray> h;
    std::shared_ptr<MLMultiArray> c;
};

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
        const auto& m = f.models;
        std::shared_ptr<MLMultiArray> encoderStep;
        if (m.encoderStepBuf) {
            fillEncoderStep(*m.encoderStepBuf, encoded, t);
            encoderStep = m.encoderStepBuf;
        } else {
            encoderStep = extractEncoderStep(encoded, t);
        }
        std::shared_ptr<MLMultiArray> projectedStep;
        if (encoderProj && m.decoderJointNoEncProj) {
            if (m.encoderProjStepBuf) {
                fillEncoderProjStep(*m.encoderProjStepBuf, *encoderProj, t);
                projectedStep = m.encoderProjStepBuf;
            } else {
                projectedStep = extractEncoderProjStep(*encoderProj, t);
            }
        }
        // Looked up once per frame: a per-step lookup would cost more than the buffers save.
        const bool bypassTokenBuffers = platform::Environment::get("SONWRIGHT_DISABLE_TOKEN_PREALLOC").has_value();

        for (int emitted = 0; emitted < maxTokensPerFrame;) {
            std::shared_ptr<MLMultiArray> tokenInput;
            if (!bypassTokenBuffers && m.tokenInputBuf) {
                m.tokenInputBuf->dataAs<std::int32_t>()[0] = state.currentToken;
                tokenInput = m.tokenInputBuf;
            } else {
                tokenInput = int32Scalar({1, 1}, state.currentToken);
            }
            const auto tokenLength = !bypassTokenBuffers && m.tokenLenBuf ? m.tokenLenBuf : int32Scalar({1}, 1);

            // The inputs of a fused step, in the order the models declare them.
            const auto fusedInputs = [&](const char* frameName, std::shared_ptr<MLMultiArray> frame) {
                return coreml::MLDictionaryFeatureProvider{{"token", tokenInput},
                                                           {"token_length", tokenLength},
                                                           {"h_in", state.currentH},
                                                           {"c_in", state.currentC},
                                                           {frameName, std::move(frame)}};
            };
            StepOutcome step;
            if (m.decoderJointNoEncProj && projectedStep) {
                const auto outputs = predict(*m.decoderJointNoEncProj, fusedInputs("encoder_proj", projectedStep),
                                             m.decoderJointNoEncProjPredictionOptions);
                const auto logits = outputs->multiArray("logits");
                step.h = outputs->multiArray("h_out");
                step.c = outputs->multiArray("c_out");
                if (!logits || !step.h || !step.c) {
                    throw ASRError::processingFailed("B3+B1 fused decoder_joint_noencproj failed");
                }
                step.token = selectTokenLocked(*logits);
            } else if (m.decoderJointArgmax && !vocabularyBiasPrefersLogitsLocked()) {
                const auto outputs = predict(*m.decoderJointArgmax, fusedInputs("encoder", encoderStep),
                                             m.decoderJointArgmaxPredictionOptions);
                const auto tokenId = outputs->multiArray("token_id");
                step.h = outputs->multiArray("h_out");
                step.c = outputs->multiArray("c_out");
                if (!tokenId || !step.h || !step.c || tokenId->count() == 0) {
                    throw ASRError::processingFailed("Triple-fused decoder_joint_argmax failed");
                }
                if (tokenId->dataType() != MLMultiArrayDataType::int32) {
                    throw ASRError::processingFailed(
                        "Triple-fused decoder_joint_argmax gave a token_id of another type than int32");
                }
                step.token = tokenId->dataAs<std::int32_t>()[tokenId->storageOffset(0)];
            } else if (m.decoderJoint) {
                const auto outputs = predict(*m.decoderJoint, fusedInputs("encoder", encoderStep),
                                             m.decoderJointPredictionOptions);
                const auto logits = outputs->multiArray("logits");
                step.h = outputs->multiArray("h_out");
                step.c = outputs->multiArray("c_out");
                if (!logits || !step.h || !step.c) throw ASRError::processingFailed("Fused decoder_joint failed");
                step.token = selectTokenLocked(*logits);
            } else if (m.decoder && m.joint) {
                const auto decoded = predict(*m.decoder,
                                             {{"token", tokenInput},
                                              {"token_length", tokenLength},
                                              {"h_in", state.currentH},
                                              {"c_in", state.currentC}},
                                             m.decoderPredictionOptions);
                const auto decoderOut = decoded->multiArray("decoder_out");
                step.h = decoded->multiArray("h_out");
                step.c = decoded->multiArray("c_out");
                if (!decoderOut || !step.h || !step.c) throw ASRError::processingFailed("Decoder failed");
                // The slice is a copy: the decoder's backing is overwritten by its next prediction.
                const auto joined = predict(*m.joint,
                                            {{"encoder", encoderStep}, {"decoder", sliceDecoderOutput(*decoderOut)}},
                                            m.jointPredictionOptions);
                const auto logits = joined->multiArray("logits");
                if (!logits) throw ASRError::processingFailed("Joint failed");
                step.token = selectTokenLocked(*logits);
            } else {
                throw ASRError::processingFailed(
                    "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
            }

            // A blank ends the frame and leaves the state as it was.
            if (step.token == f.config.blankIdx) break;
            state.newTokens.push_back(step.token);
            f.accumulatedTokenIds.push_back(step.token);
            appendTokenTimingLocked(step.token, t, tokenizer);
            state.currentToken = static_cast<std::int32_t>(step.token);
            state.currentH = std::move(step.h);
            state.currentC = std::move(step.c);
            if (f.config.langTagTokenIds.contains(step.token) && !f.firstDetectedLanguage) {
                if (const auto piece = tokenizerPiece(step.token, tokenizer)) {
                    f.firstDetectedLanguage = stripAngleBrackets(*piece);
                }
            }
            ++emitted;
        }
    }
}

}  // namespace sonwright
