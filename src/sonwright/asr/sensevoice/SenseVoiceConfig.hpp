#pragma once
// The fixed numbers of the SenseVoice recogniser (offline CTC whose output begins with
// bracketed tags: the language and others) and the choice of its encoder precision.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonwright {

struct SenseVoiceConfig {
    SenseVoiceConfig() = delete;

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr float waveformScale = 32768.0F;
    static constexpr std::int64_t featureDim = 560;
    static constexpr std::array<std::int64_t, 5> buckets = {128, 256, 512, 1024, 1800};
    // Longest encoder input in frames; longer input is cut.
    static constexpr std::int64_t maxFrames = 1800;
    // Output positions the encoder adds beyond its input frames.
    static constexpr std::int64_t numQueryTokens = 4;
    static constexpr std::int64_t blankId = 0;
    static constexpr std::int32_t defaultLanguage = 0;
    static constexpr std::int32_t defaultTextNorm = 15;

    // The first bucket not below `frames`; 1800 above them all.
    static std::int64_t pickBucket(std::int64_t frames);
};

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

constexpr std::string_view rawValue(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::fp16: return "fp16";
        case SenseVoiceEncoderPrecision::int8: return "int8";
        case SenseVoiceEncoderPrecision::fp32: return "fp32";
    }
    return "fp16";
}
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromRawValue(std::string_view raw);

}  // namespace sonwright
