// The string helpers of the rescorer: normalisation and similarity, capitals, the normalised
// forms of terms, and the placement of transcript words in the transcript's bytes.
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <map>
#include <utility>

#include "sonwright/asr/parakeet/vocabulary/AsciiEditDistance.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyText.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"

namespace sonwright {

namespace {

// Prepares text for matching and finds where transcript words lie in the transcript's bytes.
// normalizeForSimilarity is the common key: term forms and the vocabulary set are both built with
// it, so lookups compare like with like. stringSimilarity and characterCount work bytewise on
// plain ASCII and by characters otherwise. Placement is a separate path:
// alignBaseWordsToUTF8Ranges asks WordAligner for the one possible alignment, then
// lexicalUTF8Range trims each range. Ranges are UTF-8 byte offsets with an exclusive end.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Combining marks are allowed so that an accent stored as a separate scalar survives
// normalization. Apostrophe and hyphen stay because they occur inside words.
bool isAllowedScalar(char32_t c) {
    if (c == U'\'' || c == U'-') return true;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Callers pass the first scalar of a character, which decides for the whole of it. The numeric
// type covers more than decimal digits, for example "½".
bool isLetterOrNumber(char32_t firstScalar) {
    const auto c = static_cast<UChar32>(firstScalar);
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// A character counts as upper- (or lower-) case when it is one scalar with that property, or is
// cased and unchanged by the mapping to that case.
bool hasCase(const std::string& character, UProperty property, bool upper) {
    const auto scalars = VocabularyText::codePoints(character);
    if (scalars.empty()) return false;
    if (scalars.size() == 1) return u_hasBinaryProperty(static_cast<UChar32>(scalars.front()), property);
    // A decomposed "É" is E plus a combining accent: one scalar is cased and upper-casing changes
    // nothing, so it counts as upper-case.
    const bool cased = std::any_of(scalars.begin(), scalars.end(),
                                   [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); });
    // Without this, a digit with a combining mark would count as both upper- and lower-case, since
    // neither mapping changes it.
    if (!cased) return false;
    return (upper ? UnicodeCharacter::uppercased(character) : VocabularyText::lowercased(character)) == character;
}

using asciiedit::isPlainAscii;

// Single quotes are absent, so the apostrophe of "'tis" stays in the range; technicalPunctuation
// accepts it as a boundary.
const std::vector<std::string>& leadingQuotationWrappers() {
    static const std::vector<std::string> set{"\"", "\u201C", "\u00AB", "\u2039", "\u300C", "\u300E"};
    return set;
}
const std::vector<std::string>& trailingQuotationWrappers() {
    static const std::vector<std::string> set{"\"", "\u201D", "\u00BB", "\u203A", "\u300D", "\u300F"};
    return set;
}
// A closing character missing from this list, such as "?" or "!", is not trimmed, and
// isSafeLexicalBoundary then leaves the word without a range.
const std::vector<std::string>& trailingSentencePunctuation() {
    static const std::vector<std::string> set{".", ",", ";", "\u2026", "\u3002", "\u3001", "\uFF1B"};
    return set;
}
// The full stop is also in the trailing list and is trimmed there first, so here it matters at the
// start of a word, as in ".txt".
const std::vector<std::string>& technicalPunctuation() {
    static const std::vector<std::string> set{"#", ".", "@", "%", "&", "*", "/", "\\", "_", "-", "`", "'", "\u2019", "^"};
    return set;
}

bool contains(const std::vector<std::string>& set, const std::string& character) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

// Accepts letters, numbers, the technical characters, and math or currency symbols, so "C++" and
// "$5" keep their ends. Marks attached to a symbol are passed over, but marks alone are not
// enough.
bool isSafeLexicalBoundary(const std::string& character) {
    const auto scalars = VocabularyText::codePoints(character);
    if (scalars.empty()) return false;
    if (isLetterOrNumber(scalars.front()) || contains(technicalPunctuation(), character)) return true;
    bool sawSymbol = false;
    for (const char32_t c : scalars) {
        const auto type = u_charType(static_cast<UChar32>(c));
        if (type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK) continue;
        if (type != U_MATH_SYMBOL && type != U_CURRENCY_SYMBOL) return false;
        sawSymbol = true;
    }
    return sawSymbol;
}

using IndexRange = VocabularyRescorer::IndexRange;

// The word's byte range with wrapping quotes and closing sentence punctuation trimmed, when
// what remains starts and ends with a character that can bound a word.
std::optional<IndexRange> lexicalUTF8Range(IndexRange range, std::string_view text) {
    if (range.isEmpty()) return std::nullopt;
    const auto characters = VocabularyText::graphemes(
        text.substr(static_cast<std::size_t>(range.lowerBound), static_cast<std::size_t>(range.upperBound - range.lowerBound)));
    std::size_t first = 0;
    std::size_t last = characters.size();  // exclusive
    // The byte offsets move in step with first and last, which count characters.
    std::int64_t startOffset = range.lowerBound;
    std::int64_t endOffset = range.upperBound;
    while (first < last && contains(leadingQuotationWrappers(), characters[first])) {
        startOffset += static_cast<std::int64_t>(characters[first].size());
        ++first;
    }
    if (first >= last) return std::nullopt;
    // Quotes and punctuation are peeled in either order. For "Hello," inside straight quotes,
    // bytes [0, 8) become [1, 6): the opening quote, the closing quote, then the comma.
    while (contains(trailingQuotationWrappers(), characters[last - 1]) ||
           contains(trailingSentencePunctuation(), characters[last - 1])) {
        // Leaves before the last character is removed, so characters[last - 1] stays valid and a
        // word of nothing but punctuation gets no range.
        if (first >= last - 1) return std::nullopt;
        endOffset -= static_cast<std::int64_t>(characters[last - 1].size());
        --last;
    }
    if (!isSafeLexicalBoundary(characters[first]) || !isSafeLexicalBoundary(characters[last - 1])) return std::nullopt;
    return IndexRange{startOffset, endOffset};
}

// The exact, unambiguous placement of words in a text. The search is memoised on (word, cursor):
// without it, words that occur many times (a run of dashes or commas) make the number of
// partial placements explode.
class WordAligner {
public:
    // Keeps a view of the text and a reference to the words, so both must outlive the aligner. The
    // two offset lists are filled in ascending order, which the binary searches depend on.
    WordAligner(std::string_view text, const std::vector<std::string>& words) : text_(text), words_(words) {
        std::size_t offset = 0;
        for (const auto& character : VocabularyText::graphemes(text)) {
            boundaries_.push_back(offset);
            if (isLetterOrNumber(VocabularyText::codePoints(character).front())) lexicalStarts_.push_back(offset);
            offset += character.size();
        }
        boundaries_.push_back(offset);
    }

    // The ranges of the only alignment, or nothing when there is none or more than one.
    std::optional<std::vector<IndexRange>> uniqueAlignment() {
        // This call also fills memo_, which the loop below reads. With exactly one alignment, the
        // stored steps from (0, 0) lead through it word by word.
        if (count(0, 0) != 1) return std::nullopt;
        std::vector<IndexRange> ranges;
        std::size_t cursor = 0;
        for (std::size_t word = 0; word < words_.size(); ++word) {
            const State& state = memo_.at({word, cursor});
            ranges.push_back({static_cast<std::int64_t>(state.nextStart), static_cast<std::int64_t>(state.nextEnd)});
            cursor = state.nextEnd;
        }
        return ranges;
    }

private:
    // Two stands for "more than one". The cap is enough to tell a unique alignment from an
    // ambiguous one, and it lets the search stop early.
    struct State {
        int count = 0;  // complete alignments from here, capped at 2
        std::size_t nextStart = 0;
        std::size_t nextEnd = 0;
    };

    // Tells whether a letter or number starts in [from, to).
    bool hasLexical(std::size_t from, std::size_t to) const {
        const auto found = std::lower_bound(lexicalStarts_.begin(), lexicalStarts_.end(), from);
        return found != lexicalStarts_.end() && *found < to;
    }

    // Strictly after the position, so that the search moves forward.
    std::size_t nextBoundaryAfter(std::size_t position) const {
        const auto found = std::upper_bound(boundaries_.begin(), boundaries_.end(), position);
        return found == boundaries_.end() ? text_.size() : *found;
    }

    // Counts the ways to place the words from this one on, starting at cursor. Text skipped
    // between words or left at the end may hold no letter or number. "a, b" with words "a" and "b"
    // has one placement; "- -" with the single word "-" has two, so it is ambiguous.
    int count(std::size_t word, std::size_t cursor) {
        if (word == words_.size()) return hasLexical(cursor, text_.size()) ? 0 : 1;
        const auto key = std::make_pair(word, cursor);
        if (const auto found = memo_.find(key); found != memo_.end()) return found->second.count;
        State state;
        std::size_t searchStart = cursor;
        while (searchStart < text_.size() && state.count < 2) {
            const std::size_t occurrence = text_.find(words_[word], searchStart);
            if (occurrence == std::string_view::npos) break;
            // Once a letter or number lies between the cursor and an occurrence, it lies before
            // every later occurrence too.
            if (hasLexical(cursor, occurrence)) break;
            const std::size_t end = occurrence + words_[word].size();
            const int below = count(word + 1, end);
            // The first placement that works is stored; it is the answer only if the final count
            // is 1.
            if (below > 0 && state.count == 0) {
                state.nextStart = occurrence;
                state.nextEnd = end;
            }
            state.count = std::min(2, state.count + below);
            if (occurrence >= text_.size()) break;
            // Resumes one character further on, not after the match, so overlapping occurrences
            // count as well: "--" is found at 0 and at 1 in "---".
            searchStart = nextBoundaryAfter(occurrence);
        }
        // Dead ends are stored too, with a count of 0, so they are not searched again.
        memo_[key] = state;
        return state.count;
    }

    std::string_view text_;
    const std::vector<std::string>& words_;
    std::vector<std::size_t> boundaries_;
    std::vector<std::size_t> lexicalStarts_;
    std::map<std::pair<std::size_t, std::size_t>, State> memo_;
};

}  // namespace

// Lower-cases, keeps letters, marks, numbers, apostrophes and hyphens, and reduces spacing to
// single spaces. Other characters vanish without leaving a space: "Co-op, Ltd." becomes "co-op
// ltd", but "a/b" becomes "ab". Text with nothing to keep gives an empty string, which callers
// have to handle.
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    // Starting as true suppresses leading spaces; afterwards the flag collapses runs of them.
    bool lastWasSpace = true;
    const auto space = [&] {
        if (!lastWasSpace && !result.empty()) {
            result += ' ';
            lastWasSpace = true;
        }
    };
    if (isAscii(text)) {
        for (char c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '-') {
                result += c;
                lastWasSpace = false;
            } else if (c == '\t' || c == '\n' || c == ' ') {
                space();
            }
        }
    } else {
        // Lower-casing comes before the filter, so scalars produced by the mapping are filtered
        // too.
        for (const char32_t c : VocabularyText::codePoints(VocabularyText::lowercased(text))) {
            if (isAllowedScalar(c)) {
                result += VocabularyText::encode(c);
                lastWasSpace = false;
            } else if (c == U'\t' || c == U'\n' || c == U' ') {
                space();
            }
        }
    }
    // Runs are already collapsed, so at most one space can be left at the end.
    if (!result.empty() && result.back() == ' ') result.pop_back();
    return result;
}

// One minus the edit distance over the longer length, ignoring case. "kitten" and "sitting" differ
// by 3 edits over 7 characters, giving about 0.57. One empty string gives 0.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    std::size_t distance = 0;
    std::size_t longer = 0;
    if (isPlainAscii(a) && isPlainAscii(b)) {
        // One byte is one character, and lower-casing is the ASCII mapping.
        distance = asciiedit::foldedDistance(a, b);
        longer = std::max(a.size(), b.size());
    } else {
        const std::string lowerA = VocabularyText::lowercased(a);
        const std::string lowerB = VocabularyText::lowercased(b);
        distance = StringUtils::levenshteinDistance(lowerA, lowerB);
        // Measured after lower-casing, which can change the number of characters, and in
        // characters, so that accented text is not diluted by its extra bytes.
        longer = static_cast<std::size_t>(std::max(characterCount(lowerA), characterCount(lowerB)));
    }
    // Two empty strings count as equal; this also avoids dividing zero by zero.
    if (longer == 0) return 1.0F;
    return 1.0F - static_cast<float>(distance) / static_cast<float>(longer);
}

// Length limits on terms use this count, so "é" is one character although it takes two bytes.
std::int64_t VocabularyRescorer::characterCount(std::string_view text) {
    if (isPlainAscii(text)) return static_cast<std::int64_t>(text.size());
    return static_cast<std::int64_t>(StringUtils::characters(text).size());
}

// Only raises the first character, and only when the original starts with a capital and the
// replacement in lower case. "Nite" with "night" gives "Night", while "nite" with "Night" keeps
// its capital.
std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
    if (original.empty() || replacement.empty()) return std::string(replacement);
    const auto originalCharacters = VocabularyText::graphemes(original);
    const auto replacementCharacters = VocabularyText::graphemes(replacement);
    if (originalCharacters.empty() || replacementCharacters.empty()) return std::string(replacement);
    if (!hasCase(originalCharacters.front(), UCHAR_UPPERCASE, true)) return std::string(replacement);
    if (!hasCase(replacementCharacters.front(), UCHAR_LOWERCASE, false)) return std::string(replacement);
    // The rest is cut by the byte size of the first character, which may be more than one byte.
    return UnicodeCharacter::uppercased(replacementCharacters.front()) + std::string(replacement.substr(replacementCharacters.front().size()));
}

// The canonical form comes first and carries no alias; callers that keep the first of equal scores
// rely on this order. Spellings that normalize to an earlier form, or to nothing, are left out.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(std::string_view canonicalTerm,
                                                                                    const std::vector<std::string>& aliases) {
    std::vector<NormalizedForm> forms;
    const auto add = [&](std::string_view text, std::optional<std::string> alias) {
        std::string normalized = normalizeForSimilarity(text);
        if (normalized.empty()) return;
        if (std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& form) { return form.normalized == normalized; })) {
            return;
        }
        // Words are counted after normalization, where only spaces separate them: "co-op store"
        // has two.
        std::int64_t words = 0;
        bool inWord = false;
        for (const char c : normalized) {
            if (c == ' ') {
                inWord = false;
            } else if (!inWord) {
                inWord = true;
                ++words;
            }
        }
        forms.push_back({std::move(normalized), words, std::move(alias)});
    };
    add(canonicalTerm, std::nullopt);
    for (const auto& alias : aliases) add(alias, alias);
    return forms;
}

// Pools the aliases of all entries with the same text, ignoring case, so that a term listed twice
// is matched by both sets.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(const CustomVocabularyTerm& term) const {
    std::vector<std::string> aliases;
    for (const auto& entry : vocabulary_.terms) {
        if (entry.textLowercased() == term.textLowercased() && entry.aliases()) {
            aliases.insert(aliases.end(), entry.aliases()->begin(), entry.aliases()->end());
        }
    }
    // Covers a term that is not itself in the vocabulary; repeats are dropped by normalizedForms.
    if (term.aliases()) aliases.insert(aliases.end(), term.aliases()->begin(), term.aliases()->end());
    return normalizedForms(term.text(), aliases);
}

// Empty results are kept out, otherwise a transcript word of pure punctuation would look like a
// known term.
std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::unordered_set<std::string> set;
    for (const auto& term : vocabulary_.terms) {
        if (auto normalized = normalizeForSimilarity(term.text()); !normalized.empty()) set.insert(std::move(normalized));
        if (!term.aliases()) continue;
        for (const auto& alias : *term.aliases()) {
            if (auto normalized = normalizeForSimilarity(alias); !normalized.empty()) set.insert(std::move(normalized));
        }
    }
    return set;
}

// Returns nothing when the range is out of bounds or would split a character: in "é!" the range
// [0, 2) gives "é", but [1, 3) starts inside it.
std::optional<std::string> VocabularyRescorer::substring(std::string_view text, IndexRange utf8Range) {
    const auto size = static_cast<std::int64_t>(text.size());
    if (utf8Range.lowerBound < 0 || utf8Range.upperBound < utf8Range.lowerBound || utf8Range.upperBound > size) {
        return std::nullopt;
    }
    bool lowerOnBoundary = false;
    bool upperOnBoundary = false;
    std::int64_t offset = 0;
    for (const auto& character : VocabularyText::graphemes(text)) {
        if (offset == utf8Range.lowerBound) lowerOnBoundary = true;
        if (offset == utf8Range.upperBound) upperOnBoundary = true;
        offset += static_cast<std::int64_t>(character.size());
    }
    // The loop tests only the starts of characters, so the end of the text is tested here; this
    // also admits an empty range in empty text.
    if (offset == utf8Range.lowerBound) lowerOnBoundary = true;
    if (offset == utf8Range.upperBound) upperOnBoundary = true;
    if (!lowerOnBoundary || !upperOnBoundary) return std::nullopt;
    return std::string(text.substr(static_cast<std::size_t>(utf8Range.lowerBound),
                                   static_cast<std::size_t>(utf8Range.upperBound - utf8Range.lowerBound)));
}

// The result has one entry per word, in order. Alignment is all or nothing: if the words fit
// nowhere or in more than one way, every entry is empty. After a successful alignment, a single
// entry can still be empty when trimming rejects that word.
std::vector<std::optional<VocabularyRescorer::IndexRange>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(
    std::string_view baseText, const std::vector<std::string>& baseWords) {
    std::vector<std::optional<IndexRange>> result(baseWords.size());
    if (baseWords.empty()) return result;
    // An empty word would fit at any position, so no placement is attempted.
    if (std::any_of(baseWords.begin(), baseWords.end(), [](const std::string& word) { return word.empty(); })) return result;
    WordAligner aligner(baseText, baseWords);
    const auto alignment = aligner.uniqueAlignment();
    if (!alignment) return result;
    for (std::size_t i = 0; i < alignment->size(); ++i) result[i] = lexicalUTF8Range((*alignment)[i], baseText);
    return result;
}

}  // namespace sonwright
