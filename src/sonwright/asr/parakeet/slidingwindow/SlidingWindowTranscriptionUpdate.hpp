#pragma once
// What the sliding-window recogniser publishes for every decoded window: the text the window
// added (not the transcript so far), whether it met the confirmation rule, and its tokens.
// A plain value, safe to copy between threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sonwright/asr/parakeet/TokenTiming.hpp"

namespace sonwright {

struct SlidingWindowTranscriptionUpdate {
    // The window's text, after vocabulary replacements when boosting is configured.
    std::string text;
    bool isConfirmed = false;
    // The window's confidence, 0.1 to 1.
    float confidence = 0;
    // When the update was made.
    std::chrono::system_clock::time_point timestamp;
    // The token ids the window added to the stream.
    std::vector<std::int64_t> tokenIds;
    // Their timings, in seconds from the start of the stream (or its last reset).
    std::vector<TokenTiming> tokenTimings;
    // Vocabulary terms detected in the window; absent without vocabulary boosting.
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    // Replacement words applied in the window; absent without boosting or replacements.
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // The token text of each entry of tokenTimings, in order.
    std::vector<std::string> tokens() const {
        std::vector<std::string> out;
        out.reserve(tokenTimings.size());
        for (const auto& timing : tokenTimings) out.push_back(timing.token);
        return out;
    }
};

}  // namespace sonwright
