#pragma once
// Rewrites raw English text into the written form the QuorTts G2P reads: typographic and
// full-width punctuation becomes ASCII, a fixed list of abbreviations is expanded, and money,
// fractions, decimals, percentages, ordinals and plain numbers are spelled out.
//
//     QuorTtsEnglishNormalizer::normalize("Dr. Smith paid $5.")   // "doctor. Smith paid  five dollars ."
//
// Stateless apart from its patterns, compiled once on first use; every operation may run on
// any thread and none fails. Number rules pad their words with spaces; the G2P collapses them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace sonwright {

class QuorTtsEnglishNormalizer {
public:
    QuorTtsEnglishNormalizer() = delete;

    // Punctuation, then abbreviations (letters only: "Dr." becomes "doctor."), then numbers.
    static std::string normalize(std::string_view text);

    // The eight number rules in order: grouping commas, pounds, dollars and cents, fractions,
    // decimals, percentages, ordinals, then every remaining digit run (1001 to 2999 read as
    // years). A digit run beyond the signed 64-bit range does not parse and reads as zero.
    static std::string normalizeNumbers(std::string_view text);

    // Rewrites every non-overlapping match of `pattern`, last to first. `transform` receives
    // the whole match followed by each capture group ("" for a group that took no part).
    static std::string replace(const icu::RegexPattern& pattern, std::string_view text,
                               const std::function<std::string(const std::vector<std::string>&)>& transform);

    // 1234567 -> "one million, two hundred thirty-four thousand, five hundred sixty-seven".
    static std::string cardinalWords(std::int64_t n);
    // The leading digits of `text` as an ordinal ("21st" -> "twenty-first"); `text` unchanged
    // when it has no leading digits or they do not parse.
    static std::string ordinalWords(std::string_view text);
    // The last word made ordinal: "twenty-one" -> "twenty-first", "twenty" -> "twentieth".
    static std::string ordinalize(std::string_view words);
    // Padded words; 1001 to 2999 read as years ("nineteen oh five", "two thousand five").
    static std::string expandNumber(std::int64_t n);
    // Padded words; only halves and quarters take a plural ("three quarters", "two third").
    static std::string expandFraction(std::int64_t numerator, std::int64_t denominator);
    // "1000.50" -> " 1000 dollars, 50 cents " (digits left for the number rule); more than one
    // point gives " <amount> dollars ".
    static std::string expandDollars(std::string_view amount);
};

}  // namespace sonwright
