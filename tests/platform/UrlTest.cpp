#include "platform/Url.hpp"

#include <gtest/gtest.h>

using platform::Url;

TEST(Url, WellFormedTextsUseOnlyUrlCharactersAndCompleteEscapes) {
    const std::pair<const char*, bool> cases[] = {
        {"https://h/a%20b", true}, {"/relative/path?q=1#f", true}, {"https://h/a b", false}, {"", false},
        {"https://h/%2", false},   {"https://h/%zz", false},        {"https://h/é", false},   {"http://[::1]:80/", true},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(Url::isWellFormed(text), ok) << text;
}

TEST(Url, ParseSplitsAbsoluteAddresses) {
    const auto url = Url::parse("HTTP://user:pw@Proxy.Example:3128/path?x");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->userInfo, "user:pw");
    EXPECT_EQ(url->host, "proxy.example");
    EXPECT_EQ(url->port, 3128);
    EXPECT_EQ(url->rest, "/path?x");
    EXPECT_EQ(url->origin(), "http://proxy.example:3128");
    const auto v6 = Url::parse("http://[::1]:8080");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->origin(), "http://[::1]:8080");
    EXPECT_FALSE(Url::parse("proxy:8080").has_value());
    EXPECT_FALSE(Url::parse("http://h:99999").has_value());
    EXPECT_FALSE(Url::parse("http:///nohost").has_value());
    EXPECT_FALSE(Url::parse("http://h/").value().port.has_value());
}

TEST(Url, PathEncodingKeepsSlashesAndEscapesTheRest) {
    EXPECT_EQ(Url::percentEncodingPath("dir/a b.bin"), "dir/a%20b.bin");
    EXPECT_EQ(Url::percentEncodingPath("q?#%.json"), "q%3F%23%25.json");
    EXPECT_EQ(Url::percentEncodingPath("é"), "%C3%A9");
    EXPECT_EQ(Url::percentEncodingPath("v3/fp16/Sortformer_v2.1.mlmodelc"), "v3/fp16/Sortformer_v2.1.mlmodelc");
}

TEST(Url, LoopbackHosts) {
    for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1"}) {
        EXPECT_TRUE(Url::isLoopbackHost(host)) << host;
    }
    for (const char* host : {"127.0.0.1.example", "128.0.0.1", "127.0.0", "127.0.0.256", "example.com", ""}) {
        EXPECT_FALSE(Url::isLoopbackHost(host)) << host;
    }
}

TEST(Url, CredentialsAreRemovedForLogs) {
    EXPECT_EQ(Url::removingUserInfo("http://user:secret@proxy:8080/x"), "http://proxy:8080/x");
    EXPECT_EQ(Url::removingUserInfo("http://proxy:8080"), "http://proxy:8080");
    EXPECT_EQ(Url::removingUserInfo("user:pw@proxy"), "proxy");
}
