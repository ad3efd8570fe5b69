#pragma once
// The StyleTTS2 symbol table and the encoder from phoneme text to the models' token ids.
//
// A symbol is a user-perceived character (a base with the combining marks that follow it),
// compared under canonical equivalence: "c" + U+0327 is the symbol "ç". Id 0 is the pad,
// then the punctuation, the Latin letters and the IPA letters in table order. The apostrophe
// with U+0329 is one symbol, so the table has 177 entries for 178 code points. Built once on
// first use; read-only and safe from any thread after that.
//
//     auto ids = StyleTTS2TextCleaner::encode("həlˈoʊ");  // [0, 50, 83, 54, 156, 57, 135]

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonwright {

struct StyleTTS2TextCleaner {
    StyleTTS2TextCleaner() = delete;

    static constexpr std::string_view padSymbol = "$";
    // 16 characters, the last a space.
    static constexpr std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // 109 code points; the apostrophe after "↘" carries the combining vertical line below.
    static constexpr std::string_view ipaLetters =
        "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘'"
        "\u0329'ᵻ";

    // Every symbol in id order, each in Normalization Form C.
    static const std::vector<std::string>& symbols();
    // Each symbol (in Normalization Form C) to its id.
    static const std::unordered_map<std::string, std::int32_t>& dictionary();
    // The number of symbols: 177.
    static std::size_t vocabularySize();

    // The ids of the text's characters in order, after the pad id 0 when `prependPad`;
    // characters outside the table are skipped. Never fails.
    static std::vector<std::int32_t> encode(std::string_view text, bool prependPad = true);
};

}  // namespace sonwright
