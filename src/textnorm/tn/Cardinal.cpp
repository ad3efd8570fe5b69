/*
 * Drops one leading minus and the commas from a trimmed span, then either spells the remaining
 * digits one by one or converts their value to words.
 */
#include "textnorm/tn/Cardinal.hpp"

#include <algorithm>

#include "textnorm/Int128.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::cardinal {

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    const bool negative = trimmed.front() == '-';
    const std::string_view body = negative ? trimmed.substr(1) : trimmed;
    if (!std::all_of(body.begin(), body.end(), [](char c) { return isAsciiDigit(c) || c == ','; })) return std::nullopt;
    const std::string digits = withoutCommas(body);
    if (digits.empty()) return std::nullopt;

    // A sign or a comma marks an amount: «12,345» and «-12345» are read as values, «12345» digit
    // by digit. A lone "0" has fewer than two digits, so it is read as a value too.
    const bool hasComma = digits.size() != body.size();
    if (!negative && !hasComma && digits.size() >= 2 && (digits.front() == '0' || digits.size() >= 5)) {
        return spell_digits(digits);
    }
    const auto value = parseUnsignedDecimal(digits);
    if (!value) return std::nullopt;
    auto words = number_to_words_and(*value);
    if (!words) return std::nullopt;
    return negative ? "minus " + *words : std::move(*words);
}

}  // namespace textnorm::tn::cardinal
