#pragma once
// The PocketTTS language packs. Each pack is a folder "v2.1/<raw value>" of the model
// repository; the "_24l" packs run a 24-layer flow language model, the others 6 layers.
// French exists only as a 24-layer pack. Pure constants.

#include <array>
#include <optional>
#include <string_view>

namespace sonwright {

enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

inline constexpr std::array<PocketTtsLanguage, 10> allPocketTtsLanguages = {
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,       PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L};

// "english", "french_24l", "german", "german_24l", …, "spanish_24l".
constexpr std::string_view rawValue(PocketTtsLanguage language) {
    switch (language) {
        case PocketTtsLanguage::english: return "english";
        case PocketTtsLanguage::french24L: return "french_24l";
        case PocketTtsLanguage::german: return "german";
        case PocketTtsLanguage::german24L: return "german_24l";
        case PocketTtsLanguage::italian: return "italian";
        case PocketTtsLanguage::italian24L: return "italian_24l";
        case PocketTtsLanguage::portuguese: return "portuguese";
        case PocketTtsLanguage::portuguese24L: return "portuguese_24l";
        case PocketTtsLanguage::spanish: return "spanish";
        case PocketTtsLanguage::spanish24L: return "spanish_24l";
    }
    return "english";
}

// The language whose raw value is exactly `text` (no case folding, no trimming).
constexpr std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view text) {
    for (auto language : allPocketTtsLanguages) {
        if (rawValue(language) == text) return language;
    }
    return std::nullopt;
}

// The pack's folder in the model repository: "v2.1/" followed by the raw value.
constexpr std::string_view repoSubdirectory(PocketTtsLanguage language) {
    switch (language) {
        case PocketTtsLanguage::english: return "v2.1/english";
        case PocketTtsLanguage::french24L: return "v2.1/french_24l";
        case PocketTtsLanguage::german: return "v2.1/german";
        case PocketTtsLanguage::german24L: return "v2.1/german_24l";
        case PocketTtsLanguage::italian: return "v2.1/italian";
        case PocketTtsLanguage::italian24L: return "v2.1/italian_24l";
        case PocketTtsLanguage::portuguese: return "v2.1/portuguese";
        case PocketTtsLanguage::portuguese24L: return "v2.1/portuguese_24l";
        case PocketTtsLanguage::spanish: return "v2.1/spanish";
        case PocketTtsLanguage::spanish24L: return "v2.1/spanish_24l";
    }
    return "v2.1/english";
}

// Transformer layers of the pack's flow language model, and so its per-layer caches.
constexpr int transformerLayers(PocketTtsLanguage language) {
    switch (language) {
        case PocketTtsLanguage::french24L:
        case PocketTtsLanguage::german24L:
        case PocketTtsLanguage::italian24L:
        case PocketTtsLanguage::portuguese24L:
        case PocketTtsLanguage::spanish24L: return 24;
        default: return 6;
    }
}

}  // namespace sonwright
