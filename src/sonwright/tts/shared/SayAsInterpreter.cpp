/*
 * Turns marked-up content into spoken English words according to a say-as kind. interpret picks a
 * reader by kind; the readers pull integers out of the text through readInteger and word them
 * through cardinalWords, ordinalWord and interpretYear. A reader that cannot make sense of its
 * content returns nullopt, and interpret then gives the written text back. The shared state is the
 * compiled patterns and the formatter prototype, built once, and each thread formats with its own
 * clone.
 */
#include "sonwright/tts/shared/SayAsInterpreter.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/tts/shared/FrontEndText.hpp"

namespace sonwright {

namespace {

// Indexed by the value itself, so slot 0 is only a filler; ordinalWord looks up 1 to 19 and
// nothing else.
constexpr std::array<const char*, 20> ordinalWords{
    "",          "first",     "second",     "third",      "fourth",    "fifth",    "sixth",
    "seventh",   "eighth",    "ninth",      "tenth",      "eleventh",  "twelfth",  "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth",
};
// Indexed by month number, with slot 0 a filler; formatDate checks for 1 to 12 before the lookup.
constexpr std::array<const char*, 13> monthNames{
    "", "January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
    "December",
};
constexpr std::array<const char*, 10> digitWords{"zero", "one", "two",   "three", "four",
                                                 "five", "six", "seven", "eight", "nine"};

using frontendtext::compileBuiltInPattern;
using frontendtext::joinWithSpaces;
using frontendtext::splitDroppingEmpty;
using frontendtext::trimSpacesAndTabs;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

const icu::RegexPattern& digitPattern() {
    static const auto pattern = compileBuiltInPattern(R"(\d+)");
    return *pattern;
}
const icu::RegexPattern& minutePattern() {
    static const auto pattern = compileBuiltInPattern(R"((\d+)')");
    return *pattern;
}
const icu::RegexPattern& secondPattern() {
    // The pattern contains a closing parenthesis followed by a quote, which would end a plain raw
    // string early, hence the "re" delimiter.
    static const auto pattern = compileBuiltInPattern(R"re((\d+)")re");
    return *pattern;
}

// The spell-out formatter, created once; each thread formats with its own copy, since ICU
// makes no promise for concurrent use of one formatter.
const icu::RuleBasedNumberFormat& spellOutPrototype() {
    static const std::unique_ptr<icu::RuleBasedNumberFormat> formatter = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto created = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status)) fatalError("ICU has no English spell-out rules");
        created->setMaximumFractionDigits(0);
        created->setRoundingMode(icu::NumberFormat::kRoundDown);
        return created;
    }();
    return *formatter;
}

// The scalars of `text` with a Unicode numeric type, plus "-" when `keepMinus`, as UTF-8.
std::string numericCharacters(std::string_view text, bool keepMinus) {
    icu::UnicodeString kept;
    for (const char32_t c : frontendtext::scalarsOf(text)) {
        const auto scalar = static_cast<UChar32>(c);
        // Everything else is dropped, so "1,000" gives "1000" and "3rd" gives "3". A character
        // such as "½" is kept too, and readInteger then refuses the result.
        if ((keepMinus && c == U'-') || u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE) kept.append(scalar);
    }
    return utf8String(kept);
}

// Every match of `pattern` in `text`, as (whole match, group 1 or empty) in UTF-8.
std::vector<std::pair<std::string, std::string>> matchesOf(const icu::RegexPattern& pattern, std::string_view text,
                                                          bool firstOnly = false) {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string without copying it, so it has to be declared first and
    // outlive the matcher.
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(unicode, status));
    std::vector<std::pair<std::string, std::string>> found;
    while (U_SUCCESS(status) && matcher->find(status)) {
        std::string whole;
        std::string group;
        matcher->group(status).toUTF8String(whole);
        if (matcher->groupCount() > 0) matcher->group(1, status).toUTF8String(group);
        found.emplace_back(std::move(whole), std::move(group));
        if (firstOnly) break;
    }
    return found;
}

std::string characters(std::string_view text) {
    std::string out;
    bool first = true;
    for (const std::string_view character : StringUtils::characterViews(text)) {
        if (!first) out += ' ';
        out += character;
        first = false;
    }
    return out;
}

// Only ASCII digits are read, and other characters are skipped: "4-0" gives "four zero". Content
// without such digits gives an empty string.
std::string digits(std::string_view text) {
    std::vector<std::string> words;
    for (const char c : text) {
        if (c >= '0' && c <= '9') words.emplace_back(digitWords[static_cast<std::size_t>(c - '0')]);
    }
    return joinWithSpaces(words);
}

std::optional<std::string> cardinal(std::string_view text) {
    // A decimal point makes the content a decimal, which the cardinal reading would run
    // together («3.5» as thirty-five); grouping commas still read as one number.
    if (text.find('.') != std::string_view::npos) return std::nullopt;
    // The minus is kept for negative numbers, so "-1,000" reads as -1000. A minus between digits,
    // as in "5-3", makes readInteger fail and the text stays as written.
    const auto value = SayAsInterpreter::readInteger(numericCharacters(text, true));
    if (!value) return std::nullopt;
    return SayAsInterpreter::cardinalWords(*value);
}

std::optional<std::string> ordinal(std::string_view text) {
    // Suffix letters fall away here: "3rd" leaves "3", which becomes "third". A minus is dropped
    // as well.
    const auto value = SayAsInterpreter::readInteger(numericCharacters(text, false));
    if (!value) return std::nullopt;
    return SayAsInterpreter::ordinalWord(*value);
}

std::optional<std::string> year(std::string_view text) {
    const auto value = SayAsInterpreter::readInteger(numericCharacters(text, false));
    if (!value) return std::nullopt;
    return SayAsInterpreter::interpretYear(*value);
}

// Words the components in the order `format` names, each item pointing at its component by index.
// An empty result means failure, which date turns into nullopt.
std::string formatDate(const std::vector<std::int64_t>& c, std::string_view format) {
    struct Item {
        char kind;  // 'm' month, 'd' ordinal day, 'y' year
        std::size_t index;
    };
    std::vector<Item> items;
    if (format == "dmy") {
        items = {{'d', 0}, {'m', 1}, {'y', 2}};
    } else if (format == "ymd") {
        items = {{'y', 0}, {'m', 1}, {'d', 2}};
    } else if (format == "md") {
        items = {{'m', 0}, {'d', 1}};
    } else if (format == "dm") {
        items = {{'d', 0}, {'m', 1}};
    } else if (format == "y") {
        items = {{'y', 0}};
    } else if (format == "m") {
        items = {{'m', 0}};
    } else if (format == "d") {
        items = {{'d', 0}};
    } else {
        // Taken for "mdy" and also for a format that matches none of the names above.
        items = {{'m', 0}, {'d', 1}, {'y', 2}};
    }
    // Guards the indexing below; components beyond those the format needs are ignored.
    if (c.size() < items.size()) return {};
    std::vector<std::string> words;
    for (const Item& item : items) {
        const std::int64_t value = c[item.index];
        if (item.kind == 'm') {
            // One impossible month rejects the whole date, so no half-read date is spoken; the
            // check also keeps the table lookup in range.
            if (value < 1 || value > 12) return {};
            words.emplace_back(monthNames[static_cast<std::size_t>(value)]);
        } else if (item.kind == 'd') {
            words.push_back(SayAsInterpreter::ordinalWord(value));
        } else {
            words.push_back(SayAsInterpreter::interpretYear(value));
        }
    }
    return joinWithSpaces(words);
}

std::optional<std::string> date(std::string_view text, std::optional<std::string_view> format) {
    std::vector<std::int64_t> components;
    // Runs of digits are the components, whatever separates them, and a "-" between them is not a
    // sign. "03/05/1905" gives 3, 5 and 1905, and by default reads "March fifth nineteen oh five".
    for (const auto& [match, group] : matchesOf(digitPattern(), text)) {
        if (const auto value = SayAsInterpreter::readInteger(match)) components.push_back(*value);
    }
    if (components.empty()) return std::nullopt;
    std::string lowered;
    // The root locale keeps lowercasing independent of the system's language; under Turkish rules,
    // for one, "I" would not become "i".
    icu::UnicodeString::fromUTF8(format.value_or("mdy")).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    std::string result = formatDate(components, lowered);
    if (result.empty()) return std::nullopt;
    return result;
}

// Gives the number before the first mark of the unit. Zero stands for no match as well as for a
// number that does not fit, and duration leaves such a unit out.
std::int64_t firstCount(const icu::RegexPattern& pattern, std::string_view text) {
    const auto found = matchesOf(pattern, text, true);
    if (found.empty()) return 0;
    return SayAsInterpreter::readInteger(found.front().second).value_or(0);
}

// Minutes are marked by ' and seconds by a double quote, each searched on its own. 5'30" gives
// "five minutes thirty seconds", and 1'0" gives "one minute". When both counts are zero there is
// nothing to say and the result is nullopt.
std::optional<std::string> duration(std::string_view text) {
    const std::int64_t minutes = firstCount(minutePattern(), text);
    const std::int64_t seconds = firstCount(secondPattern(), text);
    std::vector<std::string> items;
    if (minutes >= 1) items.push_back(SayAsInterpreter::cardinalWords(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds >= 1) items.push_back(SayAsInterpreter::cardinalWords(seconds) + (seconds == 1 ? " second" : " seconds"));
    if (items.empty()) return std::nullopt;
    return joinWithSpaces(items);
}

// Splits at colons and keeps the pieces that are plain integers, of which the first two are hours
// and minutes; a third is not spoken. In "7:05 pm" the piece "05 pm" is no integer, so one value
// is left and the result is nullopt.
std::optional<std::string> clockTime(std::string_view text) {
    std::vector<std::int64_t> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(':', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            if (const auto value = SayAsInterpreter::readInteger(trimSpacesAndTabs(piece))) values.push_back(*value);
        }
        start = end + 1;
    }
    if (values.size() < 2) return std::nullopt;
    const std::int64_t hours = values[0];
    const std::int64_t minutes = values[1];
    // "7:00" reads "seven o'clock"; without this case it would end in "zero".
    if (minutes == 0) return SayAsInterpreter::cardinalWords(hours) + " o'clock";
    // The leading zero was lost in parsing, so "oh" puts it back: "7:05" gives 7 and 5, then
    // "seven oh five".
    if (minutes >= 1 && minutes <= 9) {
        return SayAsInterpreter::cardinalWords(hours) + " oh " + SayAsInterpreter::cardinalWords(minutes);
    }
    return SayAsInterpreter::cardinalWords(hours) + " " + SayAsInterpreter::cardinalWords(minutes);
}

std::optional<std::string> time(std::string_view text) {
    // Quote marks are looked for first, so text with both a quote mark and a colon is read as a
    // duration.
    if (text.find('\'') != std::string_view::npos || text.find('"') != std::string_view::npos) return duration(text);
    if (text.find(':') != std::string_view::npos) return clockTime(text);
    return std::nullopt;
}

// Halves and quarters have words of their own, where ordinalWord would give "second" and "fourth".
// Other denominators use the ordinal, with a plural "s" unless the numerator is 1: 1/3 is "one
// third", 2/3 is "two thirds".
std::string spellFraction(std::int64_t numerator, std::int64_t denominator) {
    const std::string count = SayAsInterpreter::cardinalWords(numerator);
    if (denominator == 2) return numerator == 1 ? "one half" : count + " halves";
    if (denominator == 4) return numerator == 1 ? "one quarter" : count + " quarters";
    return count + " " + SayAsInterpreter::ordinalWord(denominator) + (numerator == 1 ? "" : "s");
}

std::optional<std::string> fractionPart(std::string_view text) {
    const auto pieces = splitDroppingEmpty(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto numerator = SayAsInterpreter::readInteger(trimSpacesAndTabs(pieces[0]));
    const auto denominator = SayAsInterpreter::readInteger(trimSpacesAndTabs(pieces[1]));
    // A zero or negative denominator has no spoken form here, so "1/0" stays as written.
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

// Tries a mixed number first, with a space or plus between its parts: "1 1/2" and "1+1/2" both
// give "one and one half".
std::optional<std::string> fraction(std::string_view text) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    const auto pieces = splitDroppingEmpty(spaced, ' ');
    if (pieces.size() == 2) {
        const auto whole = SayAsInterpreter::readInteger(pieces[0]);
        const auto part = fractionPart(pieces[1]);
        if (whole && part) return SayAsInterpreter::cardinalWords(*whole) + " and " + *part;
    }
    // Works on the original text, so spaces around the slash are still accepted: "1 / 2" splits
    // into three pieces above, but fractionPart trims its two sides and reads "one half".
    return fractionPart(text);
}

}  // namespace

// Accepts one optional sign followed by ASCII digits and nothing else, not even spaces, so callers
// trim first. Leading zeros are fine: "05" is 5. Empty input, a lone sign and values outside 64
// bits give nullopt.
std::optional<std::int64_t> SayAsInterpreter::readInteger(std::string_view text) {
    std::string_view digitsPart = text;
    bool negative = false;
    if (!digitsPart.empty() && (digitsPart.front() == '+' || digitsPart.front() == '-')) {
        negative = digitsPart.front() == '-';
        // from_chars does not accept a "+", so the sign is taken off here and only a minus is put
        // back.
        digitsPart.remove_prefix(1);
    }
    if (digitsPart.empty()) return std::nullopt;
    // Also rejects a second sign; otherwise "+-5" would reach from_chars as "-5" and pass.
    for (const char c : digitsPart) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Read with the sign so that the most negative value fits.
    const std::string signedText = (negative ? "-" : "") + std::string(digitsPart);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

// Wider than what readInteger can read: "½" counts as numeric here but does not parse as an
// integer.
bool SayAsInterpreter::containsNumeric(std::string_view text) {
    const std::u32string scalars = frontendtext::scalarsOf(text);
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) {
        return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    });
}

std::string SayAsInterpreter::cardinalWords(std::int64_t value) {
    thread_local const std::unique_ptr<icu::RuleBasedNumberFormat> formatter(spellOutPrototype().clone());
    icu::UnicodeString words;
    formatter->format(static_cast<int64_t>(value), words);
    return utf8String(words);
}

// Values outside the table are spelled as cardinals, and then only the last word is changed,
// picked by the last two digits: 21 gives "twenty-one", ending 1 swaps "one" for "first", and the
// result is "twenty-first".
std::string SayAsInterpreter::ordinalWord(std::int64_t value) {
    if (value >= 1 && value <= 19) return ordinalWords[static_cast<std::size_t>(value)];
    std::string words = cardinalWords(value);
    if (words.empty()) return std::to_string(value) + "th";
    // Negates the remainder rather than the value, because the most negative 64-bit integer has no
    // positive counterpart.
    const std::int64_t lastTwo = value < 0 ? -(value % 100) : value % 100;
    const std::int64_t last = lastTwo % 10;
    struct Ending {
        const char* from;
        const char* to;
    };
    std::optional<Ending> ending;
    // The teens are tested before the last digit. For 112 the words end in "twelve", which the
    // rule for 2 would not match, leaving "twelveth".
    if (lastTwo == 11) {
        ending = Ending{"eleven", "eleventh"};
    } else if (lastTwo == 12) {
        ending = Ending{"twelve", "twelfth"};
    } else if (lastTwo == 13) {
        ending = Ending{"thirteen", "thirteenth"};
    } else if (last == 1) {
        ending = Ending{"one", "first"};
    } else if (last == 2) {
        ending = Ending{"two", "second"};
    } else if (last == 3) {
        ending = Ending{"three", "third"};
    } else if (last == 5) {
        ending = Ending{"five", "fifth"};
    } else if (last == 8) {
        ending = Ending{"eight", "eighth"};
    } else if (last == 9) {
        ending = Ending{"nine", "ninth"};
    } else if (last == 0) {
        // Serves the tens, as in "twenty" to "twentieth"; 100 also ends in 0, but "hundred" has no
        // final "y" and gets "th" below.
        ending = Ending{"y", "ieth"};
    }
    // The last digit alone can mislead: 115 ends in 5, yet its words end in "fifteen", not "five",
    // so the swap is skipped and "th" gives "fifteenth".
    if (ending && endsWith(words, ending->from)) {
        return words.substr(0, words.size() - std::string_view(ending->from).size()) + ending->to;
    }
    return words + "th";
}

// Reads four-digit years as two pairs: 1905 is "nineteen oh five" and 2010 is "twenty ten". Values
// outside 1000 to 9999 are read as plain cardinals.
std::string SayAsInterpreter::interpretYear(std::int64_t value) {
    if (value < 1000 || value > 9999) return cardinalWords(value);
    // Has to come before the test for whole centuries, which would make it "twenty hundred".
    if (value == 2000) return "two thousand";
    const std::int64_t century = value / 100;
    const std::int64_t rest = value % 100;
    if (rest == 0) return cardinalWords(century) + " hundred";
    // Has to come before the final "oh" form, which would turn 2005 into "twenty oh five".
    if (value >= 2001 && value <= 2009) return "two thousand " + cardinalWords(rest);
    if (rest >= 10) return cardinalWords(century) + " " + cardinalWords(rest);
    return cardinalWords(century) + " oh " + cardinalWords(rest);
}

// The kind is matched without regard to case or surrounding spaces and tabs. Readers get trimmed
// content, and where one fails, orText returns that trimmed text.
std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        std::optional<std::string_view> format) {
    std::string key;
    icu::UnicodeString::fromUTF8(interpretAs).toLower(icu::Locale::getRoot()).toUTF8String(key);
    key = std::string(trimSpacesAndTabs(key));
    const std::string_view text = trimSpacesAndTabs(content);
    const auto orText = [&](const std::optional<std::string>& words) { return words ? *words : std::string(text); };

    if (key == "characters" || key == "spell-out") return characters(text);
    if (key == "cardinal" || key == "number") return orText(cardinal(text));
    if (key == "ordinal") return orText(ordinal(text));
    if (key == "year") {
        const auto words = year(text);
        // Unlike the kinds that use orText, a failed year returns the content untrimmed.
        return words ? *words : std::string(content);
    }
    if (key == "digits") return digits(text);
    if (key == "date") return orText(date(text, format));
    if (key == "time") return orText(time(text));
    // Punctuation and spaces in the number are dropped without a pause; content with no digits
    // gives an empty string.
    if (key == "telephone") return digits(numericCharacters(text, false));
    if (key == "fraction") return orText(fraction(text));
    // An unknown kind leaves the content exactly as passed in, outer spaces included.
    return std::string(content);
}

}  // namespace sonwright
