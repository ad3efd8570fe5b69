/*
 * Exercises the hub client's static helpers on requests and responses built in memory. Header
 * readers get a response carrying one header and return an optional, so a missing or unusable
 * header stays distinct from a value such as zero. The token tests set environment variables for
 * one scope and then follow the token from lookup, through the Authorization header, to its
 * removal on a redirect. The last tests cover how bodies are told apart as markup or JSON, and the
 * offline switch, which is static state that outlives a test and so has to be put back.
 */
#include "sonwright/download/HFClient.hpp"

#include <gtest/gtest.h>

#include "sonwright/download/DownloadError.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/ThrowsKind.hpp"

using platform::HttpResponse;
using sonwright::DownloadError;
using sonwright::HFClient;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

namespace {

HttpResponse withHeader(const char* name, const std::string& value) {
    HttpResponse response;
    response.statusCode = 200;
    response.headers.add(name, value);
    return response;
}

}  // namespace

TEST(HFClient, RetryAfterReadsSecondsOrAnHttpDate) {
    // A fixed clock makes the date cases exact: 03:33:30 less 03:33:20 is 10 seconds, whenever the
    // test runs.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'784'000'000));
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "120"), now), 120.0);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "1.5"), now), 1.5);
    // A negative count gives a present zero, not an empty result. A date already past, as in the
    // last case where it lies 20 seconds back, is clamped the same way.
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "-5"), now), 0.0);
    // A leading space is not skipped, so this reads neither as a number nor as a date and yields
    // nothing.
    EXPECT_FALSE(HFClient::retryAfter(withHeader("Retry-After", " 5"), now).has_value());
    EXPECT_FALSE(HFClient::retryAfter(withHeader("Retry-After", "soon"), now).has_value());
    EXPECT_FALSE(HFClient::retryAfter(HttpResponse{}, now).has_value());
    // 1784000000 is Tue, 14 Jul 2026 03:33:20 GMT.
    const auto ahead = HFClient::retryAfter(withHeader("Retry-After", "Tue, 14 Jul 2026 03:33:30 GMT"), now);
    ASSERT_TRUE(ahead.has_value());
    EXPECT_NEAR(*ahead, 10.0, 0.001);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "Tue, 14 Jul 2026 03:33:00 GMT"), now), 0.0);
}

TEST(HFClient, NextPageFollowsTheNextRelationAnywhereInTheHeader) {
    // The relation matches in any letter case, quoted or bare, and as one word of a list
    // ("prefetch next"). The target has to stand in angle brackets, and one holding a space is
    // refused.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"<https://h/p1>; rel=\"prev\", <https://h/p3>; rel=\"next\"", "https://h/p3"},
        {"<https://h/p2>; REL=\"NEXT\"", "https://h/p2"},
        {"<https://h/p2>; rel=next; title=\"more\"", "https://h/p2"},
        {"<https://h/p2>; rel=\"prefetch next\"", "https://h/p2"},
        {"<https://h/p1>; rel=\"prev\"", std::nullopt},
        {"https://h/p2; rel=next", std::nullopt},
        {"<https://h/a b>; rel=next", std::nullopt},
    };
    for (const auto& [header, expected] : cases) {
        EXPECT_EQ(HFClient::nextPageURL(withHeader("Link", header)), expected) << header;
    }
}

TEST(HFClient, TokenComesFromTheFirstPresentVariable) {
    {
        // An empty variable still counts as present, so it hides the second one and the result is
        // "" and not "second".
        testsupport::ScopedEnvironment environment({{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "second"}});
        EXPECT_EQ(HFClient::huggingFaceToken(), "");
    }
    {
        // The value comes back untrimmed, with both spaces.
        testsupport::ScopedEnvironment environment({{"HUGGINGFACEHUB_API_TOKEN", " third "}});
        EXPECT_EQ(HFClient::huggingFaceToken(), " third ");
    }
    // With none of the variables given the result is empty, which callers can tell from the empty
    // string above.
    testsupport::ScopedEnvironment environment;
    EXPECT_FALSE(HFClient::huggingFaceToken().has_value());
}

TEST(HFClient, TokenIsWithheldWhereItWouldTravelInClear) {
    testsupport::ScopedEnvironment environment({{"HF_TOKEN", "tok"}});
    testsupport::LogCapture log;
    // Over https the token goes to the host shown; over plain http it goes only to loopback names,
    // with or without a port. The host is compared whole: 127.0.0.1.example merely begins like a
    // loopback address and gets nothing.
    const std::pair<const char*, bool> cases[] = {
        {"https://huggingface.co/x", true}, {"http://127.0.0.1:8080/x", true}, {"http://localhost/x", true},
        {"http://[::1]:9/x", true},         {"http://mirror.example/x", false}, {"http://127.0.0.1.example/x", false},
    };
    for (const auto& [url, sent] : cases) {
        platform::HttpRequest request;
        request.url = url;
        HFClient::authorize(request);
        // A withheld token means no Authorization header at all, not an empty one.
        EXPECT_EQ(request.headers.value("Authorization"), sent ? std::optional<std::string>("Bearer tok") : std::nullopt)
            << url;
    }
    EXPECT_TRUE(log.contains("Not sending the hub token to http://mirror.example"));
    EXPECT_FALSE(log.contains("tok\""));
}

TEST(HFClient, RedirectToAnotherOriginDropsTheToken) {
    testsupport::LogCapture log;
    platform::HttpRequest original;
    original.url = "https://huggingface.co/a";
    original.headers.set("Authorization", "Bearer tok");
    // The copy carries the header, as a redirected request would, and guardRedirect removes it in
    // place when the origin differs.
    auto same = original;
    same.url = "https://huggingface.co/b";
    HFClient::guardRedirect(original.url, same);
    EXPECT_TRUE(same.headers.contains("Authorization"));
    auto other = original;
    other.url = "https://cdn.example/b";
    HFClient::guardRedirect(original.url, other);
    EXPECT_FALSE(other.headers.contains("Authorization"));
    // The hub's storage host on https is routine: info, not a warning.
    const auto infos = log.messages(platform::LogType::info);
    // Exactly one message also shows that the redirect within the same origin logged nothing at
    // this level. The assertion stops the test before infos[0] could be read from an empty list.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].find("Not forwarding the hub token on a redirect from https://huggingface.co to https://cdn.example"),
              std::string::npos);
    EXPECT_TRUE(log.warnings().empty());
    // Same foreign host, but the step from https to http raises the message to a warning.
    auto downgraded = original;
    downgraded.url = "http://cdn.example/b";
    HFClient::guardRedirect(original.url, downgraded);
    EXPECT_FALSE(downgraded.headers.contains("Authorization"));
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_NE(log.warnings()[0].find("to http://cdn.example"), std::string::npos);
}

TEST(HFClient, MarkupSniffing) {
    // Leading whitespace is skipped and letter case ignored, but only the start of the body is
    // examined: 600 spaces push the tag out of reach. A bare <div> or a byte order mark before the
    // tag does not count as markup.
    const std::pair<std::string, bool> cases[] = {
        {"<!DOCTYPE HTML><html>", true}, {"  \n<html><body>", true}, {"<?xml version=\"1.0\"?>", true},
        {"{\"a\":1}", false},             {"<div>", false},           {std::string(600, ' ') + "<html>", false},
        {"\xEF\xBB\xBF<html>", false},
    };
    for (const auto& [body, html] : cases) EXPECT_EQ(HFClient::looksLikeHTML(body), html) << body.substr(0, 20);
}

TEST(HFClient, JsonCheckRefusesBodiesStartingWithMarkup) {
    EXPECT_NO_THROW(HFClient::validateJSONResponse("[{\"type\":\"file\"}]", "dir"));
    // Bytes that are not valid UTF-8 pass, because only markup is refused here; parsing is left to
    // the caller.
    EXPECT_NO_THROW(HFClient::validateJSONResponse("\xff\xfe{ not utf8", "dir"));
    // The snippet begins after the leading whitespace and is cut at 100 characters: 6 for the tag
    // and 94 of the 200 x's.
    EXPECT_THAT([&] { HFClient::validateJSONResponse(" \n <html>" + std::string(200, 'x'), "models"); },
                ThrowsKind<DownloadError>(DownloadError::Kind::htmlErrorResponse,
                                          ErrorProperty(&DownloadError::detail, "<html>" + std::string(94, 'x')),
                                          ErrorProperty(&DownloadError::path, "models")));
    // Cut inside a multi-byte character at byte 512, yet markup: refused with an empty snippet.
    std::string cut = "<!doctype html>" + std::string(496, 'a') + "\xC3\xA9";
    // The doctype takes 15 bytes and the a's 496, so byte 512 is the first half of the two-byte
    // character and the snippet cannot be valid text.
    EXPECT_THAT(
        [&] { HFClient::validateJSONResponse(cut, "p"); },
        ThrowsKind<DownloadError>(DownloadError::Kind::htmlErrorResponse, ErrorProperty(&DownloadError::detail, "")));
}

TEST(HFClient, OfflineSwitchKeepsItsValue) {
    EXPECT_FALSE(HFClient::offlineMode());
    HFClient::setOfflineMode(true);
    EXPECT_TRUE(HFClient::offlineMode());
    // The switch is shared by the whole process; left on, it would change later tests.
    HFClient::setOfflineMode(false);
}
