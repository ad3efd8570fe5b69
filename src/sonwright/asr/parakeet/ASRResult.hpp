#pragma once
// The result of one transcription, as every recogniser reports it.
//
// An immutable value, safe to copy between threads. The batch recogniser fills text,
// confidence, duration, processing time and token timings and leaves the rest absent.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sonwright/asr/parakeet/TokenTiming.hpp"
#include "sonwright/shared/ASRPerformanceMetrics.hpp"

namespace sonwright {

struct ASRResult {
    std::string text;
    // Overall confidence, 0 to 1.
    float confidence = 0;
    // Seconds of audio transcribed: sample count over sample rate.
    double duration = 0;
    // Wall-clock seconds from the start of the call to the finished result.
    double processingTime = 0;
    // One entry per emitted token, in emission order.
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    // Custom-vocabulary terms detected in the audio, and those written into `text`.
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // Real-time factor, duration / processingTime in single precision; infinite for a zero
    // processing time (NaN when the duration is zero too).
    float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

    // A copy with the text and the two term lists replaced.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    bool operator==(const ASRResult&) const = default;
};

// JSON object keyed by the field names; the four optional fields are written only when
// present and may be missing on decode. A missing required key or a value of the wrong type
// throws nlohmann's error; encoding a NaN or infinite number throws EncodingError.
void to_json(nlohmann::ordered_json& json, const ASRResult& result);
void from_json(const nlohmann::ordered_json& json, ASRResult& result);

}  // namespace sonwright
