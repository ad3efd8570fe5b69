/*
 * Turns the numbers in English text into words. The shared normalization engine is tried first;
 * when it changes nothing, a fixed series of regex passes runs over the text, each working on the
 * result of the one before. A pass hands the captures of each match to a rule, which has
 * SayAsInterpreter spell them or declines by returning nothing. Declined text stays as it was, and
 * a later, more general pass may still take it.
 */
#include "sonwright/tts/shared/EnglishTextNormalizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/tts/shared/FrontEndText.hpp"
#include "sonwright/tts/shared/SayAsInterpreter.hpp"
#include "sonwright/tts/shared/TextNormalizationEngine.hpp"

namespace sonwright {

namespace {

using Captures = std::vector<std::string>;
using Rule = std::function<std::optional<std::string>(const Captures&)>;

using frontendtext::compileBuiltInPattern;

// The seven patterns, compiled together on first use (thread-safe static initialisation).
struct Patterns {
    std::unique_ptr<icu::RegexPattern> meridiemTime = compileBuiltInPattern(
        R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))");
    // The apostrophe is matched outside the group, so "'90s" is replaced whole while the rule sees
    // only "90".
    std::unique_ptr<icu::RegexPattern> decade = compileBuiltInPattern(R"((?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9]))");
    // The lookbehind and the last lookahead keep a match from being cut out of a longer number:
    // "1.2.3" gives none, while "1.2." at the end of a sentence still matches "1.2". The first
    // lookahead also stops the digits from backtracking to a shorter run.
    std::unique_ptr<icu::RegexPattern> decimal =
        compileBuiltInPattern(R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))");
    std::unique_ptr<icu::RegexPattern> ordinal = compileBuiltInPattern(R"((?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z]))");
    std::unique_ptr<icu::RegexPattern> leadingZero =
        compileBuiltInPattern(R"((?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))");
    std::unique_ptr<icu::RegexPattern> year = compileBuiltInPattern(R"((?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9]))");
    std::unique_ptr<icu::RegexPattern> cardinal =
        compileBuiltInPattern(R"((?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))");
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// One pass: every match found first, then replaced from the last to the first, so earlier
// matches keep their positions.
void apply(const icu::RegexPattern& pattern, icu::UnicodeString& text, const Rule& rule) {
    UErrorCode status = U_ZERO_ERROR;
    struct Match {
        // Positions count UTF-16 units of the ICU string, not bytes of the UTF-8 input, and the
        // end is exclusive.
        int32_t start;
        int32_t end;
        Captures captures;
    };
    std::vector<Match> matches;
    {
        // The matcher refers to the text rather than copying it, so this inner scope ends its life
        // before the replacements below change that text. The status is tested before each find,
        // which also covers a matcher that could not be created.
        std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
        while (U_SUCCESS(status) && matcher->find(status)) {
            Match match{matcher->start(status), matcher->end(status), {}};
            for (int32_t group = 0; group <= matcher->groupCount(); ++group) {
                std::string capture;
                // A group that took no part in the match starts at -1 and is stored as an empty
                // string, so that an index into the captures equals the group number, with the
                // whole match at 0.
                if (matcher->start(group, status) >= 0) matcher->group(group, status).toUTF8String(capture);
                match.captures.push_back(std::move(capture));
            }
            matches.push_back(std::move(match));
        }
    }
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        if (const auto replacement = rule(it->captures)) {
            text.replace(it->start, it->end - it->start, icu::UnicodeString::fromUTF8(*replacement));
        }
    }
}

std::string hyphensToSpaces(std::string text) {
    std::replace(text.begin(), text.end(), '-', ' ');
    return text;
}

// Spelled with `kind`, hyphens to spaces, and refused when digits remain (the interpreter
// gives its input back when it cannot spell).
std::optional<std::string> spelled(const std::string& content, std::string_view kind, bool hyphens = true) {
    std::string words = SayAsInterpreter::interpret(content, kind);
    if (hyphens) words = hyphensToSpaces(std::move(words));
    if (EnglishTextNormalizer::containsDigit(words)) return std::nullopt;
    return words;
}

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// "5:30 PM" arrives as "5", "30" and "P"; the clock part is spelled first and " p m" is appended
// as separate letters. The later patterns refuse digits next to a colon, so a time declined here
// keeps its digits.
std::optional<std::string> spellMeridiemTime(const Captures& c) {
    const auto time = spelled(c[1] + ":" + c[2], "time");
    if (!time) return std::nullopt;
    return *time + (asciiLower(c[3]) == "p" ? " p m" : " a m");
}

// Only a nonzero number ending in 0 is a decade: "1990s" is spelled as a year and "90s" as a
// cardinal, then the last word is made plural. "1995s" and "00s" are declined.
std::optional<std::string> spellDecade(const Captures& c) {
    const std::string& digits = c[1];
    const auto value = SayAsInterpreter::readInteger(digits);
    if (digits.back() != '0' || !value || *value == 0) return std::nullopt;
    const auto words = spelled(digits, digits.size() == 4 ? "year" : "cardinal");
    if (!words || words->empty()) return std::nullopt;
    return EnglishTextNormalizer::pluralizeLastWord(*words);
}

// The fraction is read digit by digit, so the zero in "3.05" is not lost. Both halves must be
// spelled, or the whole number stays in digits.
std::optional<std::string> spellDecimal(const Captures& c) {
    const auto whole = spelled(c[1], "cardinal");
    const auto fraction = spelled(c[2], "digits", false);
    if (!whole || !fraction) return std::nullopt;
    return *whole + " point " + *fraction;
}

// The suffix must agree with the number. The last two digits are checked for 11 to 13 before the
// last digit counts: 112 takes "th" although it ends in 2, while 22 takes "nd". A mismatch such as
// "22th" is declined and stays as written.
std::optional<std::string> spellOrdinal(const Captures& c) {
    const auto value = SayAsInterpreter::readInteger(c[1]);
    if (!value) return std::nullopt;
    const std::int64_t lastTwo = *value % 100;
    const std::int64_t last = *value % 10;
    const char* expected = (lastTwo >= 11 && lastTwo <= 13) || last < 1 || last > 3 ? "th"
                           : last == 1                                            ? "st"
                           : last == 2                                            ? "nd"
                                                                                  : "rd";
    if (asciiLower(c[2]) != expected) return std::nullopt;
    return spelled(c[1], "ordinal");
}

// Four digits outside 1000 to 2099 are declined here and left to the cardinal pass, so "3000" is
// read as a plain number.
std::optional<std::string> spellYear(const Captures& c) {
    const auto value = SayAsInterpreter::readInteger(c[1]);
    if (!value || *value < 1000 || *value > 2099) return std::nullopt;
    return spelled(c[1], "year");
}

}  // namespace

// The engine's result is returned only if it differs from the input; otherwise the passes below do
// the work. The two are never combined on one text.
std::string EnglishTextNormalizer::normalizeForFrontend(std::string_view text) {
    if (auto spoken = TextNormalizationEngine::normalize(text, "en"); spoken && *spoken != text) return std::move(*spoken);
    return normalize(text);
}

std::string EnglishTextNormalizer::normalize(std::string_view text) {
    const Patterns& p = patterns();
    icu::UnicodeString working = icu::UnicodeString::fromUTF8(text);
    apply(*p.meridiemTime, working, spellMeridiemTime);
    apply(*p.decade, working, spellDecade);
    apply(*p.decimal, working, spellDecimal);
    apply(*p.ordinal, working, spellOrdinal);
    // This pass and the two after it can match the same digits, so their order decides the
    // reading. "007" must be read digit by digit before the cardinal pass sees it, and "1984" must
    // be tried as a year first. A lone "0" needs a second digit to match here and goes to the
    // cardinal pass.
    apply(*p.leadingZero, working, [](const Captures& c) { return spelled(c[1], "digits", false); });
    apply(*p.year, working, spellYear);
    apply(*p.cardinal, working, [](const Captures& c) { return spelled(c[1], "cardinal"); });
    return utf8String(working);
}

// Only the last word changes: "nineteen ninety" becomes "nineteen nineties" and "nineteen hundred"
// becomes "nineteen hundreds". Input without any word is returned as it is, which also keeps the
// access to the last piece valid.
std::string EnglishTextNormalizer::pluralizeLastWord(std::string_view words) {
    const auto views = frontendtext::splitDroppingEmpty(words, ' ');
    if (views.empty()) return std::string(words);
    std::vector<std::string> pieces(views.begin(), views.end());
    std::string& last = pieces.back();
    if (last.back() == 'y') {
        last.back() = 'i';
        last += "es";
    } else {
        last += 's';
    }
    return frontendtext::joinWithSpaces(pieces);
}

// What counts as a digit is left to the interpreter, so the check that refuses a failed spelling
// follows the same definition.
bool EnglishTextNormalizer::containsDigit(std::string_view text) { return SayAsInterpreter::containsNumeric(text); }

// The set is built on the first call and lives until the program ends, so callers may keep the
// reference. Lookups are case-sensitive: "US" is found, the pronoun "us" is not.
const std::unordered_set<std::string>& EnglishInitialisms::letterNameOverrides() {
    static const std::unordered_set<std::string> overrides{"AI", "US"};
    return overrides;
}

}  // namespace sonwright
