/*
 * Downloads one repository file with resume, retries and content checks, and offers a small
 * in-memory fetch with similar checks. Control runs from ensure through ensureStored into
 * download, whose attempt lambda hands each request to streamDownload and passes the result to
 * validateDownloadedArtifact. What an attempt knows about earlier progress is read back from disk:
 * the partial file and the side file with its validator, which only mean something as a pair. The
 * response hook therefore has to settle the validator before body bytes are written. fetchData
 * stands apart, keeps nothing on disk and starts each attempt from the beginning.
 */
#include "sonwright/download/FileDownloader.hpp"

#include <charconv>
#include <fstream>
#include <random>
#include <system_error>

#include "platform/Url.hpp"
#include "sonwright/download/DomainError.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/HFClient.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/download/RetryPolicy.hpp"
#include "sonwright/download/StreamingDownloadDelegate.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace fs = std::filesystem;

namespace sonwright {
namespace {

// Appends instead of replacing: "model.bin" becomes "model.bin.partial", and that becomes
// "model.bin.partial.etag". Replacing the extension would make "model.bin" and "model.json" share
// one partial file.
fs::path withExtension(const fs::path& file, std::string_view extension) {
    return fs::path(file.string() + "." + std::string(extension));
}

// A missing or unreadable file counts as 0 bytes, so callers treat "no partial file" and "empty
// partial file" alike and start from byte 0.
std::int64_t fileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

void removeQuietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// The two files go together: bytes without a validator cannot be resumed, and a validator left
// beside other bytes would vouch for the wrong version.
void clearPartialDownload(const fs::path& partial) {
    removeQuietly(partial);
    removeQuietly(withExtension(partial, "etag"));
}

// Gives nullopt when the file cannot be opened or read, but an empty string when it is blank, so
// callers have to test for both.
std::optional<std::string> readValidator(const fs::path& sideFile) {
    std::ifstream in(sideFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return std::string(UnicodeText::trimmingWhitespaceAndNewlines(text));
}

// Best effort: written to a sibling and renamed, so a reader never sees half a validator.
void writeValidatorAtomically(const fs::path& sideFile, const std::string& validator) {
    std::random_device random;
    const auto temporary = fs::path(sideFile.string() + ".tmp-" + std::to_string(random()));
    {
        // The inner scope closes the stream before the rename below, so the text is flushed out of
        // the stream by then.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << validator;
        if (!out) {
            out.close();
            removeQuietly(temporary);
            return;
        }
    }
    std::error_code error;
    fs::rename(temporary, sideFile, error);
    if (error) removeQuietly(temporary);
}

// Returns fewer than `count` bytes when the file is shorter. The read then sets the stream's fail
// state, which is expected here; gcount tells how much really arrived.
std::string readPrefix(const fs::path& file, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::optional<std::int64_t> contentRangeStart(const std::string& value) {
    // "bytes <start>-<end>/<total>"
    std::string_view text(value);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    text = text.substr(space + 1);
    const auto dash = text.find('-');
    const auto first = text.substr(0, dash);
    std::int64_t start = 0;
    const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), start);
    // The whole piece has to be a number: "12x" stops the parse early and is refused, and a value
    // too large for 64 bits comes back as an error.
    if (first.empty() || error != std::errc() || end != first.data() + first.size()) return std::nullopt;
    return start;
}

// Turns a bare status into an exception so that it can serve as the `underlying` cause of
// downloadFailed, which is described through its what().
std::exception_ptr httpStatusError(int status) {
    return std::make_exception_ptr(DomainError(DomainError::httpDomain, status));
}

// Throws rateLimited (with the server's hint when it sent one) or downloadFailed.
[[noreturn]] void throwForStatus(const platform::HttpResponse& response, std::string_view path,
                                 const std::string& rateLimitedMessage) {
    const int status = response.statusCode;
    if (status == 429 || status == 503) {
        auto error = DownloadError::rateLimited(status, rateLimitedMessage);
        // The hint wraps the rateLimited error itself, so the wait in seconds and the cause travel
        // together to the retry loop.
        if (const auto seconds = HFClient::retryAfter(response)) {
            throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *seconds);
        }
        throw error;
    }
    throw DownloadError::downloadFailed(std::string(path), httpStatusError(status));
}

// A rename cannot cross file systems, so that one error falls back to copying. The source is
// removed only after the copy succeeded, since copy_file throws on failure. Other errors leave as
// filesystem_error, which ensure turns into cannotStore.
void moveIntoPlace(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return;
    if (error != std::errc::cross_device_link) throw fs::filesystem_error("cannot move downloaded file", from, to, error);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    removeQuietly(from);
}

// A given configuration replaces the HFClient session as a whole; the two are not merged.
platform::HttpSessionConfiguration sessionFor(const FileDownloader::SessionConfiguration& configuration) {
    return configuration ? *configuration : HFClient::session();
}

}  // namespace

const AppLogger& FileDownloader::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// A weak tag (W/"a1") promises only equivalent content, not identical bytes, so it cannot justify
// joining two halves of a file. Such an answer falls back to Last-Modified, and to nullopt when
// that is absent too.
std::optional<std::string> FileDownloader::resumeValidator(const platform::HttpResponse& response) {
    if (auto tag = response.headers.value("ETag"); tag && !tag->starts_with("W/")) return tag;
    return response.headers.value("Last-Modified");
}

FileDownloader::Outcome FileDownloader::ensure(const RemoteFile& file, std::string_view repo,
                                               const fs::path& destination, std::string_view revision,
                                               const std::optional<fs::path>& recoveryRoot,
                                               const DownloadConfig& config,
                                               const SessionConfiguration& configuration, ByteProgressCallback onBytes,
                                               std::stop_token stop) {
    // A listing names files the file system may refuse; the user learns which entry and why,
    // not a dump of the cache's whole path.
    try {
        return ensureStored(file, repo, destination, revision, recoveryRoot, config, configuration,
                            std::move(onBytes), stop);
    } catch (const std::system_error& error) {
        // File-system failures carry the generic or system category; a system_error of another
        // category is rethrown unchanged. The text comes from the code's message() because what()
        // of a filesystem_error may include the full paths.
        const auto& category = error.code().category();
        if (category != std::generic_category() && category != std::system_category()) throw;
        throw DownloadError::cannotStore(file.path, error.code().message());
    }
}

FileDownloader::Outcome FileDownloader::ensureStored(const RemoteFile& file, std::string_view repo,
                                                     const fs::path& destination, std::string_view revision,
                                                     const std::optional<fs::path>& recoveryRoot,
                                                     const DownloadConfig& config,
                                                     const SessionConfiguration& configuration,
                                                     ByteProgressCallback onBytes, std::stop_token stop) {
    std::error_code error;
    // symlink_status looks at the entry itself, so a link whose target is gone also counts as
    // present and nothing is fetched.
    if (fs::exists(fs::symlink_status(destination, error))) return Outcome::alreadyPresent;
    if (recoveryRoot) {
        ModelCache::createDirectoryRobustly(destination.parent_path(), *recoveryRoot);
    } else {
        fs::create_directories(destination.parent_path());
    }
    // A listed size of 0 has to be settled here, because validateDownloadedArtifact refuses empty
    // files and a download of one could not succeed.
    if (file.size == 0) {
        std::ofstream created(destination, std::ios::binary | std::ios::trunc);
        if (!created) throw fs::filesystem_error("cannot create empty file", destination,
                                                 std::make_error_code(std::errc::io_error));
        return Outcome::createdEmpty;
    }

    // With repository "owner/name" (no override), revision "main" and path "sub/a.bin", the base
    // is followed by "/owner/name/resolve/main/sub/a.bin". Only the file path is percent-encoded,
    // so the check below runs on the assembled address, which also covers the base and the
    // revision.
    const auto address = ModelRegistry::baseURL() + "/" + ModelRegistry::mapRepoPath(repo) + "/resolve/" +
                         std::string(revision) + "/" + platform::Url::percentEncodingPath(file.path);
    if (!platform::Url::isWellFormed(address)) throw ModelRegistry::Error::invalidURL(address);
    platform::HttpRequest request;
    request.url = address;
    request.timeoutInterval = std::chrono::duration<double>(config.timeout);
    HFClient::authorize(request);

    // The partial file sits in the destination's own folder, so the final move is normally a plain
    // rename.
    const auto partial = download(request, file.path, file.size, withExtension(destination, "partial"),
                                  std::move(onBytes), 4, 1.0, config, configuration, stop);
    // The check at the top may be long past by now. An entry that appeared during the transfer is
    // removed, folders included, so that it does not block the rename.
    if (fs::exists(fs::symlink_status(destination, error))) fs::remove_all(destination, error);
    moveIntoPlace(partial, destination);
    return Outcome::downloaded;
}

fs::path FileDownloader::download(const platform::HttpRequest& request, std::string_view path,
                                  std::int64_t expectedSize, const std::optional<fs::path>& partialFileURL,
                                  ByteProgressCallback onProgress, int maxAttempts, double minBackoff,
                                  const DownloadConfig& config, const SessionConfiguration& configuration,
                                  std::stop_token stop) {
    fs::path partial;
    if (partialFileURL) {
        partial = *partialFileURL;
    } else {
        std::random_device random;
        partial = fs::temp_directory_path() /
                  ("sonwright-" + std::to_string(random()) + std::to_string(random()) + ".partial");
    }
    const auto sideFile = withExtension(partial, "etag");
    const std::string label(path);

    // Runs once per try and works out its starting point from disk each time, so try 2 continues
    // with the bytes try 1 left behind.
    auto attempt = [&](int k) -> fs::path {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + label + ")");
        // A partial answer that does not continue our bytes restarts the file once, at once.
        for (bool restarted = false;; restarted = true) {
            // A new copy for each pass keeps the Range headers of a rejected resume out of the
            // restarted request.
            platform::HttpRequest fresh = request;
            std::int64_t resumeOffset = 0;
            const std::int64_t existing = fileSize(partial);
            const auto validator = readValidator(sideFile);
            // Without a validator nothing shows which version the bytes belong to, so they are
            // dropped and this same pass asks for the whole file.
            if (existing > 0 && (!validator || validator->empty())) {
                clearPartialDownload(partial);
            } else if (existing > 0 && expectedSize > 0 && existing >= expectedSize) {
                // The bytes may already be complete, and a range starting at the file's end could
                // not be satisfied. With 1000 expected, a valid partial file of 1000 bytes is
                // returned without a request; one of 1200 fails the size check, is cleared, and
                // this pass goes on from byte 0.
                try {
                    validateDownloadedArtifact(partial, nullptr, path, expectedSize);
                    removeQuietly(sideFile);
                    return partial;
                } catch (const DownloadError&) {
                    clearPartialDownload(partial);
                }
            } else if (existing > 0) {
                // With 400 bytes on disk this asks for "bytes=400-". If-Range makes the server
                // send that tail only while the validator still matches, and the whole file
                // otherwise. The first branch has already ruled out a missing or empty validator.
                fresh.headers.set("Range", "bytes=" + std::to_string(existing) + "-");
                fresh.headers.set("If-Range", *validator);
                logger().info("Resuming " + label + " from byte " + std::to_string(existing) + " (attempt " +
                              std::to_string(k) + ")");
                resumeOffset = existing;
            }

            auto onResponse = [&, resumeOffset](const platform::HttpResponse& response) {
                const int status = response.statusCode;
                if (status == 206) {
                    // Append only what continues our bytes of the same version of the file.
                    const auto range = response.headers.value("Content-Range");
                    const auto start = range ? contentRangeStart(*range) : std::nullopt;
                    const auto answered = resumeValidator(response);
                    // An answer without a validator passes, because If-Range already had the
                    // server compare versions.
                    const bool sameVersion = !answered || (validator && *answered == *validator);
                    // With 400 bytes held, "bytes 400-999/1000" is accepted and "bytes 0-999/1000"
                    // refused. A missing or malformed Content-Range leaves `start` empty, which
                    // never equals the offset. The file size is read again so that the append
                    // starts where the offset says.
                    return start == resumeOffset && fileSize(partial) == resumeOffset && sameVersion;
                }
                if (status >= 200 && status <= 299) {
                    // A full answer begins a new body, so its validator replaces the old one
                    // before any byte arrives. If it has none, the old one must go, or a later
                    // resume would match new bytes against a stale version.
                    if (const auto newValidator = resumeValidator(response)) {
                        writeValidatorAtomically(sideFile, *newValidator);
                    } else {
                        removeQuietly(sideFile);
                    }
                }
                // Error statuses pass too; they are judged after the transfer, where the response
                // head is at hand.
                return true;
            };

            platform::HttpResponse response;
            try {
                response = streamDownload(fresh, partial, resumeOffset, expectedSize, path, config.minStallBytes,
                                          config.stallWindow, configuration, onProgress, onResponse, stop);
            } catch (const DownloadError& error) {
                // A body longer than promised: its bytes are not this file's.
                if (error.kind() == DownloadError::Kind::invalidArtifact) clearPartialDownload(partial);
                // Other errors, such as a stall, leave the partial file alone so that the next try
                // can resume it.
                throw;
            } catch (const StreamingDownloadDelegate::ResumeRejected&) {
                // The restarted pass sends no Range, so a second rejection is not a version change
                // and ends the try. The first restart stays inside the loop and uses up none of
                // maxAttempts.
                if (restarted) throw DownloadError::invalidArtifact(label, "server answered a resume with other bytes");
                logger().warning("Server answered the resume of " + label + " from byte " +
                                 std::to_string(resumeOffset) +
                                 " with other bytes or another version; starting again from byte 0");
                clearPartialDownload(partial);
                continue;
            }

            const int status = response.statusCode;
            // Handled ahead of the general status check, which keeps the partial file: here the
            // held bytes themselves caused the refusal, and keeping them would repeat it.
            if (status == 416) {
                clearPartialDownload(partial);
                throw DownloadError::invalidArtifact(label, "server rejected resume range (416)");
            }
            if (status < 200 || status > 299) {
                // The partial file survives this throw, since a busy or failing server says
                // nothing against the bytes already held.
                throwForStatus(response, path,
                               "Rate limited while downloading " + label + " (HTTP " + std::to_string(status) + ")");
            }
            try {
                validateDownloadedArtifact(partial, &response, path, expectedSize);
            } catch (...) {
                // A finished body that fails the checks has no missing tail to fetch, so keeping
                // it for a resume would be pointless.
                clearPartialDownload(partial);
                throw;
            }
            removeQuietly(sideFile);
            return partial;
        }
    };
    try {
        return RetryPolicy::withRetry(label, maxAttempts, minBackoff, logger(), attempt, stop);
    } catch (...) {
        // Only bytes are worth keeping for a resume, and only where a later call finds them.
        if (!partialFileURL || fileSize(partial) == 0) clearPartialDownload(partial);
        throw;
    }
}

platform::HttpResponse FileDownloader::streamDownload(const platform::HttpRequest& request, const fs::path& destination,
                                                      std::int64_t resumeOffset, std::int64_t expectedSize,
                                                      std::string_view path, std::int64_t minStallBytes,
                                                      double stallWindow,
                                                      const SessionConfiguration& configuration,
                                                      ByteProgressCallback onProgress, ResponseHook onResponse,
                                                      std::stop_token stop) {
    auto delegate = std::make_shared<StreamingDownloadDelegate>(destination, resumeOffset, expectedSize,
                                                                std::string(path), minStallBytes, stallWindow,
                                                                std::move(onProgress), std::move(onResponse));
    platform::HttpTransfer::Handlers handlers;
    // The delegate outlives perform(); the transfer must not own it (the delegate owns the transfer).
    auto* events = delegate.get();
    handlers.onResponse = [events](const platform::HttpResponse& r) { return events->didReceiveResponse(r); };
    handlers.onData = [events](const char* data, std::size_t size) { return events->didReceiveData(data, size); };
    handlers.onRedirect = [](const platform::HttpResponse& redirect, platform::HttpRequest& next) {
        HFClient::guardRedirect(redirect.url, next);
    };
    auto transfer = std::make_shared<platform::HttpTransfer>(request, sessionFor(configuration), std::move(handlers));

    // If stop was already requested, the callback runs right here, before attach, which then
    // reports false and nothing is sent. The callback is declared after the delegate and so
    // destroyed first; its destructor waits for a call running on another thread, so the delegate
    // is still alive during that call.
    std::stop_callback onStop(stop, [&delegate] { delegate->cancelFromCaller(); });
    if (!delegate->attach(transfer)) throw CancellationError();

    std::optional<platform::HttpResponse> response;
    std::exception_ptr transportError;
    // A transport exception is held back so that complete() sees it together with the response and
    // settles what the caller gets.
    try {
        response = transfer->perform();
    } catch (...) {
        transportError = std::current_exception();
    }
    return delegate->complete(response, transportError);
}

// The markup checks come before the size check, so an error page sent with a success status is
// reported as HTML and not as a size mismatch. `response` is null when leftover bytes are checked
// without a request, which skips the content type.
void FileDownloader::validateDownloadedArtifact(const fs::path& file, const platform::HttpResponse* response,
                                                std::string_view path, std::int64_t expectedSize) {
    const std::string label(path);
    if (response) {
        if (const auto type = response->headers.value("Content-Type")) {
            // Lowercasing and searching, not comparing, lets "Text/HTML; charset=utf-8" match.
            const auto lowered = UnicodeText::lowercased(*type);
            if (lowered.find("text/html") != std::string::npos) {
                throw DownloadError::invalidArtifact(label, "server returned Content-Type: " + lowered);
            }
        }
    }
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // A file whose size cannot be read, for instance because it does not exist, is reported as
    // empty too.
    if (error || size == 0) throw DownloadError::invalidArtifact(label, "empty file");
    if (HFClient::looksLikeHTML(readPrefix(file, HFClient::sniffLength))) {
        throw DownloadError::invalidArtifact(label, "response body begins with HTML markup");
    }
    // An expected size of 0 or less means unknown and turns this check off; with 1000 expected,
    // 998 bytes are refused.
    if (expectedSize > 0 && static_cast<std::int64_t>(size) != expectedSize) {
        throw DownloadError::sizeMismatch(label, expectedSize, static_cast<std::int64_t>(size));
    }
}

std::string FileDownloader::fetchData(const std::string& url, std::string_view description, int maxAttempts,
                                      double minBackoff, const SessionConfiguration& configuration,
                                      const DownloadConfig& config, std::stop_token stop) {
    const std::string label(description);
    // Asked once before the request is prepared and again in each try, so offline mode switched on
    // between tries also ends the fetch.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + label + ")");
    platform::HttpRequest request;
    request.url = url;
    // `config` supplies only the memory limit in this method; its timeout is not used.
    request.timeoutInterval = std::chrono::duration<double>(1800.0);
    HFClient::authorize(request);
    const auto session = sessionFor(configuration);

    auto attempt = [&](int) -> std::string {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + label + ")");
        auto [response, body] = HFClient::fetchIntoMemory(request, session, config.maxInMemoryBytes, true, stop);
        // The status is judged before the content, or an HTML error page would be reported as an
        // invalid artifact and its rate-limit hint lost.
        const int status = response.statusCode;
        if (status < 200 || status > 299) {
            throwForStatus(response, description,
                           "Rate limited while fetching " + label + " (HTTP " + std::to_string(status) + ")");
        }
        if (const auto type = response.headers.value("Content-Type")) {
            const auto lowered = UnicodeText::lowercased(*type);
            if (lowered.find("text/html") != std::string::npos) {
                throw DownloadError::invalidArtifact(label, "server returned Content-Type: " + lowered);
            }
        }
        if (body.empty()) throw DownloadError::invalidArtifact(label, "empty file");
        if (HFClient::looksLikeHTML(body)) {
            throw DownloadError::invalidArtifact(label, "response body begins with HTML markup");
        }
        // `body` is a structured binding, which a return does not move by itself; without
        // std::move the whole text would be copied.
        return std::move(body);
    };
    return RetryPolicy::withRetry(label, maxAttempts, minBackoff, logger(), attempt, stop);
}

}  // namespace sonwright
