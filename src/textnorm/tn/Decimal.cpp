/*
 * Peels an optional scale word or letter off the end of a written decimal, turns the number left
 * into words and puts the scale back after them. parse trims the span, splitDecimalScale divides
 * it into two views of the same text, and pointNumberWords reads a body that holds a point. A body
 * without a point is read only when a scale was found. A step that fails ends the whole reading,
 * so no partial words come back.
 */
#include "textnorm/tn/Decimal.hpp"

#include <array>

#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::decimal {

namespace {

// In the order they are tried; lower case, with or without a space before them.
constexpr std::array<std::string_view, 6> DECIMAL_SCALE_WORDS{"billion",     "million",     "trillion",
                                                              "quadrillion", "quintillion", "thousand"};
// Capital letters that stand for a scale, only after a space; copied to the output as written.
constexpr std::string_view SCALE_LETTERS = "KMBGT";

struct ScaledNumber {
    std::string_view body;
    std::string_view suffix;  // empty without a scale
};

ScaledNumber splitDecimalScale(std::string_view text) {
    for (const std::string_view word : DECIMAL_SCALE_WORDS) {
        if (!text.ends_with(word)) continue;
        const std::string_view body = trimEnd(text.substr(0, text.size() - word.size()));
        // A bare «million» leaves an empty body, so it is not split off and parse then finds
        // neither a point nor a scale.
        if (!body.empty()) return {body, word};
    }
    // The size test guards the look at the second-last byte. «2.5 K» splits here, while «2.5K»
    // stays whole and fails later because "5K" is no digit run.
    if (text.size() > 1 && SCALE_LETTERS.find(text.back()) != std::string_view::npos && text[text.size() - 2] == ' ') {
        const std::string_view body = trimEnd(text.substr(0, text.size() - 1));
        if (!body.empty()) return {body, text.substr(text.size() - 1)};
    }
    return {text, {}};
}

// "3.14", "-.5": the words, or nothing.
std::optional<std::string> pointNumberWords(std::string_view body, std::size_t point) {
    // For "-.5" the point is at 1, so the integer part is empty and the words are «minus point
    // five».
    const bool negative = point != 0 && body.front() == '-';
    const std::string_view integerPart = negative ? body.substr(1, point - 1) : body.substr(0, point);
    const std::string_view fraction = body.substr(point + 1);
    if ((!integerPart.empty() && !isDigitRun(integerPart)) || !isDigitRun(fraction)) return std::nullopt;
    std::string words;
    if (integerPart.empty()) {
        words = "point " + spell_digits(fraction);
    } else {
        // The sign is already off and is spoken separately; parsed with its sign, "-0" would
        // become 0 and «-0.5» would lose its minus.
        const auto integer = parseInt64(integerPart);
        if (!integer) return std::nullopt;
        words = number_to_words(*integer) + " point " + spell_digits(fraction);
    }
    return negative ? "minus " + words : words;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    const auto [body, suffix] = splitDecimalScale(trimmed);

    std::optional<std::string> words;
    if (const std::size_t point = body.find('.'); point != std::string_view::npos) {
        words = pointNumberWords(body, point);
    } else if (!suffix.empty()) {
        // The body is not empty here: trimmed holds text, and a scale is split off only when
        // something stays before it.
        const bool negative = body.front() == '-';
        const std::string_view digits = negative ? body.substr(1) : body;
        if (!isDigitRun(digits)) return std::nullopt;
        const auto integer = parseInt64(digits);
        if (!integer) return std::nullopt;
        words = negative ? "minus " + number_to_words(*integer) : number_to_words(*integer);
    }
    if (!words) return std::nullopt;
    if (!suffix.empty()) *words += " " + std::string(suffix);
    return words;
}

}  // namespace textnorm::tn::decimal
