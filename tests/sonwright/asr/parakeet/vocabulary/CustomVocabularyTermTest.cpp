/*
 * Covers a single vocabulary term: cleaning its text and warning about it, clamping and
 * lower-casing on construction, and converting to and from JSON. Warnings are advice and leave the
 * text alone, and removing control characters is what changes it.
 */
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyTerm.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

using sonwright::CustomVocabularyTerm;
using Strings = std::vector<std::string>;

// The order of the warnings is part of the check: "R2-D2" reports numbers before unusual
// characters. Apostrophes and inner spaces count as ordinary.
TEST(CustomVocabularyTerm, SanitizingWarnsInOrder) {
    const std::vector<std::pair<std::string, Strings>> cases{
        {"Caf\u00e9", {"contains diacritics - consider adding ASCII alias"}},
        {"R2-D2", {"contains numbers", "contains unusual characters"}},
        {"O'Brien", {}},
        {"New York", {}},
        {"a.b", {"contains unusual characters"}},
    };
    for (const auto& [text, warnings] : cases) {
        const auto result = sonwright::sanitizeVocabularyTerm(text);
        EXPECT_EQ(result.sanitized, text);
        EXPECT_EQ(result.warnings, warnings) << text;
    }
    const auto controlled = sonwright::sanitizeVocabularyTerm("a\u00a0b\u200bc d\n");
    EXPECT_EQ(controlled.sanitized, "ab\u200bc d");
    EXPECT_EQ(controlled.warnings.front(), "contains control characters");
}

TEST(CustomVocabularyTerm, ConstructionClampsAndLowerCases) {
    const CustomVocabularyTerm term("STRASSE \u1E9E \u0130", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(term.minSimilarity(), 0.0F);
    EXPECT_EQ(term.textLowercased(), "strasse \u00df i\u0307");
    EXPECT_EQ(term.toJson().dump(), R"({"text":"STRASSE ẞ İ","minSimilarity":0.0})");
}

// A null weight reads as absent and is not written back. Values of the wrong type are refused, not
// converted: true is no weight and 1 is no alias.
TEST(CustomVocabularyTerm, JsonRoundTripKeepsPresentFieldsOnly) {
    const auto term = CustomVocabularyTerm::fromJson(nlohmann::json::parse(
        R"({"text": "Kestrel", "weight": null, "aliases": ["kes"], "ctcTokenIds": [3, 4], "minSimilarity": 0.5})"));
    EXPECT_FALSE(term.weight().has_value());
    EXPECT_EQ(term.toJson().dump(), R"({"text":"Kestrel","aliases":["kes"],"ctcTokenIds":[3,4],"minSimilarity":0.5})");
    EXPECT_THROW(CustomVocabularyTerm::fromJson(nlohmann::json::parse(R"({"text": "a", "aliases": [1]})")),
                 nlohmann::json::exception);
    EXPECT_THROW(CustomVocabularyTerm::fromJson(nlohmann::json::parse(R"({"text": "a", "weight": true})")),
                 nlohmann::json::exception);
}
