/*
 * Builds number words by splitting a value into groups of thousands. `number_to_words` and
 * `number_to_words_and` walk the scales from the largest down, take the count of each, and leave
 * the remainder for the next; `chunk_to_words` words one group and `appendPart` keeps single
 * spaces between the pieces. Ordinals are made from finished cardinal words, not from the number,
 * by replacing the last word.
 */
#include "textnorm/tn/NumberWords.hpp"

#include <array>
#include <vector>

#include "textnorm/Text.hpp"
#include "textnorm/WordTable.hpp"
#include "textnorm/tn/Digits.hpp"

namespace textnorm::tn {

namespace {

constexpr std::array<std::string_view, 20> SMALL_WORDS{
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen",
};

// Indexed by the tens digit; 0 and 1 have no tens word.
constexpr std::array<std::string_view, 10> TENS_WORDS{
    "", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety",
};

// A power of a thousand and its word. Each value is 1000 times the next, so after one scale is
// taken the count for the next stays below 1000.
struct NumberScale {
    std::uint64_t value;
    std::string_view word;
};

// Largest first, the order in which they are tried.
constexpr std::array<NumberScale, 6> NUMBER_SCALES{{
    {1'000'000'000'000'000'000ULL, "quintillion"},
    {1'000'000'000'000'000ULL, "quadrillion"},
    {1'000'000'000'000ULL, "trillion"},
    {1'000'000'000ULL, "billion"},
    {1'000'000ULL, "million"},
    {1'000ULL, "thousand"},
}};

// Two thousand quintillions: the first count of quintillions without words.
const UInt128 wordsAndLimit = UInt128{2000} * NUMBER_SCALES.front().value;

// Appends `part` to `out` with one space between them.
void appendPart(std::string& out, std::string_view part) {
    // Skipping an empty part avoids a doubled or trailing space, as when `chunk_to_words` returns
    // nothing for 0.
    if (part.empty()) return;
    if (!out.empty()) out += ' ';
    out += part;
}

// Callers skip scales larger than the value, so `count` is at least 1; a zero would leave the
// scale word standing alone.
void appendScaled(std::string& out, std::uint32_t count, const NumberScale& scale) {
    appendPart(out, chunk_to_words(count));
    appendPart(out, scale.word);
}

// Holds only words that end a cardinal and have an entry here; «zero», «quadrillion» and
// «quintillion» are absent and take the plain "th" in `cardinal_to_ordinal`.
const WordTable<std::string_view>& ORDINAL_WORDS() {
    static const WordTable<std::string_view> table{
        {"one", "first"},          {"two", "second"},         {"three", "third"},
        {"four", "fourth"},        {"five", "fifth"},         {"six", "sixth"},
        {"seven", "seventh"},      {"eight", "eighth"},       {"nine", "ninth"},
        {"ten", "tenth"},          {"eleven", "eleventh"},    {"twelve", "twelfth"},
        {"thirteen", "thirteenth"}, {"fourteen", "fourteenth"}, {"fifteen", "fifteenth"},
        {"sixteen", "sixteenth"},  {"seventeen", "seventeenth"}, {"eighteen", "eighteenth"},
        {"nineteen", "nineteenth"}, {"twenty", "twentieth"},  {"thirty", "thirtieth"},
        {"forty", "fortieth"},     {"fifty", "fiftieth"},     {"sixty", "sixtieth"},
        {"seventy", "seventieth"}, {"eighty", "eightieth"},   {"ninety", "ninetieth"},
        {"hundred", "hundredth"},  {"thousand", "thousandth"}, {"million", "millionth"},
        {"billion", "billionth"},  {"trillion", "trillionth"},
    };
    return table;
}

}  // namespace

std::string chunk_to_words(std::uint32_t n) {
    std::string out;
    if (n >= 100) {
        const std::uint32_t hundreds = n / 100;
        // Groups never reach 2000; past it the hundreds are read as a group of their own
        // rather than indexing past the small words.
        out = hundreds < SMALL_WORDS.size() ? std::string(SMALL_WORDS[hundreds]) : chunk_to_words(hundreds);
        appendPart(out, "hundred");
    }
    const std::uint32_t rest = n % 100;
    // From 20 up a tens word and perhaps a unit are needed: 342 leaves 42, «forty» and «two».
    // Below 20 one word does, and 0 adds nothing, so 1500 ends at «fifteen hundred».
    if (rest >= 20) {
        appendPart(out, TENS_WORDS[rest / 10]);
        if (rest % 10 != 0) appendPart(out, SMALL_WORDS[rest % 10]);
    } else if (rest != 0) {
        appendPart(out, SMALL_WORDS[rest]);
    }
    return out;
}

std::string number_to_words(std::int64_t n) {
    if (n == 0) return "zero";
    // The magnitude through the unsigned type, so the most negative value has one.
    std::uint64_t m = n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::string out;
    for (const NumberScale& scale : NUMBER_SCALES) {
        if (m < scale.value) continue;
        // The count fits 32 bits: a 64-bit magnitude holds at most 9 quintillions, and the later
        // counts are below 1000. For 12345 it is 12, leaving 345.
        appendScaled(out, static_cast<std::uint32_t>(m / scale.value), scale);
        m %= scale.value;
    }
    if (m != 0) appendPart(out, chunk_to_words(static_cast<std::uint32_t>(m)));
    return n < 0 ? "minus " + out : out;
}

std::optional<std::string> number_to_words_and(UInt128 n) {
    // Must come before the narrowing cast below. Under this limit the count of quintillions is at
    // most 1999, which `chunk_to_words` reads as a single group.
    if (n >= wordsAndLimit) return std::nullopt;
    if (n == 0) return "zero";
    std::string out;
    for (const NumberScale& scale : NUMBER_SCALES) {
        if (n < scale.value) continue;
        const UInt128 count = n / scale.value;
        // Groups before the last go through `chunk_to_words` and so get no "and": 105000 is «one
        // hundred five thousand».
        appendScaled(out, static_cast<std::uint32_t>(count), scale);
        n -= count * scale.value;
    }
    // Less than 1000 is left here, so `last / 100` is between 1 and 9 in the branch below. 342
    // gives «three», «hundred and», «forty two».
    const auto last = static_cast<std::uint32_t>(n);
    if (last >= 100) {
        appendPart(out, SMALL_WORDS[last / 100]);
        if (last % 100 == 0) {
            appendPart(out, "hundred");
        } else {
            appendPart(out, "hundred and");
            appendPart(out, chunk_to_words(last % 100));
        }
    } else if (last != 0) {
        appendPart(out, chunk_to_words(last));
    }
    return out;
}

std::string spell_digits(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (isAsciiDigit(c)) appendPart(out, SMALL_WORDS[static_cast<std::size_t>(c - '0')]);
    }
    return out;
}

std::string cardinal_to_ordinal(std::string_view text) {
    const std::vector<std::string_view> words = splitWhitespace(text);
    if (words.empty()) return std::string(text);
    const auto ordinal = ORDINAL_WORDS().find(words.back());
    // The suffix is added to the text as given, so its spacing is kept here, while the path below
    // joins the words again with single spaces.
    if (!ordinal) return std::string(text) + "th";
    std::string out;
    for (std::size_t k = 0; k + 1 < words.size(); ++k) appendPart(out, words[k]);
    appendPart(out, *ordinal);
    return out;
}

// The sign is just a leading word, so -21 passes through as «minus twenty one» and becomes «minus
// twenty first».
std::string number_to_ordinal_words(std::int64_t n) { return cardinal_to_ordinal(number_to_words(n)); }

}  // namespace textnorm::tn
