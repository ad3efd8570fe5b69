/*
 * Trims, checks, repairs, cuts and normalizes UTF-8 text. Trimming, validation and lossy decoding
 * walk the bytes with ICU's U8 macros, where a negative scalar marks an ill-formed sequence;
 * cutting, normalizing and folding go through UTF-16 ICU strings. The trimming functions return
 * views into the caller's buffer, which must outlive them. The byte walks keep offsets in int32_t,
 * so texts are expected to stay below 2 GiB.
 */
#include "sonwright/shared/UnicodeText.hpp"

#include <cstring>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

#include "sonwright/shared/AsciiCase.hpp"
#include "sonwright/shared/IcuStrings.hpp"

namespace sonwright {
namespace {

bool isSpaceOrNewline(UChar32 c) {
    // White_Space covers line feeds, carriage returns, NEL and the line and paragraph separators.
    return u_isUWhiteSpace(c) != 0;
}

// Tab is a control character, not a space separator, so it needs its own test. The no-break space
// and U+3000 are separators and count.
bool isHorizontalSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    if (U_FAILURE(status)) return std::string(text);
    // The normalizer is a singleton owned by ICU and must not be deleted.
    const icu::UnicodeString normalized = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
    return U_FAILURE(status) ? std::string(text) : utf8String(normalized);
}

const icu::Normalizer2* nfkcInstance(UErrorCode& status) { return icu::Normalizer2::getNFKCInstance(status); }
const icu::Normalizer2* nfcInstance(UErrorCode& status) { return icu::Normalizer2::getNFCInstance(status); }
const icu::Normalizer2* nfdInstance(UErrorCode& status) { return icu::Normalizer2::getNFDInstance(status); }

// `text` without the scalars of the set at either end.
template <typename InSet>
std::string_view trimmingScalars(std::string_view text, InSet inSet) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        // Decoding advances a copy, so the scalar that ends the loop is not trimmed away.
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !inSet(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // For text made only of trimmed scalars, begin has already reached length, this loop does not
    // run and the view is empty.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !inSet(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string_view UnicodeText::trimmingWhitespaceAndNewlines(std::string_view text) {
    return trimmingScalars(text, isSpaceOrNewline);
}

std::string_view UnicodeText::trimmingWhitespace(std::string_view text) { return trimmingScalars(text, isHorizontalSpace); }

std::string UnicodeText::lowercased(std::string_view text) { return asciiLowercased(std::string(text)); }

bool UnicodeText::isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        // Runs of ASCII eight bytes at a time.
        std::uint64_t block = 0;
        // The mask picks the top bit of each of the eight bytes, which is clear exactly for ASCII,
        // whatever the byte order. memcpy allows the load at any alignment. A block with a
        // non-ASCII byte falls through to decode one scalar, and the block test is tried again
        // from the next offset.
        if (length - i >= 8 && (std::memcpy(&block, bytes + i, 8), (block & 0x8080808080808080ULL) == 0)) {
            i += 8;
            continue;
        }
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string UnicodeText::decodingLossy(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::string result;
    // Only a starting size: a single bad byte grows into the three bytes of U+FFFD.
    result.reserve(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            result += "\xEF\xBF\xBD";
        } else {
            // Valid sequences are copied as their original bytes, from start to where U8_NEXT left
            // i.
            result.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return result;
}

std::string UnicodeText::prefixCharacters(std::string_view text, std::size_t count) {
    const auto unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    // Character boundaries enclose whole grapheme clusters, so "e" with a combining accent counts
    // as one. The caller owns the iterator, hence the unique_ptr.
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::int32_t end = unicode.length();
    if (U_SUCCESS(status)) {
        characters->setText(unicode);
        std::int32_t position = characters->first();
        for (std::size_t taken = 0; taken < count; ++taken) {
            const std::int32_t next = characters->next();
            // With fewer characters than count, position stays at the last boundary and the whole
            // text is returned.
            if (next == icu::BreakIterator::DONE) break;
            // Positions are UTF-16 offsets: for "e", U+0301, "a", "b" and a count of 2 they go 0,
            // 2, 3, and the cut falls after "a".
            position = next;
        }
        end = position;
        if (count == 0) end = 0;
    } else {
        end = std::min<std::int32_t>(end, static_cast<std::int32_t>(count));
    }
    return utf8String(unicode.tempSubString(0, end));
}

std::string UnicodeText::nfkc(std::string_view text) { return normalize(text, nfkcInstance); }
std::string UnicodeText::nfc(std::string_view text) { return normalize(text, nfcInstance); }

std::string UnicodeText::foldingDiacritics(std::string_view text) {
    const icu::UnicodeString decomposed = icu::UnicodeString::fromUTF8(normalize(text, nfdInstance));
    icu::UnicodeString kept;
    // moveIndex32 steps by code point, so a surrogate pair is read once and not as two halves.
    for (std::int32_t at = 0; at < decomposed.length(); at = decomposed.moveIndex32(at, 1)) {
        const UChar32 c = decomposed.char32At(at);
        // Only marks that decomposition splits off, or that were separate already, are dropped:
        // "ï" loses U+0308, while "ø" has no decomposition and stays.
        if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) kept.append(c);
    }
    // Recomposing also rejoins what was split without losing a mark, such as Hangul syllables
    // taken apart into jamo.
    return nfc(utf8String(kept));
}

}  // namespace sonwright
