/*
 * Maps languages to their codes and back through a table indexed by enum value, and sorts them by
 * script.
 */
#include "sonwright/shared/Language.hpp"

namespace sonwright {

namespace {

// Must follow the declaration order of Language: russian has value 22 and finds "ru" at index 22.
constexpr std::array<std::string_view, allLanguageCases.size()> codes{
    "en", "es", "fr", "de", "it", "pt", "ro", "nl", "da", "sv", "fi", "hu", "et", "lv",
    "lt", "mt", "pl", "cs", "sk", "sl", "hr", "bs", "ru", "uk", "be", "bg", "sr", "el",
};

}  // namespace

std::string_view rawValue(Language language) { return codes[static_cast<std::size_t>(language)]; }

// Compares exactly, so "EN" or "en-US" gives nullopt.
std::optional<Language> languageFromRawValue(std::string_view rawValue) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == rawValue) return allLanguageCases[i];
    }
    return std::nullopt;
}

Script script(Language language) {
    switch (language) {
        case Language::russian:
        case Language::ukrainian:
        case Language::belarusian:
        case Language::bulgarian:
        case Language::serbian:
            return Script::cyrillic;
        case Language::greek:
            return Script::greek;
        // A newly added language counts as Latin unless it gets a case above.
        default:
            return Script::latin;
    }
}

}  // namespace sonwright
