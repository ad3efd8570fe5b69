/*
 * Checks how speech markup is found in a string and described as typed tags with byte ranges. The
 * tests call the static parse function and compare each tag's type, which carries its attributes
 * and content, and its half-open range from begin to end. Tags come back with the last one in the
 * text first, so ranges can be replaced in list order without moving those still to be handled.
 * Markup that lacks a required attribute yields no tag.
 */
#include "sonwright/tts/ssml/SSMLTagParser.hpp"

#include <gtest/gtest.h>

#include <string>

using sonwright::SSMLParsedTag;
using sonwright::SSMLTagParser;

TEST(SSMLTagParser, ReadsTheThreeTagsInAnyCaseLatestFirst) {
    const std::string text = "<PHONEME ph='x'>y</Phoneme> and <sub alias=\"A\">a</sub> <say-as interpret-as='date' "
                             "format='dmy'>1/2/2000</say-as> <say-as interpret-as=\"cardinal\">5</say-as>";
    const auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 4U);
    // A phoneme without an alphabet attribute is read as "ipa". Tag names match in any case, even
    // when the opening and closing names differ in case.
    EXPECT_EQ(tags[3].type, SSMLParsedTag::TagType(SSMLParsedTag::Phoneme{"ipa", "x", "y"}));
    EXPECT_EQ(tags[3].begin, 0U);
    EXPECT_EQ(text.substr(tags[3].begin, tags[3].end - tags[3].begin), "<PHONEME ph='x'>y</Phoneme>");
    EXPECT_EQ(tags[2].type, SSMLParsedTag::TagType(SSMLParsedTag::Sub{"A", "a"}));
    EXPECT_EQ(tags[1].type, SSMLParsedTag::TagType(SSMLParsedTag::SayAs{"date", "dmy", "1/2/2000"}));
    // A say-as without a format holds nullopt there, not an empty string.
    EXPECT_EQ(tags[0].type, SSMLParsedTag::TagType(SSMLParsedTag::SayAs{"cardinal", std::nullopt, "5"}));
    EXPECT_EQ(tags[0].end, text.size());
}

TEST(SSMLTagParser, AttributeValuesEndAtTheFirstQuoteMarkOfEitherKind) {
    // An empty type means that parse should find no tag at all.
    struct Case {
        const char* text;
        std::optional<SSMLParsedTag::TagType> type;
    };
    // The closing quote need not match the opening one: "a'b" yields just a, and "x' yields x.
    // Spaces around the equals sign are accepted, and content keeps its own spaces. When a phoneme
    // sits inside a sub, the inner tag alone is reported.
    const Case cases[] = {
        {R"(<phoneme ph="a'b">w</phoneme>)", SSMLParsedTag::Phoneme{"ipa", "a", "w"}},
        {R"(<sub alias="x'>w</sub>)", SSMLParsedTag::Sub{"x", "w"}},
        {R"(<phoneme alphabet="x-sampa" ph = 'p'> w </phoneme>)", SSMLParsedTag::Phoneme{"x-sampa", "p", " w "}},
        {R"(<phoneme alphabet="ipa">w</phoneme>)", std::nullopt},
        {R"(<sub title="x">w</sub>)", std::nullopt},
        {R"(<say-as format="dmy">1</say-as>)", std::nullopt},
        {"<sub>x</sub>", std::nullopt},
        {"<sub alias='A'><phoneme ph='p'>w</phoneme></sub>", SSMLParsedTag::Phoneme{"ipa", "p", "w"}},
        {"<speak>Hello</speak>", std::nullopt},
        {"plain", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto tags = SSMLTagParser::parse(c.text);
        if (!c.type) {
            EXPECT_TRUE(tags.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(tags.size(), 1U) << c.text;
        EXPECT_EQ(tags[0].type, *c.type) << c.text;
    }
}

TEST(SSMLTagParser, RangesAreByteOffsetsOnCharacterBoundaries) {
    // Offsets count UTF-8 bytes: the text before the tag takes 3 + 3 + 1 + 4 = 11 bytes, so begin
    // is 11. The tag itself is 15 + 3 + 6 = 24 bytes long, so end is 35.
    const std::string text = "日本 😀<sub alias='x'>語</sub>é";
    const auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 1U);
    EXPECT_EQ(text.substr(tags[0].begin, tags[0].end - tags[0].begin), "<sub alias='x'>語</sub>");
    // A combining mark right after the closing ">" joins it into one character: no boundary.
    EXPECT_TRUE(SSMLTagParser::parse("<sub alias='x'>a</sub>\u0301").empty());
}
