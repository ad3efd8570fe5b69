/*
 * Turns a trimmed span into a spoken date or year by trying one reader per written shape in a
 * fixed order; the first that gives a result wins. A reader that does not recognise its shape
 * returns nothing, which hands the span on to the next. Four-digit years are worded by
 * verbalize_year, and month names and day ordinals come from constant tables, so the readers share
 * no changing state.
 */
#include "textnorm/tn/Date.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::date {

namespace {

constexpr std::array<std::string_view, 12> MONTHS{
    "january", "february", "march", "april", "may", "june", "july", "august", "september", "october", "november", "december",
};

struct WrittenMonth {
    std::string_view written;
    std::uint32_t month;
};

// The keys are lower case and without dots because parse_month lowercases its input and strips
// trailing dots before comparing for equality. The number is 1-based, so MONTHS is indexed with
// one less.
constexpr std::array<WrittenMonth, 24> WRITTEN_MONTHS{{
    {"jan", 1},  {"january", 1},  {"feb", 2},  {"february", 2},   {"mar", 3},      {"march", 3},
    {"apr", 4},  {"april", 4},    {"may", 5},  {"jun", 6},        {"june", 6},     {"jul", 7},
    {"july", 7}, {"aug", 8},      {"august", 8}, {"sep", 9},      {"sept", 9},     {"september", 9},
    {"oct", 10}, {"october", 10}, {"nov", 11}, {"november", 11}, {"dec", 12},     {"december", 12},
}};

constexpr std::array<std::string_view, 31> DAY_ORDINALS{
    "first",          "second",         "third",        "fourth",        "fifth",         "sixth",
    "seventh",        "eighth",         "ninth",        "tenth",         "eleventh",      "twelfth",
    "thirteenth",     "fourteenth",     "fifteenth",    "sixteenth",     "seventeenth",   "eighteenth",
    "nineteenth",     "twentieth",      "twenty first", "twenty second", "twenty third",  "twenty fourth",
    "twenty fifth",   "twenty sixth",   "twenty seventh", "twenty eighth", "twenty ninth", "thirtieth",
    "thirty first",
};

struct DecadePlural {
    std::string_view word;
    std::string_view plural;
};

// The last three kinds of ending come from verbalize_year: «1910s» ends in "ten", «1900s» in
// "hundred" and «2000s» in "thousand", giving «nineteen tens», «nineteen hundreds» and «two
// thousands».
constexpr std::array<DecadePlural, 11> DECADE_PLURALS{{
    {"ten", "tens"},         {"twenty", "twenties"}, {"thirty", "thirties"}, {"forty", "forties"},
    {"fifty", "fifties"},    {"sixty", "sixties"},   {"seventy", "seventies"}, {"eighty", "eighties"},
    {"ninety", "nineties"},  {"hundred", "hundreds"}, {"thousand", "thousands"},
}};

std::string nw(std::uint32_t n) { return number_to_words(n); }

bool isFourDigits(std::string_view text) { return text.size() == 4 && isDigitRun(text); }

// The value of a digit run that fits 32 bits.
std::optional<std::uint32_t> digitValue(std::string_view digits) {
    // Callers that have already checked for two or four digits dereference the result without a
    // test, since 9999 at most fits 32 bits.
    if (!isDigitRun(digits)) return std::nullopt;
    return parseUInt32(digits);
}

// «1990s» «nineteen nineties», «'90s» "nineties"; a space before the "s" is allowed.
std::optional<std::string> parseDecade(std::string_view text) {
    std::string decade(text);
    // Closes the gap in «1990 s» so that both spellings go through the same checks below.
    if (text.size() >= 2 && text.ends_with(" s")) decade = std::string(text.substr(0, text.size() - 2)) + "s";
    if (decade.size() <= 1 || decade.back() != 's') return std::nullopt;
    std::string_view digits(decade);
    digits.remove_suffix(1);
    if (digits.starts_with('\'')) digits.remove_prefix(1);
    if (!isDigitRun(digits)) return std::nullopt;
    if (digits.size() == 4) {
        const std::uint32_t value = *digitValue(digits);
        // Only multiples of ten name a decade, so «1995s» gives nothing; neither does a four-digit
        // run below 1000 such as «0990s».
        if (value < 1000 || value % 10 != 0) return std::nullopt;
        const std::string year = verbalize_year(value);
        // Only the last word of the year takes the plural. For 1990 the year is «nineteen ninety»:
        // the space is at 8, the last word starts at 9, and «nineteen » is kept in front of
        // "nineties".
        const std::size_t lastSpace = year.rfind(' ');
        const std::size_t lastWord = lastSpace == std::string::npos ? 0 : lastSpace + 1;
        const auto plural = pluralize_decade_word(std::string_view(year).substr(lastWord));
        if (!plural) return std::nullopt;
        return year.substr(0, lastWord) + std::string(*plural);
    }
    if (digits.size() == 2) {
        const std::uint32_t value = *digitValue(digits);
        if (value % 10 != 0) return std::nullopt;
        // «'00s» passes the multiple-of-ten test but gives nothing here, as DECADE_PLURALS has no
        // word for zero. The returned view points into that constant table, not into the temporary
        // string passed in, so it stays valid.
        const auto plural = pluralize_decade_word(nw(value));
        if (!plural) return std::nullopt;
        return std::string(*plural);
    }
    return std::nullopt;
}

// «3Q 2024» «the third quarter of twenty twenty four».
std::optional<std::string> parseQuarter(std::string_view text) {
    if (text.empty() || !isAsciiDigit(text.back())) return std::nullopt;  // the year ends it
    const std::size_t q = text.find_first_of("Qq");
    if (q == std::string_view::npos) return std::nullopt;
    // The quarter number stands before the "Q", with or without a space between them; anything
    // outside 1 to 4 is no quarter.
    const auto quarter = parseUInt32(trim(text.substr(0, q)));
    if (!quarter || *quarter < 1 || *quarter > 4) return std::nullopt;
    const std::string_view year = trim(text.substr(q + 1));
    if (year.size() != 2 && year.size() != 4) return std::nullopt;
    const auto value = digitValue(year);
    if (!value) return std::nullopt;
    return "the " + ordinal_word(*quarter) + " quarter of " + verbalize_year(*value);
}

// «500 B.C.» «five hundred BC», «44 bc» «forty four BC».
std::optional<std::string> parseEra(std::string_view text) {
    const std::size_t space = text.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // Upper-casing and then removing the dots brings «b.c.», «B.C.» and «bc» to the one form
    // compared below, which is also the form spoken.
    std::string era = asciiUppercase(trim(text.substr(space + 1)));
    std::erase(era, '.');
    if (era != "AD" && era != "BC") return std::nullopt;
    const auto year = digitValue(trim(text.substr(0, space)));
    if (!year) return std::nullopt;
    return verbalize_year(*year) + " " + era;
}

// "1984" and "2005": four digits from 1000 to 2099, round hundreds left to other readings.
std::optional<std::string> parseBareYear(std::string_view text) {
    if (!isFourDigits(text)) return std::nullopt;
    const std::uint32_t year = *digitValue(text);
    if (year < 1000 || year > 2099 || year % 100 == 0) return std::nullopt;
    return verbalize_year(year);
}

// The separator of a numeric date: the first of "/", "-" and "." that occurs exactly twice.
std::optional<char> dateSeparator(std::string_view text) {
    for (const char separator : {'/', '-', '.'}) {
        // Exactly two separators cut the text into three fields, which parse_numeric_date relies
        // on when it indexes them without checking the count.
        if (std::count(text.begin(), text.end(), separator) == 2) return separator;
    }
    return std::nullopt;
}

}  // namespace

std::string verbalize_year(std::uint32_t year) {
    if (year == 0) return "zero";
    if (year < 100) return nw(year);
    // Three-digit years split after the first digit: 305 is «three oh five», 345 «three forty
    // five» and 500 «five hundred».
    if (year < 1000) {
        const std::uint32_t hundreds = year / 100;
        const std::uint32_t rest = year % 100;
        if (rest == 0) return nw(hundreds) + " hundred";
        if (rest < 10) return nw(hundreds) + " oh " + nw(rest);
        return nw(hundreds) + " " + nw(rest);
    }
    const std::uint32_t last = year % 100;
    if (last != 0) {
        // The years 2001 to 2009 are the exception to the split by hundreds: 2005 is «two thousand
        // five», while 1905 and 2105 take the "oh" of the next line.
        if (year >= 2000 && year <= 2099 && last < 10) return "two thousand " + nw(last);
        return nw(year / 100) + (last >= 10 ? " " : " oh ") + nw(last);
    }
    // Only round hundreds get here. 1900 is not a multiple of 1000 and reads «nineteen hundred»;
    // 2000 reads «two thousand».
    if (year % 1000 != 0) return nw(year / 100) + " hundred";
    return nw(year / 1000) + " thousand";
}

std::optional<std::string_view> parse_month(std::string_view text) {
    std::string_view written = trim(text);
    while (written.ends_with('.')) written.remove_suffix(1);
    const std::string lower = lowercase(written);
    for (const WrittenMonth& month : WRITTEN_MONTHS) {
        // The view returned points into MONTHS, not into the caller's text, so it may outlive the
        // argument.
        if (month.written == lower) return MONTHS[month.month - 1];
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_day(std::string_view text) {
    std::string_view day = trim(text);
    for (const std::string_view suffix : {"st", "nd", "rd", "th"}) day = withoutTrailing(day, suffix);
    if (!isDigitRun(day)) return std::nullopt;
    // Leading zeros aside, a day has at most two digits.
    day = day.substr(std::min(day.find_first_not_of('0'), day.size()));
    if (day.size() > 2) return std::nullopt;
    // A field of zeros alone is empty by now; reading it as "0" lets the range check reject it.
    // «005» has become "5" and is accepted.
    const auto value = digitValue(day.empty() ? "0" : day);
    if (!value || *value < 1 || *value > 31) return std::nullopt;
    return value;
}

std::string ordinal_word(std::uint32_t n) {
    // The callers in this code pass checked days from 1 to 31 or quarters from 1 to 4, so they
    // stay within the table.
    if (n >= 1 && n <= 31) return std::string(DAY_ORDINALS[n - 1]);
    return nw(n) + "th";
}

std::optional<std::string_view> month_num_name(std::uint32_t index) {
    if (index < 1 || index > 12) return std::nullopt;
    return MONTHS[index - 1];
}

std::optional<std::string> parse_year_field(std::string_view text) {
    if (!isDigitRun(text)) return std::nullopt;
    if (text.size() == 2) {
        // Spelling the digits keeps the leading zero, so "05" is «zero five» and not just "five".
        if (text.front() == '0') return spell_digits(text);
        return nw(*digitValue(text));
    }
    if (text.size() == 4) return verbalize_year(*digitValue(text));
    return std::nullopt;
}

std::optional<std::string_view> pluralize_decade_word(std::string_view word) {
    for (const DecadePlural& decade : DECADE_PLURALS) {
        if (decade.word == word) return decade.plural;
    }
    return std::nullopt;
}

std::string with_year(std::string_view date, const std::optional<std::string>& year, bool comma) {
    if (!year) return std::string(date);
    return std::string(date) + (comma ? ", " : " ") + *year;
}

std::optional<std::string> parse_word_date(std::string_view text) {
    std::string spaced(text);
    // Commas and hyphens become spaces so that «5-Jan-2024» and «Jan 5, 2024» split into the same
    // kind of words. The words are views into this copy, which must therefore live as long as they
    // do.
    std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == ',' || c == '-'; }, ' ');
    const std::vector<std::string_view> words = splitWhitespace(spaced);
    if (words.size() != 2 && words.size() != 3) return std::nullopt;

    std::optional<std::string> year;
    bool comma = false;
    if (words.size() == 3) {
        std::string_view written = trim(words[2]);
        while (written.ends_with('.')) written.remove_suffix(1);
        if (!isFourDigits(written)) return std::nullopt;
        year = verbalize_year(*digitValue(written));
        // The comma is looked for in the original text, because the copy no longer has one.
        // Wherever it stood, it is spoken before the year; without a year it is dropped.
        comma = text.find(',') != std::string_view::npos;
    }
    if (const auto month = parse_month(words[0])) {
        const auto day = parse_day(words[1]);
        if (!day) return std::nullopt;
        return with_year(std::string(*month) + " " + ordinal_word(*day), year, comma);
    }
    // With no month in front, the only order left is day then month, which is worded differently:
    // «5 January» becomes «the fifth of january».
    const auto day = parse_day(words[0]);
    const auto month = parse_month(words[1]);
    if (!day || !month) return std::nullopt;
    return with_year("the " + ordinal_word(*day) + " of " + std::string(*month), year, comma);
}

std::optional<std::string> parse_numeric_date(std::string_view text) {
    const auto separator = dateSeparator(text);
    if (!separator) return std::nullopt;
    const std::vector<std::string_view> fields = splitAt(text, *separator);
    const std::string_view first = trim(fields[0]);
    const std::string_view second = trim(fields[1]);
    const std::string_view third = trim(fields[2]);

    // This test must come before the four-character test below: "June", "July" and "Sept" have
    // four characters and would be refused there as malformed years. It also reads «Jan-5-24»,
    // which parse_word_date refuses for its two-digit year, as «january fifth twenty four».
    if (const auto month = parse_month(first)) {
        const auto day = parse_day(second);
        const auto year = parse_year_field(third);
        if (!day || !year) return std::nullopt;
        return std::string(*month) + " " + ordinal_word(*day) + " " + *year;
    }
    if (first.size() == 4) {
        // Year first, as in «2024-01-05».
        const bool yearShaped = isDigitRun(first) || (first.front() == '+' && isDigitRun(first.substr(1)));
        if (!yearShaped) return std::nullopt;
        // After a leading year the order is fixed as month, then day, with no swap: «2024-13-05»
        // gives nothing.
        const auto month = parseUInt32(second);
        const auto day = parse_day(third);
        if (!month || *month < 1 || *month > 12 || !day) return std::nullopt;
        return std::string(*month_num_name(*month)) + " " + ordinal_word(*day) + " " + verbalize_year(*parseUInt32(first));
    }
    const auto year = parse_year_field(third);
    const auto a = parseUInt32(first);
    const auto b = parseUInt32(second);
    if (!year || !a || !b) return std::nullopt;
    // A first number above 12 can only be a day, so «13/01/2024» is day first and «13/13/2024»
    // gives nothing. A zero in either of the first two fields fails both this test and the next,
    // and ends with no reading.
    if (*a >= 13 && *b >= 1) {
        if (*a > 31 || *b > 12) return std::nullopt;
        return "the " + ordinal_word(*a) + " of " + std::string(*month_num_name(*b)) + " " + *year;
    }
    if (*a >= 1 && *a <= 12 && *b >= 1 && *b <= 31) {
        return std::string(*month_num_name(*a)) + " " + ordinal_word(*b) + " " + *year;
    }
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // Every reading has a number in it; most spans of a sentence have none.
    if (std::none_of(trimmed.begin(), trimmed.end(), isAsciiDigit)) return std::nullopt;
    if (auto decade = parseDecade(trimmed)) return decade;
    if (trimmed.starts_with("the ")) {
        // Day-first readings bring their own "the", so the written article is cut off first: «the
        // 5 January» gives «the fifth of january» with one article. A month-first result does not
        // start with "the " and is not used.
        if (auto date = parse_word_date(trimmed.substr(4)); date && date->starts_with("the ")) return date;
    }
    // «3-4-2024» also splits into three words here, but none is a month name, so it falls through
    // to parse_numeric_date.
    if (auto date = parse_word_date(trimmed)) return date;
    if (auto date = parse_numeric_date(trimmed)) return date;
    if (auto quarter = parseQuarter(trimmed)) return quarter;
    if (auto era = parseEra(trimmed)) return era;
    return parseBareYear(trimmed);
}

}  // namespace textnorm::tn::date
