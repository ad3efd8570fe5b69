/*
 * Checks fixed abbreviations and runs of initials. Keys match in exact case once outer spaces are
 * trimmed. Text that is no key can still be merged as dotted capitals.
 */
#include "textnorm/tn/Whitelist.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tn = textnorm::tn;

TEST(WrittenWhitelist, ExpandsExactKeysAndMergesInitials) {
    struct Case { std::string text; std::optional<std::string> spoken; };
    const std::optional<std::string> none;
    // "E.G." differs from the key "e.g." in case, so it is merged to "EG". Merging needs at least
    // two capitals and a dot, though the last dot may be missing.
    const Case cases[] = {
        {"Dr.", "doctor"},
        {" Dr. ", "doctor"},
        {"Mr", "mister"},
        {"St.", "saint"},
        {"e.g.", "for example"},
        {"i.e.", "that is"},
        {"lbs.", "pounds"},
        {"approx.", "approximately"},
        {"tv", "TV"},
        {"ssn", "SSN"},
        {"401(k)", "four oh one k"},
        {"dr.", none},
        {"DR.", none},
        {"TV", none},
        {"Dr. Smith", none},
        // Initials.
        {"U.S.A.", "USA"},
        {"U.S", "US"},
        {"J. R. R.", "JRR"},
        {"E.G.", "EG"},
        {"U.S.a.", none},
        {"A.", none},
        {"U S", none},            // no dot
        {"UK.", none},
        {"\u00C9.U.", none},      // a capital outside A to Z
        {".", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(tn::whitelist::parse(c.text), c.spoken) << c.text;
    EXPECT_EQ(tn::whitelist::merge_initials("A.B"), "AB");
    // Comparing addresses shows that each call returns the same table, not a fresh copy.
    EXPECT_EQ(&tn::whitelist::WHITELIST(), &tn::whitelist::WHITELIST());
}
