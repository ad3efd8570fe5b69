#pragma once
// Unicode character properties and case mappings on UTF-8 text (ICU underneath), so the
// language front ends agree on what a letter, a number, white space or a capital is.
//
// A character here is one extended grapheme cluster (StringUtils::characters); its
// properties are those of its first scalar, as the front ends ask them ("é" written as "e"
// and a combining accent is a letter, a lone combining mark is not). Case mappings are the
// full mappings of the root locale, independent of the user's locale ("ß" uppercases to
// "SS", "ẞ" lowercases to "ß"). Invalid UTF-8 reads as U+FFFD. Pure functions; any thread.

#include <string>
#include <string_view>

namespace sonwright {

struct UnicodeCharacter {
    UnicodeCharacter() = delete;

    // Of a character's first scalar; false for an empty character.
    static bool isLetter(std::string_view character);      // Alphabetic
    static bool isNumber(std::string_view character);      // any numeric type ("7", "²", "Ⅻ", "½")
    static bool isWhitespace(std::string_view character);  // White_Space
    static bool isUppercase(std::string_view character);   // Uppercase
    static bool isLowercase(std::string_view character);   // Lowercase

    // Of one scalar.
    static bool isLetter(char32_t scalar);
    static bool isNumber(char32_t scalar);
    static bool isWhitespace(char32_t scalar);
    static bool isUppercase(char32_t scalar);
    // General category L (letters) or M (marks).
    static bool isLetterOrMark(char32_t scalar);
    // General category Nd.
    static bool isDecimalDigit(char32_t scalar);
    // A line break as Unicode's line breaking rules end a line at: LF, VT, FF, CR, NEL, U+2028
    // and U+2029.
    static bool isLineBreak(char32_t scalar);

    static std::string lowercased(std::string_view text);
    static std::string uppercased(std::string_view text);
};

}  // namespace sonwright
