/*
 * Cuts text in two ways: `chunk` limits user-perceived characters, `splitToFit` limits the scalars
 * left after preprocessing. `chunk` splits at blank lines and hands a paragraph over the limit to
 * `Packer`, which tries sentences, then clauses, then words, going a level finer only for a unit
 * that is itself too long. Each level ends in `append`, so chunks reach the shared output vector
 * trimmed, non-empty and in reading order. `splitToFit` adds words to a piece while it fits and
 * cuts inside a word only at grapheme cluster boundaries.
 */
#include "sonwright/tts/supertonic3/Supertonic3TextChunker.hpp"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/tts/supertonic3/Supertonic3UnicodeProcessor.hpp"

namespace sonwright {

namespace {

using icu::UnicodeString;

// Compared case-sensitively with the end of the text up to and including the sentence mark, so an
// entry has to carry its final full stop.
constexpr std::array<const char16_t*, 21> abbreviations = {
    u"Dr.", u"Mr.", u"Mrs.", u"Ms.", u"Prof.", u"Sr.", u"Jr.", u"St.", u"Ave.", u"Rd.", u"Blvd.",
    u"Dept.", u"Inc.", u"Ltd.", u"Co.", u"Corp.", u"etc.", u"vs.", u"i.e.", u"e.g.", u"Ph.D."};

// The patterns are literals in this code, so a failure to compile is a programming error and not a
// matter of input, hence `logic_error`.
std::unique_ptr<icu::RegexPattern> compile(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(UnicodeString(pattern), 0, parseError, status));
    if (U_FAILURE(status)) throw std::logic_error("text chunker pattern does not compile");
    return compiled;
}

// The greedy `\s*` takes further newlines too, so a run of blank lines is one break. A single
// newline is no break and stays inside its paragraph.
const icu::RegexPattern& paragraphBreak() {
    static const auto pattern = compile(u"\\n\\s*\\n");
    return *pattern;
}
// A match starts at the mark and needs white space after it: "3.14" is not split, and in "What?!
// Yes" the match starts at the "!".
const icu::RegexPattern& sentenceEnd() {
    static const auto pattern = compile(u"([.!?])\\s+");
    return *pattern;
}

// Trims at both ends the code points `drop` accepts.
UnicodeString trimmed(const UnicodeString& text, UBool (*drop)(UChar32)) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && drop(text.char32At(start))) start = text.moveIndex32(start, 1);
    // `end` is exclusive, so the code point before it is the one tested; `moveIndex32` steps over
    // a surrogate pair as a whole.
    while (end > start) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!drop(text.char32At(previous))) break;
        end = previous;
    }
    return UnicodeString(text, start, end - start);
}
UnicodeString trimmedWhiteSpace(const UnicodeString& text) { return trimmed(text, u_isUWhiteSpace); }
UBool isSpaceOrTab(UChar32 c) { return u_isblank(c); }

// Serves one `chunk` call. It refers to the caller's vector, which must outlive it, and owns one
// break iterator that `length` repositions, so an instance cannot be shared between threads.
class Packer {
public:
    Packer(std::int64_t maxLen, std::vector<std::string>& chunks) : maxLen_(maxLen), chunks_(chunks) {
        UErrorCode status = U_ZERO_ERROR;
        characters_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) throw std::runtime_error("ICU character boundaries are unavailable");
    }

    // User-perceived characters.
    std::int64_t length(const UnicodeString& text) {
        characters_->setText(text);
        std::int64_t count = 0;
        // The starting boundary 0 is not counted, so each `next()` closes one cluster: "e" with a
        // combining acute counts 1, empty text 0.
        for (int32_t at = characters_->next(); at != icu::BreakIterator::DONE; at = characters_->next()) ++count;
        return count;
    }

    // Dropping blank text here lets `pack` flush an empty `current` without checking first.
    void append(const UnicodeString& chunk) {
        const auto text = trimmedWhiteSpace(chunk);
        if (text.isEmpty()) return;
        std::string utf8;
        chunks_.push_back(text.toUTF8String(utf8));
    }

    // The number given to `pack` must be the length of the joint string beside it, 1 for a space
    // and 2 for a comma with a space, or the running length drifts from the real one.
    void packSentences(const UnicodeString& text) {
        pack(splitSentences(text), 1, u" ", [this](const UnicodeString& sentence) { packCommas(sentence); });
    }

    // The commas are cut out of the pieces and come back as the joint, so "a,b" packed together
    // reads "a, b".
    void packCommas(const UnicodeString& text) {
        std::vector<UnicodeString> pieces;
        int32_t start = 0;
        for (int32_t comma = text.indexOf(u','); comma >= 0; comma = text.indexOf(u',', start)) {
            pieces.emplace_back(text, start, comma - start);
            start = comma + 1;
        }
        pieces.emplace_back(text, start);
        pack(pieces, 2, u", ", [this](const UnicodeString& piece) { packWords(piece); });
    }

    void packWords(const UnicodeString& text) {
        std::vector<UnicodeString> words;
        UnicodeString word;
        for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
            const UChar32 c = text.char32At(i);
            if (u_isUWhiteSpace(c)) {
                if (!word.isEmpty()) words.push_back(word);
                word.remove();
            } else {
                word.append(c);
            }
        }
        if (!word.isEmpty()) words.push_back(word);
        // A word longer than the limit stands alone: nothing further splits it.
        pack(words, 1, u" ", [this](const UnicodeString& longWord) { packTogether(longWord); });
    }

    // The pieces cover the text without gaps: each keeps its mark and the white space after it,
    // which `pack` trims later.
    static std::vector<UnicodeString> splitSentences(const UnicodeString& text) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(sentenceEnd().matcher(text, status));
        std::vector<UnicodeString> sentences;
        int32_t start = 0;
        while (matcher->find(status) && U_SUCCESS(status)) {
            const int32_t matchStart = matcher->start(status);
            const int32_t matchEnd = matcher->end(status);
            UnicodeString candidate = trimmed(UnicodeString(text, start, matchStart - start), isSpaceOrTab);
            candidate.append(text.charAt(matchStart));
            bool abbreviated = false;
            for (const auto* abbreviation : abbreviations) abbreviated = abbreviated || candidate.endsWith(abbreviation);
            // Leaving `start` in place lets the next match extend the same sentence. In "Dr. Smith
            // arrived. He sat down." the candidate at offset 2 is "Dr." and is passed over; the
            // match at 17 then yields offsets 0 to 19.
            if (abbreviated) continue;
            sentences.emplace_back(text, start, matchEnd - start);
            start = matchEnd;
        }
        // The caller passes trimmed text, so a mark at the very end has no white space after it
        // and never matches; the last sentence is picked up here.
        if (start < text.length()) sentences.emplace_back(text, start);
        if (sentences.empty()) sentences.push_back(text);
        return sentences;
    }

    static std::vector<UnicodeString> splitParagraphs(const UnicodeString& text) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(paragraphBreak().matcher(text, status));
        std::vector<UnicodeString> paragraphs;
        int32_t start = 0;
        while (matcher->find(status) && U_SUCCESS(status)) {
            paragraphs.emplace_back(text, start, matcher->start(status) - start);
            start = matcher->end(status);
        }
        if (start < text.length() || paragraphs.empty()) paragraphs.emplace_back(text, start);
        return paragraphs;
    }

    std::int64_t maxLen() const { return maxLen_; }

private:
    // Packs the trimmed, non-empty units joined by `joint` (counted as `jointLength`); a unit
    // longer than the limit flushes what is packed and goes to `tooLong`.
    template <typename TooLong>
    void pack(const std::vector<UnicodeString>& units, std::int64_t jointLength, const char16_t* joint, TooLong tooLong) {
        UnicodeString current;
        // Kept equal to the length of `current`, so the growing text need not be counted again for
        // each unit.
        std::int64_t currentLength = 0;
        for (const auto& raw : units) {
            const auto unit = trimmedWhiteSpace(raw);
            if (unit.isEmpty()) continue;
            const auto unitLength = length(unit);
            if (unitLength > maxLen_) {
                // What is already packed must go out before the long unit is split, or the chunks
                // would leave reading order. The next unit then starts a fresh chunk.
                append(current);
                current.remove();
                currentLength = 0;
                tooLong(unit);
            } else if (!current.isEmpty() && currentLength + unitLength + jointLength > maxLen_) {
                // With a limit of 20, "Dr. Smith arrived." has 18 characters and "He sat down."
                // 12: 18 + 12 + 1 = 31 is too long, so the first goes out and the second starts
                // the next chunk.
                append(current);
                current = unit;
                currentLength = unitLength;
            } else if (!current.isEmpty()) {
                current.append(joint).append(unit);
                currentLength += jointLength + unitLength;  // a space or comma never joins clusters
            } else {
                current = unit;
                currentLength = unitLength;
            }
        }
        append(current);
    }

    void packTogether(const UnicodeString& unit) { append(unit); }

    std::int64_t maxLen_;
    std::vector<std::string>& chunks_;
    std::unique_ptr<icu::BreakIterator> characters_;
};

}  // namespace

std::vector<std::string> Supertonic3TextChunker::chunk(std::string_view text, std::int64_t maxLen) {
    std::vector<std::string> chunks;
    const auto whole = trimmedWhiteSpace(UnicodeString::fromUTF8(text));
    if (whole.isEmpty()) return chunks;
    Packer packer(maxLen, chunks);
    // Two paragraphs never share a chunk, however short they are.
    for (const auto& raw : Packer::splitParagraphs(whole)) {
        const auto paragraph = trimmedWhiteSpace(raw);
        if (paragraph.isEmpty()) continue;
        if (packer.length(paragraph) <= maxLen) {
            packer.append(paragraph);
        } else {
            packer.packSentences(paragraph);
        }
    }
    return chunks;
}

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), one per code point:
// "é" as C3 A9 counts 1. This is also the unit in which the processor's `encode` fills its slots.
std::int64_t scalarCount(const std::string& text) {
    std::int64_t count = 0;
    for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U;
    return count;
}

}  // namespace

std::vector<std::string> Supertonic3TextChunker::splitToFit(std::string_view chunk, const std::string& language,
                                                            std::int64_t maxScalars) {
    // Measures what preprocessing makes of the piece, since that can be longer than the piece:
    // "Hello" in "en" becomes "<en>Hello.</en>", 15 scalars for 5 letters.
    const auto fits = [&](const UnicodeString& piece) {
        return scalarCount(Supertonic3UnicodeProcessor::preprocess(utf8String(piece), language)) <= maxScalars;
    };
    const auto text = UnicodeString::fromUTF8(chunk);
    // A chunk that fits comes back unchanged, outer white space included; otherwise pieces are
    // trimmed and their words joined by single spaces.
    if (fits(text)) return {std::string(chunk)};

    std::vector<std::string> pieces;
    UnicodeString current;
    const auto flush = [&] {
        const auto piece = trimmedWhiteSpace(current);
        if (!piece.isEmpty()) pieces.push_back(utf8String(piece));
        current.remove();
    };
    // A word too long for one piece: as many grapheme clusters as fit, then the next.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error("ICU character boundaries are unavailable");
    // Needs `current` empty, since it overwrites it. The last part stays in `current` so that
    // following words can join it. With "en" and a limit of 12, tags and full stop take 10, so
    // "abcdef" sends out "ab" and "cd" and leaves "ef".
    const auto cutWord = [&](const UnicodeString& word) {
        clusters->setText(word);
        int32_t start = 0;
        int32_t end = clusters->first();
        for (int32_t next = clusters->next(); next != icu::BreakIterator::DONE; next = clusters->next()) {
            // `end` is the last boundary known to fit. The `end > start` test accepts the first
            // cluster of a piece unmeasured, so a cluster over the limit stands alone and the loop
            // still advances.
            if (end > start && !fits(UnicodeString(word, start, next - start))) {
                current = UnicodeString(word, start, end - start);
                flush();
                start = end;
            }
            end = next;
        }
        current = UnicodeString(word, start, end - start);
    };

    int32_t index = 0;
    while (index < text.length()) {
        while (index < text.length() && u_isUWhiteSpace(text.char32At(index))) index = text.moveIndex32(index, 1);
        int32_t wordEnd = index;
        while (wordEnd < text.length() && !u_isUWhiteSpace(text.char32At(wordEnd))) wordEnd = text.moveIndex32(wordEnd, 1);
        // Only trailing white space was left.
        if (wordEnd == index) break;
        const UnicodeString word(text, index, wordEnd - index);
        index = wordEnd;
        if (current.isEmpty()) {
            if (fits(word)) {
                current = word;
            } else {
                cutWord(word);
            }
            continue;
        }
        UnicodeString joined = current;
        joined.append(u' ').append(word);
        if (fits(joined)) {
            current = joined;
            continue;
        }
        // Must come before `cutWord`, which would overwrite the finished piece.
        flush();
        if (fits(word)) {
            current = word;
        } else {
            cutWord(word);
        }
    }
    flush();
    return pieces;
}

}  // namespace sonwright
