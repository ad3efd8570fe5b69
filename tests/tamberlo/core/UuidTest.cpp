/*
 * Checks the form of generated ids and the test that accepts ids from elsewhere. Generated ids are
 * upper case, while isValid takes either case.
 */
#include "tamberlo/core/Uuid.hpp"

#include <gtest/gtest.h>

#include <set>

using tamberlo::Uuid;

TEST(Uuid, RandomIdsAreUpperCaseVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = Uuid::random();
        // Stops here on a bad id, because the index checks below need all 36 characters.
        ASSERT_TRUE(Uuid::isValid(id)) << id;
        // Groups of 8 and 4 digits with their hyphens put the version digit at index 14; the
        // variant digit follows at 19.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ValidityIsTheHyphenatedHexadecimalForm) {
    for (const char* good : {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
                             "00000000-0000-0000-0000-000000000000"}) {
        EXPECT_TRUE(Uuid::isValid(good)) << good;
    }
    // The braced text also has 36 characters, so length alone cannot decide.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            "E621E1F8_C36C-495A-93FC-0C247A3E6E5F", "{621E1F8-C36C-495A-93FC-0C247A3E6E5}"}) {
        EXPECT_FALSE(Uuid::isValid(bad)) << bad;
    }
}
