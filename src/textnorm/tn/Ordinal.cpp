/*
 * Reads digits with an ordinal suffix aloud by splitting off the last two characters and comparing
 * them with the suffix the value calls for. A match gives ordinal words, a mismatch the number
 * followed by the written letters.
 */
#include "textnorm/tn/Ordinal.hpp"

#include "textnorm/OrdinalSuffix.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::ordinal {

namespace {

bool isOrdinalSuffix(std::string_view suffix) {
    return suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th";
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // Keeps the unsigned `size() - 2` below from wrapping.
    if (trimmed.size() < 2) return std::nullopt;
    const std::string_view suffix = trimmed.substr(trimmed.size() - 2);
    if (!isOrdinalSuffix(suffix)) return std::nullopt;
    const std::string digits = withoutCommas(trimmed.substr(0, trimmed.size() - 2));
    if (!isDigitRun(digits)) return std::nullopt;
    const auto value = parseInt64(digits);
    if (!value) return std::nullopt;
    if (suffix == ordinalSuffix(*value)) return number_to_ordinal_words(*value);
    // A suffix that does not fit: the number, then the letters as written.
    const std::string number = *value < 100 ? number_to_words(*value) : spell_digits(digits);
    return number + " " + std::string(suffix);
}

}  // namespace textnorm::tn::ordinal
