#pragma once
// The recognition languages callers may name as a hint, with their ISO 639-1 codes and the
// script each is written in. Plain constant data; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sonwright/shared/Script.hpp"

namespace sonwright {

enum class Language : std::uint8_t {
    english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
    finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
    croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
};

// Every case in declaration order.
inline constexpr std::array<Language, 28> allLanguageCases{
    Language::english,    Language::spanish,   Language::french,     Language::german,
    Language::italian,    Language::portuguese, Language::romanian,  Language::dutch,
    Language::danish,     Language::swedish,   Language::finnish,    Language::hungarian,
    Language::estonian,   Language::latvian,   Language::lithuanian, Language::maltese,
    Language::polish,     Language::czech,     Language::slovak,     Language::slovenian,
    Language::croatian,   Language::bosnian,   Language::russian,    Language::ukrainian,
    Language::belarusian, Language::bulgarian, Language::serbian,    Language::greek,
};

// The ISO 639-1 code: "en", "sv", "ru", ...
std::string_view rawValue(Language language);
// The language of an exact ISO 639-1 code; any other text gives nullopt.
std::optional<Language> languageFromRawValue(std::string_view rawValue);
// latin for the Latin-script languages, cyrillic for Russian, Ukrainian, Belarusian,
// Bulgarian and Serbian, greek for Greek.
Script script(Language language);

}  // namespace sonwright
