/*
 * Answers hub requests out of maps held in memory, so that tests decide what a repository contains
 * and how it replies. The constructor hooks `answer` into the server; from there a request goes to
 * the interceptor, then to `listing` or `file` according to its address prefix, and ends as a 404
 * when neither matches. Directories are not stored: listings are worked out from the file paths,
 * so one call to `setFile` changes both the tree and the downloads. The setters and `answer` take
 * the same lock, while the request queries read the server's own record instead.
 */
#pragma once
// A model hub repository served by the loopback server: the tree interface (with "Link"
// paging of `pageSize` entries) and file downloads honouring Range and If-Range. Tests may
// replace the listing of a directory or intercept any request.

#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/LoopbackHttpServer.hpp"
#include "support/TemporaryDirectory.hpp"

namespace testsupport {

class FakeHub {
public:
    using Reply = LoopbackHttpServer::Reply;
    using Request = LoopbackHttpServer::Request;

    // Serves `repo` at `revision` (the revision segment of its tree and resolve addresses).
    FakeHub(LoopbackHttpServer& server, std::string repo, std::string revision = "main")
        : server_(server), repo_(std::move(repo)), revision_(std::move(revision)) {
        // The handler keeps `this`, so the hub has to stay alive for as long as the server may
        // still answer requests.
        server_.setHandler([this](const Request& request) { return answer(request); });
    }

    // Replacing a file's content also changes its ETag, because `file` derives the tag from the
    // bytes; a resume holding the old tag then gets the whole new body.
    void setFile(const std::string& path, std::string content) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(content);
    }
    // Serves every file below `folder` under its path relative to it.
    void serveDirectory(const std::filesystem::path& folder) {
        // No lock is taken here because `setFile` takes it per file and std::mutex cannot be
        // locked twice by one thread. The generic form gives forward slashes, so
        // `folder/sub/a.json` is stored as `sub/a.json`, the form requests use.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                setFile(std::filesystem::relative(entry.path(), folder).generic_string(), readFile(entry.path()));
            }
        }
    }
    // Must be at least 1: with 0 a non-empty listing would yield empty pages that link onwards for
    // ever.
    void setPageSize(std::size_t size) {
        std::lock_guard lock(mutex_);
        pageSize_ = size;
    }
    // The raw listing body of `directory` ("" for the root), with an optional next page.
    void setListing(const std::string& directory, std::string body, std::optional<std::string> next = {}) {
        std::lock_guard lock(mutex_);
        // The key has no leading slash, as `listing` strips it before the lookup. `next` goes into
        // the Link header unchanged, so it must already be a complete address.
        listings_[directory] = {std::move(body), std::move(next)};
    }
    // Answers requests before the repository does when it returns a reply.
    void setInterceptor(std::function<std::optional<Reply>(const Request&)> interceptor) {
        std::lock_guard lock(mutex_);
        interceptor_ = std::move(interceptor);
    }

    // Without a closing slash, unlike `resolvePrefix`, since the root listing is requested at
    // exactly this address and a subdirectory follows as `/name`.
    std::string listingPrefix() const { return "/api/models/" + repo_ + "/tree/" + revision_; }
    std::string resolvePrefix() const { return "/" + repo_ + "/resolve/" + revision_ + "/"; }

    // Paths of the files requested, in order.
    std::vector<std::string> fileRequests() const {
        // Taken from the server's record, so requests answered by the interceptor or with a 404
        // are included and a repeated request appears again.
        std::vector<std::string> paths;
        for (const auto& request : server_.requests()) {
            const auto path = request.path();
            if (path.starts_with(resolvePrefix())) paths.push_back(path.substr(resolvePrefix().size()));
        }
        return paths;
    }
    std::size_t listingRequests() const {
        std::size_t count = 0;
        // The comparison adds 0 or 1; further pages of one directory count separately.
        for (const auto& request : server_.requests()) count += request.path().starts_with(listingPrefix());
        return count;
    }

private:
    struct Listing {
        std::string body;
        std::optional<std::string> next;
    };

    Reply answer(const Request& request) {
        std::lock_guard lock(mutex_);
        if (interceptor_) {
            // Runs with the mutex held, so an interceptor must not call the hub's setters. An
            // empty optional passes the request on to the repository.
            if (auto reply = interceptor_(request)) return *reply;
        }
        auto path = request.path();
        // Without a `?`, find returns npos and the whole path is kept. The cursor is read later
        // from `request.target`.
        path = path.substr(0, path.find('?'));
        if (path.starts_with(listingPrefix())) return listing(request, path.substr(listingPrefix().size()));
        if (path.starts_with(resolvePrefix())) return file(request, path.substr(resolvePrefix().size()));
        return Reply::withStatus(404, R"({"error":"not found"})");
    }

    Reply listing(const Request& request, std::string directory) {
        if (!directory.empty()) directory = directory.substr(1);  // the leading "/"
        // A listing set by a test wins over the stored files and skips paging; the cursor is not
        // looked at.
        if (const auto custom = listings_.find(directory); custom != listings_.end()) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (custom->second.next) headers.push_back({"Link", "<" + *custom->second.next + ">; rel=\"next\""});
            return Reply::ok(custom->second.body, headers);
        }
        nlohmann::json entries = nlohmann::json::array();
        std::set<std::string> directories;
        // The closing slash keeps a listing of `a` from picking up `ab/x.bin`. The root's empty
        // prefix matches every path.
        const std::string prefix = directory.empty() ? "" : directory + "/";
        for (const auto& [filePath, content] : files_) {
            if (!filePath.starts_with(prefix)) continue;
            const auto rest = filePath.substr(prefix.size());
            // A deeper file stands for its folder: with prefix `a/`, the path `a/b/c.bin` leaves
            // `b/c.bin` and yields the directory `a/b`. The set lets that entry through once,
            // however many files lie below it.
            if (const auto slash = rest.find('/'); slash != std::string::npos) {
                if (directories.insert(rest.substr(0, slash)).second) {
                    entries.push_back({{"type", "directory"}, {"path", prefix + rest.substr(0, slash)}});
                }
                continue;
            }
            entries.push_back({{"type", "file"}, {"path", filePath}, {"size", content.size()}});
        }
        // A directory exists only through its files, so an unknown one is a 404, while an empty
        // root is a valid empty array.
        if (entries.empty() && !directory.empty()) return Reply::withStatus(404, R"({"error":"not found"})");
        std::size_t page = 0;
        const auto target = request.target;
        if (const auto cursor = target.find("?cursor="); cursor != std::string::npos) {
            // Skips the 8 characters of `?cursor=`. Without a readable number `page` stays 0, the
            // first page.
            std::from_chars(target.data() + cursor + 8, target.data() + target.size(), page);
        }
        nlohmann::json slice = nlohmann::json::array();
        // With 5 entries and a page size of 2, page 1 covers indexes 2 and 3; a page past the end
        // gives an empty array.
        for (std::size_t i = page * pageSize_; i < entries.size() && i < (page + 1) * pageSize_; ++i) {
            slice.push_back(entries[i]);
        }
        std::vector<std::pair<std::string, std::string>> headers;
        // In the same example page 1 links onwards (4 < 5) and page 2 does not (6 < 5 fails),
        // which ends the client's walk.
        if ((page + 1) * pageSize_ < entries.size()) {
            const auto next = server_.baseURL() + listingPrefix() + (directory.empty() ? "" : "/" + directory) +
                              "?cursor=" + std::to_string(page + 1);
            headers.push_back({"Link", "<" + next + ">; rel=\"next\""});
        }
        return Reply::ok(slice.dump(), headers);
    }

    Reply file(const Request& request, const std::string& path) {
        const auto found = files_.find(path);
        if (found == files_.end()) return Reply::withStatus(404, "Entry not found");
        const auto& content = found->second;
        const std::string etag = "\"" + std::to_string(std::hash<std::string>{}(content)) + "\"";
        const auto range = request.header("Range");
        const auto ifRange = request.header("If-Range");
        // A Range whose If-Range names another tag falls through to the full 200 reply, telling
        // the client to start over.
        if (range && (!ifRange || *ifRange == etag)) {
            std::size_t start = 0;
            // Skips `bytes=` and reads the start; an end position is ignored and the reply runs to
            // the end of the file.
            std::from_chars(range->data() + 6, range->data() + range->size(), start);
            if (start >= content.size()) return Reply::withStatus(416);
            // The last position is inclusive: 10 bytes from 4 give `bytes 4-9/10`.
            return Reply::withStatus(206, content.substr(start),
                                     {{"ETag", etag},
                                      {"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                            std::to_string(content.size() - 1) + "/" +
                                                            std::to_string(content.size())}});
        }
        return Reply::ok(content, {{"ETag", etag}});
    }

    LoopbackHttpServer& server_;
    std::string repo_;
    std::string revision_;
    // Guards the four members below; the repository and revision do not change after construction.
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, Listing> listings_;
    std::size_t pageSize_ = 1000;
    std::function<std::optional<Reply>(const Request&)> interceptor_;
};

}  // namespace testsupport
