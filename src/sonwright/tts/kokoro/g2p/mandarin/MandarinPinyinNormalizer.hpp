#pragma once
// Mandarin syllables from the two pinyin spellings the front end meets: tone marks, as in the
// pinyin dictionaries (zhōng), and a trailing tone digit, as in a user's custom lexicon
// (zhong1).
//
//     MandarinPinyinNormalizer::normalize("lǜ");            // {base "lv", tone 4}
//     MandarinPinyinNormalizer::parseDigitForm("LV4");      // {base "lv", tone 4}
//     MandarinPinyinNormalizer::parseDigitForm("zhōng1");   // nullopt
//
// Characters are compared by canonical equivalence: a vowel followed by a combining tone mark
// reads like the precomposed one. Pure functions over constant tables; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

struct MandarinPinyinNormalizer {
    MandarinPinyinNormalizer() = delete;

    // One syllable: toneless pinyin, "v" standing for ü.
    struct Syllable {
        // Pinyin letters without tone marks (zhong, lv); lower case when made by
        // parseDigitForm, case kept when made by normalize.
        std::string base;
        // 1 to 4 for the four tones, 5 for the neutral tone.
        int tone = 5;
        // True once a following "er" syllable has been merged into this one.
        bool erhua = false;

        bool operator==(const Syllable&) const = default;
    };

    // One tone-marked syllable: each marked vowel (ā … ǜ, ń ň ǹ, ḿ) is replaced by its plain
    // letter and sets the tone (a later mark overrides an earlier one), ü becomes v, and every
    // other character is copied unchanged (no lower-casing; digits stay). Tone 5 when no mark
    // is found. Never fails.
    static Syllable normalize(std::string_view pinyin);

    // Pinyin letters (a–z or ü, any case) followed by one tone digit 1 to 5 (any script's digit
    // of that value); nullopt for anything else, tone-marked letters included. The base comes
    // out lower case with ü written v.
    static std::optional<Syllable> parseDigitForm(std::string_view text);
};

}  // namespace sonwright
