/*
 * Answers character questions from ICU's property tables and maps case through ICU strings. The
 * string_view overloads decode the first scalar and pass it to a scalar test; the rest of the
 * character is not looked at.
 */
#include "sonwright/shared/UnicodeCharacter.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "sonwright/shared/IcuStrings.hpp"

namespace sonwright {

namespace {

// The first scalar of `text`; none for empty text, U+FFFD for an invalid sequence.
bool firstScalar(std::string_view text, UChar32& scalar) {
    if (text.empty()) return false;
    int32_t offset = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), scalar);
    if (scalar < 0) scalar = 0xFFFD;
    return true;
}

// Empty text gives false before the test can see the placeholder scalar 0.
template <typename Test>
bool firstScalarIs(std::string_view character, Test test) {
    UChar32 scalar = 0;
    return firstScalar(character, scalar) && test(static_cast<char32_t>(scalar));
}

}  // namespace

bool UnicodeCharacter::isLetter(char32_t scalar) { return u_hasBinaryProperty(UChar32(scalar), UCHAR_ALPHABETIC); }
bool UnicodeCharacter::isNumber(char32_t scalar) {
    // Wider than isDecimalDigit: "½" has a numeric type but is not in category Nd.
    return u_getIntPropertyValue(UChar32(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool UnicodeCharacter::isWhitespace(char32_t scalar) { return u_hasBinaryProperty(UChar32(scalar), UCHAR_WHITE_SPACE); }
bool UnicodeCharacter::isUppercase(char32_t scalar) { return u_hasBinaryProperty(UChar32(scalar), UCHAR_UPPERCASE); }
bool UnicodeCharacter::isLetterOrMark(char32_t scalar) {
    // The mask turns the category into a single bit, so one AND covers all subcategories of L and
    // M. This is not the same set as isLetter: "Ⅻ" is Alphabetic but has category Nl, so it passes
    // there and fails here.
    return (U_GET_GC_MASK(UChar32(scalar)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}
bool UnicodeCharacter::isDecimalDigit(char32_t scalar) { return u_charType(UChar32(scalar)) == U_DECIMAL_DIGIT_NUMBER; }

bool UnicodeCharacter::isLineBreak(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

bool UnicodeCharacter::isLetter(std::string_view character) {
    // The lambda is needed because isLetter is overloaded and its bare name could not deduce Test;
    // the char32_t argument selects the scalar overload.
    return firstScalarIs(character, [](char32_t c) { return isLetter(c); });
}
bool UnicodeCharacter::isNumber(std::string_view character) {
    return firstScalarIs(character, [](char32_t c) { return isNumber(c); });
}
bool UnicodeCharacter::isWhitespace(std::string_view character) {
    return firstScalarIs(character, [](char32_t c) { return isWhitespace(c); });
}
bool UnicodeCharacter::isUppercase(std::string_view character) {
    return firstScalarIs(character, [](char32_t c) { return isUppercase(c); });
}
// Not the opposite of isUppercase: digits and titlecase letters such as "ǅ" are neither.
bool UnicodeCharacter::isLowercase(std::string_view character) {
    return firstScalarIs(character, [](char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE) != 0; });
}

std::string UnicodeCharacter::lowercased(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    // The root locale maps "I" to "i" even where the user's language is Turkish. The result can
    // differ from the input in byte length, so offsets do not carry over.
    unicode.toLower(icu::Locale::getRoot());
    return utf8String(unicode);
}

std::string UnicodeCharacter::uppercased(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toUpper(icu::Locale::getRoot());
    return utf8String(unicode);
}

}  // namespace sonwright
