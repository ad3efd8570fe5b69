#include "textnorm/itn/Whitelist.hpp"

#include <array>
#include <bitset>
#include <utility>

#include "textnorm/Text.hpp"
#include "textnorm/Utf8.hpp"
#include "textnorm/WordTable.hpp"

namespace textnorm::itn::whitelist {

namespace {

struct Replacement {
    std::string_view spoken;
    std::string_view written;
    bool wholeSpan;
    // A title, abbreviated only before a name: «doctor patel», not «see a doctor».
    bool title = false;
};

// In the order they are tried.
constexpr std::array<Replacement, 12> REPLACEMENTS{{
    {"l g a eleven fifty", "LGA 1150", false},
    {"p c i e x eight", "PCIe x8", true},
    {"s and p five hundred", "S&P 500", false},
    {"seven eleven", "7-eleven", false},
    {"cat five e", "CAT5e", true},
    {"c u d n n", "cuDNN", true},
    {"r t x", "RTX", true},
    {"for example", "e.g.", false},
    {"doctor", "dr.", false, true},
    {"misses", "mrs.", false, true},
    {"mister", "mr.", false, true},
    {"saint", "st.", false, true},
}};

// Sayings with numbers in them, read in sentences only, where the whole saying was said: each
// number alone would be a count («twenty four seven» is no 24 and 7).
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> SAYINGS{{
    {"twenty four seven", "24/7"},
    {"twenty twenty vision", "20/20 vision"},
    {"twenty twenty hindsight", "20/20 hindsight"},
    {"fifty fifty", "50/50"},
    {"catch twenty two", "catch-22"},
}};

// Words after which a title word is a plain noun («the doctor», «my doctor»).
bool isDeterminer(std::string_view lower) {
    static const WordTable<bool> words{
        {"a", true},     {"an", true},   {"the", true},   {"my", true},  {"your", true}, {"his", true},
        {"her", true},   {"our", true},  {"their", true}, {"its", true}, {"this", true}, {"that", true},
        {"every", true}, {"each", true}, {"any", true},   {"no", true},  {"some", true},
    };
    return words.contains(lower);
}

// Words that no name is: «the doctor said», «doctor and nurse», «saint of».
bool isFunctionWord(std::string_view lower) {
    static const WordTable<bool> words{
        {"and", true},   {"or", true},    {"of", true},    {"to", true},    {"in", true},     {"on", true},
        {"at", true},    {"for", true},   {"is", true},    {"was", true},   {"will", true},   {"said", true},
        {"says", true},  {"can", true},   {"could", true}, {"would", true}, {"should", true}, {"'", true},
    };
    return isDeterminer(lower) || words.contains(lower);
}

bool isWordCharacterBefore(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) --start;
    return whiteSpaceLength(text, start) == 0;
}

// The lowercase word that ends just before byte `at` of `lower` (after White_Space), or empty.
std::string_view wordBefore(std::string_view lower, std::size_t at) {
    const std::string_view head = trimEnd(lower.substr(0, at));
    const auto words = splitWhitespace(head);
    return words.empty() ? std::string_view() : words.back();
}

// The lowercase word that starts after byte `at` of `lower` (after White_Space), or empty.
std::string_view wordAfter(std::string_view lower, std::size_t at) {
    const auto words = splitWhitespace(lower.substr(at));
    return words.empty() ? std::string_view() : words.front();
}

bool standsBeforeAName(std::string_view lowerBefore, std::string_view lowerName);

// Whether the key found at [at, end) of the lowercased working text is replaced: a whole word
// or words, and a title only where a name follows it and no determiner stands before it.
bool replacesAt(std::string_view lower, std::size_t at, std::size_t end, const Replacement& replacement) {
    if (isWordCharacterBefore(lower, at)) return false;
    if (end < lower.size() && whiteSpaceLength(lower, end) == 0) return false;
    return !replacement.title || standsBeforeAName(wordBefore(lower, at), wordAfter(lower, end));
}

// Whether a title stands where a name is meant: after no determiner, and before a name (a word
// of letters that is no function word) or at the end of the text.
bool standsBeforeAName(std::string_view lowerBefore, std::string_view lowerName) {
    if (isDeterminer(lowerBefore)) return false;
    if (lowerName.empty()) return true;
    const auto first = static_cast<unsigned char>(lowerName.front());
    return ((first >= 'a' && first <= 'z') || first >= 0x80U) && !isFunctionWord(lowerName);
}

std::string withInitialOf(std::string_view typed, std::string_view written) {
    return isUpperCaseLetter(utf8::firstCodePoint(typed)) ? uppercaseFirst(written) : std::string(written);
}

}  // namespace

std::optional<std::string> parse_phrase(std::string_view text, std::string_view before, std::string_view after) {
    // Every phrase is ASCII, and the only letter beyond ASCII that lowercases into it is the
    // Kelvin sign, to a "k" no phrase holds: the span compares in ASCII letter case.
    const std::string_view typed = trim(text);
    // Most spans have a length no phrase has.
    static const std::bitset<32> lengths = [] {
        std::bitset<32> bits;
        for (const Replacement& replacement : REPLACEMENTS) bits.set(replacement.spoken.size());
        for (const auto& saying : SAYINGS) bits.set(saying.first.size());
        return bits;
    }();
    if (typed.size() >= lengths.size() || !lengths.test(typed.size())) return std::nullopt;
    for (const Replacement& replacement : REPLACEMENTS) {
        if (!equalsIgnoringAsciiCase(typed, replacement.spoken)) continue;
        if (replacement.title && !standsBeforeAName(lowercase(before), lowercase(after))) return std::nullopt;
        return replacement.wholeSpan ? std::string(replacement.written) : withInitialOf(typed, replacement.written);
    }
    for (const auto& [spoken, written] : SAYINGS) {
        if (equalsIgnoringAsciiCase(typed, spoken)) return withInitialOf(typed, written);
    }
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string lower = lowercase(text);
    const std::string_view trimmedLower = trim(lower);
    std::string working(text);
    bool met = false;
    for (const Replacement& replacement : REPLACEMENTS) {
        if (replacement.wholeSpan) {
            if (trimmedLower == replacement.spoken) return std::string(replacement.written);
            continue;
        }
        if (lower.find(replacement.spoken) == std::string::npos) continue;
        // The first occurrence in the working text, whose earlier replacements may have moved
        // or removed it, that stands as words of their own; letters compare without regard
        // to case.
        const LowercasedText folded = lowercaseWithOrigins(working);
        std::size_t at = folded.text.find(replacement.spoken);
        while (at != std::string::npos && !replacesAt(folded.text, at, at + replacement.spoken.size(), replacement)) {
            at = folded.text.find(replacement.spoken, at + 1);
        }
        if (at == std::string::npos) continue;
        met = true;
        const auto [begin, end] = folded.typedRange(at, at + replacement.spoken.size());
        working.replace(begin, end - begin, withInitialOf(std::string_view(working).substr(begin), replacement.written));
    }
    if (!met) return std::nullopt;
    return working;
}

}  // namespace textnorm::itn::whitelist
