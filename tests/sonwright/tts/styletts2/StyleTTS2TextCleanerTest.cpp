// The StyleTTS2 symbol table and the phoneme-text encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/tts/styletts2/StyleTTS2TextCleaner.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using Ids = std::vector<std::int32_t>;

TEST(StyleTTS2TextCleanerTest, TableHasItsIdsInOrder) {
    EXPECT_EQ(StyleTTS2TextCleaner::vocabularySize(), 177U);
    EXPECT_EQ(StyleTTS2TextCleaner::dictionary().size(), 177U);  // no symbol occurs twice
    const auto& symbols = StyleTTS2TextCleaner::symbols();
    const std::vector<std::pair<std::size_t, std::string>> expected = {
        {0, "$"},   {1, ";"},   {9, "\u2014"}, {16, " "},  {17, "A"},  {42, "Z"},  {43, "a"},  {68, "z"},
        {69, "ɑ"},  {83, "ə"},  {85, "ɚ"},     {102, "ɪ"}, {112, "ŋ"}, {119, "θ"}, {123, "ɹ"}, {125, "ɾ"},
        {131, "ʃ"}, {135, "ʊ"}, {138, "ʌ"},    {147, "ʒ"}, {156, "ˈ"}, {157, "ˌ"}, {158, "ː"}, {173, "↘"},
        {174, "'\u0329"}, {175, "'"}, {176, "ᵻ"},
    };
    for (const auto& [id, symbol] : expected) EXPECT_EQ(symbols.at(id), symbol) << id;
}

TEST(StyleTTS2TextCleanerTest, EncodesByUserPerceivedCharacter) {
    struct Case {
        std::string text;
        bool prependPad;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"", true, {0}},
        {"", false, {}},
        {"h\u0259l\u02C8o\u028A", true, {0, 50, 83, 54, 156, 57, 135}},
        {"a1b", false, {43, 44}},               // characters outside the table vanish
        {"Ab", false, {17, 44}},                // capitals are symbols of their own
        {"n\u0329a", false, {43}},              // "n" with its mark is one unknown character
        {"'\u0329", false, {174}},
        {"'", false, {175}},
        {"\u1D7B", false, {176}},
        {"c\u0327", false, {78}},               // canonically equivalent to "ç"
        {"\u00E7", false, {78}},
        {"hi, there!", true, {0, 50, 51, 3, 16, 62, 50, 47, 60, 47, 5}},
    };
    for (const auto& [text, prependPad, ids] : cases) {
        EXPECT_EQ(StyleTTS2TextCleaner::encode(text, prependPad), ids) << text;
    }
}

}  // namespace
}  // namespace sonwright
