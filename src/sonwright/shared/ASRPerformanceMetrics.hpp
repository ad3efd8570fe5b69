#pragma once
// Per-stage timings, speed and memory of one transcription, with a fixed summary text and a
// JSON form.
//
// A plain value: the creator supplies every figure. JSON keys follow the field order;
// "gpuUtilization" is written only when present. Encoding a NaN or infinite figure throws
// EncodingError; reading fails with nlohmann::json::exception when one of the first six keys
// is missing or not a finite number of the field's type. Unknown keys are ignored.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace sonwright {

struct ASRPerformanceMetrics {
    double preprocessorTime = 0;       // seconds in the mel front end
    double encoderTime = 0;            // seconds in the encoder
    double decoderTime = 0;            // seconds in decoding
    double totalProcessingTime = 0;    // seconds for the whole transcription
    float rtfx = 0;                    // audio seconds per processing second
    float peakMemoryMB = 0;            // peak resident memory in megabytes
    std::optional<float> gpuUtilization;  // percent; absent when not measured

    // Eight lines joined by line feeds, no line feed after the last:
    //   Performance Metrics:
    //   - Preprocessor: 0.012s   (likewise Encoder, Decoder, Total, three decimals)
    //   - RTFx: 48.0x real-time
    //   - Peak Memory: 512.0 MB
    //   - GPU Utilization: 37.5%   (or N/A)
    std::string summary() const;

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

void to_json(nlohmann::ordered_json& json, const ASRPerformanceMetrics& metrics);
void from_json(const nlohmann::ordered_json& json, ASRPerformanceMetrics& metrics);

}  // namespace sonwright
