#pragma once
// Greedy transducer decoding of unified Parakeet encoder output with the single-step decoder
// (embedding and LSTM) and the joint decision model (encoder step + decoder vector → best token
// id and, optionally, its probability).
//
//     UnifiedRnntDecoder decoder(decoderModel, jointModel, config);
//     auto emissions = decoder.decode(*encoded, 0, validFrames, startFrame);
//
// The decoder state (LSTM state and last token) carries over from call to call until reset():
// two calls over frames [0, 5) and [5, 10) give what one call over [0, 10) gives. A call
// either completes and commits its state, or throws and leaves the state as it was.
//
// Models:
//   decoder  "targets" int32 [1, 1], "target_length" int32 [1] = 1, "h_in", "c_in" float32
//            [decoderLayers, 1, decoderHidden] → "decoder", "h_out", "c_out"
//   joint    "encoder_step" float32 [1, hidden, 1], "decoder_step" (the decoder's "decoder")
//            → "token_id" (element 0), optional "token_prob" (element 0)
//
// One decoder per engine, used inside the engine's serialised operations; no lock.

#include <cstdint>
#include <memory>
#include <vector>

#include "sonwright/asr/parakeet/unified/UnifiedConfig.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

class UnifiedRnntDecoder {
public:
    struct Emission {
        std::int64_t token = 0;
        std::int64_t frame = 0;  // global encoder frame
        float prob = 0;          // 0 when the joint gives no "token_prob"
        bool operator==(const Emission&) const = default;
    };

    // Starts from the blank token and zero states. Throws what creating the states throws.
    UnifiedRnntDecoder(std::shared_ptr<const coreml::MLModel> decoderModel,
                       std::shared_ptr<const coreml::MLModel> jointDecisionModel, UnifiedConfig config);

    // Back to the blank token and zero states; the models stay.
    void reset();

    // Decodes local frames [frameBegin, frameEnd) of `encoded` [1, hidden, T] (32- or 16-bit
    // floats, any strides), up to maxSymbolsPerFrame tokens per frame; an emission's frame is
    // globalFrameOffset + its local frame. The decoder runs once first, also for an empty
    // range. Throws ASRError processingFailed for an `encoded` of another rank or type, a
    // range outside 0 … T, "Unified decoder failed" for a decoder without "decoder", "h_out"
    // or "c_out", "Unified joint decision missing token_id"; the runtime's errors pass on.
    std::vector<Emission> decode(const std::shared_ptr<coreml::MLMultiArray>& encoded, std::int64_t frameBegin,
                                 std::int64_t frameEnd, std::int64_t globalFrameOffset);

    const UnifiedConfig& config() const { return config_; }
    std::int32_t lastToken() const { return lastToken_; }
    const std::shared_ptr<coreml::MLMultiArray>& hState() const { return hState_; }
    const std::shared_ptr<coreml::MLMultiArray>& cState() const { return cState_; }

private:
    struct DecoderStep {
        std::shared_ptr<coreml::MLMultiArray> decoder;
        std::shared_ptr<coreml::MLMultiArray> hOut;
        std::shared_ptr<coreml::MLMultiArray> cOut;
    };

    DecoderStep runDecoder(std::int32_t token, const std::shared_ptr<coreml::MLMultiArray>& h,
                           const std::shared_ptr<coreml::MLMultiArray>& c) const;
    std::shared_ptr<coreml::MLMultiArray> zeroState() const;

    std::shared_ptr<const coreml::MLModel> decoderModel_;
    std::shared_ptr<const coreml::MLModel> jointDecisionModel_;
    UnifiedConfig config_;
    std::shared_ptr<coreml::MLMultiArray> hState_;
    std::shared_ptr<coreml::MLMultiArray> cState_;
    std::int32_t lastToken_;
};

}  // namespace sonwright
