#pragma once
// The fixed numbers of the Cadenzo synthesizer and its two model sizes.

#include <optional>
#include <string_view>

namespace sonwright {

// The model sizes; `micro` is the larger.
enum class CadenzoVariant { micro, nano };

// "micro", "nano".
constexpr std::string_view rawValue(CadenzoVariant variant) {
    return variant == CadenzoVariant::micro ? "micro" : "nano";
}

// Exactly "micro" or "nano" (case-sensitive); nothing for any other text.
constexpr std::optional<CadenzoVariant> cadenzoVariant(std::string_view rawValue) {
    if (rawValue == "micro") return CadenzoVariant::micro;
    if (rawValue == "nano") return CadenzoVariant::nano;
    return std::nullopt;
}

struct CadenzoConstants {
    CadenzoConstants() = delete;

    static constexpr int sampleRate = 24000;
    static constexpr int hopLength = 256;       // audio samples per acoustic frame
    static constexpr int encoderTokens = 512;   // the encoder's token width: most ids per chunk
    static constexpr int maxFrames = 2048;      // the largest frame bucket (ModelNames::Cadenzo::frameBuckets)
    static constexpr int maxPhonemeChunkChars = 240;
    static constexpr float defaultNoiseScale = 0.667F;
    static constexpr float defaultSpeed = 1.0F;
    static constexpr double edgeFadeMs = 5.0;  // 120 samples at 24 kHz

    // Channels of the latent the synthesizer model renders: 192 for micro, 128 for nano.
    static constexpr int interChannels(CadenzoVariant variant) { return variant == CadenzoVariant::micro ? 192 : 128; }
};

}  // namespace sonwright
