#pragma once
// What turns a decoded token sequence into what a recogniser reports: text, token timings,
// the overall confidence, and the removal of tokens that repeat the previous window's end.
//
// The engine (AsrManager) exposes these as its own operations; the streaming recognisers call
// them on a loaded engine, so the rules are written once here. Pure functions of their
// arguments, the vocabulary and the environment variable "TDT_EMISSION_DELAY_FRAMES"; any
// thread may call them.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sonwright/asr/parakeet/TokenTiming.hpp"
#include "sonwright/asr/parakeet/tdt/AsrVocabulary.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct AsrTokenProcessing {
    struct DeduplicationResult {
        std::vector<std::int64_t> deduped;
        // Ids removed from the front of the current list.
        std::int64_t removedCount = 0;
    };

    // Concatenates the pieces of the ids (ids without a piece or with an empty one vanish),
    // turns every "▁" into a space and trims spaces and tabs from both ends.
    static std::string convertTokensToText(std::span<const std::int64_t> ids, const AsrVocabulary& vocabulary);

    // Frames to seconds: start = max(t − D, 0) × 0.08 with D the emission delay; end from the
    // token's duration, else the next token's start, else one frame; never less than start +
    // 1 ms. Tokens are sorted by frame (stable). Inconsistent list lengths give an empty list.
    static std::vector<TokenTiming> createTokenTimings(std::span<const std::int64_t> tokenIds,
                                                       std::span<const std::int64_t> timestamps,
                                                       std::span<const float> confidences,
                                                       std::span<const std::int64_t> tokenDurations,
                                                       const AsrVocabulary& vocabulary);

    // Frames by which token times move earlier: "TDT_EMISSION_DELAY_FRAMES" when it holds a
    // signed decimal integer, else 1.
    static std::int64_t emissionDelayFrames();

    // Mean token confidence clamped to [0.1, 1]; 0.1 for an empty transcript; 0.5 with a
    // warning when the confidences do not match the token count.
    static float calculateConfidence(std::int64_t tokenCount, bool isEmpty, std::span<const float> tokenConfidences,
                                     const AppLogger& logger);

    // Removes from `current` the run that repeats the end of `previous` (and the ids before it
    // when the run is found a few positions in). Timestamps, when given, must agree within
    // `frameTolerance` frames. `boundarySearchFrames` bounds the start positions searched in
    // `current`.
    static DeduplicationResult removeDuplicateTokenSequence(
        std::span<const std::int64_t> previous, std::span<const std::int64_t> current, std::int64_t maxOverlap,
        const std::optional<std::vector<std::int64_t>>& previousTimestamps,
        const std::optional<std::vector<std::int64_t>>& currentTimestamps, std::int64_t frameTolerance,
        const std::optional<std::set<std::int64_t>>& punctuationTokens, std::int64_t boundarySearchFrames,
        const AppLogger& logger);
};

}  // namespace sonwright
