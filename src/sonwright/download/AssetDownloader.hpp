#pragma once
// Fetches one auxiliary file (a lexicon, a dictionary archive, a voice file) from a fixed
// address to a fixed place on disk, unless it is already there: one plain GET, no resume, no
// retry, no stall watch and no hub token. Like every hub operation it refuses to connect in
// offline mode.
//
// Stateless; calls may run concurrently. Two calls for one destination are not coordinated.
// Writers and movers must be safe to call from any thread.

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/HttpTransfer.hpp"
#include "sonwright/download/DownloadConfig.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

struct AssetDownloader {
    using DataWriter = std::function<void(const std::string& body, const std::filesystem::path& destination)>;
    using FileMover =
        std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    // Writes the bytes beside the destination and renames them into place.
    static void defaultDataWriter(const std::string& body, const std::filesystem::path& destination);
    // Removes a file at the destination, then moves the temporary file there.
    static void defaultFileMover(const std::filesystem::path& temporary, const std::filesystem::path& destination);

    struct TransferMode {
        enum class Kind { data, file };
        Kind kind = Kind::data;
        DataWriter writer;  // data: the body in memory
        FileMover mover;    // file: the body in a temporary file beside the destination

        static TransferMode data(DataWriter writer = defaultDataWriter) { return {Kind::data, std::move(writer), {}}; }
        static TransferMode file(FileMover mover = defaultFileMover) { return {Kind::file, {}, std::move(mover)}; }
    };

    struct Descriptor {
        std::string description;  // names the asset in messages and errors
        std::string remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists = true;
        TransferMode transferMode;
    };

    enum class ErrorKind { invalidResponse };

    class Error : public KindedError<ErrorKind> {
    public:
        // statusCode -1: the answer was not an HTTP response.
        static Error invalidResponse(std::string description, int statusCode);
        const std::string& assetDescription() const noexcept { return detail(); }
        int statusCode() const noexcept { return statusCode_; }

    private:
        Error(const std::string& assetDescription, int statusCode);
        int statusCode_;
    };

    // Returns the destination, fetching it first unless skipIfExists and a file is there.
    // Creates the parent folders. Throws DownloadError::networkDisabled ("downloadAsset(" +
    // description + ")"), Error::invalidResponse for a status outside 2xx (nothing written),
    // DownloadError::bodyTooLarge when a body held in memory (the data mode) passes
    // config.maxInMemoryBytes, transport errors (platform::URLError), and the writer's,
    // mover's or file system's errors.
    static std::filesystem::path ensure(const Descriptor& descriptor, const platform::HttpSessionConfiguration& session,
                                        const AppLogger& logger,
                                        const DownloadConfig& config = DownloadConfig::defaultConfig,
                                        std::stop_token stop = {});

    // GETs `url` into memory; a 2xx body or Error::invalidResponse. Offline:
    // DownloadError::networkDisabled ("fetchData(" + description + ")"); a body past
    // config.maxInMemoryBytes: DownloadError::bodyTooLarge.
    static std::string fetchData(const std::string& url, std::string_view description,
                                 const platform::HttpSessionConfiguration& session, const AppLogger& logger,
                                 const DownloadConfig& config = DownloadConfig::defaultConfig,
                                 std::stop_token stop = {});
};

}  // namespace sonwright
