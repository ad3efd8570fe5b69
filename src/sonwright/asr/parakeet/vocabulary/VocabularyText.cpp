/*
 * Gives the vocabulary code its Unicode text operations. Case mapping, normalization and folding
 * are passed on to the shared helpers, while splitting and encoding work on ICU directly. When no
 * break iterator is available, graphemes falls back on codePoints and encode.
 */
#include "sonwright/asr/parakeet/vocabulary/VocabularyText.hpp"

#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"
#include "sonwright/shared/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace sonwright {

std::string VocabularyText::lowercased(std::string_view text) { return UnicodeCharacter::lowercased(text); }

std::string VocabularyText::nfkc(std::string_view text) { return UnicodeText::nfkc(text); }
std::string VocabularyText::nfc(std::string_view text) { return UnicodeText::nfc(text); }
std::string VocabularyText::foldingDiacritics(std::string_view text) { return UnicodeText::foldingDiacritics(text); }

std::vector<std::string> VocabularyText::graphemes(std::string_view text) {
    std::vector<std::string> result;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    // A break iterator holds its text and position, so each thread gets its own, created on that
    // thread's first call and then reused.
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!iterator) {
        // Here a base letter and its combining mark become two entries instead of one.
        for (const char32_t c : codePoints(text)) result.push_back(encode(c));
        return result;
    }
    // Must precede first(), since the reused iterator still refers to the previous call's text.
    iterator->setText(unicode);
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        // Boundaries are UTF-16 offsets, so the slice is cut from the converted string, not from
        // the UTF-8 input.
        result.push_back(utf8String(icu::UnicodeString(unicode, start, end - start)));
        start = end;
    }
    return result;
}

std::vector<char32_t> VocabularyText::codePoints(std::string_view text) {
    std::vector<char32_t> result;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // Moves i past the sequence it reads, even an ill-formed one, for which c is negative; the
        // loop therefore ends.
        U8_NEXT(bytes, i, length, c);
        result.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return result;
}

std::string VocabularyText::encode(char32_t codePoint) {
    char buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, U8_MAX_LENGTH, static_cast<UChar32>(codePoint), error);
    // Surrogates and values above U+10FFFF cannot be encoded and become U+FFFD.
    return error ? std::string("\uFFFD") : std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace sonwright
