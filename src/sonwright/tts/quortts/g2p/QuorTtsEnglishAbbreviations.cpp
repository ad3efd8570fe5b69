// The abbreviations of the QuorTts English normalizer: what each one is read as, and whether
// its full stop ends the sentence or belongs to it.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "sonwright/tts/quortts/g2p/QuorTtsEnglishText.hpp"

namespace sonwright::quortts_english {
namespace {

// How an abbreviation's full stop and neighbours decide its reading.
enum class AbbreviationKind {
    plain,      // its full stop goes before a lower-case word or a number ("etc. and", "Acme Inc. is")
    title,      // stands before a name, so its full stop goes before a capital too ("Mr. Smith")
    street,     // read only capitalised after a name or a number ("Maple Ln."); else the word
    dated,      // a month or weekday spelled like no other word: read capitalised with its full
                // stop wherever it stands ("Dec. 5", "He left in Dec.")
    datedWord,  // a month or weekday that is also a name or a word ("Jan.", "Sat."): read so
                // before a number, a lower-case word or another date, and at the end of a
                // sentence after a number or a word of time ("in Jan.", "on Sat.")
    numbered,   // read only with its full stop before a number ("No. 1"); otherwise the word
};

struct Abbreviation {
    std::string_view written;  // lower case
    std::string_view spoken;
    AbbreviationKind kind;
};

constexpr std::array<Abbreviation, 64> kAbbreviations{{
    {"mrs", "missus", AbbreviationKind::title},
    {"mr", "mister", AbbreviationKind::title},
    {"ms", "ms", AbbreviationKind::title},
    {"dr", "doctor", AbbreviationKind::title},
    {"st", "saint", AbbreviationKind::title},
    {"co", "company", AbbreviationKind::plain},
    {"jr", "junior", AbbreviationKind::plain},
    {"sr", "senior", AbbreviationKind::plain},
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
    {"hwy", "highway", AbbreviationKind::plain},
    {"pkwy", "parkway", AbbreviationKind::plain},
    {"ln", "lane", AbbreviationKind::street},
    {"ct", "court", AbbreviationKind::street},
    {"pl", "place", AbbreviationKind::street},
    {"sq", "square", AbbreviationKind::street},
    {"lbs", "pounds", AbbreviationKind::plain},
    {"sen", "senator", AbbreviationKind::title},
    {"gov", "governor", AbbreviationKind::title},
    {"prof", "professor", AbbreviationKind::title},
    {"mt", "mount", AbbreviationKind::title},
    {"vs", "versus", AbbreviationKind::title},
    {"approx", "approximately", AbbreviationKind::plain},
    {"no", "number", AbbreviationKind::numbered},
    {"jan", "January", AbbreviationKind::datedWord},
    {"feb", "February", AbbreviationKind::dated},
    {"mar", "March", AbbreviationKind::datedWord},
    {"apr", "April", AbbreviationKind::dated},
    {"jun", "June", AbbreviationKind::datedWord},
    {"jul", "July", AbbreviationKind::dated},
    {"aug", "August", AbbreviationKind::dated},
    {"sep", "September", AbbreviationKind::dated},
    {"sept", "September", AbbreviationKind::dated},
    {"oct", "October", AbbreviationKind::dated},
    {"nov", "November", AbbreviationKind::dated},
    {"dec", "December", AbbreviationKind::dated},
    {"mon", "Monday", AbbreviationKind::datedWord},
    {"tue", "Tuesday", AbbreviationKind::dated},
    {"tues", "Tuesday", AbbreviationKind::dated},
    {"wed", "Wednesday", AbbreviationKind::datedWord},
    {"thu", "Thursday", AbbreviationKind::dated},
    {"thurs", "Thursday", AbbreviationKind::dated},
    {"fri", "Friday", AbbreviationKind::dated},
    {"sat", "Saturday", AbbreviationKind::datedWord},
    {"sun", "Sunday", AbbreviationKind::datedWord},
}};

// Initialisms written with stops that are read as words: "e.g." and "i.e.".
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kSpokenInitialisms{{
    {"eg", "for example"}, {"ie", "that is"}}};

// Words that open a sentence and are no name: after "Oak Dr." or "Main St." one of them shows
// that the full stop ended the sentence, where a name would follow a title ("Dr. Smith").
constexpr std::array<std::string_view, 52> kSentenceOpeners{
    "the",  "a",     "an",    "this",  "that",  "these", "those", "there", "then", "their", "they",
    "he",   "she",   "it",    "we",    "i",     "you",   "his",   "her",   "its",  "our",   "my",
    "your", "but",   "and",   "so",    "or",    "yet",   "if",    "when",  "while", "after", "before",
    "in",   "on",    "at",    "as",    "for",   "from",  "to",    "with",  "by",   "not",   "no",
    "yes",  "what",  "why",   "how",   "where", "which", "some",  "all"};

// Words after which a month or weekday that is also a name is a date at the end of a sentence:
// "in Jan.", "on Sat.", "until Mar." ("I met Jan." stays a name).
constexpr std::array<std::string_view, 16> kTimeWords{"in",   "on",    "since", "until", "till", "through",
                                                      "during", "before", "after", "early", "late", "mid",
                                                      "last", "next",  "every", "each"};

// Words that join a date to one before it: "Sat. and Sun.", "Mon. to Sun.".
constexpr std::array<std::string_view, 4> kDateJoins{"and", "or", "to", "through"};

template <std::size_t N>
bool isOneOfWords(const std::array<std::string_view, N>& words, std::string_view word) {
    if (word.size() > 8) return false;
    return std::any_of(words.begin(), words.end(), [word](std::string_view w) {
        return w.size() == word.size() && std::equal(w.begin(), w.end(), word.begin(),
                                                     [](char a, char b) { return a == lower(b); });
    });
}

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
        next += scalarLength(scalarAt(text, next));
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

// The next word after the full stop at `stop` and the spaces after it, or an empty view when
// a mark or the end comes first. A comma right after the stop is passed over when asked
// ("Mon., Jan. 5").
std::string_view nextWord(std::string_view text, std::size_t stop, bool passComma) {
    std::size_t at = stop + 1;
    if (passComma && at < text.size() && text[at] == ',') ++at;
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t end = at;
    while (end < text.size() && (isAsciiLetter(text[end]) || isDigit(text[end]))) ++end;
    return text.substr(at, end - at);
}

// The first character of the next word after the full stop at `stop`; 0 when there is none.
char nextWordStart(std::string_view text, std::size_t stop, bool passComma) {
    const std::string_view word = nextWord(text, stop, passComma);
    return word.empty() ? '\0' : word.front();
}

// The word before `start`, across spaces; empty when a mark or the start comes first.
std::string_view previousWord(std::string_view text, std::size_t start) {
    std::size_t end = start;
    while (end > 0 && text[end - 1] == ' ') --end;
    if (end == start) return {};
    std::size_t at = end;
    while (at > 0 && (isAsciiLetter(text[at - 1]) || isDigit(text[at - 1]))) --at;
    return text.substr(at, end - at);
}

// The full stop at `end` comes before another month or weekday abbreviation with its own
// stop, as in "Mon., Jan. 5".
bool dateFollows(std::string_view text, std::size_t end) {
    const std::string_view next = nextWord(text, end, true);
    const std::size_t after = static_cast<std::size_t>(next.data() - text.data()) + next.size();
    const Abbreviation* following = abbreviationOf(next);
    return following &&
           (following->kind == AbbreviationKind::dated || following->kind == AbbreviationKind::datedWord) &&
           after < text.size() && text[after] == '.';
}

// A month or weekday abbreviation, capitalised with its full stop, ends before `start` across
// spaces ("Sat. " before "and").
bool dateBefore(std::string_view text, std::size_t start) {
    std::size_t stop = start;
    while (stop > 0 && text[stop - 1] == ' ') --stop;
    if (stop == 0 || stop == start || text[stop - 1] != '.') return false;
    std::size_t word = stop - 1;
    while (word > 0 && isAsciiLetter(text[word - 1]) && stop - word <= 6) --word;
    const Abbreviation* date = abbreviationOf(text.substr(word, stop - 1 - word));
    return date && isUpper(text[word]) &&
           (date->kind == AbbreviationKind::dated || date->kind == AbbreviationKind::datedWord);
}

// Whether the month or weekday abbreviation from `start` to `end` is one: capitalised with its
// full stop, and for one that is also a name or word, in a place only a date takes.
bool isDate(std::string_view text, std::size_t start, std::size_t end, const Abbreviation& abbreviation) {
    if (!isUpper(text[start]) || end >= text.size() || text[end] != '.') return false;
    if (abbreviation.kind == AbbreviationKind::dated) return true;
    const char next = nextWordStart(text, end, true);
    if (isDigit(next) || (next >= 'a' && next <= 'z') || dateFollows(text, end)) return true;
    // Where the sentence ends with it: a date after a number or a word of time, or joined to a
    // date before it ("Sat. and Sun.", "Mon. to Sun.").
    const std::string_view before = previousWord(text, start);
    if (before.empty()) return false;
    if (isDigit(before.back()) || isOneOfWords(kTimeWords, before)) return true;
    return isOneOfWords(kDateJoins, before) && dateBefore(text, static_cast<std::size_t>(before.data() - text.data()));
}

// "St." and "Dr." after a name or number are a street and a drive where no name follows them:
// "Main St.", "Elm Dr. near the park", "42 Oak Dr. Their house"; before a name, or after a
// word that is none, a saint and a doctor.
std::string_view streetOrTitle(std::string_view text, std::size_t start, std::size_t end, const Abbreviation& title) {
    if (title.written != "st" && title.written != "dr") return title.spoken;
    const std::string_view before = previousWord(text, start);
    if (before.empty() || !(isUpper(before.front()) || isDigit(before.front()))) return title.spoken;
    const std::size_t stop = end < text.size() && text[end] == '.' ? end : end - 1;
    const std::string_view next = nextWord(text, stop, false);
    if (!next.empty() && isUpper(next.front()) && !isOneOfWords(kSentenceOpeners, next)) return title.spoken;
    return title.written == "st" ? "street" : "drive";
}

// A street abbreviation is one written capitalised after a name or a number: "Maple Ln.",
// "12 Oak Ct.".
bool isStreet(std::string_view text, std::size_t start) {
    const std::string_view before = previousWord(text, start);
    return isUpper(text[start]) && !before.empty() && (isUpper(before.front()) || isDigit(before.front()));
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

// An initialism written with stops, from `start` to `end`: its capitals, or the words of "e.g."
// and "i.e.", with the last stop passed over when it belongs to it.
void appendInitialism(std::string_view text, std::size_t start, std::size_t end, std::size_t& at, std::string& out) {
    std::string letters;
    for (std::size_t letter = start; letter < end; letter += 2) letters += static_cast<char>(text[letter] & ~0x20);
    const auto spoken = std::find_if(kSpokenInitialisms.begin(), kSpokenInitialisms.end(), [&](const auto& i) {
        return letters.size() == i.first.size() &&
               std::equal(letters.begin(), letters.end(), i.first.begin(), [](char a, char b) { return lower(a) == b; });
    });
    out.append(spoken == kSpokenInitialisms.end() ? std::string_view(letters) : spoken->second);
    at = end - 1;  // the last stop, unless it belongs to the initialism
    // "e.g." and "i.e." lead into what follows them, whatever its case.
    skipStop(text, at, spoken != kSpokenInitialisms.end(), out);
}

// The abbreviation of `word` (from `start` to `at`) where its place makes it one, else nothing.
const Abbreviation* abbreviationInPlace(std::string_view text, std::size_t start, std::size_t at) {
    const Abbreviation* abbreviation = abbreviationOf(text.substr(start, at - start));
    if (!abbreviation) return nullptr;
    const bool stopped = at < text.size() && text[at] == '.';
    switch (abbreviation->kind) {
        case AbbreviationKind::numbered:  // "no" is a word but before a number
            return stopped && isDigit(nextWordStart(text, at, false)) ? abbreviation : nullptr;
        case AbbreviationKind::dated:  // written in lower case, "sun.", "sat." and "wed." are words
        case AbbreviationKind::datedWord:
            return isDate(text, start, at, *abbreviation) ? abbreviation : nullptr;
        case AbbreviationKind::street:
            return isStreet(text, start) ? abbreviation : nullptr;
        default:
            return abbreviation;
    }
}

}  // namespace

std::string expandAbbreviations(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 16);
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t scalar = scalarAt(text, at);
        if (!isWordScalar(scalar)) {
            const std::size_t length = scalarLength(scalar);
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
            at += scalarLength(c);
        }
        const std::string_view word = text.substr(start, at - start);
        if (!ascii) {
            result.append(word);
            continue;
        }
        if (const std::size_t end = initialismEnd(text, start); end != start) {
            appendInitialism(text, start, end, at, result);
            continue;
        }
        const Abbreviation* abbreviation = abbreviationInPlace(text, start, at);
        const bool hyphenated = (start > 0 && text[start - 1] == '-') || (at < text.size() && text[at] == '-');
        if (abbreviation && abbreviation->written == "ft") {
            const std::string_view spoken = feetOrFort(text, start, at);
            result.append(spoken);
            skipStop(text, at, spoken == "fort", result);
        } else if (abbreviation && !hyphenated) {
            const std::string_view spoken = streetOrTitle(text, start, at, *abbreviation);
            result.append(spoken);
            // A title's full stop goes before the name after it, a date's before another date.
            const bool title = (abbreviation->kind == AbbreviationKind::title && spoken == abbreviation->spoken) ||
                               ((abbreviation->kind == AbbreviationKind::dated ||
                                 abbreviation->kind == AbbreviationKind::datedWord) &&
                                dateFollows(text, at));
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

}  // namespace sonwright::quortts_english
