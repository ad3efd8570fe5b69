// Character properties and root-locale case mappings shared by the language front ends.
#include <gtest/gtest.h>

#include "sonwright/shared/UnicodeCharacter.hpp"

namespace sonwright::unicode_character_test {
namespace {

// The yes/no properties look at the first scalar, so a decomposed é counts as a lowercase letter
// because of its e. The case mappings cover the whole string and keep the combining mark. They can
// also change the length: ß becomes SS, and İ becomes an i followed by U+0307. Nor do they always
// round-trip, as ẞ lowers to ß but ß does not rise to ẞ.
TEST(UnicodeCharacterTest, CharactersAnswerByTheirFirstScalar) {
    const struct {
        const char* character;
        bool letter, number, whitespace, upper, lower;
        const char* lowered;
        const char* uppered;
    } cases[] = {
        {"a", true, false, false, false, true, "a", "A"},
        {"É", true, false, false, true, false, "é", "É"},
        {"e\u0301", true, false, false, false, true, "e\u0301", "E\u0301"},  // decomposed é
        {"ß", true, false, false, false, true, "ß", "SS"},
        {"ẞ", true, false, false, true, false, "ß", "ẞ"},
        {"²", false, true, false, false, false, "²", "²"},
        {"Ⅻ", true, true, false, true, false, "ⅻ", "Ⅻ"},  // a letter number, and a capital
        {"7", false, true, false, false, false, "7", "7"},
        {"\u0301", false, false, false, false, false, "\u0301", "\u0301"},  // a lone combining mark
        {"\u00A0", false, false, true, false, false, "\u00A0", "\u00A0"},
        {"\u3000", false, false, true, false, false, "\u3000", "\u3000"},
        {"'", false, false, false, false, false, "'", "'"},
        {"İ", true, false, false, true, false, "i\u0307", "İ"},  // root locale, not Turkish
        {"", false, false, false, false, false, "", ""},
    };
    for (const auto& c : cases) {
        // Names the character in each failure below, since the checks themselves show only the two
        // values compared.
        SCOPED_TRACE(c.character);
        EXPECT_EQ(UnicodeCharacter::isLetter(c.character), c.letter);
        EXPECT_EQ(UnicodeCharacter::isNumber(c.character), c.number);
        EXPECT_EQ(UnicodeCharacter::isWhitespace(c.character), c.whitespace);
        EXPECT_EQ(UnicodeCharacter::isUppercase(c.character), c.upper);
        EXPECT_EQ(UnicodeCharacter::isLowercase(c.character), c.lower);
        EXPECT_EQ(UnicodeCharacter::lowercased(c.character), c.lowered);
        EXPECT_EQ(UnicodeCharacter::uppercased(c.character), c.uppered);
    }
}

// These checks are narrower than the string ones above. Ⅻ passes `isLetter` but not
// `isLetterOrMark`, and ² passes `isNumber` but not `isDecimalDigit`. Decimal digits of other
// scripts do count, such as the Arabic-Indic three.
TEST(UnicodeCharacterTest, ScalarCategoriesSeparateLettersMarksAndDigits) {
    const struct {
        char32_t scalar;
        bool letterOrMark, decimalDigit;
    } cases[] = {{U'a', true, false},     {U'\u0301', true, false}, {U'ʃ', true, false}, {U'7', false, true},
                 {U'٣', false, true},     {U'²', false, false},     {U'Ⅻ', false, false}, {U'\'', false, false},
                 {U'-', false, false},    {U'\uFFFD', false, false}};
    for (const auto& c : cases) {
        // The cast prints the scalar as a hexadecimal code point, because standard narrow streams
        // do not write a `char32_t` as a character.
        EXPECT_EQ(UnicodeCharacter::isLetterOrMark(c.scalar), c.letterOrMark) << std::hex << std::uint32_t(c.scalar);
        EXPECT_EQ(UnicodeCharacter::isDecimalDigit(c.scalar), c.decimalDigit) << std::hex << std::uint32_t(c.scalar);
    }
    EXPECT_FALSE(UnicodeCharacter::isLetter("\xFF")) << "invalid UTF-8 reads as U+FFFD";
}

}  // namespace
}  // namespace sonwright::unicode_character_test
