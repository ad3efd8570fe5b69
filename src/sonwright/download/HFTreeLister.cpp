/*
 * Walks a hub repository's tree recursively and gathers its files. listTree builds a Walk, whose
 * list method fetches a directory's pages through the supplied PageFetcher, checks the entries,
 * appends accepted files and calls itself for accepted directories as they come up. The page count
 * lives in the Walk and is shared by the whole recursion, while the set of requested addresses
 * belongs to one directory. fetch builds the network-backed PageFetcher from HFClient's calls, so
 * the walk itself does not depend on the network.
 */
#include "sonwright/download/HFTreeLister.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "platform/JsonInput.hpp"
#include "platform/Url.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/HFClient.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelRegistry.hpp"

namespace sonwright {
namespace {

// An address that does not parse stands for itself, so it matches the listing's origin only if the
// two texts are identical.
std::string originOf(const std::string& url) {
    const auto parsed = platform::Url::parse(url);
    return parsed ? parsed->origin() : url;
}

// Gives the offline error a short address by cutting at the first "?" or "#", which drops paging
// cursors. Without either, find_first_of gives npos and substr keeps everything.
std::string pathOf(const std::string& url) {
    const auto parsed = platform::Url::parse(url);
    if (!parsed) return url;
    const auto end = parsed->rest.find_first_of("?#");
    return parsed->rest.substr(0, end);
}

// Returns -1 for a size that is absent or unusable, so the file is still listed;
// ModelCache::undersizedFiles skips sizes of 0 or less.
std::int64_t listedSize(const nlohmann::json& entry) {
    const auto found = entry.find("size");
    if (found == entry.end()) return -1;
    if (found->is_number_integer()) {
        // The unsigned test comes first because a value above the int64 maximum, such as
        // 9223372036854775808, would not survive the conversion below.
        if (found->is_number_unsigned() &&
            found->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return -1;
        }
        return found->get<std::int64_t>();
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // Whole floating-point sizes are accepted: 1.5e3 gives 1500 and 1.5 gives -1. The bound
        // lies below 2^63, about 9.22e18, which keeps the cast defined.
        if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 9.0e18) {
            return static_cast<std::int64_t>(value);
        }
    }
    return -1;
}

// The state of one listing. It holds views and references to the arguments of listTree, so it must
// not outlive that call.
struct Walk {
    std::string_view repo;
    std::string_view revision;
    const HFTreeLister::IncludeFilter& include;
    const HFTreeLister::PageFetcher& fetch;
    HFTreeLister::Limits limits;
    int pages = 0;

    static std::string describe(std::string_view directory) {
        return directory.empty() ? std::string("repo root") : std::string(directory);
    }

    // An entry belongs to the directory listed when it lies strictly below it.
    static bool inside(const std::string& path, std::string_view directory) {
        // The slash test separates siblings with a common prefix: for directory "a", "a/b" is
        // inside and "ab/c" is not. The directory must come without a trailing slash, since for
        // "a/" a second slash would be expected and "a/b" rejected.
        if (directory.empty()) return true;
        return path.size() > directory.size() + 1 && path.starts_with(directory) && path[directory.size()] == '/';
    }

    void list(std::string_view directory, int depth, std::vector<RemoteFile>& files) {
        // The starting directory has depth 0, so with maxDepth 64 a directory at depth 64 is still
        // listed and one at 65 ends the whole listing.
        if (depth > limits.maxDepth) {
            throw DownloadError::listingRefused(describe(directory), "directories nested more than " +
                                                                         std::to_string(limits.maxDepth) + " deep");
        }
        std::string suffix = "tree/" + std::string(revision);
        if (!directory.empty()) suffix += "/" + std::string(directory);
        std::optional<std::string> next = ModelRegistry::apiModels(repo, suffix);
        // Later pages are compared with the origin of the first address, because the fetcher may
        // attach the token to whatever address it is given.
        const auto origin = originOf(*next);
        std::set<std::string> requested;
        while (next) {
            const std::string address = *next;
            // Comes before the count and the fetch, so a repeated address costs neither. Files
            // gathered so far are kept and the parent directory carries on.
            if (!requested.insert(address).second) {
                HFTreeLister::logger().warning("Pagination cursor for " + describe(directory) + " repeats " +
                                               address + "; stopping after " + std::to_string(requested.size()) +
                                               " page(s).");
                return;
            }
            if (originOf(address) != origin) {
                throw DownloadError::listingRefused(describe(directory),
                                                    "next page on another host (" + originOf(address) + ")");
            }
            // Counted before the fetch: with maxPages 10,000 the 10,000th page is still requested,
            // and the 10,001st throws without a request.
            if (++pages > limits.maxPages) {
                throw DownloadError::listingRefused(describe(directory),
                                                    "more than " + std::to_string(limits.maxPages) + " pages");
            }
            const auto page = fetch(address);
            const int status = page.response.statusCode;
            // Tested before the body is looked at, because a rate-limit answer may hold markup or
            // an error object and would otherwise be reported as a bad response. Other statuses
            // are not examined; their bodies must pass the checks below.
            if (status == 429 || status == 503) {
                const auto what = directory.empty() ? std::string("listing files")
                                                    : "listing files in " + std::string(directory);
                throw DownloadError::rateLimited(status, "Rate limited while " + what + " (HTTP " +
                                                             std::to_string(status) + ")");
            }
            HFClient::validateJSONResponse(page.body, directory);
            const auto json = platform::JsonInput::parse(
                page.body, [](const std::string&) { throw DownloadError::invalidResponse(); });
            // An error object sent in place of a listing is valid JSON and is caught here.
            if (!json.is_array()) throw DownloadError::invalidResponse();
            // A separate pass over the page, so that a malformed entry near the end fails the
            // listing before earlier directories have cost requests.
            for (const auto& entry : json) {
                if (!entry.is_object()) throw DownloadError::invalidResponse();
            }
            for (const auto& entry : json) {
                const auto path = entry.find("path");
                const auto type = entry.find("type");
                // Entries lacking a text path or type, and those of other types, are passed over
                // without a warning.
                if (path == entry.end() || type == entry.end() || !path->is_string() || !type->is_string()) continue;
                const auto& entryPath = path->get_ref<const std::string&>();
                const auto& entryType = type->get_ref<const std::string&>();
                if (entryType != "file" && entryType != "directory") continue;
                // Runs before the filter and before recursion, so a caller sees and stores only
                // paths that stay below the directory listed.
                if (!ModelCache::isSafeRelativePath(entryPath) || !inside(entryPath, directory)) {
                    HFTreeLister::logger().warning("Skipping listed " + entryType + " \"" + entryPath +
                                                   "\": not a path inside " + describe(directory));
                    continue;
                }
                if (entryType == "directory") {
                    // Recursing on the spot keeps the hub's order: a directory's files come before
                    // the entries that follow it. json stays alive meanwhile, and entryPath refers
                    // into it.
                    if (include(entryPath, true)) list(entryPath, depth + 1, files);
                } else if (include(entryPath, false)) {
                    files.push_back(RemoteFile{entryPath, listedSize(entry)});
                }
            }
            // Read after the entries are handled, so nested directories are finished before the
            // next page is requested.
            next = HFClient::nextPageURL(page.response);
        }
    }
};

}  // namespace

const AppLogger& HFTreeLister::logger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

std::vector<RemoteFile> HFTreeLister::listTree(std::string_view repoRemotePath, std::string_view revision,
                                               std::string_view startingAt, const IncludeFilter& include,
                                               const PageFetcher& fetch, const Limits& limits) {
    Walk walk{repoRemotePath, revision, include, fetch, limits};
    std::vector<RemoteFile> files;
    // The starting directory is not passed to the filter; only what is found below it is.
    walk.list(startingAt, 0, files);
    return files;
}

HFTreeLister::PageFetcher HFTreeLister::fetch(const platform::HttpSessionConfiguration& session,
                                              std::stop_token stop, std::int64_t maxPageBytes) {
    // The session and stop token are captured by copy, so the fetcher can outlive the arguments it
    // was made from.
    return [session, stop, maxPageBytes](const std::string& url) -> Page {
        // Checked for every page, so going offline during a listing ends it at the next request.
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("listTree(" + pathOf(url) + ")");
        platform::HttpRequest request;
        request.url = url;
        request.timeoutInterval = std::chrono::duration<double>(1800.0);
        HFClient::authorize(request);
        // Passing true for hubRedirects puts redirects under guardRedirect, which matters because
        // authorize may just have added the token.
        auto answer = HFClient::fetchIntoMemory(request, session, maxPageBytes, true, stop);
        return Page{std::move(answer.data), std::move(answer.response)};
    };
}

}  // namespace sonwright
