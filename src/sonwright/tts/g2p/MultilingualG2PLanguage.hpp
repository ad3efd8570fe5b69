#pragma once
// The languages of the multilingual G2P model, with their CharsiuG2P codes and input tags,
// and the language a Kokoro voice speaks. Plain constant data; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

// Every case in declaration order.
inline constexpr std::array<MultilingualG2PLanguage, 9> allMultilingualG2PLanguages{
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese,
};

// The CharsiuG2P code, which is also the raw value: "eng-us", "eng-uk", "spa", "fra", "hin",
// "ita", "jpn", "por-bz", "cmn".
std::string_view rawValue(MultilingualG2PLanguage language);
std::string_view charsiuCode(MultilingualG2PLanguage language);
// The tag the model reads before a word: "<" + code + ">: ", for instance "<fra>: ".
std::string prefix(MultilingualG2PLanguage language);

// The language of an exact raw value; nullopt for any other text.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view text);
// The language a Kokoro voice speaks, from the first two characters of its name compared
// exactly ("af_heart" → americanEnglish, "ff_siwis" → french, "zf_001" → mandarinChinese);
// nullopt for a name of fewer than two characters or an unknown pair ("AF_heart").
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice);

}  // namespace sonwright
