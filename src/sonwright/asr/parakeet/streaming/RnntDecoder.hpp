#pragma once
// Greedy RNN-transducer decoding of the end-of-utterance models, one encoder chunk at a time,
// with the prediction network's state carried from chunk to chunk.
//
//     RnntDecoder decoder(decoderModel, jointModel, fusedModel);   // fused may be null
//     DecodeResult result = decoder.decodeWithEOU(encoderOutput, 0, 0, validFrames);
//     // result.tokenIds, result.tokenFrames (frames of this encoder output), result.eouDetected
//     decoder.resetState();                                          // before the next stream
//
// At most two symbols are evaluated per encoder frame. The end-of-utterance token (1024) ends
// the chunk at once; blank (1026) moves on to the next frame. A step is either the reference
// step (prediction network, then joint: two model calls) or the fused step (one call), chosen
// when the decoder is made.
//
// Model features: prediction network "targets" int32 [1, 1], "target_length" int32 [1],
// "h_in"/"c_in" float32 [1, 1, 640] → "decoder" [1, D, U] (the last of U steps is used),
// "h_out", "c_out"; joint "encoder_step" float32 [1, H, 1], "decoder_step" float32 [1, D, 1]
// → "token_id" (first element); fused "targets", "h_in", "c_in", "encoder_step" → "token_id",
// "h_out", "c_out". Arrays read as floats may be 32- or 16-bit.
//
// Not safe for concurrent use: one decoder belongs to one stream of one engine.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace coreml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

enum class RnntDecoderErrorKind { missingOutput };

class RnntDecoderError : public KindedError<RnntDecoderErrorKind> {
public:
    // "RNNT decoder missing expected output: " + `name`.
    static RnntDecoderError missingOutput(std::string name);

    // The model output that was absent or not a multi-array.
    const std::string& outputName() const noexcept { return detail(); }

private:
    RnntDecoderError(Kind kind, std::string description, std::string name)
        : KindedError(kind, std::move(description), std::move(name)) {}
};

struct DecodeResult {
    // Emitted tokens in order; never the end-of-utterance or the blank id.
    std::vector<std::int64_t> tokenIds;
    // The encoder frame (of the decoded output) of each token; non-decreasing, at most two equal.
    std::vector<std::int64_t> tokenFrames;
    // Whether the end-of-utterance token was emitted.
    bool eouDetected = false;
};

class RnntDecoder {
public:
    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr std::int64_t maxSymbolsPerStep = 2;
    static constexpr std::int64_t hiddenSize = 640;
    static constexpr std::int64_t layers = 1;

    // Keeps the models; every step uses `fusedModel` when it is given. `decoderModel` and
    // `jointModel` must not be null (ASRError processingFailed otherwise). Starts from the
    // zero state with the blank as last token.
    RnntDecoder(std::shared_ptr<const coreml::MLModel> decoderModel, std::shared_ptr<const coreml::MLModel> jointModel,
                std::shared_ptr<const coreml::MLModel> fusedModel = nullptr);
    ~RnntDecoder();
    RnntDecoder(const RnntDecoder&) = delete;
    RnntDecoder& operator=(const RnntDecoder&) = delete;

    // Back to the zero state with the blank as last token.
    void resetState();

    // Decodes frames skipFrames … min(T, validOutLen) − 1 of `encoderOutput` ([1, H, T],
    // read through its strides; T when `validOutLen` is absent). `timeOffset` does not enter
    // the result: frames are counted from the start of `encoderOutput`. Throws ASRError
    // processingFailed for an encoder output of fewer than three dimensions or of another
    // element type than 32- or 16-bit float, or a model output that cannot be read (naming
    // it); RnntDecoderError missingOutput for an absent output; the models' errors unchanged.
    // On failure the state is as it was before the call.
    DecodeResult decodeWithEOU(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput, std::int64_t timeOffset,
                               std::int64_t skipFrames, std::optional<std::int64_t> validOutLen);

    // The last non-blank token fed to the prediction network (blankId after a reset).
    std::int32_t lastToken() const { return lastToken_; }
    // The LSTM state, [1, 1, 640] 32-bit floats.
    const coreml::MLMultiArray& hState() const { return *hState_; }
    const coreml::MLMultiArray& cState() const { return *cState_; }
    bool usesFusedModel() const { return fusedModel_ != nullptr; }

private:
    struct StepInputs;
    struct StepResult {
        std::int32_t token = 0;
        std::shared_ptr<coreml::MLMultiArray> h;
        std::shared_ptr<coreml::MLMultiArray> c;
    };
    using Step = StepResult (RnntDecoder::*)(StepInputs& inputs) const;

    StepResult referenceStep(StepInputs& inputs) const;
    StepResult fusedStep(StepInputs& inputs) const;
    // "token_id" of `tokenOutputs`, then "h_out" and "c_out" of `stateOutputs`.
    static StepResult stepResult(const coreml::MLFeatureProvider& tokenOutputs,
                                 const coreml::MLFeatureProvider& stateOutputs);

    std::shared_ptr<const coreml::MLModel> decoderModel_;
    std::shared_ptr<const coreml::MLModel> jointModel_;
    std::shared_ptr<const coreml::MLModel> fusedModel_;
    Step step_;
    std::shared_ptr<coreml::MLMultiArray> hState_;
    std::shared_ptr<coreml::MLMultiArray> cState_;
    std::int32_t lastToken_ = blankId;
};

}  // namespace sonwright
