#pragma once
// The result of one decode call: emitted tokens with their frames, durations and
// confidences, the tokens held back before the caller's emission threshold, and the state
// after the last token fed to the prediction network.
//
// `ySequence`, `timestamps`, `tokenDurations` and `tokenConfidences` always have the same
// length; so do `suppressedTokens` and `suppressedTimestamps`.

#include <cstdint>
#include <optional>
#include <vector>

#include "sonwright/asr/parakeet/tdt/decoder/TdtDecoderState.hpp"

namespace sonwright {

struct TdtHypothesis {
    explicit TdtHypothesis(std::optional<TdtDecoderState> state) : decState(std::move(state)) {}

    // Sum of the confidences of the emitted tokens.
    float score = 0;
    std::vector<std::int64_t> ySequence;
    std::optional<TdtDecoderState> decState;
    // Per emitted token: its encoder frame plus the window's global frame offset.
    std::vector<std::int64_t> timestamps;
    // Per emitted token: its duration in encoder frames.
    std::vector<std::int64_t> tokenDurations;
    // Per emitted token: its probability, within [0, 1].
    std::vector<float> tokenConfidences;
    std::vector<std::int64_t> suppressedTokens;
    std::vector<std::int64_t> suppressedTimestamps;
    // Last non-blank token decoded (emitted or suppressed).
    std::optional<std::int64_t> lastToken;
};

}  // namespace sonwright
