/*
 * Fetches one remote file with a single GET, to disk or into memory. ensure returns early for a
 * destination that may be reused, refuses to go on in offline mode, and then either hands an
 * in-memory body to the descriptor's writer or streams the body to a temporary file and hands that
 * to the mover. Both branches check the status before the writer or mover runs, so an error page
 * does not replace the destination. fetchData takes the same in-memory route but returns the body.
 */
#include "sonwright/download/AssetDownloader.hpp"

#include <fstream>
#include <random>
#include <system_error>

#include "platform/ScopeExit.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/HFClient.hpp"

namespace fs = std::filesystem;

namespace sonwright {
namespace {

// Staying in the destination's folder lets the later rename work within one file system. The two
// random numbers make it unlikely that concurrent calls pick the same name: "a.zip" becomes
// "a.zip.download-" and digits.
fs::path siblingTemporary(const fs::path& destination) {
    std::random_device random;
    return fs::path(destination.string() + ".download-" + std::to_string(random()) + std::to_string(random()));
}

// One plain GET; every body byte goes to `sink`.
platform::HttpResponse get(const std::string& url, const platform::HttpSessionConfiguration& session,
                           std::function<bool(const char*, std::size_t)> sink, std::stop_token stop) {
    platform::HttpRequest request;
    request.url = url;
    platform::HttpTransfer::Handlers handlers;
    handlers.onData = std::move(sink);
    platform::HttpTransfer transfer(request, session, std::move(handlers));
    // Declared after transfer, so it is destroyed first, and its destructor waits for a callback
    // running on another thread; cancel therefore cannot reach a destroyed transfer. If stop was
    // already requested, cancel runs right here, before perform.
    std::stop_callback onStop(stop, [&transfer] { transfer.cancel(); });
    return transfer.perform();
}

// A plain GET (no hub token) whose body stays in memory, bounded by config.maxInMemoryBytes.
HFClient::Body fetchIntoMemory(const std::string& url, const platform::HttpSessionConfiguration& session,
                               const DownloadConfig& config, std::stop_token stop) {
    platform::HttpRequest request;
    request.url = url;
    return HFClient::fetchIntoMemory(request, session, config.maxInMemoryBytes, false, std::move(stop));
}

// Both bounds are included: 200 and 299 pass, while 304 and the -1 of a non-HTTP answer fail.
bool accepted(const platform::HttpResponse& response) {
    return response.statusCode >= 200 && response.statusCode <= 299;
}

}  // namespace

AssetDownloader::Error::Error(const std::string& assetDescription, int statusCode)
    : KindedError(Kind::invalidResponse,
                  "Unexpected response (status " + std::to_string(statusCode) + ") while downloading " + assetDescription,
                  assetDescription),
      statusCode_(statusCode) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description, int statusCode) {
    return Error(std::move(description), statusCode);
}

void AssetDownloader::defaultDataWriter(const std::string& body, const fs::path& destination) {
    const auto temporary = siblingTemporary(destination);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        // Closing flushes the buffer, so a full disk may show only now. The test below covers a
        // failed open, write or close alike.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw fs::filesystem_error("cannot write asset", destination, std::make_error_code(std::errc::io_error));
        }
    }
    try {
        // The rename replaces an existing file in one step, so a failure up to here leaves the old
        // content in place.
        fs::rename(temporary, destination);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void AssetDownloader::defaultFileMover(const fs::path& temporary, const fs::path& destination) {
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link is also found, and removing it
    // leaves its target alone.
    if (fs::exists(fs::symlink_status(destination, error))) fs::remove(destination);
    fs::rename(temporary, destination);
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const platform::HttpSessionConfiguration& session,
                                 const AppLogger& logger, const DownloadConfig& config, std::stop_token stop) {
    const auto& destination = descriptor.destinationURL;
    std::error_code error;
    // This comes before the offline check so that a cached asset still works offline. A lookup
    // that fails counts as not existing and leads to a download.
    if (descriptor.skipIfExists && fs::exists(destination, error)) return destination;
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("downloadAsset(" + descriptor.description + ")");
    // A bare file name has an empty parent path, for which there is no folder to create.
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");

    if (descriptor.transferMode.kind == TransferMode::Kind::data) {
        const auto [response, body] = fetchIntoMemory(descriptor.remoteURL, session, config, stop);
        if (!accepted(response)) throw Error::invalidResponse(descriptor.description, response.statusCode);
        descriptor.transferMode.writer(body, destination);
    } else {
        const auto temporary = siblingTemporary(destination);
        // Declared before out, so on an early exit the stream closes first and the file is removed
        // afterwards. After a successful rename there is nothing left to remove, which is not an
        // error.
        const platform::ScopeExit removeTemporary([&temporary]() noexcept {
            std::error_code ignored;
            fs::remove(temporary, ignored);
        });
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw fs::filesystem_error("cannot create temporary file", temporary,
                                             std::make_error_code(std::errc::io_error));
        const auto response = get(
            descriptor.remoteURL, session,
            [&out](const char* data, std::size_t size) {
                out.write(data, static_cast<std::streamsize>(size));
                return static_cast<bool>(out);
            },
            stop);
        out.close();
        // The status is tested before the stream, so a refused answer is reported as such even if
        // writing its body failed too.
        if (!accepted(response)) throw Error::invalidResponse(descriptor.description, response.statusCode);
        if (!out) throw fs::filesystem_error("cannot write asset", temporary, std::make_error_code(std::errc::io_error));
        descriptor.transferMode.mover(temporary, destination);
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::string AssetDownloader::fetchData(const std::string& url, std::string_view description,
                                       const platform::HttpSessionConfiguration& session, const AppLogger& logger,
                                       const DownloadConfig& config, std::stop_token stop) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchData(" + std::string(description) + ")");
    logger.debug("Fetching " + std::string(description) + " from " + url);
    auto [response, body] = fetchIntoMemory(url, session, config, stop);
    if (!accepted(response)) throw Error::invalidResponse(std::string(description), response.statusCode);
    // body is a structured binding, which a plain return would copy; the move avoids duplicating a
    // large download.
    return std::move(body);
}

}  // namespace sonwright
