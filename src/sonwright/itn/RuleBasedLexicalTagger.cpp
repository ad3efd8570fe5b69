#include "sonwright/itn/RuleBasedLexicalTagger.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "textnorm/Text.hpp"
#include "textnorm/itn/Cardinal.hpp"
#include "textnorm/itn/Electronic.hpp"

namespace sonwright {

namespace {

struct Segment {
    std::size_t begin;
    std::size_t end;
    std::int32_t status;  // ICU word-break rule status of the segment
};

bool isLetterWord(std::int32_t status) { return status >= UBRK_WORD_LETTER; }
bool isNumber(std::int32_t status) { return status >= UBRK_WORD_NUMBER && status < UBRK_WORD_NUMBER_LIMIT; }

// A word break iterator is made once and cloned for each text: a clone shares the loaded
// rules, and one iterator must not serve two threads.
const icu::BreakIterator* wordIteratorPrototype() {
    static const std::unique_ptr<icu::BreakIterator> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) words.reset();
        return words;
    }();
    return prototype.get();
}

// The word segments of `text` by ICU's rules, with their rule status; empty when ICU fails.
std::vector<Segment> wordSegments(std::string_view text) {
    std::vector<Segment> segments;
    const icu::BreakIterator* prototype = wordIteratorPrototype();
    if (prototype == nullptr) return segments;
    const std::unique_ptr<icu::BreakIterator> words(prototype->clone());
    if (!words) return segments;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) {
        words->setText(utext, status);
        std::int32_t begin = words->first();
        for (std::int32_t end = words->next(); U_SUCCESS(status) && end != icu::BreakIterator::DONE;
             begin = end, end = words->next()) {
            segments.push_back(
                {static_cast<std::size_t>(begin), static_cast<std::size_t>(end), words->getRuleStatus()});
        }
    }
    utext_close(utext);
    return segments;
}

bool isFunctionWord(std::string_view lower) {
    static const std::unordered_set<std::string_view> words{
        "a",     "an",   "the",  "this", "that", "these", "those", "i",    "you",   "he",    "she",  "it",
        "we",    "they", "me",   "him",  "her",  "us",    "them",  "my",   "your",  "his",   "its",  "our",
        "their", "of",   "to",   "in",   "on",   "at",    "by",    "for",  "with",  "from",  "into", "about",
        "over",  "and",  "or",   "but",  "nor",  "so",    "if",    "than", "then",  "as",    "not",  "no",
        "is",    "are",  "was",  "were", "be",   "been",  "being", "am",   "do",    "does",  "did",
    };
    return words.contains(lower);
}

bool isNumberSegment(std::string_view text, const Segment& segment) {
    if (isNumber(segment.status)) return true;
    if (!isLetterWord(segment.status)) return false;
    return textnorm::itn::cardinal::words_to_number(text.substr(segment.begin, segment.end - segment.begin)).has_value();
}

bool isSpaces(std::string_view text, const Segment& segment) {
    return textnorm::trim(text.substr(segment.begin, segment.end - segment.begin)).empty();
}

std::string lowercaseOf(std::string_view text, const Segment& segment) {
    return textnorm::lowercase(text.substr(segment.begin, segment.end - segment.begin));
}

enum class Side { before, after };

// The nearest segment on `side` of segment `at` that is not spaces; nothing at the text's end.
std::optional<std::size_t> nearestNonSpaces(std::string_view text, const std::vector<Segment>& segments, std::size_t at,
                                            Side side) {
    for (std::size_t k = at; side == Side::before ? k > 0 : k + 1 < segments.size();) {
        k = side == Side::before ? k - 1 : k + 1;
        if (!isSpaces(text, segments[k])) return k;
    }
    return std::nullopt;
}

// Words that make the next noun a thing rather than a spoken mark: «the period», «a grace
// period», «my colon».
bool isDeterminer(std::string_view lower) {
    static const std::unordered_set<std::string_view> words{
        "the", "a",   "an",  "this", "that", "these", "those", "my",    "your", "his",
        "her", "its", "our", "their", "each", "every", "any",  "some",  "no",   "same",
    };
    return words.contains(lower);
}

// Words that open a new clause after a spoken full stop: «… world period how are you».
bool opensClause(std::string_view lower) {
    static const std::unordered_set<std::string_view> words{
        "i",      "you",   "he",    "she",   "it",    "we",     "they",   "this",  "there",  "how",   "what",
        "why",    "when",  "where", "who",   "please", "thank", "thanks", "yes",   "no",     "let",   "let's",
        "see",    "talk",  "hope",  "also",  "but",   "so",     "then",   "ok",    "okay",   "hi",    "hello",
        "hey",    "best",  "cheers", "regards", "sorry", "i'll", "i'm",   "i've",  "i'd",    "we'll", "we're",
        "we've",  "you'll", "you're", "it's", "that's", "there's", "don't", "can't",
    };
    return words.contains(lower);
}

// Words a colon names as a part of the body, not the mark: «colon cancer».
bool namesTheBodyPartAfter(std::string_view lower) {
    static const std::unordered_set<std::string_view> words{"cancer", "surgery", "health", "polyps", "cleanse",
                                                            "cleansing", "screening"};
    return words.contains(lower);
}

// "period" and "colon" end what was said before them. Spoken after some words, with no
// determiner among the last two, and followed by the end of the text or by a word that opens
// a clause, they are the marks («it ended period», «hello world period how are you»). A
// "colon" also opens a list or a note wherever it stands, unless a determiner stands right
// before it or a word after it makes it the body part («the agenda colon budget comma hiring»,
// «note to self colon buy milk»; «my colon hurts»). `lower` is segment `at` lowercased.
bool isSpokenClauseMark(std::string_view text, const std::vector<Segment>& segments, std::size_t at,
                        std::string_view lower) {
    if (lower == "colon") {
        const auto before = nearestNonSpaces(text, segments, at, Side::before);
        const auto after = nearestNonSpaces(text, segments, at, Side::after);
        return before && isLetterWord(segments[*before].status) && !isDeterminer(lowercaseOf(text, segments[*before])) &&
               !(after && namesTheBodyPartAfter(lowercaseOf(text, segments[*after])));
    }
    if (lower != "period") return false;
    std::size_t wordsBefore = 0;
    for (auto k = nearestNonSpaces(text, segments, at, Side::before); k && wordsBefore < 2;
         k = nearestNonSpaces(text, segments, *k, Side::before)) {
        if (isDeterminer(lowercaseOf(text, segments[*k]))) return false;
        ++wordsBefore;
    }
    if (wordsBefore == 0) return false;
    const auto next = nearestNonSpaces(text, segments, at, Side::after);
    return !next || (isLetterWord(segments[*next].status) && opensClause(lowercaseOf(text, segments[*next])));
}

// The spoken symbols an address is dictated with.
bool isAddressSymbol(std::string_view lower) {
    return lower == "dot" || lower == "slash" || lower == "colon" || lower == "dash" || lower == "hyphen" ||
           lower == "underscore" || lower == "at";
}

// Whether word `at` of `words` (lowercase, without spaces and marks) is a symbol of a dictated
// e-mail or web address or file name: the labels and symbols around it, walked in either
// direction, reach a "dot" before a top-level domain or a file extension («john dot smith at
// gmail dot com», «example dot com slash pricing», «h t t p s colon slash slash example dot
// com», «report underscore final dot pdf»). «a polka dot dress» is none.
bool isAddressSymbolAt(const std::vector<std::string>& words, std::size_t at) {
    if (!isAddressSymbol(words[at])) return false;
    // Forward: symbols in a row («colon slash slash») or one label between two symbols.
    for (std::size_t k = at; k < words.size() && isAddressSymbol(words[k]);) {
        if (k + 1 >= words.size()) break;
        if (words[k] == "dot" && textnorm::itn::electronic::ends_an_address(words[k + 1])) return true;
        k += isAddressSymbol(words[k + 1]) ? 1 : 2;
    }
    // Backward: «… dot com slash pricing».
    for (std::size_t k = at; k >= 2 && isAddressSymbol(words[k - 2]);) {
        if (words[k - 2] == "dot" && textnorm::itn::electronic::ends_an_address(words[k - 1])) return true;
        k -= 2;
    }
    return false;
}

// The lowercase words of the text (letter and number segments), and the index of the one
// that segment `at` is.
std::pair<std::vector<std::string>, std::size_t> wordsAround(std::string_view text, const std::vector<Segment>& segments,
                                                             std::size_t at) {
    std::vector<std::string> words;
    std::size_t index = 0;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        if (!isLetterWord(segments[k].status) && !isNumber(segments[k].status)) continue;
        if (k == at) index = words.size();
        words.push_back(lowercaseOf(text, segments[k]));
    }
    return {std::move(words), index};
}

}  // namespace

LexicalTagger::LexicalClass RuleBasedLexicalTagger::lexicalClass(std::string_view text, std::size_t position) const {
    const auto segments = wordSegments(text);
    std::size_t at = 0;
    while (at < segments.size() && segments[at].end <= position) ++at;
    if (at == segments.size() || !isLetterWord(segments[at].status) || isNumberSegment(text, segments[at])) {
        return LexicalClass::other;
    }
    const std::string lower = lowercaseOf(text, segments[at]);
    if (isFunctionWord(lower)) return LexicalClass::other;
    for (const Side side : {Side::before, Side::after}) {
        const auto k = nearestNonSpaces(text, segments, at, side);
        if (k && isNumberSegment(text, segments[*k])) return LexicalClass::other;
    }
    if (isSpokenClauseMark(text, segments, at, lower)) return LexicalClass::other;
    if (isAddressSymbol(lower)) {
        const auto [words, index] = wordsAround(text, segments, at);
        if (isAddressSymbolAt(words, index)) return LexicalClass::other;
    }
    return LexicalClass::noun;
}

}  // namespace sonwright
