/*
 * Decides from the text of SentencePiece pieces where words start and end, and reduces a word to a
 * comparable core. The punctuation and word-material tests take off a piece's mark through
 * strippedForm and then judge what is left by ICU category. startsWordPiece looks one piece ahead,
 * while continuationEnd walks forward over unmarked pieces and gives wordExtent its result. The
 * trims return views into their argument, so the text behind it has to outlive the result.
 */
#include "sonwright/shared/SentencePieceWords.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace sonwright {

namespace {

// Whether every scalar of `text` satisfies `test`; an invalid sequence satisfies none.
bool allScalars(std::string_view text, bool (*test)(char32_t)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // U8_NEXT moves `i` itself and sets `c` negative on an invalid sequence. Empty text passes the
    // loop and yields true, which is why callers here test for emptiness first.
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !test(static_cast<char32_t>(c))) return false;
    }
    return true;
}

bool isWhiteSpaceOrPunctuation(char32_t c) {
    return SentencePieceWords::isWhiteSpace(c) || SentencePieceWords::isPunctuation(c);
}

}  // namespace

bool SentencePieceWords::beginsWord(std::string_view piece) {
    return piece.starts_with(wordBoundary) || piece.starts_with(' ');
}

std::string_view SentencePieceWords::withoutWordBoundary(std::string_view piece) {
    if (piece.starts_with(wordBoundary)) return piece.substr(wordBoundary.size());
    if (piece.starts_with(' ')) return piece.substr(1);
    return piece;
}

std::string SentencePieceWords::replacingWordBoundaries(std::string_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t position = 0; position < text.size();) {
        const auto found = text.find(wordBoundary, position);
        if (found == std::string_view::npos) {
            out.append(text.substr(position));
            break;
        }
        out.append(text.substr(position, found - position));
        out.append(replacement);
        // Searching resumes after the mark in the source text, so a replacement that itself holds
        // a mark is not replaced again.
        position = found + wordBoundary.size();
    }
    return out;
}

bool SentencePieceWords::isWhiteSpace(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool SentencePieceWords::isPunctuation(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

std::string_view SentencePieceWords::trimming(std::string_view text, bool (*drop)(char32_t)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !drop(static_cast<char32_t>(c))) break;
        begin = next;
    }
    std::int32_t end = length;
    // The backward pass stops at `begin`, so text made up wholly of dropped scalars ends as an
    // empty view and not as a negative length.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !drop(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view SentencePieceWords::trimmingWhiteSpace(std::string_view text) { return trimming(text, isWhiteSpace); }

std::string_view SentencePieceWords::trimmingWhiteSpaceAndPunctuation(std::string_view text) {
    return trimming(text, isWhiteSpaceOrPunctuation);
}

std::string_view SentencePieceWords::strippedForm(std::string_view piece) {
    // A leading space instead of the mark goes with the white space.
    return trimmingWhiteSpace(withoutWordBoundary(piece));
}

bool SentencePieceWords::isPunctuationPiece(std::string_view piece) {
    const auto stripped = strippedForm(piece);
    return !stripped.empty() && allScalars(stripped, isPunctuation);
}

bool SentencePieceWords::isWordMaterial(std::string_view piece) {
    const auto stripped = strippedForm(piece);
    // This is the exact opposite of isPunctuationPiece, so a bare mark or an empty piece counts as
    // word material.
    return stripped.empty() || !allScalars(stripped, isPunctuation);
}

bool SentencePieceWords::isWordJoiner(std::string_view piece) { return piece == "'" || piece == "\u2019" || piece == "-"; }

bool SentencePieceWords::startsWordPiece(std::span<const std::string> pieces, std::size_t index) {
    const std::string& piece = pieces[index];
    if (!beginsWord(piece)) return false;
    if (!isPunctuationPiece(piece)) return true;
    // A marked joiner ("▁'" before "s") starts a word when a word piece follows it.
    if (!isWordJoiner(trimmingWhiteSpace(replacingWordBoundaries(piece, "")))) return false;
    // With nothing after it, or with a marked piece next, the joiner has no word to open: "▁'"
    // before "▁s" starts none, while "▁'" before "s" does.
    if (index + 1 >= pieces.size() || beginsWord(pieces[index + 1])) return false;
    return !isPunctuationPiece(pieces[index + 1]);
}

std::size_t SentencePieceWords::continuationEnd(std::span<const std::string> pieces, std::size_t from) {
    std::size_t k = from;
    while (k < pieces.size()) {
        if (beginsWord(pieces[k])) break;
        if (isWordMaterial(pieces[k])) {
            // Joiners are punctuation themselves, so they fail this test and reach the next
            // branch, which accepts them only together with the piece they join.
            ++k;
        } else if (isWordJoiner(pieces[k]) && k + 1 < pieces.size() && !beginsWord(pieces[k + 1]) &&
                   isWordMaterial(pieces[k + 1])) {
            // Both the joiner and the piece after it are taken. For "▁well", "-", "known", ","
            // from index 1, `k` goes from 1 to 3 and the comma stops the walk there.
            k += 2;
        } else {
            break;
        }
    }
    return k;
}

std::size_t SentencePieceWords::wordExtent(std::span<const std::string> pieces, std::size_t from) {
    // The piece at `from` is taken without being tested, so the extent covers at least one piece
    // even when that piece is punctuation.
    return continuationEnd(pieces, from + 1);
}

std::string SentencePieceWords::wordCore(std::span<const std::string> pieces) {
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    // Joining comes before decoding, so a character whose bytes are spread over several pieces is
    // still read whole.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(joined);
    // The mark is neither white space nor punctuation in Unicode, so the final trim would leave it
    // in place if it were not turned into a space here.
    text.findAndReplace(icu::UnicodeString::fromUTF8(wordBoundary), " ");
    text.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x2019)), "'");
    text.toLower(icu::Locale::getRoot());
    std::string lowered;
    text.toUTF8String(lowered);
    // The trim gives a view into `lowered`, a local, so the result is copied out before returning.
    return std::string(trimmingWhiteSpaceAndPunctuation(lowered));
}

}  // namespace sonwright
