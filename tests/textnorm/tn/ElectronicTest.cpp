/*
 * Pins how e-mail addresses, URLs, domains, IPv4 addresses and a few slash words are spoken. The
 * first test checks the helpers that choose the case of a word, render labels and paths, and
 * decide what counts as a domain or an e-mail address. The second runs whole strings through
 * electronic::parse, where the same word can come out differently by context: "nvidia" is
 * capitalized after a scheme but not in a bare domain.
 */
#include "textnorm/tn/Electronic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ParserTable.hpp"

namespace electronic = textnorm::tn::electronic;
using textnorm::test::ParserCase;

TEST(WrittenElectronic, LabelsAndWordsTakeTheCaseOfTheirSetAndPlace) {
    EXPECT_EQ(electronic::case_word("earlyaccess", true, false), "early access");
    EXPECT_EQ(electronic::case_word("nvidiadeveloper", true, false), "NVIDIA developer");
    // Without the wider set the joined word is neither split nor capitalized.
    EXPECT_EQ(electronic::case_word("nvidiadeveloper", false, false), "nvidiadeveloper");
    EXPECT_EQ(electronic::case_word("nvidia", true, false), "NVIDIA");   // one known word does not split
    EXPECT_EQ(electronic::case_word("cudax", true, false), "cudax");     // nothing covers the "x"
    EXPECT_EQ(electronic::case_word("Https", false, false), "HTTPS");
    EXPECT_EQ(electronic::case_word("JPG", false, false), "jpeg");
    EXPECT_EQ(electronic::case_word("de", false, false), "de");
    EXPECT_EQ(electronic::case_word("de", false, true), "DE");
    EXPECT_EQ(electronic::case_word("test", false, true), "test");
    EXPECT_EQ(electronic::case_word("test", true, true), "TEST");
    // "com" stays lower case even with both flags set, so it is an exception to the capitals given
    // to "de" and "test".
    EXPECT_EQ(electronic::case_word("Com", true, true), "com");
    EXPECT_EQ(electronic::render_label("user_name42", false, false), "user underscore name four two");
    // The signs between the letters each get a word, while the final "!" is dropped without one.
    EXPECT_EQ(electronic::render_label("a&b+c~d-e!", false, false), "a ampersand b plus c tilde d dash e");
    EXPECT_EQ(electronic::render_remainder("docs/index.html", false), "docs slash index dot HTML");
    EXPECT_TRUE(electronic::is_bare_domain("a1.example.io"));
    // Four groups of digits must not pass as a domain, since the parser reads them digit by digit
    // as an IPv4 address.
    EXPECT_FALSE(electronic::is_bare_domain("1.2.3.4"));
    // A last label made of letters is not enough when the labels before it are all digits.
    EXPECT_FALSE(electronic::is_bare_domain("192.168.com"));
    EXPECT_FALSE(electronic::is_bare_domain("example"));
    EXPECT_FALSE(electronic::is_bare_domain("example..com"));
    // An e-mail address needs text before the "@" and exactly one "@".
    EXPECT_EQ(electronic::parse_email("@x.com"), std::nullopt);
    EXPECT_EQ(electronic::parse_email("a@b@c.com"), std::nullopt);
}

TEST(WrittenElectronic, ReadsAddresses) {
    const std::optional<std::string> none;
    const ParserCase cases[] = {
        // E-mail addresses: a full reading.
        {"john.smith@example.com", "john dot smith at example dot com"},
        {"info@example.de", "info at example dot DE"},
        {"a@example.test", "a at example dot TEST"},
        {"user_name@example.com", "user underscore name at example dot com"},
        {"a..b@x.io", "a dot dot b at x dot io"},
        {"a@", none},
        // Schemes and "www.".
        {"https://example.com/docs", "HTTPS colon slash slash example dot com slash docs"},
        {"https://nvidia.example.com", "HTTPS colon slash slash NVIDIA dot example dot com"},
        {"https://cudax.example.com", "HTTPS colon slash slash cudax dot example dot com"},
        {"HTTP://Example.COM", "HTTP colon slash slash example dot com"},
        {"ftp://files.example.org/", "FTP colon slash slash files dot example dot org slash"},
        {"file:///tmp/x", "file colon slash slash slash tmp slash x"},
        {"www.example.com", "WWW dot example dot com"},
        // Bare domains.
        {"example.com", "example dot com"},
        {"example.test", "example dot test"},
        {"example.co.uk", "example dot co dot UK"},
        {"nvidia.example.com", "nvidia dot example dot com"},
        {"example.com/index.html", "example dot com slash index dot HTML"},
        {"index.html", "index dot html"},
        {"photo.jpg", "photo dot jpeg"},
        // IPv4 and slash words.
        {"192.168.0.1", "one nine two dot one six eight dot zero dot one"},
        {"999.1.1.1", "nine nine nine dot one dot one dot one"},
        {"Yes/No", "yes slash no"},
        {"yes / no", "yes slash no"},
        {"N/A", "n slash a"},
        {"and/or", none, "and/or"},
        {"yes/", none},
        {"1.2.3", none},
        {"1.2.3.4.5", none},
        {"example .com", none},
        {"-example.com", none},
        {"example.com.", none, "example dot com."},
        {"example", none},
    };
    textnorm::test::expectParserTable(electronic::parse, cases);
}
