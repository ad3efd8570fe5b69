#pragma once
// Written text to its spoken form in one of seven languages, by the text normalization
// engine's finite-state grammars: one call, the text back unchanged when the engine has no
// answer. The first call in a language loads that language's grammars (slow once), later
// calls are fast. Stateless; any thread.
//
//     NemoTextNormalizer::normalize("I have 23 apples", NemoTextNormalizer::Language::english);

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

struct NemoTextNormalizer {
    NemoTextNormalizer() = delete;

    enum class Language { english, mandarin, japanese, french, spanish, german, hindi };
    static constexpr std::array<Language, 7> allLanguages{Language::english, Language::mandarin, Language::japanese,
                                                          Language::french,  Language::spanish,  Language::german,
                                                          Language::hindi};
    // The engine's code: "en", "zh", "ja", "fr", "es", "de", "hi".
    static std::string_view rawValue(Language language);
    // The language of exactly that code (case-sensitive); nothing for any other string.
    static std::optional<Language> fromRawValue(std::string_view code);

    // The engine is part of the library.
    static constexpr bool isAvailable = true;

    // The engine's spoken form of `text` (whatever it returns, also an empty string), or
    // `text` itself when it returns nothing. A text holding a NUL character comes back whole
    // without reaching the engine, which would read only up to the NUL.
    static std::string normalize(std::string_view text, Language language);
};

}  // namespace sonwright
