#pragma once
// English written forms a grapheme-to-phoneme front end cannot pronounce (clock times with
// a.m. or p.m., decades, decimals, ordinals, numbers with leading zeros, years, cardinals)
// turned into words just before phonemization:
//
//     EnglishTextNormalizer::normalizeForFrontend("I woke at 7:05 a.m. on May 3rd, 1999.")
//     // "I woke at seven oh five a m on May third, nineteen ninety nine."
//
// The engine's finite-state English normalizer answers first; only when it gives nothing new
// do seven regular-expression passes run, worded by SayAsInterpreter. Digits inside words and
// codes («A4», «2x»), grouped numbers («1,000»), dotted sequences («3.14.15») and 24-hour
// times stay as written, and so does a number the words cannot reach (past 64 bits).
// Never fails. The patterns are compiled once, on first use; any thread.

#include <string>
#include <string_view>
#include <unordered_set>

namespace sonwright {

struct EnglishTextNormalizer {
    EnglishTextNormalizer() = delete;

    // The engine's English answer when it differs from `text`, else `normalize(text)`.
    static std::string normalizeForFrontend(std::string_view text);

    // The seven passes alone, in order: meridiem time, decade, decimal, ordinal, leading
    // zero, year, cardinal.
    static std::string normalize(std::string_view text);

    // «twenty» → «twenties», «nineteen eighty» → «nineteen eighties», «two thousand» → «two
    // thousands»: the last space-separated word made plural.
    static std::string pluralizeLastWord(std::string_view words);

    // True when a scalar has a Unicode numeric type (vulgar fractions and superscripts too).
    static bool containsDigit(std::string_view text);
};

// Initialisms that English front ends spell as letter names: exactly "AI" and "US",
// compared case-sensitively.
struct EnglishInitialisms {
    EnglishInitialisms() = delete;
    static const std::unordered_set<std::string>& letterNameOverrides();
};

}  // namespace sonwright
