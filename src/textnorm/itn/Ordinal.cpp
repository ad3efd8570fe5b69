#include "textnorm/itn/Ordinal.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "textnorm/OrdinalSuffix.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/WordTable.hpp"
#include "textnorm/itn/Cardinal.hpp"

namespace textnorm::itn::ordinal {

namespace {

const WordTable<std::int64_t>& ORDINAL_ONES() {
    static const WordTable<std::int64_t> table{
        {"zeroth", 0},       {"first", 1},        {"second", 2},        {"third", 3},
        {"fourth", 4},       {"fifth", 5},        {"sixth", 6},         {"seventh", 7},
        {"eighth", 8},       {"ninth", 9},        {"tenth", 10},        {"eleventh", 11},
        {"twelfth", 12},     {"thirteenth", 13},  {"fourteenth", 14},   {"fifteenth", 15},
        {"sixteenth", 16},   {"seventeenth", 17}, {"eighteenth", 18},   {"nineteenth", 19},
    };
    return table;
}

const WordTable<std::int64_t>& ORDINAL_TENS() {
    static const WordTable<std::int64_t> table{
        {"twentieth", 20}, {"thirtieth", 30},  {"fortieth", 40},  {"fiftieth", 50},
        {"sixtieth", 60},  {"seventieth", 70}, {"eightieth", 80}, {"ninetieth", 90},
    };
    return table;
}

const WordTable<std::int64_t>& ORDINAL_SCALES() {
    static const WordTable<std::int64_t> table{
        {"hundredth", 100}, {"thousandth", 1'000}, {"millionth", 1'000'000}, {"billionth", 1'000'000'000},
    };
    return table;
}

std::string written(std::int64_t value) { return toDecimal(value) + std::string(ordinalSuffix(value)); }

// The last word of `text`: what follows its last White_Space character, trailing ones trimmed.
std::string_view lastWord(std::string_view text) {
    const std::string_view trimmed = trim(text);
    std::size_t start = trimmed.size();
    while (start > 0) {
        std::size_t previous = start - 1;
        while (previous > 0 && (static_cast<unsigned char>(trimmed[previous]) & 0xC0U) == 0x80U) --previous;
        if (whiteSpaceLength(trimmed, previous) != 0) break;
        start = previous;
    }
    return trimmed.substr(start);
}

bool isOrdinalWord(std::string_view lower) {
    return ORDINAL_ONES().contains(lower) || ORDINAL_TENS().contains(lower) || ORDINAL_SCALES().contains(lower);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    // Lowercasing maps each word on its own, so the last word can be judged first: most texts
    // do not end in an ordinal word.
    std::array<char, 12> buffer{};  // "seventeenth"
    const std::string_view typedLast = lastWord(text);
    const auto asciiLast = asciiLowercaseInto(typedLast, buffer);
    if (!(asciiLast ? isOrdinalWord(*asciiLast) : isOrdinalWord(lowercase(typedLast)))) return std::nullopt;
    const std::string lower = lowercase(text);
    const auto words = splitWhitespace(lower);
    if (words.empty()) return std::nullopt;

    const std::string_view last = words.back();
    bool isScale = false;
    auto ordinal = ORDINAL_ONES().find(last);
    if (!ordinal) ordinal = ORDINAL_TENS().find(last);
    if (!ordinal) {
        ordinal = ORDINAL_SCALES().find(last);
        isScale = ordinal.has_value();
    }
    if (!ordinal) return std::nullopt;
    if (words.size() == 1) return written(*ordinal);

    // The words before the ordinal word, as one text for the cardinal reading. In «one hundred
    // and first» the "and" after "hundred" or a scale word joins the ordinal word to the number.
    const bool joinedByAnd = words.size() >= 3 && words[words.size() - 2] == "and" &&
                             cardinal::SCALES().contains(words[words.size() - 3]);
    const std::string_view end = joinedByAnd ? words[words.size() - 2] : last;
    const std::string_view before(lower.data(), static_cast<std::size_t>(end.data() - lower.data()));
    const auto number = cardinal::words_to_number(before);
    if (!number || *number > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    const auto n = static_cast<std::int64_t>(*number);

    std::int64_t value = 0;
    if (isScale) {
        if (__builtin_mul_overflow(n, *ordinal, &value)) return std::nullopt;
    } else {
        // «twenty first» but not «twenty eleventh» nor «one second».
        const std::int64_t unit = *ordinal < 10 ? 10 : 100;
        if (n % unit != 0 || __builtin_add_overflow(n, *ordinal, &value)) return std::nullopt;
    }
    return written(value);
}

}  // namespace textnorm::itn::ordinal
