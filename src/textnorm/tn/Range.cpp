/*
 * Reads two quantities joined by a plus, an "x" or a hyphen, and also «mid-» before a date.
 * `parse` picks the separator and splits the text, then the parsers of the other kinds read the
 * sides through `bothSides`. The order of the tests decides the meaning: some cases are final once
 * their shape matches, others fall through to the next when a side cannot be read.
 */
#include "textnorm/tn/Range.hpp"

#include <array>

#include "textnorm/Text.hpp"
#include "textnorm/tn/Cardinal.hpp"
#include "textnorm/tn/Date.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/Measure.hpp"
#include "textnorm/tn/Money.hpp"
#include "textnorm/tn/Time.hpp"

namespace textnorm::tn::range {

namespace {

constexpr std::array<std::string_view, 5> CURRENCY_SYMBOLS{"$", "\u00A3", "\u00A5", "\u20A9", "\u20AC"};

bool startsWithCurrency(std::string_view side) {
    for (const std::string_view symbol : CURRENCY_SYMBOLS) {
        if (side.starts_with(symbol)) return true;
    }
    return false;
}

std::string joined(const std::string& left, std::string_view joiner, const std::string& right) {
    return std::string(left).append(joiner).append(right);
}

// Both sides read by `parse`, joined by `joiner`; nothing when either side fails.
template <typename Parser>
std::optional<std::string> bothSides(std::string_view left, std::string_view right, Parser parse,
                                     std::string_view joiner) {
    const auto first = parse(left);
    if (!first) return std::nullopt;
    const auto second = parse(right);
    if (!second) return std::nullopt;
    return joined(*first, joiner, *second);
}

// «1980s», «'90s»: an optional apostrophe, digits and a final "s".
bool isDecadeShaped(std::string_view side) {
    if (side.starts_with('\'')) side.remove_prefix(1);
    // At least two characters are needed, so a lone "s" has no digits and fails.
    return side.size() >= 2 && side.back() == 's' && isDigitRun(side.substr(0, side.size() - 1));
}

// «555-1234»: an exchange of three digits that does not begin with 0 or 1, and four digits.
// That is a telephone number, which the telephone parser reads digit by digit, not a range.
bool isLocalTelephoneNumber(std::string_view left, std::string_view right) {
    // The size test comes first, so `front` is not called on an empty side.
    return left.size() == 3 && isDigitRun(left) && left.front() >= '2' && right.size() == 4 && isDigitRun(right);
}

// Two sides split at the first `separator`, each trimmed; nothing without the separator.
std::optional<std::pair<std::string_view, std::string_view>> splitOnce(std::string_view text, char separator) {
    // Only the first separator splits: «1-2-3» gives "1" and "2-3".
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{trim(text.substr(0, at)), trim(text.substr(at + 1))};
}

std::optional<std::string> parseHyphenRange(std::string_view left, std::string_view right) {
    // Once both sides carry a symbol the money reading is final, even when it gives nothing.
    if (startsWithCurrency(left) && startsWithCurrency(right)) return bothSides(left, right, money::parse, " to ");
    // Unlike money, a failed time reading goes on to the next case.
    if (auto times = bothSides(left, right, time::parse, " to ")) return times;
    // The unit is written once, on the right, and the left side is a bare number: «5-10 km» is
    // «five to ten kilometers».
    if (const auto measure = measure::parse(right)) {
        const auto from = cardinal::parse(left);
        if (!from) return std::nullopt;
        return joined(*from, " to ", *measure);
    }
    if (isDecadeShaped(left) && isDecadeShaped(right)) return bothSides(left, right, date::parse, " to ");
    if (left.size() == 4 && isDigitRun(left) && isDigitRun(right)) {
        // Four digits fit 32 bits, so the parsed value is used without a check.
        const std::string from = date::verbalize_year(*parseUInt32(left));
        // Only a right side of four digits is a year too; in «1990-95» the "95" is read as a
        // cardinal.
        if (right.size() == 4) return joined(from, " to ", date::verbalize_year(*parseUInt32(right)));
        const auto to = cardinal::parse(right);
        if (!to) return std::nullopt;
        return joined(from, " to ", *to);
    }
    // Has to come before the last line, which would otherwise try the two parts as plain
    // cardinals.
    if (isLocalTelephoneNumber(left, right)) return std::nullopt;
    // No meaning is known for two plain numbers, so the hyphen stays: «3-4» is «three - four».
    return bothSides(left, right, cardinal::parse, " - ");
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.size() > 3 && trimmed.starts_with("mid-")) {
        const auto date = date::parse(trimmed.substr(4));
        if (!date) return std::nullopt;
        return "mid " + *date;
    }
    // With text on both sides of a plus the result is final; a failure does not try "x" or the
    // hyphen.
    if (const auto sides = splitOnce(trimmed, '+'); sides && !sides->first.empty() && !sides->second.empty()) {
        return bothSides(sides->first, sides->second, cardinal::parse, " plus ");
    }
    if (const auto sides = splitOnce(trimmed, 'x'); sides && !sides->first.empty() && !sides->second.empty()) {
        // An "x" may be part of a word, so a failure here still lets the hyphen be tried.
        if (auto pair = bothSides(sides->first, sides->second, cardinal::parse, " x ")) return pair;
    }
    const auto sides = splitOnce(trimmed, '-');
    // A leading minus leaves the left side empty, so «-5» is no range.
    if (!sides || sides->first.empty() || sides->second.empty()) return std::nullopt;
    return parseHyphenRange(sides->first, sides->second);
}

}  // namespace textnorm::tn::range
