/*
 * Pins the language list: its order, codes and scripts, and the lookup from code back to language.
 * Joining the results into single strings makes a reordered, added or missing entry show up at
 * once.
 */
#include "sonwright/shared/Language.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using sonwright::Language;
using sonwright::Script;

TEST(Language, CodesAndScriptsInDeclarationOrder) {
    std::string codes;
    std::string scripts;
    for (std::size_t i = 0; i < sonwright::allLanguageCases.size(); ++i) {
        const Language language = sonwright::allLanguageCases[i];
        // Enum values must equal array positions.
        EXPECT_EQ(static_cast<std::size_t>(language), i);
        codes += std::string(rawValue(language)) + " ";
        // The script's enum value indexes "lcg", so this also fixes the order of the Script cases.
        scripts += "lcg"[static_cast<int>(script(language))];
    }
    EXPECT_EQ(codes, "en es fr de it pt ro nl da sv fi hu et lv lt mt pl cs sk sl hr bs ru uk be bg sr el ");
    EXPECT_EQ(scripts, "llllllllllllllllllllllcccccg");
}

TEST(Language, FromRawValueTakesOnlyExactCodes) {
    for (Language language : sonwright::allLanguageCases) {
        EXPECT_EQ(sonwright::languageFromRawValue(rawValue(language)), language);
    }
    EXPECT_EQ(sonwright::languageFromRawValue("sv"), Language::swedish);
    // Lookup neither folds case, trims blanks nor strips a region suffix such as -US.
    for (const char* other : {"", "SV", "sv ", "swe", "zh", "en-US"}) {
        EXPECT_EQ(sonwright::languageFromRawValue(other), std::nullopt) << other;
    }
}
