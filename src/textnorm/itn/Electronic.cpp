#include "textnorm/itn/Electronic.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "textnorm/Text.hpp"
#include "textnorm/Utf8.hpp"
#include "textnorm/WordTable.hpp"
#include "textnorm/itn/Cardinal.hpp"
#include "textnorm/itn/Date.hpp"

namespace textnorm::itn::electronic {

namespace {

using Words = std::vector<std::string_view>;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isAsciiLetters(std::string_view word) { return !word.empty() && std::all_of(word.begin(), word.end(), isAsciiLetter); }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Words that end a domain: what follows them is no longer part of the address.
bool isStopWord(std::string_view lower) {
    static const WordTable<bool> words{
        {"or", true},    {"an", true},     {"is", true},    {"in", true},     {"on", true},     {"at", true},
        {"to", true},    {"of", true},     {"by", true},    {"as", true},     {"it", true},     {"be", true},
        {"do", true},    {"and", true},    {"the", true},   {"for", true},    {"but", true},    {"not", true},
        {"are", true},   {"was", true},    {"has", true},   {"had", true},    {"did", true},    {"may", true},
        {"can", true},   {"with", true},   {"from", true},  {"this", true},   {"that", true},   {"were", true},
        {"been", true},  {"have", true},   {"does", true},  {"will", true},   {"would", true},  {"could", true},
        {"might", true}, {"shall", true},  {"should", true},
    };
    return words.contains(lower);
}

std::optional<std::string_view> domainSymbol(std::string_view lower) {
    static const WordTable<std::string_view> symbols{
        {"dot", "."}, {"dash", "-"}, {"hyphen", "-"}, {"slash", "/"}, {"colon", ":"}, {"underscore", "_"},
    };
    return symbols.find(lower);
}

// The last labels a dictated domain or file name ends with: top-level domains and file
// extensions. «a polka dot dress» names neither.
bool endsAnAddress(std::string_view label) {
    static const WordTable<bool> labels{
        {"com", true},  {"org", true},  {"net", true},  {"edu", true},  {"gov", true},  {"mil", true},
        {"int", true},  {"io", true},   {"co", true},   {"uk", true},   {"us", true},   {"ca", true},
        {"de", true},   {"fr", true},   {"es", true},   {"it", true},   {"nl", true},   {"se", true},
        {"no", true},   {"dk", true},   {"fi", true},   {"eu", true},   {"au", true},   {"nz", true},
        {"jp", true},   {"cn", true},   {"in", true},   {"ru", true},   {"br", true},   {"mx", true},
        {"ch", true},   {"ie", true},   {"pl", true},   {"ai", true},   {"app", true},  {"dev", true},
        {"me", true},   {"tv", true},   {"info", true}, {"biz", true},  {"xyz", true},  {"online", true},
        {"site", true}, {"tech", true}, {"ly", true},   {"gg", true},   {"cc", true},   {"pdf", true},
        {"doc", true},  {"docx", true}, {"txt", true},  {"csv", true},  {"xls", true},  {"xlsx", true},
        {"ppt", true},  {"pptx", true}, {"jpg", true},  {"jpeg", true}, {"png", true},  {"gif", true},
        {"svg", true},  {"zip", true},  {"mp3", true},  {"mp4", true},  {"mov", true},  {"wav", true},
        {"html", true}, {"htm", true},  {"json", true}, {"xml", true},  {"md", true},   {"py", true},
        {"js", true},   {"cpp", true},  {"exe", true},  {"sh", true},   {"log", true},  {"odt", true},
        {"rtf", true},  {"heic", true}, {"webp", true}, {"tar", true},  {"gz", true},
    };
    std::string lower;
    for (const char c : label) lower += asciiLower(c);
    return labels.contains(lower);
}

// Whether the domain at the start of a written address («example.com/pricing is down») ends
// with a label of `endsAnAddress`.
bool hasAddressEnding(std::string_view written) {
    const std::string_view domain = written.substr(0, written.find_first_of(" /:"));
    const std::size_t dot = domain.rfind('.');
    return dot != std::string_view::npos && endsAnAddress(domain.substr(dot + 1));
}

bool isNumberWordOfAName(std::string_view lower) {
    return cardinal::ONES().contains(lower) || cardinal::TENS().contains(lower) || cardinal::SCALES().contains(lower);
}

// A number said in a file or domain name, from the words at `from` on: «twenty twenty four» is
// "2024", «two thousand» "2000". Digit words alone are read one by one by the caller.
std::optional<std::pair<std::string, std::size_t>> numberInAName(const Words& words, std::size_t from) {
    std::size_t end = from;
    std::string lower;
    bool digitsOnly = true;
    for (; end < words.size(); ++end) {
        const std::string word = lowercase(words[end]);
        if (!isNumberWordOfAName(word)) break;
        if (!lower.empty()) lower += ' ';
        lower += word;
        digitsOnly = digitsOnly && cardinal::single_digit_char(word).has_value();
    }
    if (end == from || digitsOnly) return std::nullopt;
    if (const auto value = cardinal::words_to_number(lower)) return std::pair{toDecimal(*value), end - from};
    if (const auto year = date::parse_year_number(lower)) return std::pair{toDecimal(*year), end - from};
    return std::nullopt;
}

// Two plain words (of two or more characters, neither a digit word nor a spoken symbol) with
// no spoken symbol between them are not one label or local part: no address is dictated that
// way, they are words of the sentence around it («please visit example dot com», «my address
// is john at example dot com»). Spelled letters and digits between them do not part them
// («write to j smith at …»).
class PlainWordJoins {
public:
    void plainWord() {
        joined_ = joined_ || sincePlainWord_;
        sincePlainWord_ = true;
    }
    // A spelled letter after a plain word is no part of it: «visit w w w dot …».
    void letter() { joined_ = joined_ || sincePlainWord_; }
    void symbol() { sincePlainWord_ = false; }
    bool joined() const { return joined_; }

private:
    bool sincePlainWord_ = false;
    bool joined_ = false;
};

// An address part's written form, and whether reading it joined plain words.
struct AddressReading {
    std::string written;
    bool joinsPlainWords = false;
};

// The part before "@", glued together: «user one two three» is "user123", «first underscore
// last» "first_last"; a word that holds a "." is followed by a space.
AddressReading localPart(std::string_view typed) {
    std::string out;
    bool separate = false;
    PlainWordJoins joins;
    const Words words = splitWhitespace(typed);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const std::string lower = lowercase(word);
        if (const auto digit = cardinal::single_digit_char(lower)) {
            if (separate) out += ' ';
            out += *digit;
            separate = false;
        } else if (lower == "dot" && i == 0) {
            // «dot smith at …»: a first "dot" is a word.
            out.append(word).append(" ");
            separate = false;
            joins.symbol();
        } else if (lower == "dot" || lower == "dash" || lower == "hyphen" || lower == "underscore") {
            out += lower == "dot" ? '.' : lower == "underscore" ? '_' : '-';
            separate = false;
            joins.symbol();
        } else {
            if (separate) out += ' ';
            out += word;
            const bool oneCharacter = utf8::sequenceLength(static_cast<unsigned char>(word[0])) == word.size();
            separate = !oneCharacter && word.find('.') != std::string_view::npos;
            if (separate) {
                joins.symbol();  // «j.» carries its own dot
            } else if (!oneCharacter) {
                joins.plainWord();
            }
        }
    }
    return {std::move(out), joins.joined()};
}

struct Prefix {
    std::string_view spoken;
    std::string_view written;
};

// Tested in order at the start of the lowercased span; each includes its final space.
constexpr std::array<Prefix, 7> PREFIXES{{
    {"h t t p s colon slash slash ", "https://"},
    {"h t t p colon slash slash ", "http://"},
    {"https colon slash slash ", "https://"},
    {"http colon slash slash ", "http://"},
    {"w w w dot ", "www."},
    {"w w w. ", "www."},
    {"w w w . ", "www."},
}};

AddressReading readDomainPart(std::string_view text) {
    const Words words = splitWhitespace(text);
    std::string out;
    PlainWordJoins joins;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        bool ends = false;
        if (word.size() >= 2) {
            const std::string lower = lowercase(word);
            if (isStopWord(lower)) {
                ends = true;
            } else if (const auto symbol = domainSymbol(lower)) {
                out += *symbol;
                joins.symbol();
            } else if (const auto number = numberInAName(words, i)) {
                out += number->first;
                i += number->second - 1;
            } else if (const auto digit = cardinal::single_digit_char(lower)) {
                out += *digit;
            } else if (isAsciiLetters(word)) {
                out += word;
                joins.plainWord();
            } else {
                ends = true;  // a digit, a mark or a letter beyond ASCII
            }
        } else if (isAsciiLetter(word[0])) {
            // A spelled letter before the rest of its word: «e xample» is "example".
            const std::string_view next = i + 1 < words.size() ? words[i + 1] : std::string_view();
            if (next.size() >= 2 && isAsciiLetters(next) && !domainSymbol(lowercase(next))) {
                out += asciiLower(word[0]);
                out += next;
                joins.plainWord();
                ++i;
            } else {
                out += word;
                joins.letter();
            }
        } else if (word[0] >= '0' && word[0] <= '9') {
            out += word;
        } else {
            ends = true;
        }
        if (ends) {
            if (!out.empty()) out += ' ';
            out += joinWords(std::span(words).subspan(i));
            break;
        }
    }
    return {std::move(out), joins.joined()};
}

}  // namespace

std::string parse_domain_part_with_case(std::string_view text) { return readDomainPart(text).written; }

bool ends_an_address(std::string_view label) { return endsAnAddress(label); }

std::optional<std::string> parse(std::string_view text) {
    const std::string_view typed = trim(text);
    // Every reading holds " dot " or begins with a prefix of "h" or "w"; most spans the
    // sentence driver offers do neither and are turned away before they are lowercased.
    if (!typed.empty() && static_cast<unsigned char>(typed.front()) < 0x80U && (typed.front() | 0x20) != 'h' &&
        (typed.front() | 0x20) != 'w' && !containsIgnoringAsciiCase(typed, " dot ")) {
        return std::nullopt;
    }
    const std::string lowerText = lowercase(typed);
    const std::string_view lower = lowerText;

    // An e-mail address: once its shape is found, the answer is final. Neither part holds the
    // word "at", so the sign is the last "at" that a "dot" follows.
    const std::size_t lastDot = lower.rfind(" dot ");
    if (const std::size_t at = lastDot == std::string_view::npos || lastDot < 4 ? std::string_view::npos
                                                                                : lower.rfind(" at ", lastDot - 4);
        at != std::string_view::npos) {
        const auto [begin, end] = typedRangeOfLowercase(typed, at, at + 4);
        const AddressReading local = localPart(typed.substr(0, begin));
        const AddressReading domain = readDomainPart(typed.substr(end));
        if (local.joinsPlainWords || domain.joinsPlainWords) return std::nullopt;
        return local.written + "@" + domain.written;
    }
    for (const Prefix& prefix : PREFIXES) {
        if (!lower.starts_with(prefix.spoken)) continue;
        const auto [begin, end] = typedRangeOfLowercase(typed, 0, prefix.spoken.size());
        AddressReading domain = readDomainPart(typed.substr(end));
        if (domain.joinsPlainWords) return std::nullopt;
        return std::string(prefix.written) + domain.written;
    }
    if (lower.find(" dot ") != std::string_view::npos) {
        AddressReading domain = readDomainPart(typed);
        if (!domain.joinsPlainWords && hasAddressEnding(domain.written)) return std::move(domain.written);
    }
    return std::nullopt;
}

}  // namespace textnorm::itn::electronic
