#include "textnorm/itn/Money.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "textnorm/Int128.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/itn/Cardinal.hpp"

namespace textnorm::itn::money {

namespace {

// The scale words an amount keeps in words, in the order they are tried. "thousand" and
// "hundred" are read as part of the number («$5000»).
constexpr std::array<std::string_view, 3> moneyScaleWords{"trillion", "billion", "million"};

constexpr std::string_view point = " point ";

std::optional<std::int64_t> amount(std::string_view words) {
    const auto value = cardinal::words_to_number(words);
    return value ? toInt64(*value) : std::nullopt;
}

// Cents are written with two digits at least; a hundred or more cents is no cent amount
// («one hundred cents» would read as «$0.100»).
std::optional<std::string> centDigits(std::optional<std::int64_t> cents) {
    if (!cents || *cents < 0 || *cents > 99) return std::nullopt;
    return toDecimal(*cents, 2);
}

// The scale word of an ending « <scale> <currency>» of `lower`, the first in table order.
std::optional<std::string_view> scaleBefore(std::string_view lower, std::string_view currency) {
    for (const std::string_view scale : moneyScaleWords) {
        const std::size_t length = scale.size() + currency.size() + 2;
        if (lower.size() < length || !lower.ends_with(currency)) continue;
        const std::string_view ending = lower.substr(lower.size() - length);
        if (ending.front() == ' ' && ending.substr(1, scale.size()) == scale && ending[scale.size() + 1] == ' ') {
            return scale;
        }
    }
    return std::nullopt;
}

// «<integer words> point <digit words>» with exactly one " point ": the integer and the
// digits written with a point between them.
std::optional<std::string> pointAmount(std::string_view number) {
    const std::size_t at = number.find(point);
    if (at == std::string_view::npos || number.find(point, at + point.size()) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto integer = amount(number.substr(0, at));
    const auto digits = parse_decimal_digits(number.substr(at + point.size()));
    if (!integer || !digits) return std::nullopt;
    return toDecimal(*integer) + "." + *digits;
}

// The number in front of a scale word: a point amount when it holds " point ", else the
// plain reading.
std::optional<std::string> scaledNumber(std::string_view number) {
    if (number.find(point) != std::string_view::npos) return pointAmount(number);
    const auto integer = amount(number);
    if (!integer) return std::nullopt;
    return toDecimal(*integer);
}

// «three million won», «ten million yen»: the symbol, the number and the scale word.
std::optional<std::string> asianWithScale(std::string_view lower) {
    struct Currency {
        std::string_view word;
        std::string_view symbol;
    };
    for (const Currency currency : {Currency{"won", "\u20A9"}, Currency{"yen", "\u00A5"}}) {
        const auto scale = scaleBefore(lower, currency.word);
        if (!scale) continue;
        const std::string ending = " " + std::string(*scale) + " " + std::string(currency.word);
        const auto integer = amount(withoutTrailing(lower, ending));
        if (!integer) return std::nullopt;
        return std::string(currency.symbol) + toDecimal(*integer) + " " + std::string(*scale);
    }
    if (const auto scale = scaleBefore(lower, "yuan")) {
        const std::string ending = " " + std::string(*scale) + " yuan";
        const auto number = scaledNumber(withoutTrailing(lower, ending));
        if (!number) return std::nullopt;
        return *number + ending;
    }
    return std::nullopt;
}

// «two point five billion dollars»: "$", the number and the scale word as typed.
std::optional<std::string> dollarsWithScale(std::string_view typed, std::string_view lower) {
    constexpr std::string_view dollars = " dollars";
    const auto scale = scaleBefore(lower, "dollars");
    if (!scale) return std::nullopt;
    const std::size_t scaleEnd = lower.size() - dollars.size();
    const std::size_t scaleBegin = scaleEnd - scale->size();
    const auto number = scaledNumber(lower.substr(0, scaleBegin - 1));
    if (!number) return std::nullopt;
    const auto [begin, end] = typedRangeOfLowercase(typed, scaleBegin, scaleEnd);
    return "$" + *number + " " + std::string(typed.substr(begin, end - begin));
}

// «one point two five dollars» is «$1.25», «point five dollars» «$.5».
std::optional<std::string> dollarsWithPoint(std::string_view lower) {
    constexpr std::string_view dollars = " dollars";
    if (!lower.ends_with(dollars)) return std::nullopt;
    if (lower.find(point) != std::string_view::npos) {
        const std::string_view number = withoutTrailing(lower, dollars);
        const std::size_t at = number.find(point);
        if (at == std::string_view::npos) return std::nullopt;
        const std::string_view integerWords = number.substr(0, at);
        std::string written = "$";
        if (!integerWords.empty()) {
            const auto integer = amount(integerWords);
            if (!integer) return std::nullopt;
            written += toDecimal(*integer);
        }
        const auto digits = parse_decimal_digits(number.substr(at + point.size()));
        if (!digits) return std::nullopt;
        return written + "." + *digits;
    }
    constexpr std::string_view leadingPoint = "point ";
    if (lower.starts_with(leadingPoint) && lower.size() >= leadingPoint.size() + dollars.size()) {
        const auto digits =
            parse_decimal_digits(lower.substr(leadingPoint.size(), lower.size() - leadingPoint.size() - dollars.size()));
        if (digits) return "$." + *digits;
    }
    return std::nullopt;
}

std::optional<std::string> writeDollarsAndCents(std::optional<std::int64_t> dollars, std::optional<std::int64_t> cents) {
    const auto digits = centDigits(cents);
    if (!dollars || !digits) return std::nullopt;
    return "$" + toDecimal(*dollars) + "." + *digits;
}

// The cent words of a text that ends in a cent word, without it.
std::string_view withoutCentWord(std::string_view words) {
    return withoutTrailing(withoutTrailing(words, " cents"), " cent");
}

// «five dollars and fifty cents», «five dollars fifty», «one dollar fifty cents»: "$", the
// dollars, "." and two cent digits. Nothing when no joining phrase applies or a number does
// not read.
std::optional<std::string> dollarsAndCents(std::string_view lower) {
    for (const std::string_view phrase : {" united states dollars and ", " dollar and ", " dollars and "}) {
        const std::size_t at = lower.find(phrase);
        if (at == std::string_view::npos) continue;
        const std::string_view rest = lower.substr(at + phrase.size());
        if (!rest.ends_with(" cents") && !rest.ends_with(" cent")) continue;
        return writeDollarsAndCents(amount(lower.substr(0, at)), amount(withoutCentWord(rest)));
    }
    std::string_view phrase = " dollars ";
    std::size_t at = lower.find(phrase);
    if (at == std::string_view::npos) {
        // One dollar is said in the singular: «one dollar fifty».
        phrase = " dollar ";
        at = lower.find(phrase);
        if (at == std::string_view::npos || amount(lower.substr(0, at)) != 1) return std::nullopt;
    }
    // «five dollars and fifty»: the "and" joins the amounts and is no part of the cents.
    const std::string_view rest = withoutLeading(lower.substr(at + phrase.size()), "and ");
    std::optional<std::int64_t> cents;
    if (rest.ends_with(" cents")) {
        cents = amount(withoutTrailing(rest, " cents"));
    } else {
        // A bare number after "dollars" is a cent amount only from 1 to 99.
        cents = amount(rest);
        if (cents && (*cents < 1 || *cents > 99)) return std::nullopt;
    }
    return writeDollarsAndCents(amount(lower.substr(0, at)), cents);
}

// «five dollars», «one fifty dollars».
std::optional<std::string> plainDollars(std::string_view lower) {
    for (const std::string_view word : {std::string_view(" dollar"), std::string_view(" dollars")}) {
        if (!lower.ends_with(word)) continue;
        const auto number = parse_money_number(withoutTrailing(lower, word));
        if (!number) return std::nullopt;
        return "$" + toDecimal(*number);
    }
    return std::nullopt;
}

bool isScaleWord(std::string_view lower) { return cardinal::SCALES().contains(lower); }

// «five to ten dollars» is «$5 to $10», «two to three hundred dollars» «$200 to $300», «two
// to three million dollars» «$2 million to $3 million»: a number said without its currency
// before an amount of dollars, each written as the amount it is. The first number takes the
// scale word of the second when it is smaller than the number said before that word.
std::optional<std::string> rangeOfDollars(std::string_view typed, std::string_view lower) {
    for (const std::string_view joiner : {" to ", " or ", " and ", " through "}) {
        const std::size_t at = lower.find(joiner);
        if (at == std::string_view::npos) continue;
        const std::string_view firstWords = lower.substr(0, at);
        const std::string_view rest = lower.substr(at + joiner.size());
        auto first = amount(firstWords);
        if (!first || *first < 1) continue;
        const auto [restBegin, restEnd] = typedRangeOfLowercase(typed, at + joiner.size(), lower.size());
        const auto second = parse(typed.substr(restBegin, restEnd - restBegin));
        if (!second || !second->starts_with('$')) continue;
        std::string firstWritten = "$" + toDecimal(*first);
        const auto restWords = splitWhitespace(rest);
        const auto firstScaled = splitWhitespace(firstWords);
        if (restWords.size() >= 3 && std::none_of(firstScaled.begin(), firstScaled.end(), isScaleWord)) {
            const std::string_view scale = restWords[restWords.size() - 2];
            const auto said = amount(joinWords(std::span(restWords).first(restWords.size() - 2)));
            const auto scaleValue = cardinal::SCALES().find(scale);
            if (scaleValue && said && *first < *said) {
                if (scale == "hundred" || scale == "thousand") {
                    firstWritten = "$" + toDecimal(*first * static_cast<std::int64_t>(*scaleValue));
                } else {
                    const auto [scaleBegin, scaleEnd] = typedRangeOfLowercase(
                        typed, static_cast<std::size_t>(scale.data() - lower.data()),
                        static_cast<std::size_t>(scale.data() - lower.data()) + scale.size());
                    firstWritten += " " + std::string(typed.substr(scaleBegin, scaleEnd - scaleBegin));
                }
            }
        }
        const auto [joinerBegin, joinerEnd] = typedRangeOfLowercase(typed, at, at + joiner.size());
        return firstWritten + std::string(typed.substr(joinerBegin, joinerEnd - joinerBegin)) + *second;
    }
    return std::nullopt;
}

// «fifty cents» is «$0.50».
std::optional<std::string> centsAlone(std::string_view lower) {
    if (lower == "one cent") return "$0.01";
    if (!lower.ends_with(" cents")) return std::nullopt;
    const auto digits = centDigits(amount(withoutTrailing(lower, " cents")));
    if (!digits) return std::nullopt;
    return "$0." + *digits;
}

}  // namespace

std::optional<std::int64_t> parse_money_number(std::string_view lower) {
    const auto words = splitWhitespace(lower);
    if (words.size() >= 2) {
        const auto before = std::span(words).first(words.size() - 1);
        // «twelve hundred», «twenty five hundred»; not «one thousand five hundred», whose
        // words before "hundred" are a number of their own (1005).
        if (words.back() == "hundred" && std::none_of(before.begin(), before.end(), [](std::string_view word) {
                return cardinal::SCALES().contains(word);
            })) {
            std::int64_t hundreds = 0;
            if (const auto value = amount(joinWords(before)); value && !__builtin_mul_overflow(*value, 100, &hundreds)) {
                return hundreds;
            }
        }
        // «one fifty» is 150, «two ninety nine» 299.
        const auto digit = cardinal::single_digit_char(words.front());
        if (digit && *digit != '0') {
            const auto rest = amount(joinWords(std::span(words).subspan(1)));
            if (rest && *rest >= 10 && *rest <= 99) return (*digit - '0') * 100 + *rest;
        }
    }
    return amount(lower);
}

std::optional<std::string> parse_decimal_digits(std::string_view lower) {
    std::string digits;
    for (const std::string_view word : splitWhitespace(lower)) {
        const auto digit = cardinal::single_digit_char(word);
        if (!digit) return std::nullopt;
        digits += *digit;
    }
    return digits;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view typed = trim(text);
    // Every reading names dollars or cents, or ends with won, yen or yuan; most spans the
    // sentence driver offers do neither and are turned away before they are lowercased (the
    // ending is judged after lowercasing where a byte beyond ASCII stands in it).
    std::array<char, 4> tailBuffer{};
    const auto tail = asciiLowercaseInto(typed.substr(typed.size() - std::min<std::size_t>(typed.size(), 4)), tailBuffer);
    const bool mayEndInCurrency = !tail || tail->ends_with("won") || tail->ends_with("yen") || tail->ends_with("yuan");
    if (!mayEndInCurrency && !containsIgnoringAsciiCase(typed, "dollar") && !containsIgnoringAsciiCase(typed, "cent")) {
        return std::nullopt;
    }
    std::string lowerText = lowercase(typed);
    // «a dollar fifty» is one dollar and fifty cents.
    const bool saysADollar = lowerText.starts_with("a dollar") && (lowerText.size() == 8 || lowerText[8] == ' ');
    if (saysADollar) lowerText.replace(0, 1, "one");
    const std::string_view lower = lowerText;
    if (lower == "one dollars") return std::nullopt;
    if (lower.find("dollar") == std::string_view::npos && lower.find("cent") == std::string_view::npos &&
        !lower.ends_with("won") && !lower.ends_with("yen") && !lower.ends_with("yuan")) {
        return std::nullopt;
    }
    if (auto written = asianWithScale(lower)) return written;
    if (auto written = dollarsWithScale(typed, lower)) return written;
    if (auto written = dollarsWithPoint(lower)) return written;
    if (auto written = dollarsAndCents(lower)) return written;
    if (auto written = plainDollars(lower)) return written;
    if (auto written = centsAlone(lower)) return written;
    // The typed text lines up with the lowercased one unless «a dollar» became «one dollar».
    if (saysADollar) return std::nullopt;
    return rangeOfDollars(typed, lower);
}

}  // namespace textnorm::itn::money
