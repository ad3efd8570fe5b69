#pragma once
// The fixed numbers of the Paraformer recogniser (Mandarin, offline, non-autoregressive): its
// input, the encoder's length buckets, the decoder's sizes, the special token ids and the
// integrate-and-fire thresholds.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonwright {

struct ParaformerConfig {
    ParaformerConfig() = delete;

    static constexpr std::int64_t sampleRate = 16000;
    // Float samples in [-1, 1] become the 16-bit integer range the preprocessor expects.
    static constexpr float waveformScale = 32768.0F;
    static constexpr std::int64_t featureDim = 560;
    // Values per encoder frame, and the width of every integrate-and-fire embedding.
    static constexpr std::int64_t encoderDim = 512;
    static constexpr std::array<std::int64_t, 5> encoderBuckets = {128, 256, 512, 1024, 1800};
    // Encoder frames the decoder takes; longer input is cut to this.
    static constexpr std::int64_t decoderEncFrames = 512;
    static constexpr std::int64_t decoderMaxTokens = 128;
    static constexpr std::int64_t blankId = 0;
    static constexpr std::int64_t sosId = 1;
    static constexpr std::int64_t eosId = 2;
    static constexpr float cifThreshold = 1.0F;
    // Weight of the virtual all-zero frame after the last one.
    static constexpr float cifTailThreshold = 0.45F;

    // The first bucket not below `frames`; 1800 above them all; 128 for zero or fewer.
    static std::int64_t pickEncoderBucket(std::int64_t frames);
};

// Selects the encoder and decoder files; the preprocessor and the weight model are shared.
enum class ParaformerPrecision { fp16, int8 };

constexpr std::string_view rawValue(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}
std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw);

}  // namespace sonwright
