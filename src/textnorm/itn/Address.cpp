#include "textnorm/itn/Address.hpp"

#include <array>
#include <span>
#include <vector>

#include "textnorm/Int128.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/WordTable.hpp"
#include "textnorm/itn/Cardinal.hpp"
#include "textnorm/itn/Context.hpp"
#include "textnorm/itn/Ordinal.hpp"

namespace textnorm::itn::address {

namespace {

using Words = std::vector<std::string_view>;

// The words that end a street's name, in the singular: «three park avenues» is a count.
bool isStreetWord(std::string_view lower) {
    static const WordTable<bool> words{
        {"street", true},  {"avenue", true},  {"road", true},    {"boulevard", true}, {"lane", true},
        {"drive", true},   {"way", true},     {"place", true},   {"court", true},     {"parkway", true},
        {"terrace", true}, {"circle", true},  {"plaza", true},   {"square", true},    {"trail", true},
        {"highway", true}, {"crescent", true}, {"alley", true},  {"st", true},        {"ave", true},
        {"rd", true},      {"blvd", true},
    };
    return words.contains(lower);
}

// Streets named without a street word.
bool isStreetOfItsOwn(std::string_view lower) { return lower == "broadway"; }

bool isCompassWord(std::string_view lower) {
    return lower == "north" || lower == "south" || lower == "east" || lower == "west";
}

// Words that no street is named with: a sentence goes on through them («two of the main
// roads»).
bool isFunctionWord(std::string_view lower) {
    static const WordTable<bool> words{
        {"a", true},    {"an", true},   {"the", true},  {"and", true},   {"or", true},   {"of", true},
        {"to", true},   {"in", true},   {"on", true},   {"at", true},    {"for", true},  {"from", true},
        {"with", true}, {"by", true},   {"my", true},   {"your", true},  {"our", true},  {"their", true},
        {"his", true},  {"her", true},  {"its", true},  {"this", true},  {"that", true}, {"is", true},
        {"was", true},  {"are", true},  {"were", true}, {"be", true},    {"more", true}, {"other", true},
    };
    return words.contains(lower);
}

bool isLetters(std::string_view word) {
    for (const char c : word) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'')) return false;
    }
    return !word.empty();
}

bool isHouseNumberWord(std::string_view lower) {
    return context::isTimeOrDigitWord(lower) || lower == "hundred" || lower == "thousand";
}

// The name of a street: one to four words of letters, none a function word, a number word or
// a street word; an ordinal of several words («forty second») is written in digits.
std::optional<std::string> streetName(const Words& typed, const Words& lower) {
    if (lower.empty() || lower.size() > 4) return std::nullopt;
    if (const auto ordinal = lower.size() > 1 ? ordinal::parse(joinWords(lower)) : std::nullopt) return ordinal;
    for (const std::string_view word : lower) {
        if (!isLetters(word) || isFunctionWord(word) || isStreetWord(word) || isHouseNumberWord(word) ||
            cardinal::SCALES().contains(word)) {
            return std::nullopt;
        }
    }
    return joinWords(typed);
}

// Whether the last words of a span may end an address: a street word, a street of its own,
// or a compass word before a name. Most spans end otherwise and need no closer look.
bool mayEndAnAddress(std::string_view text) {
    const std::size_t space = text.find_last_of(" \t");
    if (space == std::string_view::npos) return false;
    std::array<char, 10> buffer{};
    const std::string_view last = asciiLowercaseInto(text.substr(space + 1), buffer).value_or("");
    if (isStreetWord(last) || isStreetOfItsOwn(last)) return true;
    const std::size_t before = text.find_last_of(" \t", space - 1);
    return before != std::string_view::npos &&
           isCompassWord(asciiLowercaseInto(text.substr(before + 1, space - before - 1), buffer).value_or(""));
}

}  // namespace

std::optional<std::string> parse(std::string_view text, bool endsAClause) {
    if (!mayEndAnAddress(text)) return std::nullopt;
    const Words typed = splitWhitespace(text);
    const std::string lowerText = lowercase(text);
    const Words lower = splitWhitespace(lowerText);
    if (lower.size() < 2 || typed.size() != lower.size()) return std::nullopt;
    constexpr std::size_t longestHouseNumber = 5;  // «twelve thousand three hundred forty five»
    std::size_t numberEnd = 0;
    while (numberEnd < lower.size() && numberEnd < longestHouseNumber && isHouseNumberWord(lower[numberEnd])) ++numberEnd;
    if (numberEnd == 0 || numberEnd == lower.size()) return std::nullopt;
    // «forty second street» is 42nd Street, no house number forty on Second Street.
    if (cardinal::TENS().contains(lower[numberEnd - 1]) &&
        ordinal::parse(std::string(lower[numberEnd - 1]) + " " + std::string(lower[numberEnd]))) {
        return std::nullopt;
    }
    const auto number = cardinal::words_to_number_aviation(joinWords(std::span(lower).first(numberEnd)));
    if (!number || *number < 1 || *number > 99'999) return std::nullopt;
    std::string written = toDecimal(*number);

    std::size_t at = numberEnd;
    const std::string_view last = lower.back();
    const bool compass = isCompassWord(lower[at]);
    if (lower.size() == at + 1 && isStreetOfItsOwn(last)) return written + " " + std::string(typed[at]);
    std::size_t nameEnd = lower.size();
    if (isStreetWord(last)) {
        --nameEnd;
    } else if (!(compass && endsAClause && lower.size() == at + 2)) {
        return std::nullopt;
    }
    if (compass) {
        written += " ";
        written += typed[at];
        ++at;
    }
    const auto nameWords = [&](const Words& words) {
        return Words(words.begin() + static_cast<std::ptrdiff_t>(at), words.begin() + static_cast<std::ptrdiff_t>(nameEnd));
    };
    const auto name = streetName(nameWords(typed), nameWords(lower));
    if (!name) return std::nullopt;
    written += " " + *name;
    if (nameEnd < lower.size()) written += " " + std::string(typed.back());
    return written;
}

}  // namespace textnorm::itn::address
