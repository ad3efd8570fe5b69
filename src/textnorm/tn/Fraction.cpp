/*
 * Reads a numerator and a denominator around the first slash, with an optional whole number before
 * them. parse absorbs a space on either side of the slash, then takes the first space still left
 * as the end of a whole part. parse_simple words the fraction in both cases, and its `mixed` flag
 * tells it which one it is in. The numbers go through parseInt64, so a sign is accepted and other
 * text ends the reading.
 */
#include "textnorm/tn/Fraction.hpp"

#include <cstdint>

#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::fraction {

namespace {

// Halves, thirds and quarters have words of their own instead of ordinals.
std::optional<std::string_view> denominatorWord(std::int64_t denominator, bool singular) {
    switch (denominator) {
        case 2: return singular ? "half" : "halves";
        case 3: return singular ? "third" : "thirds";
        case 4: return singular ? "quarter" : "quarters";
        default: return std::nullopt;
    }
}

// «1/4th» is read as «1/4»: digits followed by an ordinal suffix in any letter case lose the
// suffix.
std::string_view withoutOrdinalSuffix(std::string_view denominator) {
    // Two characters or fewer cannot hold a digit and a suffix. The suffix need not suit the
    // number: "4st" becomes "4" just like "4th".
    if (denominator.size() <= 2) return denominator;
    const std::string_view suffix = denominator.substr(denominator.size() - 2);
    const std::string_view digits = denominator.substr(0, denominator.size() - 2);
    const bool ordinalSuffix = equalsIgnoringAsciiCase(suffix, "st") || equalsIgnoringAsciiCase(suffix, "nd") ||
                               equalsIgnoringAsciiCase(suffix, "rd") || equalsIgnoringAsciiCase(suffix, "th");
    return ordinalSuffix && isDigitRun(digits) ? digits : denominator;
}

// Replaces every occurrence of `from` by `to`, scanning left to right without overlap.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so "3  /4" with two spaces loses only one of
    // them and then fails as a fraction.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

std::optional<std::string> parse_simple(std::string_view text, bool mixed) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto numerator = parseInt64(trim(text.substr(0, slash)));
    if (!numerator) return std::nullopt;
    const auto denominator = parseInt64(withoutOrdinalSuffix(trim(text.substr(slash + 1))));
    if (!denominator) return std::nullopt;

    const std::string numeratorWords = number_to_words(*numerator);
    const bool one = *numerator == 1;
    // The special cases come before the ordinal: 3/1 reads «three over one».
    if (*denominator == 1) return numeratorWords + " over one";
    if (mixed && one && *denominator == 2) return "a half";
    // Alone, 1/2 reaches this line and reads «one half», and 3/2 reads «three halves».
    if (const auto word = denominatorWord(*denominator, one)) return numeratorWords + " " + std::string(*word);
    // 5/8 gives the ordinal «eighth» plus "s". Only a numerator of exactly 1 takes the singular,
    // so 0 and -1 take the plural.
    return numeratorWords + " " + number_to_ordinal_words(*denominator) + (one ? "" : "s");
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.find('/') == std::string_view::npos) return std::nullopt;
    const std::string joined = replaceAll(replaceAll(std::string(trimmed), " /", "/"), "/ ", "/");

    // "1 1/2" splits at index 1 into "1" and "1/2". In «3 / 4» the spaces are already gone, so it
    // counts as a simple fraction.
    const std::size_t space = joined.find(' ');
    if (space == std::string::npos) return parse_simple(joined, false);
    // A mixed number: the whole part, then the fraction after the first space.
    const std::string_view view(joined);
    const auto whole = parseInt64(trim(view.substr(0, space)));
    if (!whole) return std::nullopt;
    const auto part = parse_simple(trim(view.substr(space + 1)), true);
    if (!part) return std::nullopt;
    return number_to_words(*whole) + " and " + *part;
}

}  // namespace textnorm::tn::fraction
