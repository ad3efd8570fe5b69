#include "textnorm/itn/Cardinal.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "textnorm/Text.hpp"
#include "textnorm/Utf8.hpp"

namespace textnorm::itn::cardinal {

const WordTable<std::int64_t>& ONES() {
    static const WordTable<std::int64_t> table{
        {"zero", 0},     {"one", 1},       {"two", 2},        {"three", 3},     {"four", 4},
        {"five", 5},     {"six", 6},       {"seven", 7},      {"eight", 8},     {"nine", 9},
        {"ten", 10},     {"eleven", 11},   {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},
        {"fifteen", 15}, {"sixteen", 16},  {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},
    };
    return table;
}

const WordTable<std::int64_t>& TENS() {
    static const WordTable<std::int64_t> table{
        {"twenty", 20}, {"thirty", 30},  {"forty", 40}, {"fifty", 50},
        {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90},
    };
    return table;
}

const WordTable<Int128>& SCALES() {
    static const WordTable<Int128> table{
        {"hundred", 100},
        {"thousand", 1'000},
        {"million", 1'000'000},
        {"billion", 1'000'000'000},
        {"trillion", 1'000'000'000'000},
        {"quadrillion", 1'000'000'000'000'000},
        {"quintillion", 1'000'000'000'000'000'000},
        {"sextillion", Int128{1'000'000'000'000'000'000} * 1'000},
        {"lakh", 100'000},
        {"crore", 10'000'000},
    };
    return table;
}

namespace {

// The words of a reading: lowercased, split at whitespace, without "a" and "and". The views
// point into `lower`.
std::vector<std::string_view> prepareWords(std::string_view text, std::string& lower) {
    lower = lowercase(text);
    auto words = splitWhitespace(lower);
    std::erase_if(words, [](std::string_view word) { return word == "a" || word == "and"; });
    return words;
}

bool allDigitWords(std::span<const std::string_view> words) {
    return std::all_of(words.begin(), words.end(), [](std::string_view word) { return single_digit_char(word).has_value(); });
}

// Digit words read as the digits they spell; leading zeros vanish.
std::optional<Int128> readDigitWords(std::span<const std::string_view> words) {
    std::string digits;
    digits.reserve(words.size());
    for (const std::string_view word : words) digits += *single_digit_char(word);
    return parseDecimal(digits);
}

bool isReadingWord(std::string_view lower) {
    return lower == "a" || lower == "and" || lower == "o" || lower == "oh" || ONES().contains(lower) ||
           TENS().contains(lower) || SCALES().contains(lower);
}

// True when some word of `text` is plainly no number word, so that neither reading can give
// a number: both fail on any word outside their tables. Only ASCII words are judged here (a
// number word is at most 11 letters); the readings themselves judge the rest. Spans of a
// sentence mostly hold such a word, and finding it is cheaper than preparing every word.
bool holdsNonNumberWord(std::string_view text) {
    constexpr std::size_t longestNumberWord = 11;  // "quadrillion", "quintillion"
    std::size_t offset = 0;
    while (offset < text.size()) {
        if (const std::size_t space = whiteSpaceLength(text, offset); space != 0) {
            offset += space;
            continue;
        }
        std::array<char, longestNumberWord> lower{};
        std::size_t length = 0;
        bool ascii = true;
        for (; offset < text.size(); ++length) {
            const auto byte = static_cast<unsigned char>(text[offset]);
            if (byte >= 0x80U) {
                ascii = false;
                if (isWhiteSpace(utf8::decode(text, offset))) break;
                continue;
            }
            if (whiteSpaceLength(text, offset) != 0) break;
            if (length < lower.size()) lower[length] = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
            ++offset;
        }
        if (ascii && (length > lower.size() || !isReadingWord(std::string_view(lower.data(), length)))) return true;
    }
    return false;
}

// Steps 2 to 4 of the plain reading, on words already prepared.
std::optional<Int128> readPrepared(std::span<const std::string_view> words) {
    if (words.empty()) return std::nullopt;
    if (words.size() == 1) return grammatical_words_to_number(words);
    if (allDigitWords(words)) return readDigitWords(words);
    return grammatical_words_to_number(words);
}

// The value of a teen ("eleven" to "nineteen") or a tens word, the words that may stand
// before "hundred" as in «nineteen hundred».
std::optional<std::int64_t> hundredsLead(std::string_view word) {
    if (const auto teen = ONES().find(word); teen && *teen >= 11) return teen;
    return TENS().find(word);
}

// The additive reading: ones and tens add to the current group, "hundred" multiplies it, a
// larger scale moves it (at least 1) times the scale into the total.
std::optional<Int128> readAdditive(std::span<const std::string_view> words) {
    if (words.empty()) return std::nullopt;
    Int128 total = 0;
    Int128 current = 0;
    for (const std::string_view word : words) {
        std::optional<Int128> next;
        if (const auto unit = ONES().find(word)) {
            next = checkedAdd(current, *unit);
        } else if (const auto tens = TENS().find(word)) {
            next = checkedAdd(current, *tens);
        } else if (word == "hundred") {
            next = checkedMultiply(std::max<Int128>(current, 1), 100);
        } else if (const auto scale = SCALES().find(word)) {
            const auto scaled = checkedMultiply(std::max<Int128>(current, 1), *scale);
            const auto sum = scaled ? checkedAdd(total, *scaled) : std::nullopt;
            if (!sum) return std::nullopt;
            total = *sum;
            next = 0;
        } else {
            return std::nullopt;
        }
        if (!next) return std::nullopt;
        current = *next;
    }
    return checkedAdd(total, current);
}

}  // namespace

std::optional<Int128> grammatical_words_to_number(std::span<const std::string_view> words) {
    if (words.size() == 2 && words[1] == "hundred") {
        if (const auto lead = hundredsLead(words[0])) return Int128{*lead} * 100;
    }
    // «nineteen hundred <rest>» is the lead times 100 plus the rest read on its own, and the
    // rest may begin the same way again. The levels are walked in a loop rather than by
    // recursion, so that a long input cannot exhaust the stack.
    struct Level {
        std::span<const std::string_view> words;
        std::int64_t lead;
    };
    std::vector<Level> levels;
    std::span<const std::string_view> rest = words;
    std::optional<Int128> value;
    while (true) {
        if (rest.size() >= 3 && rest[1] == "hundred") {
            if (const auto lead = hundredsLead(rest[0])) {
                levels.push_back({rest, *lead});
                rest = rest.subspan(2);
                // The rest is read as the plain reading reads a text of its own.
                if (rest.size() == 1) {
                    value = readAdditive(rest);
                    break;
                }
                if (allDigitWords(rest)) {
                    value = readDigitWords(rest);
                    break;
                }
                if (rest.size() == 2 && rest[1] == "hundred") {
                    if (const auto restLead = hundredsLead(rest[0])) {
                        value = Int128{*restLead} * 100;
                        break;
                    }
                }
                continue;
            }
        }
        value = readAdditive(rest);
        break;
    }
    // Unwind: a level whose rest read as a number adds it to its lead's hundreds; one whose
    // rest did not falls back to the additive reading of all its words.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        value = value ? checkedAdd(Int128{level->lead} * 100, *value) : readAdditive(level->words);
    }
    return value;
}

std::optional<Int128> words_to_number(std::string_view text) {
    if (holdsNonNumberWord(text)) return std::nullopt;
    std::string lower;
    const auto words = prepareWords(text, lower);
    return readPrepared(words);
}

std::optional<std::int64_t> words_to_int64(std::string_view text) {
    const auto value = words_to_number(text);
    return value ? toInt64(*value) : std::nullopt;
}

std::optional<Int128> words_to_number_aviation(std::string_view text) {
    if (holdsNonNumberWord(text)) return std::nullopt;
    std::string lower;
    const auto words = prepareWords(text, lower);
    if (words.empty()) return std::nullopt;
    if (words.size() > 1 && allDigitWords(words)) return readDigitWords(words);
    if (std::any_of(words.begin(), words.end(), [](std::string_view word) { return SCALES().contains(word); })) {
        return grammatical_words_to_number(words);
    }
    std::vector<std::int64_t> groups;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (const auto tens = TENS().find(words[i])) {
            const auto unit = i + 1 < words.size() ? ONES().find(words[i + 1]) : std::nullopt;
            if (unit && *unit >= 1 && *unit <= 9) {
                groups.push_back(*tens + *unit);
                ++i;
            } else {
                groups.push_back(*tens);
            }
        } else if (const auto ones = ONES().find(words[i])) {
            groups.push_back(*ones);
        } else {
            return grammatical_words_to_number(words);
        }
    }
    if (groups.size() == 1) return grammatical_words_to_number(words);
    std::string digits;
    for (const std::int64_t group : groups) digits += toDecimal(group);
    return parseDecimal(digits);
}

std::optional<char> single_digit_char(std::string_view word) {
    static const WordTable<char> digits{
        {"o", '0'},   {"oh", '0'},  {"zero", '0'}, {"one", '1'},   {"two", '2'}, {"three", '3'},
        {"four", '4'}, {"five", '5'}, {"six", '6'},  {"seven", '7'}, {"eight", '8'}, {"nine", '9'},
    };
    return digits.find(word);
}

std::optional<std::string> parse_with_reading(std::string_view text, Reading reading) {
    const std::string_view trimmed = trim(text);
    const std::string lower = lowercase(trimmed);
    if (lower == "zero") return std::string(trimmed);

    std::optional<Int128> value;
    bool negative = false;
    // A capitalised single word of six letters («Twelve», «Eleven») is read without a sign
    // word; «Twelve» alone stays a word.
    if (!trimmed.empty() && isUpperCaseLetter(utf8::firstCodePoint(trimmed)) &&
        trimmed.find(' ') == std::string_view::npos && lower.size() == 6) {
        if (lower == "twelve") return std::string(trimmed);
        value = reading(lower);
    } else {
        std::string_view words = lower;
        if (words.size() >= 6 && words.starts_with("minus ")) {
            negative = true;
            words.remove_prefix(6);
        } else if (words.size() > 8 && words.starts_with("negative ")) {
            negative = true;
            words.remove_prefix(9);
        }
        value = reading(words);
        // Unsigned, «nineteen eighty four» is taken by the date parser first; with a sign no
        // other parser reads it and the plain reading adds it up to 103. The digit groups
        // give 1984, and the same value as the plain reading wherever that is no such sum.
        if (negative && reading == words_to_number && value) {
            if (const auto groups = words_to_number_aviation(words)) value = groups;
        }
    }
    if (!value) return std::nullopt;
    std::string digits = toDecimal(*value);
    return negative ? "-" + digits : digits;
}

std::optional<std::string> parse(std::string_view text) { return parse_with_reading(text, words_to_number); }

std::optional<std::string> parse_aviation(std::string_view text) {
    return parse_with_reading(text, words_to_number_aviation);
}

}  // namespace textnorm::itn::cardinal
