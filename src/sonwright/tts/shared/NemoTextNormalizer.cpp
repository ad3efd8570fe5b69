/*
 * Maps languages to the engine's codes and back, and asks the engine for the spoken form, falling
 * back to the written text.
 */
#include "sonwright/tts/shared/NemoTextNormalizer.hpp"

#include "sonwright/tts/shared/TextNormalizationEngine.hpp"

namespace sonwright {

std::string_view NemoTextNormalizer::rawValue(Language language) {
    switch (language) {
    case Language::english: return "en";
    case Language::mandarin: return "zh";
    case Language::japanese: return "ja";
    case Language::french: return "fr";
    case Language::spanish: return "es";
    case Language::german: return "de";
    case Language::hindi: return "hi";
    }
    // Reached only by a value outside the enumerators, which a cast can produce; it reads as
    // English.
    return "en";
}

std::optional<NemoTextNormalizer::Language> NemoTextNormalizer::fromRawValue(std::string_view code) {
    // Searching through rawValue keeps one code table for both directions.
    for (const Language language : allLanguages) {
        if (rawValue(language) == code) return language;
    }
    return std::nullopt;
}

std::string NemoTextNormalizer::normalize(std::string_view text, Language language) {
    if (auto spoken = TextNormalizationEngine::normalize(text, rawValue(language))) return std::move(*spoken);
    return std::string(text);
}

}  // namespace sonwright
