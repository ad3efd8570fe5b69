#pragma once
// Greedy token-and-duration transducer decoding of one encoder window.
//
// At each encoder frame the joint network names a token (or blank) and a duration class; the
// duration says how many frames to advance, and every non-blank token is fed to the LSTM
// prediction network, whose output feeds the next joint evaluation. The call continues from
// the caller's TdtDecoderState and leaves it ready for the next window of the same stream.
//
// Prediction network contract: inputs "targets" int32 [1, 1], "target_length" int32 [1],
// "h_in" and "c_in" float [layers, 1, 640]; outputs "decoder" float [1, 640, 1] or
// [1, 1, 640], "h_out" and "c_out" (written into the state's own arrays). The joint network's
// contract is TdtModelInference's.
//
// One decoder value and one state serve one call at a time; parallel decoding uses one of
// each per worker. Failures are ASRError.processingFailed, the models' own errors, or
// CancellationError when `stop` is requested (checked once per loop step).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/parakeet/ASRConfig.hpp"
#include "sonwright/asr/parakeet/tdt/AsrVocabulary.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtDecoderState.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtHypothesis.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtModelInference.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/Language.hpp"

namespace sonwright {

// Everything of one decode call beside the encoder output, the models and the state.
struct TdtDecodeOptions {
    // Added to the carried time jump to find the start frame (or the start frame itself when
    // the state carries none).
    std::int64_t contextFrameAdjustment = 0;
    // Runs the tail loop that flushes the last frames and leaves no time jump.
    bool isLastChunk = false;
    // Added to every token frame to give its global frame.
    std::int64_t globalFrameOffset = 0;
    // Script hint; replaces tokens of another script by the best top-K candidate.
    std::optional<Language> language;
    // Needed by the script filter; may be null.
    const AsrVocabulary* vocabulary = nullptr;
    // Tokens after which the cached prediction output is dropped; {7883, 7956, 8020} when absent.
    std::optional<std::set<std::int64_t>> punctuationTokenIds;
    // Tokens at a global frame before this go to the suppressed lists.
    std::optional<std::int64_t> emitTokensAfterGlobalFrame;
    // Start frame, whatever the state carries.
    std::optional<std::int64_t> initialTimeIndexOverride;
};

class TdtDecoderV3 {
public:
    // Shared set of 44 English token ids of the 8192-token vocabulary that French decoding
    // replaces by the best other Latin candidate.
    static const std::set<std::int64_t>& englishBlocklistIds();

    explicit TdtDecoderV3(ASRConfig config);

    // Decodes frames [start, min(actualAudioFrames, encoderSequenceLength)) of
    // `encoderOutput` (float [1, H, T] or [1, T, H], H = config.encoderHiddenSize()).
    TdtHypothesis decodeWithTimings(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput,
                                    std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                    const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
                                    TdtDecoderState& decoderState, const TdtDecodeOptions& options,
                                    std::stop_token stop = {});

    // French only: a blocklisted token becomes the best non-blocklisted Latin top-K candidate,
    // with its softmax probability over all top-K logits.
    static void applyEnglishBlocklist(std::int64_t& label, float& score, const std::vector<std::int64_t>& topKIds,
                                      const std::vector<float>& topKLogits, const AsrVocabulary& vocabulary,
                                      std::int64_t blankId);

    const ASRConfig& config() const { return config_; }

private:
    AppLogger logger_{"TDT"};
    ASRConfig config_;
    TdtModelInference modelInference_;
};

// The settings under which a 1024-token model is decoded: the blank id becomes 1024.
struct TdtDecoderV2 {
    explicit TdtDecoderV2(const ASRConfig& configuration);
    ASRConfig config;
};

}  // namespace sonwright
