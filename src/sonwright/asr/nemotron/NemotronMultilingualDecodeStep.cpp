// One step of the per-frame step models and the emission of a token: the part of decoding that
// the greedy loop and the speculative drain share. The path is chosen afresh at every step from
// the loaded step models, the first that can run:
//   B3+B1   "decoder_joint_noencproj", fed the encoder's projected frame
//   B2      "decoder_joint_argmax", which picks the token itself (not while a bias wants logits)
//   B1      "decoder_joint"
//   bare    "decoder" then "joint", two predictions per step

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Only element 0 is written, so the shape must hold exactly one element, as {1, 1} and {1} do
// below. Each call makes a new array that shares nothing with the step buffers.
std::shared_ptr<MLMultiArray> int32Scalar(const MLMultiArray::Shape& shape, std::int32_t value) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    array->dataAs<std::int32_t>()[0] = value;
    return array;
}

}  // namespace

// An empty optional picks the overload without options, so a model loaded without stored options
// runs on the library's defaults.
std::shared_ptr<coreml::MLFeatureProvider> NemotronMultilingualModels::predict(
    const coreml::MLModel& model, const coreml::MLDictionaryFeatureProvider& inputs, const Options& options) {
    return options ? model.prediction(inputs, *options) : model.prediction(inputs);
}

// The two buffers are chosen independently: either may be missing, and its place is then taken by
// a fresh array. With bypassBuffers both are fresh, so the shared token buffer is neither written
// nor handed out.
std::pair<NemotronMultilingualModels::Array, NemotronMultilingualModels::Array> NemotronMultilingualModels::tokenInputs(
    std::int32_t token, bool bypassBuffers) const {
    // The token buffer is rewritten in place: the previous step's prediction is over.
    Array tokenInput;
    if (!bypassBuffers && tokenInputBuf) {
        tokenInputBuf->dataAs<std::int32_t>()[0] = token;
        tokenInput = tokenInputBuf;
    } else {
        tokenInput = int32Scalar({1, 1}, token);
    }
    // Nothing here writes the length buffer, so it must already hold the 1 that the fresh array is
    // given: a step feeds one token.
    return {std::move(tokenInput), !bypassBuffers && tokenLenBuf ? tokenLenBuf : int32Scalar({1}, 1)};
}

// The arrays returned may be the models' own step buffers, which the next call overwrites. Use one
// frame's inputs before preparing the next frame's; two results held side by side could both show
// the later frame.
NemotronDecodeStepInputs StreamingNemotronMultilingualAsrManager::frameStepInputsLocked(const MLMultiArray& encoded,
                                                                                        const MLMultiArray* encoderProj,
                                                                                        std::int64_t frame) const {
    const auto& m = fields_->models;
    NemotronDecodeStepInputs inputs;
    if (m.encoderStepBuf) {
        fillEncoderStep(*m.encoderStepBuf, encoded, frame);
        inputs.encoderStep = m.encoderStepBuf;
    } else {
        inputs.encoderStep = extractEncoderStep(encoded, frame);
    }
    // Without a projection, or without the model that takes it, projectedStep stays null, and that
    // is what makes runDecodeStepLocked pass over B3.
    if (encoderProj && m.decoderJointNoEncProj) {
        if (m.encoderProjStepBuf) {
            fillEncoderProjStep(*m.encoderProjStepBuf, *encoderProj, frame);
            inputs.projectedStep = m.encoderProjStepBuf;
        } else {
            inputs.projectedStep = extractEncoderProjStep(*encoderProj, frame);
        }
    }
    return inputs;
}

// Reads state without changing it: the token and the new h and c come back in the result, and the
// working state moves on when emitTokenLocked is handed them. A step that throws therefore leaves
// state's token, h and c as they were.
NemotronDecodeStepResult StreamingNemotronMultilingualAsrManager::runDecodeStepLocked(
    const NemotronDecodeStepInputs& inputs, const NemotronDecodeStepTexts& texts,
    const NemotronDecodeWorkingState& state) {
    const auto& m = fields_->models;
    const auto tokens = m.tokenInputs(state.currentToken, inputs.bypassTokenBuffers);
    const auto& tokenInput = tokens.first;
    const auto& tokenLength = tokens.second;

    // The inputs of a fused step, in the order the models declare them.
    const auto fusedInputs = [&](const char* frameName, std::shared_ptr<MLMultiArray> frame) {
        // The fused models differ in one input only: B3 takes its frame as "encoder_proj", B2 and
        // B1 as "encoder".
        return coreml::MLDictionaryFeatureProvider{{"token", tokenInput},
                                                   {"token_length", tokenLength},
                                                   {"h_in", state.currentH},
                                                   {"c_in", state.currentC},
                                                   {frameName, std::move(frame)}};
    };
    NemotronDecodeStepResult step;
    // Having the model loaded is not enough. A chunk whose encoder gave no "encoder_proj" falls
    // through to the next path that can run.
    if (m.decoderJointNoEncProj && inputs.projectedStep) {
        const auto outputs = NemotronMultilingualModels::predict(*m.decoderJointNoEncProj,
                                                                 fusedInputs("encoder_proj", inputs.projectedStep),
                                                                 m.decoderJointNoEncProjPredictionOptions);
        const auto logits = outputs->multiArray("logits");
        step.h = outputs->multiArray("h_out");
        step.c = outputs->multiArray("c_out");
        // The caller supplies the error wording for each path, so a failure names the loop it came
        // from.
        if (!logits || !step.h || !step.c) throw ASRError::processingFailed(texts.b3);
        step.token = selectTokenLocked(*logits);
    } else if (m.decoderJointArgmax && !vocabularyBiasPrefersLogitsLocked()) {
        const auto outputs = NemotronMultilingualModels::predict(
            *m.decoderJointArgmax, fusedInputs("encoder", inputs.encoderStep), m.decoderJointArgmaxPredictionOptions);
        const auto tokenId = outputs->multiArray("token_id");
        step.h = outputs->multiArray("h_out");
        step.c = outputs->multiArray("c_out");
        // The count is checked because element 0 is read below, and an empty array has none.
        if (!tokenId || !step.h || !step.c || tokenId->count() == 0) throw ASRError::processingFailed(texts.b2);
        // dataAs reads the storage as the type it is told, so an id of another type would be
        // misread instead of converted.
        if (tokenId->dataType() != MLMultiArrayDataType::int32) {
            throw ASRError::processingFailed(std::string(texts.b2) + ": token_id holds " + tokenId->description() +
                                             ", not 32-bit integers");
        }
        // The storage offset of element 0 is asked for instead of being assumed to be 0.
        step.token = tokenId->dataAs<std::int32_t>()[tokenId->storageOffset(0)];
    } else if (m.decoderJoint) {
        const auto outputs = NemotronMultilingualModels::predict(
            *m.decoderJoint, fusedInputs("encoder", inputs.encoderStep), m.decoderJointPredictionOptions);
        const auto logits = outputs->multiArray("logits");
        step.h = outputs->multiArray("h_out");
        step.c = outputs->multiArray("c_out");
        if (!logits || !step.h || !step.c) throw ASRError::processingFailed(texts.b1);
        step.token = selectTokenLocked(*logits);
    } else if (inputs.bareDecoder && m.joint) {
        // When bareStoredOptions is false, this empty value sends both the decoder and the joint
        // through prediction without options.
        const std::optional<coreml::MLPredictionOptions> none;
        const auto decoded = NemotronMultilingualModels::predict(
            *inputs.bareDecoder,
            {{"token", tokenInput}, {"token_length", tokenLength}, {"h_in", state.currentH}, {"c_in", state.currentC}},
            inputs.bareStoredOptions ? m.decoderPredictionOptions : none);
        const auto decoderOut = decoded->multiArray("decoder_out");
        step.h = decoded->multiArray("h_out");
        step.c = decoded->multiArray("c_out");
        if (!decoderOut || !step.h || !step.c) throw ASRError::processingFailed(texts.decoder);
        // The slice is a copy: the decoder's backing is overwritten by its next prediction.
        const auto joined = NemotronMultilingualModels::predict(
            *m.joint, {{"encoder", inputs.encoderStep}, {"decoder", sliceDecoderOutput(*decoderOut)}},
            inputs.bareStoredOptions ? m.jointPredictionOptions : none);
        const auto logits = joined->multiArray("logits");
        if (!logits) throw ASRError::processingFailed(texts.joint);
        step.token = selectTokenLocked(*logits);
    } else {
        // Loaded models can still end here: with only B3 and no projected frame, or with only B2
        // while the bias wants logits, no branch applies.
        throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
    }
    return step;
}

// The h and c must come from the step that produced this token, since token, h and c together are
// the next step's input. The token joins both the chunk's list, which tells processChunkLocked
// whether to report a partial result, and the accumulated list, whose whole text is reported.
void StreamingNemotronMultilingualAsrManager::emitTokenLocked(std::int64_t token, std::int64_t frameInChunk,
                                                              std::shared_ptr<MLMultiArray> h,
                                                              std::shared_ptr<MLMultiArray> c,
                                                              const NemotronMultilingualTokenizer& tokenizer,
                                                              NemotronDecodeWorkingState& state) {
    Fields& f = *fields_;
    state.newTokens.push_back(token);
    f.accumulatedTokenIds.push_back(token);
    // The frame counts from the chunk's start; processChunkLocked moves absoluteFrameBase past the
    // chunk only after decoding it.
    appendTokenTimingLocked(token, frameInChunk, tokenizer);
    state.currentToken = static_cast<std::int32_t>(token);
    state.currentH = std::move(h);
    state.currentC = std::move(c);
    // The stream keeps the first language it detects.
    if (f.config.langTagTokenIds.contains(token) && !f.firstDetectedLanguage) {
        // If the tokenizer has no piece for the tag, the language stays unset and a later tag can
        // still fill it.
        if (const auto piece = tokenizerPiece(token, tokenizer)) f.firstDetectedLanguage = stripAngleBrackets(*piece);
    }
}

}  // namespace sonwright
