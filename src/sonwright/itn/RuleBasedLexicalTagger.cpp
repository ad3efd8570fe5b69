#include "sonwright/itn/RuleBasedLexicalTagger.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "textnorm/Text.hpp"
#include "textnorm/itn/Cardinal.hpp"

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

}  // namespace

LexicalTagger::LexicalClass RuleBasedLexicalTagger::lexicalClass(std::string_view text, std::size_t position) const {
    const auto segments = wordSegments(text);
    std::size_t at = 0;
    while (at < segments.size() && segments[at].end <= position) ++at;
    if (at == segments.size() || !isLetterWord(segments[at].status) || isNumberSegment(text, segments[at])) {
        return LexicalClass::other;
    }
    const Segment& word = segments[at];
    if (isFunctionWord(textnorm::lowercase(text.substr(word.begin, word.end - word.begin)))) return LexicalClass::other;

    // The nearest segment on either side that is not spaces.
    for (const int direction : {-1, 1}) {
        std::size_t k = at;
        while (true) {
            if (direction < 0 ? k == 0 : k + 1 == segments.size()) break;
            k = direction < 0 ? k - 1 : k + 1;
            if (isSpaces(text, segments[k])) continue;
            if (isNumberSegment(text, segments[k])) return LexicalClass::other;
            break;
        }
    }
    return LexicalClass::noun;
}

}  // namespace sonwright
