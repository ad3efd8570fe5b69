#pragma once
// Settings of the token-and-duration transducer decoder.
//
// Immutable value; `TdtConfig::defaultConfig()` is built once and safe to read from any thread.

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonwright {

struct TdtConfig {
    // Carried with the settings; the greedy decoder does not read it.
    bool includeTokenDuration = true;
    // Tokens one encoder frame may emit; also the step budget of the last-window tail loop.
    std::int64_t maxSymbolsPerStep = 10;
    // Frame advance of each duration class of the joint network, indexed by class.
    std::vector<std::int64_t> durationBins{0, 1, 2, 3, 4};
    // Blank token id; also the start-of-sequence input of the prediction network.
    std::int64_t blankId = 8192;
    // Start positions searched by the overlap de-duplication; the decoder does not read it.
    std::int64_t boundarySearchFrames = 20;
    // Non-blank tokens one decode call may emit.
    std::int64_t maxTokensPerChunk = 150;
    // Consecutive blanks that end the last-window tail loop.
    std::int64_t consecutiveBlankLimit = 5;

    static const TdtConfig& defaultConfig();

    bool operator==(const TdtConfig&) const = default;
};

// JSON object keyed by the field names, in declaration order (for logs).
void to_json(nlohmann::ordered_json& json, const TdtConfig& config);

}  // namespace sonwright
