#include "textnorm/itn/Fraction.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "textnorm/Int128.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/WordTable.hpp"
#include "textnorm/itn/Cardinal.hpp"

namespace textnorm::itn::fraction {

namespace {

struct Denominator {
    std::int64_t value;
    // Refused in the singular: «one hundredth» is no fraction here.
    bool pluralOnly;
};

// The singular denominator words that take a plain "s" in the plural; "half" and "quarter"
// are read on their own.
const WordTable<Denominator>& DENOMINATORS() {
    static const WordTable<Denominator> table{
        {"third", {3, false}},           {"fourth", {4, false}},         {"fifth", {5, false}},
        {"sixth", {6, false}},           {"seventh", {7, false}},        {"eighth", {8, false}},
        {"ninth", {9, false}},           {"tenth", {10, false}},         {"eleventh", {11, false}},
        {"twelfth", {12, false}},        {"thirteenth", {13, false}},    {"fourteenth", {14, false}},
        {"fifteenth", {15, false}},      {"sixteenth", {16, false}},     {"seventeenth", {17, false}},
        {"eighteenth", {18, false}},     {"nineteenth", {19, false}},    {"twentieth", {20, false}},
        {"thirtieth", {30, false}},      {"fortieth", {40, false}},      {"fiftieth", {50, false}},
        {"sixtieth", {60, false}},       {"seventieth", {70, false}},    {"eightieth", {80, false}},
        {"ninetieth", {90, false}},      {"hundredth", {100, true}},     {"thousandth", {1'000, true}},
        {"millionth", {1'000'000, true}}, {"billionth", {1'000'000'000, true}},
    };
    return table;
}

struct DenominatorWord {
    std::int64_t value;
    bool plural;
};

std::optional<DenominatorWord> readDenominator(std::string_view word) {
    if (word == "half") return DenominatorWord{2, false};
    if (word == "halves") return DenominatorWord{2, true};
    if (word == "quarter") return DenominatorWord{4, false};
    if (word == "quarters") return DenominatorWord{4, true};
    const bool plural = word.ends_with('s');
    if (plural) word.remove_suffix(1);
    const auto denominator = DENOMINATORS().find(word);
    if (!denominator || (denominator->pluralOnly && !plural)) return std::nullopt;
    return DenominatorWord{denominator->value, plural};
}

}  // namespace

namespace {

// «three quarters», «a half», «one third»: the fraction of the words, or nothing.
std::optional<std::string> properFraction(std::span<const std::string_view> words, bool article) {
    if (words.size() < 2) return std::nullopt;
    const auto denominator = readDenominator(words.back());
    if (!denominator) return std::nullopt;
    const auto numeratorWords = words.first(words.size() - 1);
    const bool saysA = article && numeratorWords.size() == 1 && numeratorWords[0] == "a";
    const auto numerator = saysA ? std::optional<Int128>(1) : cardinal::words_to_number(joinWords(numeratorWords));
    if (!numerator || *numerator <= 0) return std::nullopt;
    // A singular denominator is said only after "one" («one third», not «two third»).
    if (!denominator->plural && *numerator != 1) return std::nullopt;
    return toDecimal(*numerator) + "/" + toDecimal(denominator->value);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    // Every fraction ends with its denominator: the last word is judged before the span is
    // lowercased, where it is short and ASCII.
    const std::string_view trimmed = trim(text);
    const std::string_view typedLast = lastAsciiWord(trimmed);
    std::array<char, 13> buffer{};  // "seventeenths" and one more
    if (const auto last = asciiLowercaseInto(typedLast, buffer);
        last && (typedLast.size() == trimmed.size() || !readDenominator(*last))) {
        return std::nullopt;
    }
    const std::string lower = lowercase(text);
    const auto words = splitWhitespace(lower);
    // «one and a half», «two and three quarters»: a whole number and a fraction of two words,
    // «1 1/2».
    const auto andAt = std::find(words.begin(), words.end(), "and");
    if (andAt != words.end() && andAt != words.begin() && words.end() - andAt == 3) {
        const auto whole = cardinal::words_to_number(joinWords(std::span(words.begin(), andAt)));
        const auto part = properFraction(std::span(andAt + 1, words.end()), true);
        if (!whole || *whole <= 0 || !part) return std::nullopt;
        return toDecimal(*whole) + " " + *part;
    }
    return properFraction(words, false);
}

}  // namespace textnorm::itn::fraction
