#include "textnorm/tn/Address.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "textnorm/Text.hpp"
#include "textnorm/tn/Date.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"
#include "textnorm/tn/Ordinal.hpp"

namespace textnorm::tn::address {

const WordTable<std::string_view>& SUFFIX() {
    static const WordTable<std::string_view> table{
        {"st", "Street"},    {"ave", "Avenue"},   {"blvd", "Boulevard"}, {"rd", "Road"},
        {"dr", "Drive"},     {"ln", "Lane"},      {"ct", "Court"},       {"pl", "Place"},
        {"ter", "Terrace"},  {"cir", "Circle"},   {"way", "Way"},        {"pkwy", "Parkway"},
        {"hwy", "Highway"},  {"expy", "Expressway"}, {"sq", "Square"},   {"trl", "Trail"},
    };
    return table;
}

const WordTable<std::string_view>& DIRECTIONAL() {
    static const WordTable<std::string_view> table{
        {"N", "North"},      {"S", "South"},      {"E", "East"},         {"W", "West"},
        {"NE", "Northeast"}, {"NW", "Northwest"}, {"SE", "Southeast"},   {"SW", "Southwest"},
    };
    return table;
}

const WordTable<std::string_view>& STATE() {
    static const WordTable<std::string_view> table{
        {"AL", "Alabama"},        {"AK", "Alaska"},         {"AZ", "Arizona"},        {"AR", "Arkansas"},
        {"CA", "California"},     {"CO", "Colorado"},       {"CT", "Connecticut"},    {"DE", "Delaware"},
        {"FL", "Florida"},        {"GA", "Georgia"},        {"HI", "Hawaii"},         {"ID", "Idaho"},
        {"IL", "Illinois"},       {"IN", "Indiana"},        {"IA", "Iowa"},           {"KS", "Kansas"},
        {"KY", "Kentucky"},       {"LA", "Louisiana"},      {"ME", "Maine"},          {"MD", "Maryland"},
        {"MA", "Massachusetts"},  {"MI", "Michigan"},       {"MN", "Minnesota"},      {"MS", "Mississippi"},
        {"MO", "Missouri"},       {"MT", "Montana"},        {"NE", "Nebraska"},       {"NV", "Nevada"},
        {"NH", "New Hampshire"},  {"NJ", "New Jersey"},     {"NM", "New Mexico"},     {"NY", "New York"},
        {"NC", "North Carolina"}, {"ND", "North Dakota"},   {"OH", "Ohio"},           {"OK", "Oklahoma"},
        {"OR", "Oregon"},         {"PA", "Pennsylvania"},   {"RI", "Rhode Island"},   {"SC", "South Carolina"},
        {"SD", "South Dakota"},   {"TN", "Tennessee"},      {"TX", "Texas"},          {"UT", "Utah"},
        {"VT", "Vermont"},        {"VA", "Virginia"},       {"WA", "Washington"},     {"WV", "West Virginia"},
        {"WI", "Wisconsin"},      {"WY", "Wyoming"},
    };
    return table;
}

namespace {

// What follows the suffix from its comma on: states expanded, ZIP codes read digit by digit.
std::string placeWord(std::string_view word) {
    if (const auto state = STATE().find(word)) return std::string(*state);
    if (word.size() == 5 && isDigitRun(word)) return spell_digits(word);
    return std::string(word);
}

// Words no street is named with.
bool isFunctionWord(std::string_view lower) {
    static const WordTable<bool> words{
        {"a", true},   {"an", true},  {"the", true},  {"of", true},   {"on", true},   {"in", true},
        {"at", true},  {"to", true},  {"for", true},  {"and", true},  {"or", true},   {"my", true},
        {"your", true}, {"our", true}, {"his", true}, {"her", true},  {"their", true}, {"its", true},
        {"is", true},  {"was", true}, {"by", true},   {"from", true}, {"with", true},
    };
    return words.contains(lower);
}

// "62704" or "62704-1234".
bool isZipCode(std::string_view word) {
    if (word.size() == 10 && word[5] == '-') return isDigitRun(word.substr(0, 5)) && isDigitRun(word.substr(6));
    return word.size() == 5 && isDigitRun(word);
}

// A word that closes a sentence: it ends in "!", "?" or ".", save a short abbreviation such as
// "St." or "Mt." in «St. Louis».
bool endsSentence(std::string_view word) {
    if (word.ends_with('!') || word.ends_with('?')) return true;
    if (!word.ends_with('.')) return false;
    const std::string_view stem = word.substr(0, word.size() - 1);
    const bool shortAbbreviation = !stem.empty() && stem.size() <= 3 && isAsciiUpper(stem.front()) &&
                                   std::all_of(stem.begin() + 1, stem.end(), isAsciiLower);
    return !shortAbbreviation;
}

// Whether the words after the suffix's comma can all belong to the address. It ends with its
// ZIP code, with a state that no ZIP code follows, or with the end of a sentence; a span that
// runs on past that end is text after an address, which the driver then reads on its own.
bool isPlaceTail(std::span<const std::string_view> tail) {
    for (std::size_t k = 0; k + 1 < tail.size(); ++k) {
        const std::string_view word = tail[k];
        if (isZipCode(word) || endsSentence(word)) return false;
        if (STATE().find(word) && !isZipCode(tail[k + 1])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> read_house_number(std::string_view word) {
    if (!isDigitRun(word)) return std::nullopt;
    const auto value = parseUInt32(word);
    if (!value) return std::nullopt;
    const std::string year = date::verbalize_year(*value);
    std::string out;
    for (const std::string_view spoken : splitWhitespace(year)) {
        if (!out.empty()) out += ' ';
        out += spoken == "oh" ? "zero" : spoken;
    }
    return out;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty() || !(isAsciiLetter(trimmed.back()) || isAsciiDigit(trimmed.back()))) return std::nullopt;
    if (!isAsciiDigit(trimmed.front())) return std::nullopt;  // the house number comes first
    std::string spaced;
    for (const char c : trimmed) {
        if (c == ',') {
            spaced += " , ";
        } else {
            spaced += c;
        }
    }
    const std::vector<std::string_view> words = splitWhitespace(spaced);
    if (words.size() < 2) return std::nullopt;
    auto house = read_house_number(words[0]);
    if (!house) return std::nullopt;

    std::vector<std::string> pieces{std::move(*house)};
    std::size_t k = 1;
    if (const auto direction = DIRECTIONAL().find(words[1])) {
        pieces.emplace_back(*direction);
        k = 2;
    }
    bool suffixFound = false;
    constexpr std::size_t longestName = 4;
    for (std::size_t nameWords = 0; k < words.size() && !suffixFound; ++k) {
        const std::string_view word = words[k];
        if (word == ",") return std::nullopt;
        // Suffixes and function words are short and ASCII; a longer word is neither.
        std::array<char, 8> buffer{};
        const std::string_view lower = asciiLowercaseInto(word, buffer).value_or("");
        if (const auto suffix = nameWords > 0 ? SUFFIX().find(lower) : std::nullopt) {
            pieces.emplace_back(*suffix);
            suffixFound = true;
            continue;
        }
        // A street has a name of a few words, none of which a sentence is made of: «2 bags of
        // ice on your way» is none.
        if (++nameWords > longestName || SUFFIX().contains(lower) || isFunctionWord(lower)) return std::nullopt;
        if (auto ordinal = ordinal::parse(word)) {
            pieces.push_back(std::move(*ordinal));
        } else {
            pieces.emplace_back(word);
        }
    }
    if (!suffixFound) return std::nullopt;
    if (k < words.size()) {
        if (words[k] != "," || !isPlaceTail(std::span(words).subspan(k))) return std::nullopt;
        for (; k < words.size(); ++k) pieces.push_back(placeWord(words[k]));
    }

    std::string out;
    for (const std::string& piece : pieces) {
        if (!out.empty() && piece != ",") out += ' ';
        out += piece;
    }
    return out;
}

}  // namespace textnorm::tn::address
