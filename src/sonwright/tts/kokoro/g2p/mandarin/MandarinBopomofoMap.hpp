#pragma once
// One Mandarin syllable written in the symbols of the Kokoro Mandarin vocabulary: a bopomofo
// initial, a final (a bopomofo letter, or for most compound finals one fixed Chinese
// character standing for the whole final), ㄦ for erhua, then the tone digit.
//
//     MandarinBopomofoMap::encode("zhong", 1, false);   // "ㄓ中1"
//     MandarinBopomofoMap::encode("hua", 1, true);      // "ㄏ穵ㄦ1"
//     MandarinBopomofoMap::encode("ng", 2, false);      // nullopt
//
// Also owns the punctuation the Mandarin front end passes through as punctuation. Pure
// functions over constant tables; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace sonwright {

struct MandarinBopomofoMap {
    MandarinBopomofoMap() = delete;

    // The encoded syllable for a toneless lower-case pinyin base ("v" for ü; zero-initial
    // spellings such as yi, wo, yuan accepted), a tone and the erhua flag. A tone from 1 to 5
    // is written as one digit; any other tone writes none. nullopt when the base is empty or
    // has no final in the vocabulary (yo, ng, hm, upper case, digits).
    static std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);

    // Every symbol an initial or a final is written with (bopomofo letters and the Chinese
    // characters standing for compound finals), each one character as UTF-8.
    static const std::unordered_set<std::string>& symbols();

    // The fifteen punctuation characters the front end keeps: ; : , . ! ? / — … " ( ) “ ” and
    // the space, each as UTF-8.
    static const std::unordered_set<std::string>& allowedPunctuation();
};

}  // namespace sonwright
