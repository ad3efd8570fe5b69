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

// The lowercase words of a reading, "a" and "and" included. The views point into `lower`.
std::vector<std::string_view> lowercaseWords(std::string_view text, std::string& lower) {
    lower = lowercase(text);
    return splitWhitespace(lower);
}

bool isFillerWord(std::string_view word) { return word == "a" || word == "and"; }

std::vector<std::string_view> withoutFillerWords(std::vector<std::string_view> words) {
    std::erase_if(words, isFillerWord);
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

// A number said as English says it, read word by word. Groups below ten thousand («twenty
// one», «three hundred and five», «twelve hundred») each stand before a scale word larger than
// anything after it, and the last group may stand alone. "a" opens a phrase before a scale
// word («a hundred», «a million»); "and" follows "hundred" or a scale word and comes before
// more of the number. The largest value this admits is below 10^26, far inside 128 bits.
class WellFormedReading {
public:
    explicit WellFormedReading(std::span<const std::string_view> words) : words_(words) {}

    std::optional<Int128> read() {
        Int128 total = 0;
        std::optional<Int128> lastScale;
        for (bool first = true; at_ < words_.size(); first = false) {
            std::optional<Int128> group;
            if (first && is("a") && scaleAt(at_ + 1)) {
                ++at_;
                group = 1;
            } else if (first && scaleAt(at_)) {
                group = 1;  // «thousand five hundred»
            } else {
                group = readGroup(first);
            }
            if (!group) return std::nullopt;
            const auto scale = scaleAt(at_);
            if (!scale) {
                // The last group: nothing may follow it, and it stays below the scale before it.
                if (at_ != words_.size() || (lastScale && *group >= *lastScale)) return std::nullopt;
                return total + *group;
            }
            if (lastScale && *group * *scale >= *lastScale) return std::nullopt;
            total += *group * *scale;
            lastScale = scale;
            ++at_;
            if (is("and")) {
                ++at_;
                if (at_ == words_.size()) return std::nullopt;
            }
        }
        return total;
    }

private:
    bool is(std::string_view word) const { return at_ < words_.size() && words_[at_] == word; }

    // The value of a scale word of a thousand or more at `index`.
    std::optional<Int128> scaleAt(std::size_t index) const {
        if (index >= words_.size() || words_[index] == "hundred") return std::nullopt;
        return SCALES().find(words_[index]);
    }

    // 1 to 99: a ones word from "one" to "nineteen", or a tens word and at most one unit.
    std::optional<std::int64_t> readBelowHundred() {
        if (at_ >= words_.size()) return std::nullopt;
        if (const auto ones = ONES().find(words_[at_]); ones && *ones >= 1) {
            ++at_;
            return ones;
        }
        const auto tens = TENS().find(words_[at_]);
        if (!tens) return std::nullopt;
        ++at_;
        if (at_ < words_.size()) {
            if (const auto unit = ONES().find(words_[at_]); unit && *unit >= 1 && *unit <= 9) {
                ++at_;
                return *tens + *unit;
            }
        }
        return tens;
    }

    // A group: 1 to 99, optionally times "hundred" and plus 1 to 99 («nineteen hundred and
    // five», «twelve hundred thirty four»). A phrase may open with «a hundred» or "hundred".
    std::optional<Int128> readGroup(bool first) {
        Int128 value = 0;
        if (first && is("a") && at_ + 1 < words_.size() && words_[at_ + 1] == "hundred") {
            at_ += 2;
            value = 100;
        } else if (first && is("hundred")) {
            ++at_;
            value = 100;
        } else {
            const auto lead = readBelowHundred();
            if (!lead) return std::nullopt;
            if (!is("hundred")) return *lead;
            ++at_;
            value = Int128{*lead} * 100;
        }
        const std::size_t afterHundred = at_;
        if (is("and")) ++at_;
        if (const auto rest = readBelowHundred()) return value + *rest;
        at_ = afterHundred;  // an "and" with no number after it is not part of the number
        return value;
    }

    std::span<const std::string_view> words_;
    std::size_t at_ = 0;
};

// The groups of the digit-group reading: a tens word and a unit word from one to nine are
// one group, any other tens or ones word a group of its own. Nothing when another word stands
// among them.
std::optional<std::vector<std::int64_t>> digitGroups(std::span<const std::string_view> words) {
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
            return std::nullopt;
        }
    }
    return groups;
}

std::optional<Int128> joinGroups(std::span<const std::int64_t> groups) {
    std::string digits;
    for (const std::int64_t group : groups) digits += toDecimal(group);
    return parseDecimal(digits);
}

// Two groups of two digits, as a year is said («nineteen eighty four» is 1984, «twenty twenty»
// 2020); nothing for any other words. The words are lowercase.
std::optional<Int128> readYearShaped(std::span<const std::string_view> words) {
    const auto groups = digitGroups(withoutFillerWords({words.begin(), words.end()}));
    if (!groups || groups->size() != 2 || (*groups)[0] < 10 || (*groups)[1] < 10) return std::nullopt;
    return joinGroups(*groups);
}

// The plain and the digit-group readings of lowercase words (see words_to_number and
// words_to_number_aviation, which judge and prepare a text for them).
std::optional<Int128> readPlain(std::span<const std::string_view> words) {
    if (std::all_of(words.begin(), words.end(), isFillerWord)) return std::nullopt;
    if (words.size() > 1 && allDigitWords(words)) return readDigitWords(words);
    return grammatical_words_to_number(words);
}

std::optional<Int128> readAviation(std::vector<std::string_view> words) {
    // "a" and "and" belong to a number only where English says them in one, around a scale
    // word («a hundred», «one hundred and five»); elsewhere they join two numbers or stand
    // beside one («five thirty and six thirty», «two and four», «nine ninety nine a month»),
    // and a reading that dropped them would lose a word.
    if (std::any_of(words.begin(), words.end(), isFillerWord)) return grammatical_words_to_number(words);
    if (words.empty()) return std::nullopt;
    if (std::any_of(words.begin(), words.end(), [](std::string_view word) { return SCALES().contains(word); })) {
        return grammatical_words_to_number(words);
    }
    if (words.size() > 1 && allDigitWords(words)) return readDigitWords(words);
    const auto groups = digitGroups(words);
    if (!groups) return std::nullopt;
    if (groups->size() == 1) return grammatical_words_to_number(words);
    return joinGroups(*groups);
}

}  // namespace

std::optional<Int128> grammatical_words_to_number(std::span<const std::string_view> words) {
    if (words.empty()) return std::nullopt;
    if (words.size() == 1) {
        if (const auto ones = ONES().find(words[0])) return Int128{*ones};
        if (const auto tens = TENS().find(words[0])) return Int128{*tens};
        return SCALES().find(words[0]);
    }
    return WellFormedReading(words).read();
}

std::optional<Int128> words_to_number(std::string_view text) {
    if (holdsNonNumberWord(text)) return std::nullopt;
    std::string lower;
    return readPlain(lowercaseWords(text, lower));
}

std::optional<std::int64_t> words_to_int64(std::string_view text) {
    const auto value = words_to_number(text);
    return value ? toInt64(*value) : std::nullopt;
}

std::optional<Int128> words_to_number_aviation(std::string_view text) {
    if (holdsNonNumberWord(text)) return std::nullopt;
    std::string lower;
    return readAviation(lowercaseWords(text, lower));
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
    // A sign word is ASCII, so it is found in the typed text as in its lowercase form.
    std::string_view unsignedText = trimmed;
    bool negative = false;
    for (const std::string_view sign : {std::string_view("minus "), std::string_view("negative ")}) {
        if (unsignedText.size() > sign.size() && equalsIgnoringAsciiCase(unsignedText.substr(0, sign.size()), sign)) {
            unsignedText.remove_prefix(sign.size());
            negative = true;
            break;
        }
    }
    // Both readings refuse any word that is plainly no number word; most spans of a sentence
    // hold one, and are turned away here before anything is lowercased.
    if (holdsNonNumberWord(unsignedText)) return std::nullopt;
    std::string lower;
    const auto words = lowercaseWords(unsignedText, lower);
    // A lone "zero" stays a word, and so does a capitalised «Twelve» («Eleven» is read).
    if (!negative && (lower == "zero" || (lower == "twelve" && isUpperCaseLetter(utf8::firstCodePoint(trimmed))))) {
        return std::string(trimmed);
    }

    std::optional<Int128> value = reading(unsignedText);
    // Unsigned, «nineteen eighty four» is taken by the date parser first; with a sign no other
    // parser reads it, so the plain reading takes it as the year-shaped number it is.
    if (negative && reading == words_to_number && !value) value = readYearShaped(words);
    if (!value) return std::nullopt;
    std::string digits = toDecimal(*value);
    return negative ? "-" + digits : digits;
}

std::optional<std::string> parse(std::string_view text) { return parse_with_reading(text, words_to_number); }

std::optional<std::string> parse_aviation(std::string_view text) {
    return parse_with_reading(text, words_to_number_aviation);
}

}  // namespace textnorm::itn::cardinal
