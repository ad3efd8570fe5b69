#include "textnorm/itn/Date.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "textnorm/Int128.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/WordTable.hpp"
#include "textnorm/itn/Cardinal.hpp"
#include "textnorm/itn/Ordinal.hpp"

namespace textnorm::itn::date {

namespace {

using Words = std::vector<std::string_view>;

using cardinal::words_to_int64;

std::optional<std::int64_t> sum(std::int64_t a, std::optional<std::int64_t> b) {
    std::int64_t total = 0;
    if (!b || __builtin_add_overflow(a, *b, &total)) return std::nullopt;
    return total;
}

// "ten" to "nineteen" when `lowest` is 10, "eleven" to "nineteen" when it is 11.
bool isTeen(std::string_view word, std::int64_t lowest) {
    const auto value = cardinal::ONES().find(word);
    return value && *value >= lowest && *value <= 19;
}

// The hundreds a year begins with: "eleven" to "nineteen" and "twenty" («nineteen …» is
// 1900 plus the rest). "ten" is none.
std::optional<std::int64_t> centuryBase(std::string_view word) {
    if (isTeen(word, 11)) return *cardinal::ONES().find(word) * 100;
    if (word == "twenty") return 2000;
    return std::nullopt;
}

std::string_view asciiDigits(std::string_view written) {
    std::size_t end = 0;
    while (end < written.size() && written[end] >= '0' && written[end] <= '9') ++end;
    return written.substr(0, end);
}

// The digits of a spoken ordinal day ("twenty first" gives "21"); no range is checked.
std::optional<std::string> ordinalDay(std::string_view words) {
    const auto ordinal = ordinal::parse(words);
    if (!ordinal) return std::nullopt;
    return std::string(asciiDigits(*ordinal));
}

std::string joined(const Words& words, std::size_t from) {
    return joinWords(std::span(words).subspan(std::min(from, words.size())));
}

// «fourth quarter of nineteen ninety nine» is «Q4 1999».
std::optional<std::string> quarter(std::string_view lower) {
    struct Opening {
        std::string_view spoken;
        std::string_view label;
    };
    static constexpr std::array<Opening, 4> openings{{
        {"first quarter of ", "Q1"},
        {"second quarter of ", "Q2"},
        {"third quarter of ", "Q3"},
        {"fourth quarter of ", "Q4"},
    }};
    for (const Opening& opening : openings) {
        if (!lower.starts_with(opening.spoken)) continue;
        const auto year = parse_year_number(lower.substr(opening.spoken.size()));
        if (!year) return std::nullopt;
        return std::string(opening.label) + " " + toDecimal(*year);
    }
    return std::nullopt;
}

// «nineteen eighty four a d» is «1984AD», «five hundred b c» «500BC».
std::optional<std::string> yearWithEra(std::string_view lower) {
    struct Era {
        std::string_view spoken;
        std::string_view written;
    };
    static constexpr std::array<Era, 4> eras{{{" b c", "BC"}, {" bc", "BC"}, {" a d", "AD"}, {" ad", "AD"}}};
    for (const Era& era : eras) {
        if (!lower.ends_with(era.spoken)) continue;
        const std::string_view numberPart = lower.substr(0, lower.size() - era.spoken.size());
        const Words words = splitWhitespace(numberPart);
        std::optional<std::int64_t> year;
        // A tens word and a unit word are one number («forty four b c» is 44BC), not a
        // century and its years («nineteen eighty four» is 1984).
        const auto unit = words.size() == 2 ? cardinal::ONES().find(words[1]) : std::nullopt;
        const bool compound = unit && *unit >= 1 && *unit <= 9 && cardinal::TENS().contains(words[0]);
        if (words.size() >= 2 && !compound) {
            const auto hundreds = words_to_int64(words[0]);
            const auto years = words_to_int64(joined(words, 1));
            if (hundreds && *hundreds >= 1 && *hundreds <= 99 && years && *years <= 99) year = *hundreds * 100 + *years;
        }
        if (!year) year = words_to_int64(numberPart);
        if (!year) return std::nullopt;
        return toDecimal(*year) + std::string(era.written);
    }
    return std::nullopt;
}

// «nineteen eighties» is «1980s», "eighties" «80s».
std::optional<std::string> decade(std::string_view lower) {
    static const WordTable<std::int64_t> decades{
        {"twenties", 20}, {"thirties", 30},   {"forties", 40},  {"fifties", 50},
        {"sixties", 60},  {"seventies", 70},  {"eighties", 80}, {"nineties", 90},
    };
    const std::size_t lastSpace = lower.rfind(' ');
    const std::string_view last = lastSpace == std::string_view::npos ? lower : lower.substr(lastSpace + 1);
    // A plain suffix test: the decade word needs no space before it.
    for (std::size_t length : {7U, 8U, 9U}) {
        if (last.size() < length) continue;
        const std::string_view word = last.substr(last.size() - length);
        const auto value = decades.find(word);
        if (!value) continue;
        const std::string_view before = trim(lower.substr(0, lower.size() - length));
        if (before.empty()) return toDecimal(*value) + "s";
        std::optional<std::int64_t> century;
        if (before == "twenty one") {
            century = 21;
        } else if (before == "twenty" || isTeen(before, 10)) {
            century = words_to_int64(before);
        }
        if (!century) return std::nullopt;
        return toDecimal(*century) + toDecimal(*value) + "s";
    }
    return std::nullopt;
}

// The month as the first typed word that lowercases to it, else the lowercase name.
std::string typedMonth(const Words& typedWords, std::string_view month) {
    for (const std::string_view word : typedWords) {
        if (lowercase(word) == month) return std::string(word);
    }
    return std::string(month);
}

// «the twenty first of march twenty twenty four» is «21 march 2024».
std::optional<std::string> dayOfMonth(std::string_view lower, const Words& typedWords) {
    if (!lower.starts_with("the ")) return std::nullopt;
    const std::string_view rest = lower.substr(4);
    const std::size_t of = rest.find(" of ");
    if (of == std::string_view::npos) return std::nullopt;
    const auto day = ordinalDay(rest.substr(0, of));
    if (!day) return std::nullopt;
    const Words after = splitWhitespace(rest.substr(of + 4));
    if (after.empty()) return std::nullopt;
    const auto month = find_month(after.front());
    if (!month) return std::nullopt;
    std::string written = *day + " " + typedMonth(typedWords, *month);
    if (after.size() == 1) return written;
    const auto year = parse_year_number(joined(after, 1));
    if (!year) return std::nullopt;
    return written + " " + toDecimal(*year);
}

// «June twenty twenty four» is «June 2024».
std::optional<std::string> monthAndYear(const Words& words, const Words& typedWords) {
    if (words.size() < 2 || !find_month(words.front())) return std::nullopt;
    const auto year = parse_year_number(joined(words, 1));
    if (!year) return std::nullopt;
    return std::string(typedWords.front()) + " " + toDecimal(*year);
}

// «January twenty first twenty twenty four» is «January 21 2024», «January twenty» «January 20».
std::optional<std::string> monthAndDay(const Words& words, const Words& typedWords) {
    if (words.size() < 2 || !find_month(words.front())) return std::nullopt;
    const std::string month(typedWords.front());
    // The day is an ordinal of one to three words, the year whatever follows.
    for (std::size_t end = 2; end <= std::min<std::size_t>(words.size(), 4); ++end) {
        const auto day = ordinalDay(joinWords(std::span(words).subspan(1, end - 1)));
        if (!day) continue;
        if (end == words.size()) return month + " " + *day;
        if (const auto year = parse_year_number(joined(words, end))) return month + " " + *day + " " + toDecimal(*year);
    }
    // Or a cardinal day from 1 to 31.
    const auto day = words_to_int64(words[1]);
    if (!day || *day < 1 || *day > 31) return std::nullopt;
    if (words.size() == 2) return month + " " + toDecimal(*day);
    const auto year = parse_year_number(joined(words, 2));
    if (!year) return std::nullopt;
    return month + " " + toDecimal(*day) + " " + toDecimal(*year);
}

// «nineteen eighty four» is "1984", «twenty ten» "2010", «two thousand and five» "2005".
std::optional<std::string> yearAlone(std::string_view lower, const Words& words) {
    std::optional<std::int64_t> year;
    if (lower.size() >= 12 && (lower.starts_with("two thousand") || lower.starts_with("one thousand"))) {
        year = parse_year_number(lower);
    } else if (words.size() == 2) {
        const std::string_view first = words[0];
        const std::string_view second = words[1];
        const bool spokenAsYear = first == "twenty" ? isTeen(second, 10)
                                                    : isTeen(first, 11) && (isTeen(second, 10) || cardinal::TENS().contains(second));
        if (spokenAsYear) year = parse_year_number(lower);
    } else if (words.size() >= 3 && centuryBase(words[0])) {
        year = parse_year_number(lower);
    }
    if (!year) return std::nullopt;
    return toDecimal(*year);
}

// Whether a date may begin with the lowercase word: a number word, "the", a month, the ordinal
// of a quarter or a decade. Most spans the sentence driver offers begin otherwise.
bool mayOpenADate(std::string_view lower) {
    static const WordTable<bool> words{
        {"the", true},      {"first", true},    {"second", true},    {"third", true},    {"fourth", true},
        {"january", true},  {"february", true}, {"march", true},     {"april", true},    {"may", true},
        {"june", true},     {"july", true},     {"august", true},    {"september", true}, {"october", true},
        {"november", true}, {"december", true}, {"twenties", true},  {"thirties", true}, {"forties", true},
        {"fifties", true},  {"sixties", true},  {"seventies", true}, {"eighties", true}, {"nineties", true},
    };
    return words.contains(lower) || cardinal::ONES().contains(lower) || cardinal::TENS().contains(lower);
}

}  // namespace

std::optional<std::string_view> find_month(std::string_view word) {
    static constexpr std::array<std::string_view, 12> months{"january", "february", "march",     "april",
                                                             "may",     "june",     "july",      "august",
                                                             "september", "october", "november", "december"};
    for (const std::string_view month : months) {
        if (word == month) return month;
    }
    return std::nullopt;
}

std::optional<std::int64_t> parse_year_number(std::string_view lower) {
    const Words words = splitWhitespace(lower);
    if (words.empty()) return std::nullopt;
    // What follows the thousand is below a thousand: «one thousand two thousand» is two
    // numbers, not the year 3000.
    const auto belowThousand = [](std::string_view rest) {
        const auto value = words_to_int64(rest);
        return value && *value < 1000 ? value : std::nullopt;
    };
    if (lower.size() >= 12 && lower.starts_with("two thousand")) {
        const std::string_view rest = trim(withoutLeading(trim(lower.substr(12)), "and "));
        return rest.empty() ? std::optional<std::int64_t>{2000} : sum(2000, belowThousand(rest));
    }
    if (lower.starts_with("one thousand")) {
        const std::string_view rest = trim(lower.substr(12));
        return rest.empty() ? std::optional<std::int64_t>{1000} : sum(1000, belowThousand(rest));
    }
    if (words.size() >= 2) {
        if (const auto base = centuryBase(words[0])) {
            const std::string rest = joined(words, 1);
            // «nineteen oh five» is 1905.
            for (const std::string_view zero : {std::string_view("oh "), std::string_view("o ")}) {
                if (std::string_view(rest).starts_with(zero))
                    return sum(*base, words_to_int64(std::string_view(rest).substr(zero.size())));
            }
            // The years of a century are said as one number: «twenty four seven» is no 2047.
            const auto restWords = std::span(words).subspan(1);
            const bool digitRun = restWords.size() > 1 && std::all_of(restWords.begin(), restWords.end(), [](std::string_view word) {
                return cardinal::single_digit_char(word).has_value();
            });
            if (const auto years = digitRun ? std::nullopt : words_to_int64(rest); years && *years < 100) return *base + *years;
        }
    }
    const auto year = words_to_int64(lower);
    if (!year || *year < 100 || *year > 9999) return std::nullopt;
    return year;
}

std::optional<std::string> parse_announced_year(std::string_view text) {
    const std::string lower = lowercase(trim(text));
    const Words words = splitWhitespace(lower);
    if (words.size() == 2 && words[0] == "twenty") {
        // «twenty twenty» to «twenty ninety».
        const auto tens = cardinal::TENS().find(words[1]);
        if (tens) return toDecimal(2000 + *tens);
        return std::nullopt;
    }
    if (words.size() < 2 || words.size() > 3 || words[0] != "ten") return std::nullopt;
    // «ten sixty six», «ten oh five», «ten fifteen»: the years of the eleventh century.
    std::optional<std::int64_t> years;
    if (words.size() == 3 && (words[1] == "oh" || words[1] == "o")) {
        const auto digit = cardinal::single_digit_char(words[2]);
        if (digit && *digit != '0') years = *digit - '0';
    } else if (words.size() == 3 || cardinal::TENS().contains(words[1]) || isTeen(words[1], 10)) {
        years = words_to_int64(joined(words, 1));
        if (years && (*years < 10 || *years > 99)) years.reset();
    }
    if (!years) return std::nullopt;
    return toDecimal(1000 + *years);
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view typed = trim(text);
    std::array<char, 9> buffer{};  // "september"
    const std::string_view firstTyped = firstAsciiWord(typed);
    if (const auto first = asciiLowercaseInto(firstTyped, buffer)) {
        // One word is a date only as a decade («eighties»).
        if (!mayOpenADate(*first) || (firstTyped.size() == typed.size() && !first->ends_with("ties"))) return std::nullopt;
    }
    const std::string lowerText = lowercase(typed);
    const std::string_view lower = lowerText;
    const Words words = splitWhitespace(lower);
    // Lowercasing keeps every White_Space character, so the typed words line up with these.
    const Words typedWords = splitWhitespace(typed);
    if (words.empty()) return std::nullopt;
    if (auto written = quarter(lower)) return written;
    if (auto written = yearWithEra(lower)) return written;
    if (auto written = decade(lower)) return written;
    if (auto written = dayOfMonth(lower, typedWords)) return written;
    if (auto written = monthAndYear(words, typedWords)) return written;
    if (auto written = monthAndDay(words, typedWords)) return written;
    return yearAlone(lower, words);
}

}  // namespace textnorm::itn::date
