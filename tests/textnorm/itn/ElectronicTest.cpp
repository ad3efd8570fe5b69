/*
 * Checks how spoken e-mail addresses, web addresses and file names are written, with "dot", "at",
 * "slash", "dash" and "underscore" turned into signs. The full parser returns nothing when plain
 * words of the sentence would be swallowed into the address. The domain part function is more
 * lenient and hands back text it cannot change. Typed letter case is kept in the names, and the
 * tests with letters beyond ASCII guard the places where the text is cut.
 */
#include "textnorm/itn/Electronic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/Utf8.hpp"

namespace electronic = textnorm::itn::electronic;

// Spelled letters and number words are glued to their neighbour: "j smith" becomes "jsmith" and
// "user one two three" becomes "user123". Two plain words are not, so "write to j smith at" is
// refused as a whole and the caller has to offer a narrower span.
TEST(Electronic, WritesAddresses) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    // Number words inside a name follow the number readings: "o seven" keeps its zero as "07",
    // while "twenty twenty four" is joined to "2024" and "two thousand" is written "2000".
    const Case cases[] = {
        // E-mail addresses.
        {"john dot smith at example dot com", "john.smith@example.com"},
        {"john at example dot com", "john@example.com"},
        {"j smith at e xample dot com", "jsmith@example.com"},
        {"first underscore last at example dot org dot test", "first_last@example.org.test"},
        {"user one two three at example dot com", "user123@example.com"},
        {"user o seven at example dot com", "user07@example.com"},
        {"a dash b at x dot io", "a-b@x.io"},
        {"j. smith at example dot com", "j. smith@example.com"},  // a word holding "." is kept apart
        {"dot smith at example dot com", "dot smith@example.com"},
        {"John Dot Smith at Example Dot COM", "John.Smith@Example.COM"},
        // The sign is the last "at" before the domain; the words before it are no local part.
        {"meet at noon at example dot com", none},
        {"email me at j doe at company dot co dot uk", none},
        {"j doe at company dot co dot uk", "jdoe@company.co.uk"},
        {"john at example", none},
        {"at example dot com", none},
        // Web addresses.
        {"http colon slash slash example dot com", "http://example.com"},
        {"h t t p s colon slash slash example dot com slash docs", "https://example.com/docs"},
        {"https colon slash slash my dash site dot org", "https://my-site.org"},
        {"w w w dot example dot com", "www.example.com"},
        {"w w w. example dot com", "www.example.com"},
        {"w w w . example dot com", "www.example.com"},
        {"W W W Dot Example Dot Com", "www.Example.Com"},
        // Domains.
        {"example dot com", "example.com"},
        {"Example dot Com", "Example.Com"},
        {"example dot com is down", "example.com is down"},
        {"example two dot com", "example2.com"},
        {"example dot 3com", none},  // no domain ends so
        {"report underscore final dot pdf", "report_final.pdf"},
        {"budget underscore twenty twenty four dot xlsx", "budget_2024.xlsx"},
        {"notes two thousand dot txt", "notes2000.txt"},
        {"e xample dot com", "example.com"},
        {"E xample dot com", "example.com"},
        // Plain words side by side are the sentence around an address, never one part of it.
        {"please visit example dot com", none},
        {"my address is john at example dot com", none},
        {"write to j smith at example dot com", none},
        {"john at my example dot com", none},
        {"visit e xample dot com", none},
        {"w w w dot example dot com today", none},
        {"example dot com today", none},
        {"john smith dot jones at example dot com", none},
        {"caf\u00E9 dot com", none},  // a letter beyond ASCII ends the domain at once
        {"the dot com era", none},
        // A domain without "at" or a prefix ends with a top-level domain or a file extension.
        {"polka dot dress", none},
        {"a polka dot dress", none},
        {"mysite dot io", "mysite.io"},
        {"visit w w w dot example dot org", none},  // a spelled letter after a plain word
        {"w w w dot example dot org", "www.example.org"},
        {"hello there", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(electronic::parse(c.text), c.written) << c.text;
}

TEST(Electronic, AddressPartsAreCutWholeWhateverLowercasingDoes) {
    // The first letter has a lowercase form of another byte length, yet the local part must come
    // back exactly as typed.
    EXPECT_EQ(electronic::parse("\u0130lker at example dot com"), "\u0130lker@example.com");
    // The words "dot" and "AT" match in either case, while the Kelvin sign in the name is copied
    // and not replaced by a plain "K".
    EXPECT_EQ(electronic::parse("\u0130\u0130 dot \u212Aelvin AT Example dot Com"), "\u0130\u0130.\u212Aelvin@Example.Com");
    // Here the odd letter stands as a word of its own before the prefix, and the span is refused
    // instead of losing it.
    EXPECT_EQ(electronic::parse("\u0130 w w w dot example dot com"), std::nullopt);
    // These rows put the letter on both sides of the signs, and one has "at" inside a word. A cut
    // at a wrong byte would split a character.
    for (const char* text : {"\u0130 at \u0130 dot \u0130", "\u0130at\u0130 at x dot y", "x at \u0130 dot com"}) {
        const auto written = electronic::parse(text);
        // ASSERT leaves the test at once, which matters because the next check dereferences the
        // optional.
        ASSERT_TRUE(written.has_value()) << text;
        // The exact text is left open; what must hold is that the result is still whole UTF-8
        // characters.
        EXPECT_TRUE(textnorm::utf8::isValid(*written)) << text;
    }
}

TEST(Electronic, DomainPartKeepsWhatFollowsTheAddress) {
    // After a slash, single letters are joined into one path piece.
    EXPECT_EQ(electronic::parse_domain_part_with_case("example dot com slash a b c"), "example.com/abc");
    // Plain words after the domain stay, but runs of spaces shrink to one.
    EXPECT_EQ(electronic::parse_domain_part_with_case("example dot com   and  more"), "example.com and more");
    EXPECT_EQ(electronic::parse_domain_part_with_case("oh one dot net"), "01.net");
    // With nothing to convert, the text comes back unchanged, and an empty text stays empty.
    EXPECT_EQ(electronic::parse_domain_part_with_case("x , y"), "x , y");
    EXPECT_EQ(electronic::parse_domain_part_with_case(""), "");
}
