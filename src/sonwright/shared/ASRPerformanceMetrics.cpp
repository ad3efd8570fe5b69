/*
 * Turns one set of transcription metrics into a readable summary and converts it to and from JSON.
 * The summary formats its numbers through a single locale-independent helper, while both JSON
 * directions go through JsonNumbers and share the same key names. Each direction works on a local
 * value first and hands it over at the end.
 */
#include "sonwright/shared/ASRPerformanceMetrics.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "sonwright/shared/JsonNumbers.hpp"

namespace sonwright {

namespace {

// Fixed-point text independent of the process locale, rounded like printf's "%.Nf".
std::string fixed(double value, int decimals) {
    // Room for the longest double: 309 digits before the point, a sign, the point and the three
    // decimals used here come to 314 characters.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:";
    text += "\n- Preprocessor: " + fixed(preprocessorTime, 3) + "s";
    text += "\n- Encoder: " + fixed(encoderTime, 3) + "s";
    text += "\n- Decoder: " + fixed(decoderTime, 3) + "s";
    text += "\n- Total: " + fixed(totalProcessingTime, 3) + "s";
    text += "\n- RTFx: " + fixed(rtfx, 1) + "x real-time";
    text += "\n- Peak Memory: " + fixed(peakMemoryMB, 1) + " MB";
    // Tests for presence, not for zero, so a measured 0 prints as "0.0%" and only an absent figure
    // as "N/A".
    text += "\n- GPU Utilization: " + (gpuUtilization ? fixed(*gpuUtilization, 1) + "%" : std::string("N/A"));
    return text;
}

void to_json(nlohmann::ordered_json& json, const ASRPerformanceMetrics& metrics) {
    // Filled separately, so a figure that cannot be encoded throws before the caller's JSON is
    // touched. Insertion order is the order of the keys in the output.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    JsonNumbers::write(object, "preprocessorTime", metrics.preprocessorTime);
    JsonNumbers::write(object, "encoderTime", metrics.encoderTime);
    JsonNumbers::write(object, "decoderTime", metrics.decoderTime);
    JsonNumbers::write(object, "totalProcessingTime", metrics.totalProcessingTime);
    JsonNumbers::write(object, "rtfx", metrics.rtfx);
    JsonNumbers::write(object, "peakMemoryMB", metrics.peakMemoryMB);
    if (metrics.gpuUtilization) JsonNumbers::write(object, "gpuUtilization", *metrics.gpuUtilization);
    json = std::move(object);
}

void from_json(const nlohmann::ordered_json& json, ASRPerformanceMetrics& metrics) {
    // A missing or unreadable key throws while this local is being filled, so the caller's metrics
    // are replaced completely or not at all.
    ASRPerformanceMetrics read;
    read.preprocessorTime = JsonNumbers::readDouble(json, "preprocessorTime");
    read.encoderTime = JsonNumbers::readDouble(json, "encoderTime");
    read.decoderTime = JsonNumbers::readDouble(json, "decoderTime");
    read.totalProcessingTime = JsonNumbers::readDouble(json, "totalProcessingTime");
    read.rtfx = JsonNumbers::readFloat(json, "rtfx");
    read.peakMemoryMB = JsonNumbers::readFloat(json, "peakMemoryMB");
    read.gpuUtilization = JsonNumbers::readOptionalFloat(json, "gpuUtilization");
    metrics = read;
}

}  // namespace sonwright
