#pragma once
// Lists the files of a hub repository, or of one directory in it, with their sizes: walks the
// hub's tree interface page by page ("Link" paging) and directory by directory, depth first,
// keeping the hub's order. A caller's filter decides which directories are entered (a
// rejected one costs no request) and which files are listed.
//
// A listing is untrusted input. Entries whose path is absolute, holds "..", "." or empty
// components, or lies outside the directory listed are skipped with a warning, so a directory
// that names itself is not entered again; a page address met twice ends that directory's
// paging with a warning. Nesting depth and the number of pages per listing are bounded, and
// a next page on another host is refused (DownloadError::listingRefused).
//
// A listing is sequential and keeps no shared state; several may run at once.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/HttpMessage.hpp"
#include "platform/HttpTransfer.hpp"
#include "sonwright/download/RemoteFile.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct HFTreeLister {
    struct Page {
        std::string body;
        platform::HttpResponse response;
    };
    using PageFetcher = std::function<Page(const std::string& url)>;
    // (path from the repository root, is a directory) → listed / entered.
    using IncludeFilter = std::function<bool(const std::string& path, bool isDirectory)>;

    struct Limits {
        int maxDepth = 64;      // directories below the starting one
        int maxPages = 10'000;  // page requests of one listing, nested directories included
    };

    // Lists `startingAt` (empty: the repository root) of `repoRemotePath` ("owner/name",
    // overrides applied) at `revision`. Throws ModelRegistry::Error::invalidURL,
    // DownloadError (rateLimited for 429 and 503, htmlErrorResponse, invalidResponse,
    // listingRefused, networkDisabled and bodyTooLarge from the standard fetcher),
    // nlohmann::json::exception for a body that is not JSON, or the fetcher's transport errors.
    // Any failure discards everything gathered.
    static std::vector<RemoteFile> listTree(std::string_view repoRemotePath, std::string_view revision,
                                            std::string_view startingAt, const IncludeFilter& include,
                                            const PageFetcher& fetch, const Limits& limits);
    static std::vector<RemoteFile> listTree(std::string_view repoRemotePath, std::string_view revision,
                                            std::string_view startingAt, const IncludeFilter& include,
                                            const PageFetcher& fetch) {
        return listTree(repoRemotePath, revision, startingAt, include, fetch, Limits());
    }

    // A page is a directory listing; anything larger is not one.
    static constexpr std::int64_t defaultMaxPageBytes = 64 << 20;

    // The standard fetcher over `session`: refuses offline mode before connecting, GET with a
    // 1,800 s idle limit and the hub token. Statuses are not examined here. A body longer than
    // `maxPageBytes` stops the transfer (DownloadError::bodyTooLarge).
    static PageFetcher fetch(const platform::HttpSessionConfiguration& session, std::stop_token stop = {},
                             std::int64_t maxPageBytes = defaultMaxPageBytes);

    static const AppLogger& logger();
};

}  // namespace sonwright
