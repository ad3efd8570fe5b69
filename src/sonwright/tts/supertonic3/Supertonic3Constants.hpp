#pragma once
// The fixed values of the Supertonic-3 family: the audio and latent geometry its models were
// built for, the voice-style shapes, the synthesis defaults, the chunk limits and the
// languages it accepts.

#include <array>
#include <cstdint>
#include <string_view>

namespace sonwright {

struct Supertonic3Constants {
    Supertonic3Constants() = delete;

    static constexpr std::int64_t sampleRate = 44100;
    // Audio samples per latent step before compression.
    static constexpr std::int64_t baseChunkSize = 512;
    static constexpr std::int64_t chunkCompressFactor = 6;
    static constexpr std::int64_t latentDim = 24;
    static constexpr std::int64_t ttlStyleTokens = 50;
    static constexpr std::int64_t ttlStyleDim = 256;
    static constexpr std::int64_t dpStyleTokens = 8;
    static constexpr std::int64_t dpStyleDim = 16;
    static constexpr std::int64_t textEmbDim = 256;
    // Width of every id row and mask row, hence of the models' text inputs.
    static constexpr std::int64_t textTFixed = 128;
    static constexpr std::int64_t defaultTotalSteps = 8;
    static constexpr float defaultSpeed = 1.05F;
    static constexpr float defaultSilenceDuration = 0.05F;
    static constexpr std::int64_t maxChunkLengthLatin = 70;
    static constexpr std::int64_t maxChunkLengthCJK = 57;

    // 31 ISO 639-1 codes, then "na".
    static constexpr std::array<std::string_view, 32> availableLanguages = {
        "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
        "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};

    static constexpr bool isAvailable(std::string_view code) {
        for (const auto available : availableLanguages) {
            if (available == code) return true;
        }
        return false;
    }
    // Korean and Japanese take the shorter chunk limit.
    static constexpr bool isCJK(std::string_view code) { return code == "ko" || code == "ja"; }
    static constexpr std::int64_t maxChunkLength(std::string_view code) {
        return isCJK(code) ? maxChunkLengthCJK : maxChunkLengthLatin;
    }
};

}  // namespace sonwright
