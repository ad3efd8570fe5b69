#pragma once
// The error of every model download failure, with the user-facing texts callers show
// unchanged (what() and errorDescription() give the same text). An immutable value.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class DownloadErrorKind {
    rateLimited,
    downloadFailed,
    modelNotFound,
    htmlErrorResponse,
    invalidArtifact,
    stalled,
    networkDisabled,
    modelMissing,
    invalidResponse,
    listingRefused,  // a hub listing that cannot be followed safely (too deep, too long, off-host)
    invalidPath,     // a caller-given or listed path that cannot be stored safely below its folder
    bodyTooLarge,    // an answer kept in memory grew past DownloadConfig::maxInMemoryBytes
    cannotStore,     // the file system refused a listed file (name too long, a file in the way, disk full)
};

class DownloadError : public KindedError<DownloadErrorKind> {
public:
    static DownloadError rateLimited(int statusCode, std::string message);
    // `underlying` is described through its what().
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    // `folder` is where the files were looked for; the description names it when given.
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing, std::filesystem::path folder = {});
    static DownloadError invalidResponse();
    static DownloadError listingRefused(std::string path, std::string reason);
    static DownloadError invalidPath(std::string path, std::string reason);
    // `url` is the address asked for, `limit` the bytes allowed; not retried.
    static DownloadError bodyTooLarge(std::string url, std::int64_t limit);
    // `path` is the listed path; `reason` the file system's short message, without paths.
    static DownloadError cannotStore(std::string path, std::string reason);
    // invalidArtifact with the reason "size mismatch (expected <expected> bytes, got <got>)".
    static DownloadError sizeMismatch(std::string path, std::int64_t expected, std::int64_t got);

    int statusCode() const noexcept { return statusCode_; }
    // The byte limit of bodyTooLarge.
    std::int64_t limit() const noexcept { return limit_; }
    // The message, path, operation or repository of the case, as given.
    const std::string& text() const noexcept { return text_; }
    const std::string& path() const noexcept { return text_; }
    // The snippet or reason of the case, as given.
    using KindedError::detail;
    double window() const noexcept { return window_; }
    const std::vector<std::string>& missing() const noexcept { return missing_; }
    // The folder of modelMissing; empty for the other cases.
    const std::filesystem::path& folder() const noexcept { return location(); }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    const std::string& errorDescription() const noexcept { return description(); }

    // The description of any error: what() of a std::exception, else a generic text.
    static std::string describe(const std::exception_ptr& error);

private:
    DownloadError(Kind kind, std::string description, std::string text = {}, std::string detail = {},
                  std::filesystem::path location = {})
        : KindedError(kind, std::move(description), std::move(detail), std::move(location)), text_(std::move(text)) {}

    int statusCode_ = 0;
    std::int64_t limit_ = 0;
    std::string text_;
    double window_ = 0;
    std::vector<std::string> missing_;
    std::exception_ptr underlying_;
};

}  // namespace sonwright
