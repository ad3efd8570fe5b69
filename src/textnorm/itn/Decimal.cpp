#include "textnorm/itn/Decimal.hpp"

#include <algorithm>
#include <array>

#include "textnorm/Int128.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/itn/Cardinal.hpp"

namespace textnorm::itn::decimal {

namespace {

// The scale words an amount may end in, in the order they are tested. The test is a plain
// suffix test: "trillion" before "billion", which it ends with.
constexpr std::array<std::string_view, 4> scaleWords{"trillion", "billion", "million", "thousand"};

// The length of the scale word `lower` ends with, or 0.
std::size_t scaleSuffixLength(std::string_view lower) {
    for (const std::string_view scale : scaleWords) {
        if (lower.ends_with(scale)) return scale.size();
    }
    return 0;
}

// The digits the fractional words stand for: a digit word its digit, any other number word
// all the digits of its value; nothing when a word is no number.
std::optional<std::string> fractionalDigits(std::string_view words) {
    std::string digits;
    for (const std::string_view word : splitWhitespace(words)) {
        if (const auto digit = cardinal::single_digit_char(word)) {
            digits += *digit;
        } else if (const auto value = cardinal::words_to_number(word)) {
            digits += toDecimal(*value);
        } else {
            return std::nullopt;
        }
    }
    return digits;
}

// Whether a whole number said before a scale word is written with it («5 million»): one to
// 999, said as a number rather than as digits, before a scale above a thousand. «five thousand»
// is written 5000; «one thousand two thousand» and «five million five million» are two amounts,
// not «1002 thousand»; «zero two zero seven thousand» is no amount of thousands at all.
bool isAmountBeforeScale(std::string_view number, Int128 value, std::string_view scale) {
    if (value < 1 || value > 999 || equalsIgnoringAsciiCase(scale, "thousand")) return false;
    const auto words = splitWhitespace(number);
    return words.size() == 1 || !std::all_of(words.begin(), words.end(), [](std::string_view word) {
        return cardinal::single_digit_char(word).has_value();
    });
}

}  // namespace

std::optional<std::string> parse_point_decimal(std::string_view lower) {
    std::string_view rest = lower;
    bool negative = false;
    for (const std::string_view sign : {std::string_view("minus "), std::string_view("negative ")}) {
        if (rest.starts_with(sign)) {
            rest.remove_prefix(sign.size());
            negative = true;
            break;
        }
    }
    std::string_view integerWords;
    std::string_view fractionalWords;
    constexpr std::string_view point = " point ";
    if (rest.starts_with("point ")) {
        fractionalWords = rest.substr(6);
    } else if (const std::size_t at = rest.find(point); at != std::string_view::npos) {
        integerWords = rest.substr(0, at);
        fractionalWords = rest.substr(at + point.size());
    } else {
        return std::nullopt;
    }

    // «one point two point three» is a version, «1.2.3»: every part after a point in digits.
    if (!negative && !integerWords.empty() && fractionalWords.find(point) != std::string_view::npos) {
        const auto integer = cardinal::words_to_number(integerWords);
        if (!integer) return std::nullopt;
        std::string version = toDecimal(*integer);
        for (std::string_view parts = fractionalWords;;) {
            const std::size_t next = parts.find(point);
            const auto digits = fractionalDigits(parts.substr(0, next));
            if (!digits || digits->empty()) return std::nullopt;
            version += '.';
            version += *digits;
            if (next == std::string_view::npos) return version;
            parts.remove_prefix(next + point.size());
        }
    }
    std::string written = negative ? "-" : "";
    if (!integerWords.empty()) {
        const auto integer = cardinal::words_to_number(integerWords);
        if (!integer) return std::nullopt;
        written += toDecimal(*integer);
    }
    const auto digits = fractionalDigits(fractionalWords);
    if (!digits || digits->empty()) return std::nullopt;
    written += '.';
    written += *digits;
    return written;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view typed = trim(text);
    // Every reading says "point" or ends with a scale word; most spans the sentence driver
    // offers do neither and are turned away before they are lowercased.
    if (!containsIgnoringAsciiCase(typed, "point") && !containsIgnoringAsciiCase(typed, "illion") &&
        !containsIgnoringAsciiCase(typed, "thousand")) {
        return std::nullopt;
    }
    const std::string lower = lowercase(typed);
    if (const std::size_t scaleLength = scaleSuffixLength(lower); scaleLength != 0) {
        const std::string_view number = trim(std::string_view(lower).substr(0, lower.size() - scaleLength));
        // The scale word keeps the letter case it was typed in.
        const auto [begin, end] = typedRangeOfLowercase(typed, lower.size() - scaleLength, lower.size());
        const std::string_view scale = typed.substr(begin, end - begin);
        // «point five million» is a point reading too; read whole, its scale word would add
        // its digits to the fraction (".51000000").
        if (number.find(" point ") != std::string_view::npos || number.starts_with("point ")) {
            if (auto written = parse_point_decimal(number)) return *written + " " + std::string(scale);
        } else if (const auto value = cardinal::words_to_number(number); value && isAmountBeforeScale(number, *value, scale)) {
            return toDecimal(*value) + " " + std::string(scale);
        }
    }
    return parse_point_decimal(lower);
}

}  // namespace textnorm::itn::decimal
