/*
 * Maps the nine languages to their codes and input tags, and finds a language again from a code or
 * a voice name. The tag and the lookup by code both go through rawValue, so a changed code reaches
 * them together. A new language needs a case in that switch, a row in the voice table and an entry
 * in the header's list, which the lookup by code walks.
 */
#include "sonwright/tts/g2p/MultilingualG2PLanguage.hpp"

#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

namespace {

struct VoicePrefixes {
    MultilingualG2PLanguage language;
    std::string_view female;
    std::string_view male;
};

// A row too many fails to compile, but a missing one compiles and leaves an entry with empty
// prefixes, which matches no voice.
constexpr std::array<VoicePrefixes, 9> voicePrefixes{{
    {MultilingualG2PLanguage::americanEnglish, "af", "am"},
    {MultilingualG2PLanguage::britishEnglish, "bf", "bm"},
    {MultilingualG2PLanguage::spanish, "ef", "em"},
    {MultilingualG2PLanguage::french, "ff", "fm"},
    {MultilingualG2PLanguage::hindi, "hf", "hm"},
    {MultilingualG2PLanguage::italian, "if", "im"},
    {MultilingualG2PLanguage::japanese, "jf", "jm"},
    {MultilingualG2PLanguage::brazilianPortuguese, "pf", "pm"},
    {MultilingualG2PLanguage::mandarinChinese, "zf", "zm"},
}};

}  // namespace

std::string_view rawValue(MultilingualG2PLanguage language) {
    switch (language) {
        case MultilingualG2PLanguage::americanEnglish: return "eng-us";
        case MultilingualG2PLanguage::britishEnglish: return "eng-uk";
        case MultilingualG2PLanguage::spanish: return "spa";
        case MultilingualG2PLanguage::french: return "fra";
        case MultilingualG2PLanguage::hindi: return "hin";
        case MultilingualG2PLanguage::italian: return "ita";
        case MultilingualG2PLanguage::japanese: return "jpn";
        case MultilingualG2PLanguage::brazilianPortuguese: return "por-bz";
        case MultilingualG2PLanguage::mandarinChinese: return "cmn";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "eng-us";
}

std::string_view charsiuCode(MultilingualG2PLanguage language) { return rawValue(language); }

std::string prefix(MultilingualG2PLanguage language) { return "<" + std::string(charsiuCode(language)) + ">: "; }

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view text) {
    for (auto language : allMultilingualG2PLanguages) {
        if (rawValue(language) == text) return language;
    }
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice) {
    const auto characters = StringUtils::characterViews(voice);
    if (characters.size() < 2) return std::nullopt;
    // The cut is measured in bytes, because a character may take several: "af_heart" is cut after
    // 2 bytes, while "af" followed by a combining accent on the f is cut after 4 and so matches no
    // row.
    const std::string_view firstTwo = voice.substr(0, characters[0].size() + characters[1].size());
    for (const auto& entry : voicePrefixes) {
        if (firstTwo == entry.female || firstTwo == entry.male) return entry.language;
    }
    return std::nullopt;
}

}  // namespace sonwright
