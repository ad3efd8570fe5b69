/*
 * Runs the tree lister against scripted pages, so paging, descent and refusals can be checked
 * without a server. Each test fills a map from address to page, calls list(), and compares the
 * files returned, the addresses fetched and the captured log. The fixture points the shared model
 * registry at a test host first, because the scripted addresses must equal the ones the lister
 * builds. The final test uses the real fetcher instead, with offline mode switched on.
 */
#include "sonwright/download/HFTreeLister.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/HFClient.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "support/LogCapture.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::DownloadError;
using sonwright::HFTreeLister;
using sonwright::RemoteFile;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

namespace {

// Address of the root listing. A directory adds "/" and its path, a later page adds "?cursor=",
// and lookups compare the full text.
constexpr const char* base = "https://hub.test/api/models/Marrowfield/x/tree/main";

// Pages served from memory by address; every fetched address is recorded.
struct ScriptedPages {
    struct Page {
        int status = 200;
        std::string body;
        // Address of the following page; the fetcher turns it into a Link header, so the lister
        // finds it as it would in a real response.
        std::optional<std::string> next;
    };
    std::map<std::string, Page> pages;
    std::vector<std::string> fetched;

    // The returned function holds a pointer to this object, which must outlive it. The map is read
    // at each call, so pages changed after this point still take effect.
    HFTreeLister::PageFetcher fetcher() {
        return [this](const std::string& url) {
            // Recorded before the lookup, so requests for unscripted addresses, answered with 404,
            // are counted too.
            fetched.push_back(url);
            HFTreeLister::Page page;
            const auto found = pages.find(url);
            if (found == pages.end()) {
                page.response.statusCode = 404;
                page.body = R"({"error":"not found"})";
                return page;
            }
            page.response.statusCode = found->second.status;
            page.body = found->second.body;
            if (found->second.next) page.response.headers.set("Link", "<" + *found->second.next + ">; rel=\"next\"");
            return page;
        };
    }
};

auto everything = [](const std::string&, bool) { return true; };

class HFTreeListerTest : public ::testing::Test {
protected:
    // Has to run before any listing, or the lister would build addresses that no scripted page
    // matches. The registry is shared, hence the reset in TearDown.
    void SetUp() override { sonwright::ModelRegistry::setBaseURL("https://hub.test"); }
    void TearDown() override { sonwright::ModelRegistry::resetForTesting(); }

    // With an empty startingAt the listing begins at the repository root; otherwise it begins in
    // that directory.
    std::vector<RemoteFile> list(std::string_view startingAt = "", HFTreeLister::IncludeFilter include = everything,
                                 HFTreeLister::Limits limits = {}) {
        return HFTreeLister::listTree("Marrowfield/x", "main", startingAt, include, pages.fetcher(), limits);
    }

    ScriptedPages pages;
    testsupport::LogCapture log;
};

TEST_F(HFTreeListerTest, WalksPagesAndEnteredDirectoriesInTheHubsOrder) {
    pages.pages[base] = {200,
                         R"([{"type":"file","path":"a.json","size":10},
                             {"type":"directory","path":"Enc.mlmodelc"},
                             {"type":"directory","path":"Skip.mlmodelc"},
                             {"type":"file","path":"nosize.bin"},
                             {"type":"symlink","path":"odd"},
                             {"path":"typeless"}])",
                         std::string(base) + "?cursor=2"};
    pages.pages[std::string(base) + "?cursor=2"] = {200, R"([{"type":"file","path":"z.txt","size":3.0}])", {}};
    pages.pages[std::string(base) + "/Enc.mlmodelc"] = {
        200, R"([{"type":"file","path":"Enc.mlmodelc/coremldata.bin","size":5}])", {}};
    // The filter is asked about directories as well as files; turning a directory down prevents
    // its listing from being requested.
    const auto files = list("", [](const std::string& path, bool isDirectory) {
        return !isDirectory || path != "Skip.mlmodelc";
    });
    // The directory's content appears where the directory was listed, between a.json and
    // nosize.bin, and the second page comes last. A missing size becomes -1, 3.0 is read as 3, and
    // entries with another type or none are dropped.
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"a.json", 10}, {"Enc.mlmodelc/coremldata.bin", 5}, {"nosize.bin", -1},
                                              {"z.txt", 3}}));
    // The root, its second page and Enc.mlmodelc.
    EXPECT_EQ(pages.fetched.size(), 3u);  // no request for the rejected directory
}

TEST_F(HFTreeListerTest, ARepeatedPageAddressEndsThePagingWithAWarning) {
    // The page names itself as its successor. Following it would never end, so the listing stops,
    // yet what was collected is still returned and "a" appears once.
    pages.pages[base] = {200, R"([{"type":"file","path":"a","size":1}])", base};
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a", 1}}));
    EXPECT_TRUE(log.contains(std::string("Pagination cursor for repo root repeats ") + base +
                             "; stopping after 1 page(s)."));
}

TEST_F(HFTreeListerTest, RateLimitsAndBadBodiesFailTheWholeListing) {
    // The first page succeeds, but the failure of the second discards it: a partial listing is
    // never handed back as if it were whole.
    pages.pages[base] = {200, R"([{"type":"file","path":"a","size":1}])", std::string(base) + "?cursor=2"};
    pages.pages[std::string(base) + "?cursor=2"] = {503, "", {}};
    EXPECT_THAT(
        [&] { list(); },
        ThrowsKind<DownloadError>(DownloadError::Kind::rateLimited,
                                  ErrorProperty(&DownloadError::text, "Rate limited while listing files (HTTP 503)")));
    // Status 429 gives the same kind as 503. The text names the directory only when the listing
    // started in one.
    pages.pages[std::string(base) + "/160ms"] = {429, "", {}};
    EXPECT_THAT([&] { list("160ms"); },
                ThrowsKind<DownloadError>(
                    DownloadError::Kind::rateLimited,
                    ErrorProperty(&DownloadError::text, "Rate limited while listing files in 160ms (HTTP 429)")));
    // These all arrive with status 200, so the error kind comes from the body alone: markup, an
    // object where an array is needed, an array of numbers, and extreme nesting.
    const struct {
        std::string body;
        DownloadError::Kind kind;
    } cases[] = {
        {"<!DOCTYPE html><p>busy</p>", DownloadError::Kind::htmlErrorResponse},
        {R"({"error":"x"})", DownloadError::Kind::invalidResponse},
        {R"([1, 2])", DownloadError::Kind::invalidResponse},
        // Nesting no listing has, deep enough to end the process if it were ever copied.
        {std::string(100'000, '[') + std::string(100'000, ']'), DownloadError::Kind::invalidResponse},
    };
    for (const auto& c : cases) {
        pages.pages[base] = {200, c.body, {}};
        EXPECT_THAT([&] { list(); }, ThrowsKind<DownloadError>(c.kind)) << c.body;
    }
    // Truncated JSON surfaces as the parser's own exception, not as a DownloadError, so callers
    // have to expect both.
    pages.pages[base] = {200, "[{", {}};
    EXPECT_THROW(list(), nlohmann::json::exception);
    // An empty array is a valid listing with no files, not an error.
    pages.pages[base] = {200, "[]", {}};
    EXPECT_TRUE(list().empty());
}

TEST_F(HFTreeListerTest, EntriesThatWouldLeaveTheListedDirectoryAreSkippedWithAWarning) {
    // A directory naming itself, a sibling, "..", absolute and empty components.
    pages.pages[std::string(base) + "/S"] = {200,
                                             R"([{"type":"directory","path":"S"},
                                                 {"type":"directory","path":"S/../.."},
                                                 {"type":"file","path":"S/../escape.bin","size":1},
                                                 {"type":"file","path":"/etc/passwd","size":1},
                                                 {"type":"file","path":"S//a","size":1},
                                                 {"type":"file","path":"Other/b","size":1},
                                                 {"type":"file","path":"S/ok.bin","size":1}])",
                                             {}};
    // Bad entries are skipped one by one and do not fail the listing, so the valid file among them
    // survives.
    EXPECT_EQ(list("S"), (std::vector<RemoteFile>{{"S/ok.bin", 1}}));
    // A single request shows that neither "S" nor "S/../.." was entered; a directory listing
    // itself could otherwise be walked without end.
    EXPECT_EQ(pages.fetched.size(), 1u);
    // One warning for each of the six refused entries out of seven.
    EXPECT_EQ(log.warnings().size(), 6u);
    EXPECT_TRUE(log.contains("Skipping listed directory \"S\": not a path inside S"));
}

TEST_F(HFTreeListerTest, DepthAndPageCountAreBounded) {
    // Every page names a further page; every directory holds a deeper one.
    for (int i = 0; i < 20; ++i) {
        // Each address in the chain is new, so the check for repeated addresses cannot end the
        // paging and only the page limit can.
        pages.pages[std::string(base) + "?cursor=" + std::to_string(i)] = {
            200, "[]", std::string(base) + "?cursor=" + std::to_string(i + 1)};
    }
    pages.pages[base] = {200, "[]", std::string(base) + "?cursor=0"};
    EXPECT_THAT(
        [&] {
            list("", everything, {64, 10});
        },
        ThrowsKind<DownloadError>(DownloadError::Kind::listingRefused,
                                  ErrorProperty(&DownloadError::detail, "more than 10 pages")));
    // The limit is tested before fetching: ten pages are read and the eleventh is never requested.
    EXPECT_EQ(pages.fetched.size(), 10u);

    // Clears the recorded addresses as well, so the next count starts from zero.
    pages = {};
    std::string path = "d";
    pages.pages[base] = {200, R"([{"type":"directory","path":"d"}])", {}};
    for (int i = 0; i < 10; ++i) {
        // Each listing holds one deeper directory: d, then d/d, then d/d/d, well beyond the limit
        // of 3 used below.
        pages.pages[std::string(base) + "/" + path] = {200, R"([{"type":"directory","path":")" + path + "/d\"}]", {}};
        path += "/d";
    }
    EXPECT_THAT(
        [&] {
            list("", everything, {3, 100});
        },
        ThrowsKind<DownloadError>(DownloadError::Kind::listingRefused));
    // The root plus three levels are fetched. The fourth level is refused with an error, not left
    // out silently, so a truncated tree cannot pass for a full one.
    EXPECT_EQ(pages.fetched.size(), 4u);
}

TEST_F(HFTreeListerTest, ANextPageOnAnotherHostIsRefused) {
    pages.pages[base] = {200, "[]", "https://elsewhere.test/steal"};
    EXPECT_THAT([&] { list(); }, ThrowsKind<DownloadError>(DownloadError::Kind::listingRefused));
    // Only the first address was requested; the foreign one was rejected before any fetch.
    EXPECT_EQ(pages.fetched, (std::vector<std::string>{base}));
}

TEST(HFTreeListerFetch, OfflineModeFailsBeforeAnyConnection) {
    sonwright::HFClient::setOfflineMode(true);
    // The message keeps just the path of the address, without the host or the "?cursor=2" query.
    EXPECT_THAT([&] { HFTreeLister::fetch({})("http://127.0.0.1:9/api/models/Marrowfield/x/tree/main/S?cursor=2"); },
                ThrowsKind<DownloadError>(
                    DownloadError::Kind::networkDisabled,
                    ErrorProperty(&DownloadError::text, "listTree(/api/models/Marrowfield/x/tree/main/S)")));
    // Reached even if the expectation fails, since EXPECT_THAT does not leave the test; later
    // tests then find the switch off.
    sonwright::HFClient::setOfflineMode(false);
}

}  // namespace
