#include "sonwright/tts/quortts/g2p/QuorTtsEnglishNormalizer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "sonwright/shared/UnicodeCharacter.hpp"

namespace sonwright {
namespace {

// The typographic quotes are paired first (pairQuotes); these map what is left.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kPunctuationReplacements{{
    {"\uFF0C", ","},
    {"\u3002", "."},
    {"\uFF01", "!"},
    {"\uFF1F", "?"},
    {"\uFF1B", ";"},
    {"\uFF1A", ":"},
    {"\u3001", ","},
    {"\u2018", "'"},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2019", "'"},
    {"\u22EF", "\u2026"},
    {"\u00B7\u00B7\u00B7", "\u2026"},
    {"\u30FB\u30FB\u30FB", "\u2026"},
    {"...", "\u2026"},
}};

// How an abbreviation's full stop and neighbours decide its reading.
enum class AbbreviationKind {
    plain,     // its full stop goes before a lower-case word or a number ("etc. and", "Acme Inc. is")
    title,     // stands before a name, so its full stop goes before a capital too ("Mr. Smith")
    dated,     // a month or weekday: read only capitalised with its full stop, before a number or
               // a lower-case word ("Jan. 5", "Mon., Jan. 5")
    numbered,  // read only with its full stop before a number ("No. 1"); otherwise the word
};

struct Abbreviation {
    std::string_view written;  // lower case
    std::string_view spoken;
    AbbreviationKind kind;
};

constexpr std::array<Abbreviation, 57> kAbbreviations{{
    {"mrs", "missus", AbbreviationKind::title},
    {"mr", "mister", AbbreviationKind::title},
    {"ms", "ms", AbbreviationKind::title},
    {"dr", "doctor", AbbreviationKind::title},
    {"st", "saint", AbbreviationKind::title},
    {"co", "company", AbbreviationKind::plain},
    {"jr", "junior", AbbreviationKind::plain},
    {"maj", "major", AbbreviationKind::title},
    {"gen", "general", AbbreviationKind::title},
    {"drs", "doctors", AbbreviationKind::title},
    {"rev", "reverend", AbbreviationKind::title},
    {"lt", "lieutenant", AbbreviationKind::title},
    {"hon", "honorable", AbbreviationKind::title},
    {"sgt", "sergeant", AbbreviationKind::title},
    {"capt", "captain", AbbreviationKind::title},
    {"esq", "esquire", AbbreviationKind::plain},
    {"ltd", "limited", AbbreviationKind::plain},
    {"inc", "incorporated", AbbreviationKind::plain},
    {"col", "colonel", AbbreviationKind::title},
    {"ft", "fort", AbbreviationKind::title},
    {"etc", "et cetera", AbbreviationKind::plain},
    {"btw", "by the way", AbbreviationKind::plain},
    {"corp", "corporation", AbbreviationKind::plain},
    {"dept", "department", AbbreviationKind::plain},
    {"bros", "brothers", AbbreviationKind::plain},
    {"ave", "avenue", AbbreviationKind::plain},
    {"blvd", "boulevard", AbbreviationKind::plain},
    {"rd", "road", AbbreviationKind::plain},
    {"lbs", "pounds", AbbreviationKind::plain},
    {"sen", "senator", AbbreviationKind::title},
    {"gov", "governor", AbbreviationKind::title},
    {"prof", "professor", AbbreviationKind::title},
    {"mt", "mount", AbbreviationKind::title},
    {"vs", "versus", AbbreviationKind::title},
    {"approx", "approximately", AbbreviationKind::plain},
    {"no", "number", AbbreviationKind::numbered},
    {"jan", "January", AbbreviationKind::dated},
    {"feb", "February", AbbreviationKind::dated},
    {"mar", "March", AbbreviationKind::dated},
    {"apr", "April", AbbreviationKind::dated},
    {"jun", "June", AbbreviationKind::dated},
    {"jul", "July", AbbreviationKind::dated},
    {"aug", "August", AbbreviationKind::dated},
    {"sep", "September", AbbreviationKind::dated},
    {"sept", "September", AbbreviationKind::dated},
    {"oct", "October", AbbreviationKind::dated},
    {"nov", "November", AbbreviationKind::dated},
    {"dec", "December", AbbreviationKind::dated},
    {"mon", "Monday", AbbreviationKind::dated},
    {"tue", "Tuesday", AbbreviationKind::dated},
    {"tues", "Tuesday", AbbreviationKind::dated},
    {"wed", "Wednesday", AbbreviationKind::dated},
    {"thu", "Thursday", AbbreviationKind::dated},
    {"thurs", "Thursday", AbbreviationKind::dated},
    {"fri", "Friday", AbbreviationKind::dated},
    {"sat", "Saturday", AbbreviationKind::dated},
    {"sun", "Sunday", AbbreviationKind::dated},
}};

// Initialisms written with stops that are read as words: "e.g." and "i.e.".
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kSpokenInitialisms{{
    {"eg", "for example"}, {"ie", "that is"}}};

constexpr std::array<std::pair<char, std::string_view>, 3> kSymbols{{{'&', " and "}, {'+', " plus "}, {'=', " equals "}}};

constexpr std::string_view kMinusSign = "\u2212";

// A currency sign before an amount, and the words it is read with.
struct Currency {
    std::string_view sign;
    std::string_view one;
    std::string_view many;
    std::string_view minorOne;   // empty: no minor unit, the amount is read as a decimal
    std::string_view minorMany;
};

constexpr std::array<Currency, 4> kCurrencies{{
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\u00A3", "pound", "pounds", "penny", "pence"},
    {"\u20AC", "euro", "euros", "cent", "cents"},
    {"\u00A5", "yen", "yen", "", ""},
}};


constexpr std::array<std::string_view, 20> kOnes{
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 10> kTens{"", "", "twenty", "thirty", "forty",
                                                 "fifty", "sixty", "seventy", "eighty", "ninety"};
constexpr std::array<std::pair<std::uint64_t, std::string_view>, 4> kScales{{
    {1'000'000'000'000ULL, "trillion"}, {1'000'000'000ULL, "billion"}, {1'000'000ULL, "million"}, {1'000ULL, "thousand"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIrregularOrdinals{{
    {"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
    {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The scalar that starts at `offset`, or 0 at the end.
char32_t scalarAt(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return 0;
    UChar32 scalar = 0;
    auto at = static_cast<std::int32_t>(offset);
    U8_NEXT(text.data(), at, static_cast<std::int32_t>(text.size()), scalar);
    return scalar < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar);
}

// The scalar that ends at `offset`, or 0 at the start.
char32_t scalarBefore(std::string_view text, std::size_t offset) {
    if (offset == 0) return 0;
    UChar32 scalar = 0;
    auto at = static_cast<std::int32_t>(offset);
    U8_PREV(text.data(), 0, at, scalar);
    return scalar < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar);
}

// A character of a word in the sense of a regular expression's \b: letters, digits, marks, "_".
bool isWordScalar(char32_t c) {
    if (c < 0x80) return isAsciiLetter(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c == U'_';
    return UnicodeCharacter::isLetterOrMark(c) || UnicodeCharacter::isDecimalDigit(c);
}

bool isLetterScalar(char32_t c) {
    return c < 0x80 ? isAsciiLetter(static_cast<char>(c)) : u_isalpha(static_cast<UChar32>(c)) != 0;
}

std::size_t digitRunEnd(std::string_view text, std::size_t start) {
    while (start < text.size() && isDigit(text[start])) ++start;
    return start;
}

bool startsDigitRun(std::string_view text, std::size_t at) {
    return at < text.size() && isDigit(text[at]) && (at == 0 || !isDigit(text[at - 1]));
}

// A whole run of ASCII digits as a signed 64-bit integer; nothing when empty, not all digits
// or out of range.
std::optional<std::int64_t> parseInteger(std::string_view digits) {
    if (digits.empty() || digits.front() == '-') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string replaceAllPlain(std::string text, std::string_view from, std::string_view to) {
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
        result.append(text, start, found - start);
        result.append(to);
        start = found + from.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

// ---- quotes -----------------------------------------------------------------------------------

// Single quotes that open before a word and close after one become double quotes, which the
// G2P reads as a break and never as part of a word: "'yes'" and "‘hello’" keep their words
// whole. An apostrophe with no partner stays ("don't", "the dogs' bowls", "'tis").
std::string pairQuotes(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> quotes;  // byte ranges to write as '"'
    std::optional<std::pair<std::size_t, std::size_t>> open;
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::size_t length = 0;
        bool leftMark = false;
        if (text[at] == '\'') {
            length = 1;
        } else if (text.compare(at, 3, "\u2018") == 0) {
            length = 3;
            leftMark = true;
        } else if (text.compare(at, 3, "\u2019") == 0) {
            length = 3;
        } else {
            continue;
        }
        const char32_t before = scalarBefore(text, at);
        const char32_t after = scalarAt(text, at + length);
        if (!isWordScalar(before) && (leftMark || isLetterScalar(after))) {
            open = std::pair(at, length);
        } else if (open && before != 0 && !UnicodeCharacter::isWhitespace(before) && !isWordScalar(after)) {
            quotes.push_back(*open);
            quotes.emplace_back(at, length);
            open.reset();
        }
        at += length - 1;
    }
    if (quotes.empty()) return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t from = 0;
    for (const auto& [start, length] : quotes) {
        result.append(text.substr(from, start - from));
        result += '"';
        from = start + length;
    }
    result.append(text.substr(from));
    return result;
}

// "rock 'n' roll", "rock 'n roll", "rock n' roll": the clipped "and" read ən, before the quotes
// are paired and the apostrophes taken for quotation marks around a letter.
std::string clippedAnd(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kForms{"'n'", "\u2018n\u2019", "\u2019n\u2019", "'N'",
                                                            "\u2018N\u2019", "'n", "n'"};
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto form = std::find_if(kForms.begin(), kForms.end(), [&](std::string_view f) {
            // White space on both sides: no letter or apostrophe there either.
            return text.compare(at, f.size(), f) == 0 && UnicodeCharacter::isWhitespace(scalarBefore(text, at)) &&
                   UnicodeCharacter::isWhitespace(scalarAt(text, at + f.size()));
        });
        if (form == kForms.end()) {
            result += text[at++];
            continue;
        }
        result += "an";  // its weak form is ən
        at += form->size();
    }
    return result;
}

// ---- abbreviations and initialisms -------------------------------------------------------------

// Where the full stop at `stop` (if there is one) belongs to the abbreviation before it and
// not to the end of a sentence: before a word or number glued to it, before a clause mark,
// before a lower-case word or a number, and for a title before any word.
bool stopBelongsToAbbreviation(std::string_view text, std::size_t stop, bool title) {
    if (stop >= text.size() || text[stop] != '.') return false;
    std::size_t next = stop + 1;
    if (next < text.size() && (isAsciiLetter(text[next]) || isDigit(text[next]))) return true;
    // A hyphenated word goes on after it: "U.K.-based".
    if (next + 1 < text.size() && text[next] == '-' && isAsciiLetter(text[next + 1])) return true;
    if (next < text.size() && std::string_view(",;:!?").find(text[next]) != std::string_view::npos) return true;
    // Inside brackets or quotes, before the mark that ends the sentence after them: "(approx.).".
    std::size_t closing = next;
    while (closing < text.size() && std::string_view(")]\"'").find(text[closing]) != std::string_view::npos) ++closing;
    const std::string_view marks = ".,;:!?";
    if (closing > next && closing < text.size() && marks.find(text[closing]) != std::string_view::npos) return true;
    bool spaced = false;
    while (next < text.size() && UnicodeCharacter::isWhitespace(scalarAt(text, next))) {
        next += static_cast<std::size_t>(U8_LENGTH(static_cast<UChar32>(scalarAt(text, next))));
        spaced = true;
    }
    if (!spaced || next >= text.size()) return false;
    const char32_t word = scalarAt(text, next);
    if (word < 0x80 && isDigit(static_cast<char>(word))) return true;
    if (!isLetterScalar(word)) return false;
    return title || !u_isupper(static_cast<UChar32>(word));
}

// Passes over the full stop at `at` when it belongs to the abbreviation before it, leaving a
// space so that a word glued to it ("Dr.Jones") stays apart.
void skipStop(std::string_view text, std::size_t& at, bool title, std::string& out) {
    if (!stopBelongsToAbbreviation(text, at, title)) return;
    ++at;
    if (at < text.size() && (isAsciiLetter(text[at]) || isDigit(text[at]))) out += ' ';
}

bool isCapitalisedWordAfterStop(std::string_view text, std::size_t at) {
    if (at < text.size() && text[at] == '.') ++at;
    std::size_t spaces = 0;
    while (at < text.size() && text[at] == ' ') {
        ++at;
        ++spaces;
    }
    return spaces > 0 && at < text.size() && isUpper(text[at]);
}

// "ft" after a number is the unit: "foot" after "1" or in a compound ("a 10-ft pole"), else
// "feet"; written "Ft" before a name it is "fort"; anywhere else "feet".
std::string_view feetOrFort(std::string_view text, std::size_t start, std::size_t end) {
    std::size_t before = start;
    bool hyphen = false;
    if (before > 0 && text[before - 1] == '-') {
        --before;
        hyphen = true;
    } else {
        while (before > 0 && text[before - 1] == ' ') --before;
    }
    if (before > 0 && isDigit(text[before - 1])) {
        std::size_t digits = before;
        while (digits > 0 && isDigit(text[digits - 1])) --digits;
        return hyphen || text.substr(digits, before - digits) == "1" ? "foot" : "feet";
    }
    return text[start] == 'F' && isCapitalisedWordAfterStop(text, end) ? "fort" : "feet";
}

const Abbreviation* abbreviationOf(std::string_view word) {
    if (word.size() > 6) return nullptr;
    for (const Abbreviation& abbreviation : kAbbreviations) {
        if (abbreviation.written.size() != word.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < word.size() && same; ++i) same = lower(word[i]) == abbreviation.written[i];
        if (same) return &abbreviation;
    }
    return nullptr;
}

// The first character of the next word after the full stop at `stop` and the spaces after it,
// or 0 when a mark or the end comes first. A comma between is passed over ("Mon., Jan. 5").
char nextWordStart(std::string_view text, std::size_t stop, bool passComma) {
    std::size_t at = stop + 1;
    if (passComma && at < text.size() && text[at] == ',') ++at;
    while (at < text.size() && text[at] == ' ') ++at;
    return at < text.size() ? text[at] : '\0';
}

// The first character of the word before `start`, across spaces; 0 when there is none.
char previousWordStart(std::string_view text, std::size_t start) {
    std::size_t at = start;
    while (at > 0 && text[at - 1] == ' ') --at;
    if (at == start || at == 0 || !(isAsciiLetter(text[at - 1]) || isDigit(text[at - 1]))) return '\0';
    while (at > 0 && (isAsciiLetter(text[at - 1]) || isDigit(text[at - 1]))) --at;
    return text[at];
}

// A month or weekday abbreviation is one when its full stop comes before a number, a lower-case
// word or another such abbreviation: "Jan. 5", "on Mon., Jan. 5". "I met Jan." stays a name.
bool isDatedAbbreviation(std::string_view text, std::size_t end) {
    if (end >= text.size() || text[end] != '.') return false;
    const char next = nextWordStart(text, end, true);
    if (isDigit(next) || (next >= 'a' && next <= 'z')) return true;
    std::size_t at = end + 1;
    if (at < text.size() && text[at] == ',') ++at;
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t wordEnd = at;
    while (wordEnd < text.size() && isAsciiLetter(text[wordEnd])) ++wordEnd;
    const Abbreviation* following = abbreviationOf(text.substr(at, wordEnd - at));
    return following && following->kind == AbbreviationKind::dated && wordEnd < text.size() && text[wordEnd] == '.';
}

// "St." and "Dr." after a name and not before one are a street and a drive: "Main St.", "Elm
// Dr. near the park"; before a name, or after a word that is none, a saint and a doctor.
std::string_view streetOrTitle(std::string_view text, std::size_t start, std::size_t end, const Abbreviation& title) {
    if (title.written != "st" && title.written != "dr") return title.spoken;
    const char before = previousWordStart(text, start);
    if (!(isUpper(before) || isDigit(before))) return title.spoken;
    const std::size_t stop = end < text.size() && text[end] == '.' ? end : end - 1;
    if (isUpper(nextWordStart(text, stop, false))) return title.spoken;
    return title.written == "st" ? "street" : "drive";
}

// The end of an initialism written with a stop after each of two or more single letters
// ("U.S.A.", "e.g."), starting at `start`; `start` when there is none.
std::size_t initialismEnd(std::string_view text, std::size_t start) {
    std::size_t at = start;
    std::size_t letters = 0;
    while (at + 1 < text.size() && isAsciiLetter(text[at]) && text[at + 1] == '.' &&
           (at + 2 >= text.size() || !isAsciiLetter(text[at + 2]) || (at + 3 < text.size() && text[at + 3] == '.'))) {
        ++letters;
        at += 2;
        if (at >= text.size() || !isAsciiLetter(text[at])) break;
    }
    return letters >= 2 ? at : start;
}

std::string expandAbbreviations(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 16);
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t scalar = scalarAt(text, at);
        const auto length = static_cast<std::size_t>(U8_LENGTH(static_cast<UChar32>(scalar == 0 ? U'?' : scalar)));
        if (!isWordScalar(scalar)) {
            result.append(text.substr(at, length));
            at += length;
            continue;
        }
        // A whole word: its bounds are \b on both sides.
        const std::size_t start = at;
        bool ascii = true;
        while (at < text.size() && isWordScalar(scalarAt(text, at))) {
            const char32_t c = scalarAt(text, at);
            ascii = ascii && c < 0x80 && isAsciiLetter(static_cast<char>(c));
            at += static_cast<std::size_t>(U8_LENGTH(static_cast<UChar32>(c)));
        }
        const std::string_view word = text.substr(start, at - start);
        if (!ascii) {
            result.append(word);
            continue;
        }
        if (const std::size_t end = initialismEnd(text, start); end != start) {
            std::string letters;
            for (std::size_t letter = start; letter < end; letter += 2) {
                letters += static_cast<char>(text[letter] & ~0x20);
            }
            const auto spoken = std::find_if(kSpokenInitialisms.begin(), kSpokenInitialisms.end(), [&](const auto& i) {
                return letters.size() == i.first.size() && std::equal(letters.begin(), letters.end(), i.first.begin(),
                                                                      [](char a, char b) { return lower(a) == b; });
            });
            result.append(spoken == kSpokenInitialisms.end() ? std::string_view(letters) : spoken->second);
            at = end - 1;  // the last stop, unless it belongs to the initialism
            // "e.g." and "i.e." lead into what follows them, whatever its case.
            skipStop(text, at, spoken != kSpokenInitialisms.end(), result);
            continue;
        }
        const Abbreviation* abbreviation = abbreviationOf(word);
        const bool hyphenated = (start > 0 && text[start - 1] == '-') || (at < text.size() && text[at] == '-');
        const bool stopped = at < text.size() && text[at] == '.';
        if (abbreviation && abbreviation->kind == AbbreviationKind::numbered &&
            !(stopped && isDigit(nextWordStart(text, at, false)))) {
            abbreviation = nullptr;  // "no" is a word but before a number
        }
        // Written in lower case, "sun.", "sat." and "wed." are words.
        if (abbreviation && abbreviation->kind == AbbreviationKind::dated &&
            (!isUpper(text[start]) || !isDatedAbbreviation(text, at))) {
            abbreviation = nullptr;
        }
        if (abbreviation && abbreviation->written == "ft") {
            const std::string_view spoken = feetOrFort(text, start, at);
            result.append(spoken);
            skipStop(text, at, spoken == "fort", result);
        } else if (abbreviation && !hyphenated) {
            const std::string_view spoken = streetOrTitle(text, start, at, *abbreviation);
            result.append(spoken);
            const bool title = abbreviation->kind != AbbreviationKind::plain && spoken != "street" && spoken != "drive";
            skipStop(text, at, title, result);
        } else {
            result.append(word);
            // An initial before a name: "John F. Kennedy".
            if (word.size() == 1 && isUpper(word[0]) && word != "A" && word != "I" &&
                isCapitalisedWordAfterStop(text, at) && at < text.size() && text[at] == '.') {
                skipStop(text, at, true, result);
            }
        }
    }
    return result;
}

std::string spokenSymbols(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto symbol = std::find_if(kSymbols.begin(), kSymbols.end(), [c](const auto& s) { return s.first == c; });
        if (symbol == kSymbols.end()) {
            result += c;
        } else {
            result.append(symbol->second);
        }
    }
    return result;
}

std::string cardinalMagnitude(std::uint64_t n) {
    if (n < 20) return std::string(kOnes[n]);
    if (n < 100) {
        std::string words(kTens[n / 10]);
        if (n % 10 != 0) (words += '-') += kOnes[n % 10];
        return words;
    }
    if (n < 1000) {
        std::string words = std::string(kOnes[n / 100]) + " hundred";
        if (n % 100 != 0) words += " " + cardinalMagnitude(n % 100);
        return words;
    }
    std::string words;
    const auto addPart = [&words](const std::string& part) {
        if (!words.empty()) words += ", ";
        words += part;
    };
    for (const auto& [value, name] : kScales) {
        if (n >= value) {
            addPart(cardinalMagnitude(n / value) + " " + std::string(name));
            n %= value;
        }
    }
    if (n > 0) addPart(cardinalMagnitude(n));
    return words;
}

std::string padded(const std::string& words) { return " " + words + " "; }

// ---- numbers ----------------------------------------------------------------------------------

// Each rule is one scan: it copies the text and rewrites what it recognises as it goes.
template <typename Rewrite>
std::string scanned(std::string_view text, Rewrite rewrite) {
    std::string result;
    result.reserve(text.size() + text.size() / 4);
    for (std::size_t at = 0; at < text.size();) {
        if (!rewrite(text, at, result)) result += text[at++];
    }
    return result;
}

// "-5" and "−5": a minus before a number that does not follow a word or number ("1-2" stays).
bool rewriteMinus(std::string_view text, std::size_t& at, std::string& out) {
    std::size_t length = 0;
    if (text[at] == '-') {
        length = 1;
    } else if (text.compare(at, kMinusSign.size(), kMinusSign) == 0) {
        length = kMinusSign.size();
    }
    if (length == 0 || at + length >= text.size() || !isDigit(text[at + length])) return false;
    if (isWordScalar(scalarBefore(text, at))) return false;
    out += " minus ";
    at += length;
    return true;
}

// "1,000,000": one to three digits, then groups of exactly three; "1,2,3" is a list.
bool rewriteGroupingCommas(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at)) return false;
    const std::size_t lead = digitRunEnd(text, at);
    if (lead - at > 3) return false;
    std::size_t end = lead;
    while (end + 4 <= text.size() && text[end] == ',' && digitRunEnd(text, end + 1) == end + 4) end += 4;
    if (end == lead) return false;
    std::string digits;
    for (std::size_t i = at; i < end; ++i) {
        if (text[i] != ',') digits += text[i];
    }
    // A grouped number is a count, never a year: "1,234 people" is one thousand two hundred
    // thirty-four. Digits stay for the rules of money, decimals, percentages and ordinals.
    const bool currency = std::any_of(kCurrencies.begin(), kCurrencies.end(), [&](const Currency& c) {
        return at >= c.sign.size() && text.substr(at - c.sign.size(), c.sign.size()) == c.sign;
    });
    const bool decimal = end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1]);
    const bool suffixed = end < text.size() && (isAsciiLetter(text[end]) || text[end] == '%' || text[end] == '\'');
    const std::optional<std::int64_t> value = parseInteger(digits);
    if (currency || decimal || suffixed || !value) {
        out += digits;
    } else {
        out += padded(QuorTtsEnglishNormalizer::cardinalWords(*value));
    }
    at = end;
    return true;
}

// The amount after a currency sign: the characters of `allowed` up to the last digit.
std::string_view amountAfter(std::string_view text, std::size_t start, std::string_view allowed) {
    std::size_t end = start;
    while (end < text.size() && (isDigit(text[end]) || allowed.find(text[end]) != std::string_view::npos)) ++end;
    while (end > start && !isDigit(text[end - 1])) --end;
    return text.substr(start, end - start);
}

// A number as a count, never as a year; digits beyond 64 bits are left for rewriteNumber.
std::string countWords(std::string_view digits) {
    const std::optional<std::int64_t> value = parseInteger(digits);
    return value ? QuorTtsEnglishNormalizer::cardinalWords(*value) : std::string(digits);
}

// "2.5" -> "two point five"; "3" -> "three".
std::string decimalWords(std::string_view amount) {
    const std::size_t point = amount.find('.');
    std::string words = countWords(amount.substr(0, point));
    if (point == std::string_view::npos) return words;
    words += " point";
    for (const char digit : amount.substr(point + 1)) (words += ' ') += kOnes[static_cast<std::size_t>(digit - '0')];
    return words;
}

// The scale word after an amount ("$2.5 million"): its end, or `from` when there is none.
std::size_t scaleWordEnd(std::string_view text, std::size_t from, std::string_view& scale) {
    std::size_t at = from;
    while (at < text.size() && text[at] == ' ') ++at;
    if (at == from) return from;
    for (const auto& [value, word] : kScales) {
        if (at + word.size() > text.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < word.size() && same; ++i) same = lower(text[at + i]) == word[i];
        if (same && !isWordScalar(scalarAt(text, at + word.size()))) {
            scale = word;
            return at + word.size();
        }
    }
    return from;
}

// "$5", "£1,000", "€3 billion", "¥500": the amount read with its currency after it; a scale
// word comes between ("two point five million dollars").
bool rewriteMoney(std::string_view text, std::size_t& at, std::string& out) {
    const auto currency = std::find_if(kCurrencies.begin(), kCurrencies.end(),
                                       [&](const Currency& c) { return text.compare(at, c.sign.size(), c.sign) == 0; });
    if (currency == kCurrencies.end()) return false;
    const std::size_t start = at + currency->sign.size();
    const std::string_view written = amountAfter(text, start, ".,");
    if (written.empty()) return false;
    std::string amount;
    for (const char c : written) {
        if (c != ',') amount += c;
    }
    std::string_view scale;
    const std::size_t scaleEnd = scaleWordEnd(text, start + written.size(), scale);
    const bool oneDecimalPoint = std::count(amount.begin(), amount.end(), '.') <= 1;
    if (!scale.empty() && oneDecimalPoint && amount.front() != '.') {
        out += padded(decimalWords(amount) + " " + std::string(scale) + " " + std::string(currency->many));
        at = scaleEnd;
        return true;
    }
    out += QuorTtsEnglishNormalizer::expandMoney(amount, currency->one, currency->many, currency->minorOne,
                                                 currency->minorMany);
    at = start + written.size();
    return true;
}

// "3:30" -> "three thirty", "10:05" -> "ten oh five", "3:00" -> "three o'clock" (just "three"
// before "a.m." or "pm"): an hour of one or two digits, a colon and two digits of minutes.
bool rewriteClock(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at) || (at > 0 && text[at - 1] == ':')) return false;
    const std::size_t colon = digitRunEnd(text, at);
    if (colon - at > 2 || colon + 3 > text.size() || text[colon] != ':') return false;
    if (!isDigit(text[colon + 1]) || !isDigit(text[colon + 2])) return false;
    const std::size_t end = colon + 3;
    const bool secondsFollow = end + 1 < text.size() && text[end] == ':' && isDigit(text[end + 1]);
    if (end < text.size() && (isDigit(text[end]) || secondsFollow)) return false;
    const int hour = std::stoi(std::string(text.substr(at, colon - at)));
    const int minutes = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
    if (hour > 24 || minutes > 59) return false;
    std::string words = QuorTtsEnglishNormalizer::cardinalWords(hour);
    if (minutes == 0) {
        std::size_t next = end;
        while (next < text.size() && text[next] == ' ') ++next;
        const char first = next < text.size() ? lower(text[next]) : '\0';
        const char second = next + 1 < text.size() ? lower(text[next + 1]) : '\0';
        const bool meridiem = (first == 'a' || first == 'p') && (second == 'm' || second == '.');
        if (!meridiem) words += " o'clock";
    } else if (minutes < 10) {
        words += " oh " + QuorTtsEnglishNormalizer::cardinalWords(minutes);
    } else {
        words += " " + QuorTtsEnglishNormalizer::cardinalWords(minutes);
    }
    out += padded(words);
    at = end;
    return true;
}

// "#1" -> "number one".
bool rewriteNumberSign(std::string_view text, std::size_t& at, std::string& out) {
    if (text[at] != '#' || at + 1 >= text.size() || !isDigit(text[at + 1])) return false;
    out += " number ";
    ++at;
    return true;
}

bool rewriteFraction(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at)) return false;
    const std::size_t slash = digitRunEnd(text, at);
    if (slash >= text.size() || text[slash] != '/' || slash + 1 >= text.size() || !isDigit(text[slash + 1])) return false;
    const std::size_t end = digitRunEnd(text, slash + 1);
    if (text.substr(at, end - at) == "24/7" && (end >= text.size() || text[end] != '/')) {
        out += " twenty-four seven ";  // all the time, not a fraction
        at = end;
        return true;
    }
    out += QuorTtsEnglishNormalizer::expandFraction(parseInteger(text.substr(at, slash - at)).value_or(0),
                                                    parseInteger(text.substr(slash + 1, end - slash - 1)).value_or(1));
    at = end;
    return true;
}

// "3.14" -> "3 point 1 4": the digits after the point are read one by one.
bool rewriteDecimal(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at)) return false;
    const std::size_t point = digitRunEnd(text, at);
    if (point + 1 >= text.size() || text[point] != '.' || !isDigit(text[point + 1])) return false;
    const std::size_t end = digitRunEnd(text, point + 1);
    out += ' ';
    out += countWords(text.substr(at, point - at));  // "1999.5" is no year
    out += " point";
    for (std::size_t digit = point + 1; digit < end; ++digit) (out += ' ') += text[digit];
    at = end;
    return true;
}

bool rewritePercent(std::string_view text, std::size_t& at, std::string& out) {
    if (startsDigitRun(text, at)) {
        // "1984%" is a count.
        const std::size_t end = digitRunEnd(text, at);
        const std::optional<std::int64_t> value = parseInteger(text.substr(at, end - at));
        if (end >= text.size() || text[end] != '%' || !value) return false;
        out += padded(QuorTtsEnglishNormalizer::cardinalWords(*value) + " percent");
        at = end + 1;
        return true;
    }
    if (text[at] != '%' || at == 0 || !isDigit(text[at - 1])) return false;
    out += " percent";
    ++at;
    return true;
}

bool rewriteOrdinal(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at)) return false;
    const std::size_t end = digitRunEnd(text, at);
    if (end + 2 > text.size()) return false;
    const std::string_view suffix = text.substr(end, 2);
    if (suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return false;
    out += ' ';
    out += QuorTtsEnglishNormalizer::ordinalWords(text.substr(at, end + 2 - at));
    out += ' ';
    at = end + 2;
    return true;
}

// The words of a number made plural: "ninety" -> "nineties", "six" -> "sixes".
std::string pluralWords(std::string words) {
    while (!words.empty() && words.back() == ' ') words.pop_back();
    if (words.ends_with('y')) return words.substr(0, words.size() - 1) + "ies";
    if (words.ends_with('x')) return words + "es";
    return words + "s";
}

// Decades and other plurals of numbers: "the '90s", "1990s", "1980's", "6s".
bool rewritePluralNumber(std::string_view text, std::size_t& at, std::string& out) {
    std::size_t start = at;
    if (text[at] == '\'' && at + 1 < text.size() && isDigit(text[at + 1]) && !isWordScalar(scalarBefore(text, at))) {
        ++start;
    } else if (!startsDigitRun(text, at)) {
        return false;
    }
    const std::size_t digits = digitRunEnd(text, start);
    std::size_t end = digits;
    if (text.compare(end, 2, "'s") == 0) {
        end += 2;
    } else if (end < text.size() && text[end] == 's') {
        end += 1;
    } else {
        return false;
    }
    if (isWordScalar(scalarAt(text, end))) return false;
    const std::optional<std::int64_t> value = parseInteger(text.substr(start, digits - start));
    if (!value) return false;
    out += ' ';
    out += pluralWords(QuorTtsEnglishNormalizer::expandNumber(*value).substr(1));
    out += ' ';
    at = end;
    return true;
}

// Every other digit run; one too long for a 64-bit integer is read digit by digit, with a
// pause after every three digits.
bool rewriteNumber(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at)) return false;
    const std::size_t end = digitRunEnd(text, at);
    const std::string_view digits = text.substr(at, end - at);
    if (const std::optional<std::int64_t> value = parseInteger(digits)) {
        out += QuorTtsEnglishNormalizer::expandNumber(*value);
    } else {
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && i % 3 == 0) out += ',';
            ((out += ' ') += kOnes[static_cast<std::size_t>(digits[i] - '0')]) += ' ';
        }
    }
    at = end;
    return true;
}

}  // namespace

std::string QuorTtsEnglishNormalizer::normalize(std::string_view text) {
    std::string result = pairQuotes(clippedAnd(text));
    for (const auto& [from, to] : kPunctuationReplacements) result = replaceAllPlain(std::move(result), from, to);
    return normalizeNumbers(spokenSymbols(expandAbbreviations(result)));
}

std::string QuorTtsEnglishNormalizer::normalizeNumbers(std::string_view text) {
    std::string result = scanned(text, rewriteMinus);
    for (const auto rule : {rewriteClock, rewriteNumberSign, rewriteGroupingCommas, rewriteMoney, rewriteFraction,
                            rewriteDecimal, rewritePercent, rewriteOrdinal, rewritePluralNumber, rewriteNumber}) {
        result = scanned(result, rule);
    }
    return result;
}

std::string QuorTtsEnglishNormalizer::cardinalWords(std::int64_t n) {
    if (n < 0) return "minus " + cardinalMagnitude(0 - static_cast<std::uint64_t>(n));
    return cardinalMagnitude(static_cast<std::uint64_t>(n));
}

std::string QuorTtsEnglishNormalizer::ordinalWords(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::optional<std::int64_t> value = parseInteger(text.substr(0, digits));
    if (!value) return std::string(text);
    return ordinalize(cardinalWords(*value));
}

std::string QuorTtsEnglishNormalizer::ordinalize(std::string_view words) {
    const std::size_t separator = words.find_last_of(" -");
    const std::size_t lastStart = separator == std::string_view::npos ? 0 : separator + 1;
    const std::string_view last = words.substr(lastStart);
    std::string result(words.substr(0, lastStart));
    for (const auto& [cardinal, ordinal] : kIrregularOrdinals) {
        if (last == cardinal) return result += ordinal;
    }
    if (!last.empty() && last.back() == 'y') return (result += last.substr(0, last.size() - 1)) += "ieth";
    return (result += last) += "th";
}

std::string QuorTtsEnglishNormalizer::expandNumber(std::int64_t n) {
    if (n < 1001 || n > 2999) return padded(cardinalWords(n));
    if (n == 2000) return " two thousand ";
    if (n >= 2001 && n <= 2009) return " two thousand " + cardinalWords(n % 100) + " ";
    const std::string century = cardinalWords(n / 100);
    const std::int64_t rest = n % 100;
    if (rest == 0) return " " + century + " hundred ";
    if (rest < 10) return " " + century + " oh " + cardinalWords(rest) + " ";
    return " " + century + " " + cardinalWords(rest) + " ";
}

std::string QuorTtsEnglishNormalizer::expandFraction(std::int64_t numerator, std::int64_t denominator) {
    if (numerator == 1 && denominator == 2) return " one half ";
    if (numerator == 1 && denominator == 4) return " one quarter ";
    if (denominator == 2) return " " + cardinalWords(numerator) + " halves ";
    if (denominator == 4) return " " + cardinalWords(numerator) + " quarters ";
    return " " + cardinalWords(numerator) + " " + ordinalize(cardinalWords(denominator)) + " ";
}

std::string QuorTtsEnglishNormalizer::expandDollars(std::string_view amount) {
    return expandMoney(amount, "dollar", "dollars", "cent", "cents");
}

std::string QuorTtsEnglishNormalizer::expandMoney(std::string_view amount, std::string_view one, std::string_view many,
                                                  std::string_view minorOne, std::string_view minorMany) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t point = amount.find('.', start);
        pieces.push_back(amount.substr(start, point == std::string_view::npos ? std::string_view::npos : point - start));
        if (point == std::string_view::npos) break;
        start = point + 1;
    }
    // Read as it stands: more than one point, more whole units than a 64-bit integer holds.
    if (pieces.size() > 2 || (!pieces[0].empty() && !parseInteger(pieces[0]))) {
        return " " + std::string(amount) + " " + std::string(many) + " ";
    }
    // A decimal amount of a currency without minor units, or with more than two digits of them.
    if (pieces.size() == 2 && (minorOne.empty() || pieces[1].size() > 2)) {
        return padded(decimalWords(pieces[0].empty() ? "0" + std::string(amount) : std::string(amount)) + " " +
                      std::string(many));
    }
    const std::int64_t units = parseInteger(pieces[0]).value_or(0);
    // The minor units are two digits: ".5" is fifty.
    std::int64_t minor = pieces.size() > 1 ? parseInteger(pieces[1]).value_or(0) : 0;
    if (pieces.size() > 1 && pieces[1].size() == 1) minor *= 10;
    const std::string unitWords = cardinalWords(units) + " " + std::string(units == 1 ? one : many);
    const std::string minorWords = cardinalWords(minor) + " " + std::string(minor == 1 ? minorOne : minorMany);
    if (units != 0 && minor != 0) return padded(unitWords + ", " + minorWords);
    if (units != 0) return padded(unitWords);
    if (minor == 0) return padded("zero " + std::string(many));
    return padded(minorWords);
}

}  // namespace sonwright
