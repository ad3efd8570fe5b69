/*
 * Turns one pinyin syllable into a base of plain letters plus a tone number, read either from tone
 * marks or from a trailing digit. The tone-mark path looks each character up in a constant table
 * and copies whatever is not there. The digit path reads the tone from the last character, then
 * checks the letters before it one by one and gives up with nullopt at the first that does not
 * fit.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"

namespace sonwright {

namespace {

// Marked character (in Normalization Form C) → plain letter and tone; tone 0 carries none.
const std::unordered_map<std::string, std::pair<std::string_view, int>>& markTable() {
    static const std::unordered_map<std::string, std::pair<std::string_view, int>> table = [] {
        std::unordered_map<std::string, std::pair<std::string_view, int>> made;
        const auto add = [&](std::string_view plain, std::initializer_list<std::pair<const char*, int>> marked) {
            for (const auto& [character, tone] : marked) made.emplace(character, std::pair{plain, tone});
        };
        add("a", {{"ā", 1}, {"á", 2}, {"ǎ", 3}, {"à", 4}});
        add("e", {{"ē", 1}, {"é", 2}, {"ě", 3}, {"è", 4}});
        add("i", {{"ī", 1}, {"í", 2}, {"ǐ", 3}, {"ì", 4}});
        add("o", {{"ō", 1}, {"ó", 2}, {"ǒ", 3}, {"ò", 4}});
        add("u", {{"ū", 1}, {"ú", 2}, {"ǔ", 3}, {"ù", 4}});
        // The bare ü is listed with tone 0, so normalize can rewrite it to v without touching the
        // tone.
        add("v", {{"ǖ", 1}, {"ǘ", 2}, {"ǚ", 3}, {"ǜ", 4}, {"ü", 0}});
        add("n", {{"ń", 2}, {"ň", 3}, {"ǹ", 4}});
        add("m", {{"ḿ", 2}});
        return made;
    }();
    return table;
}

// The whole-number value of a character made of one scalar, if it has one.
std::optional<int> wholeNumberValue(std::string_view character) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(character.data());
    const auto length = static_cast<std::int32_t>(character.size());
    std::int32_t next = 0;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // U8_NEXT leaves c negative on malformed bytes and next short of length when more scalars
    // follow; neither case has a value.
    if (c < 0 || next != length) return std::nullopt;
    const double value = u_getNumericValue(c);
    // Fractions fail the truncation test: ½ has the value 0.5, which truncates to 0.
    if (value == U_NO_NUMERIC_VALUE || value != static_cast<double>(static_cast<long long>(value))) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view pinyin) {
    const auto& table = markTable();
    Syllable syllable;
    for (const std::string& character : StringUtils::characters(pinyin)) {
        const auto found = table.find(character);
        if (found == table.end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += found->second.first;
        // Skipping tone 0 keeps the default 5, or the tone of an earlier mark, when a bare ü turns
        // up.
        if (found->second.second != 0) syllable.tone = found->second.second;
    }
    return syllable;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string_view last = StringUtils::lastCharacter(text);
    const auto tone = wholeNumberValue(last);
    if (!tone || *tone < 1 || *tone > 5) return std::nullopt;
    // The cut is measured in bytes of the last character, since a digit may take several: a
    // full-width 4 takes three.
    const std::vector<std::string> letters = StringUtils::characters(UnicodeCharacter::lowercased(text.substr(0, text.size() - last.size())));
    if (letters.empty()) return std::nullopt;
    Syllable syllable{.base = {}, .tone = *tone, .erhua = false};
    for (const std::string& letter : letters) {
        if (letter == "ü") {
            syllable.base += 'v';
        } else if (letter.size() == 1 && letter[0] >= 'a' && letter[0] <= 'z') {
            syllable.base += letter[0];
        } else {
            return std::nullopt;
        }
    }
    return syllable;
}

}  // namespace sonwright
