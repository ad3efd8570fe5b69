/*
 * Cuts the trimmed text at its first space, values everything after it as one Roman numeral, and
 * only then looks at the word in front. A rest with another letter or an inner space has no value,
 * so «Henry VIII died» gives nothing. The word then picks the reading: the section test comes
 * first and returns, and the stricter test for names runs only when it fails.
 */
#include "textnorm/tn/Roman.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::roman {

namespace {

constexpr std::array<std::string_view, 6> SECTION_WORDS{"part", "class", "chapter", "article", "section", "paragraph"};

std::optional<std::int64_t> letterValue(char c) {
    // A lower-case letter is raised to its capital first, so 'x' and 'X' both give 10.
    switch (isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c) {
        case 'I': return 1;
        case 'V': return 5;
        case 'X': return 10;
        case 'L': return 50;
        case 'C': return 100;
        case 'D': return 500;
        case 'M': return 1000;
        default: return std::nullopt;
    }
}

std::optional<std::int64_t> numeralValue(std::string_view numeral) {
    std::int64_t value = 0;
    std::int64_t largest = 0;
    for (auto c = numeral.rbegin(); c != numeral.rend(); ++c) {
        const auto letter = letterValue(*c);
        if (!letter) return std::nullopt;
        // From the right, «XIV» goes 5, then 5 - 1 = 4, then 4 + 10 = 14. An equal letter is
        // added, so «XX» is 20.
        if (*letter < largest) {
            value -= *letter;
        } else {
            value += *letter;
            largest = *letter;
        }
    }
    return value;
}

bool isSectionWord(std::string_view word) {
    // The table entries must stay in lower case, since the word is lowered before the comparison.
    const std::string lower = lowercase(word);
    return std::find(SECTION_WORDS.begin(), SECTION_WORDS.end(), lower) != SECTION_WORDS.end();
}

// "Henry", "Louis": an ASCII capital and ASCII lower-case letters after it.
bool isCapitalisedName(std::string_view word) {
    return word.size() >= 2 && isAsciiUpper(word.front()) && std::all_of(word.begin() + 1, word.end(), isAsciiLower);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    const std::size_t space = trimmed.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view word = trimmed.substr(0, space);
    const std::string_view numeral = trim(trimmed.substr(space + 1));
    if (numeral.empty()) return std::nullopt;
    const auto value = numeralValue(numeral);
    if (!value) return std::nullopt;
    // Returning here skips the checks on length and capitals below, so «part i» is read too, with
    // the word kept as written.
    if (isSectionWord(word)) return std::string(word) + " " + number_to_words(*value);
    // A regnal number is written in capitals: «Henry VIII», but «She did», «He mix».
    if (numeral.size() < 2 || !isCapitalisedName(word) || !std::all_of(numeral.begin(), numeral.end(), isAsciiUpper)) {
        return std::nullopt;
    }
    return std::string(word) + " " + number_to_ordinal_words(*value);
}

}  // namespace textnorm::tn::roman
