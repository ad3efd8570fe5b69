#pragma once
// Brings one file of a model repository from the hub into the local cache, surviving
// interruptions.
//
// The body is written into "<destination>.partial"; the server's validator (a strong ETag,
// else Last-Modified) is kept in "<destination>.partial.etag". A later attempt, or a later
// run, asks only for the missing tail with "Range" and "If-Range"; a partial answer is
// appended only when it starts exactly at the resume offset and carries the same validator,
// otherwise the file starts again from byte 0. The finished file is checked (no markup,
// right size) before it is moved into place. Every network attempt runs inside
// RetryPolicy::withRetry; the bytes move through FileDownloader::streamDownload, which
// cancels a transfer that makes too little progress per stall window.
//
// All operations block the calling thread and may run for many files at once; nothing
// guards two operations on the same destination. Cancellable through `stop`: the transfer
// ends with URLError cancelled, or CancellationError before it started or while waiting.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/HttpMessage.hpp"
#include "platform/HttpTransfer.hpp"
#include "sonwright/download/DownloadConfig.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/RemoteFile.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct FileDownloader {
    enum class Outcome { alreadyPresent, createdEmpty, downloaded };

    using SessionConfiguration = std::optional<platform::HttpSessionConfiguration>;
    // Called with the response head before any body byte; false refuses the body.
    using ResponseHook = std::function<bool(const platform::HttpResponse&)>;

    // Fetches `file` of the hub repository `repo` ("owner/name", overrides applied here) at
    // `revision` (used unchanged) into `destination`, unless something already exists there.
    // With `recoveryRoot`, plain files blocking the destination's folder are removed, but only
    // below that root (ModelCache::createDirectoryRobustly); without it they are an error.
    // A listed size of 0 creates an empty file without any request. 4 attempts, back-off from
    // 1 s. `onBytes` gets (bytes in the partial file, expected total or -1) on the transfer's
    // thread. A file the file system refuses (its name too long, a file where a folder
    // belongs, a full disk) throws DownloadError::cannotStore naming `file.path` with the
    // system's short reason. Otherwise throws ModelRegistry::Error or the last attempt's error
    // (DownloadError, platform::URLError, CancellationError).
    static Outcome ensure(const RemoteFile& file, std::string_view repo, const std::filesystem::path& destination,
                          std::string_view revision, const std::optional<std::filesystem::path>& recoveryRoot,
                          const DownloadConfig& config,
                          const SessionConfiguration& configuration = std::nullopt, ByteProgressCallback onBytes = {},
                          std::stop_token stop = {});

    // Fetches `request` into the partial file (a fresh temporary one when none is given) with
    // retries, and returns the complete, validated partial file for the caller to move. A body
    // longer than `expectedSize` is stopped as it passes it. After a failure or cancellation no
    // empty partial file or lone validator is left; a partial file holding bytes stays for a
    // later resume (a temporary one never can resume and is removed).
    static std::filesystem::path download(const platform::HttpRequest& request, std::string_view path,
                                          std::int64_t expectedSize,
                                          const std::optional<std::filesystem::path>& partialFileURL,
                                          ByteProgressCallback onProgress, int maxAttempts, double minBackoff,
                                          const DownloadConfig& config,
                                          const SessionConfiguration& configuration = std::nullopt,
                                          std::stop_token stop = {});

    // A small whole-body fetch with retries, returning the body. Refuses markup and empty
    // bodies as invalid artifacts, and a body longer than config.maxInMemoryBytes with
    // DownloadError::bodyTooLarge (not retried).
    static std::string fetchData(const std::string& url, std::string_view description, int maxAttempts,
                                 double minBackoff, const SessionConfiguration& configuration = std::nullopt,
                                 const DownloadConfig& config = DownloadConfig::defaultConfig,
                                 std::stop_token stop = {});

    // Throws DownloadError::invalidArtifact for an HTML content type, an empty file, a body
    // beginning with markup, or a size other than expectedSize (when above 0).
    static void validateDownloadedArtifact(const std::filesystem::path& file, const platform::HttpResponse* response,
                                           std::string_view path, std::int64_t expectedSize);

    // Performs `request` on its own transfer, writing a 2xx body into `destination` (appended
    // on 206), and returns the response once the body is written, whatever its status. A body
    // that would make the file longer than `expectedSize` (when above 0) or than the answer's
    // Content-Length or Content-Range announced stops there: DownloadError::sizeMismatch, with
    // nothing beyond the promise written.
    static platform::HttpResponse streamDownload(const platform::HttpRequest& request,
                                                 const std::filesystem::path& destination, std::int64_t resumeOffset,
                                                 std::int64_t expectedSize, std::string_view path,
                                                 std::int64_t minStallBytes, double stallWindow,
                                                 const SessionConfiguration& configuration,
                                                 ByteProgressCallback onProgress, ResponseHook onResponse,
                                                 std::stop_token stop = {});

    // The validator to resume with: a strong ETag, else Last-Modified.
    static std::optional<std::string> resumeValidator(const platform::HttpResponse& response);

    static const AppLogger& logger();

private:
    // ensure() without the translation of file-system errors.
    static Outcome ensureStored(const RemoteFile& file, std::string_view repo, const std::filesystem::path& destination,
                                std::string_view revision, const std::optional<std::filesystem::path>& recoveryRoot,
                                const DownloadConfig& config, const SessionConfiguration& configuration,
                                ByteProgressCallback onBytes, std::stop_token stop);
};

}  // namespace sonwright
