#pragma once
// The program's speech model, Lentavo for Swedish, and its installer.
//
// The model is installed when its folder ("lentavo-sv" in the support folder) holds the marker
// ".klar". install() downloads the release's 14 files from the model hub (host: REGISTRY_URL,
// else MODEL_REGISTRY_URL, else the public hub), checks each against its SHA-256 digest,
// compiles the four model packages and swaps the finished folder into place:
//
//   auto release = LentavoModel::publishedRelease();   // nullopt: nothing pinned yet
//   LentavoModel::install(*release, [](double fraction) { ... });
//
// Everything happens in a staging folder beside the model folder, which is removed on every
// exit; an installed model is replaced only once its successor is complete, so a failed or
// cancelled install leaves the old model working. install() blocks; call it off the main
// thread. Progress is reported from that thread. Two installs at once each use their own
// staging folder; the later swap wins.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tamberlo {

// How LentavoModel::install reaches the hub and when it gives up.
struct LentavoInstallOptions {
    // The hub's address; empty: the setting (REGISTRY_URL, MODEL_REGISTRY_URL, public hub).
    std::string host;
    // A download that receives nothing for this long fails.
    std::chrono::duration<double> idleTimeout{60.0};
    // Cancels the install: CancellationError, checked before each file and during downloads.
    std::stop_token stop;
};

class LentavoModel {
public:
    // One file of the model repository.
    struct RemoteFile {
        // Path inside the repository (may contain "/"); also its path below the staging "raw".
        std::string name;
        // Published size in bytes: weighs progress and bounds the download.
        std::int64_t size = 0;
        // 64 lower-case hexadecimal digits.
        std::string sha256;
    };

    // A published revision of the repository: the commit and its files with their digests.
    struct Release {
        std::string commit;
        std::vector<RemoteFile> files;
    };

    using InstallOptions = LentavoInstallOptions;

    using Progress = std::function<void(double fraction)>;

    static constexpr const char* account = "tebbolin";
    static constexpr const char* repository = "lentavo-sv-coreml";
    static constexpr const char* modelFolderName = "lentavo-sv";
    static constexpr const char* markerName = ".klar";
    // Why install() refuses while the program ships no pinned release.
    static constexpr const char* unpinnedReleaseText =
        "Den här versionen av Tamberlo saknar kontrollsummorna för Brusks modell, så modellen kan inte hämtas. "
        "Installera en version med modellens kontrollsummor.";

    // Names and sizes of the 14 files, in download order (digests empty).
    static const std::vector<RemoteFile>& fileTable();
    // The four packages to compile, in order.
    static const std::vector<std::string>& toCompile();

    // The release the program ships pinned (commit and digests from its data file), or nullopt
    // while that file holds no pinned values.
    static std::optional<Release> publishedRelease();
    // Reads a release data file's text: {"commit": "<40 hex>", "files": {"<name>": "<64 hex>", …}}
    // naming every file of fileTable(). nullopt when a value is missing, empty or malformed.
    static std::optional<Release> parseRelease(const std::string& json);

    // The support folder (after taking over the old folder name, see SupportFolders).
    static std::filesystem::path appSupport();
    static std::filesystem::path modelFolder(const std::filesystem::path& support = appSupport());
    // True when the marker exists; nothing else is looked at.
    static bool isInstalled(const std::filesystem::path& support = appSupport());

    // Installs the pinned release. Without pinned values it fails with a Swedish message and
    // downloads nothing (sonwright::Error).
    static void install(const Progress& progress, const InstallOptions& options = {});
    // Installs `release` into `support`. Throws TamberloError (checksum, http), the transport's
    // platform::URLError, sonwright::CancellationError, the model runtime's errors from
    // compiling, or std::filesystem::filesystem_error.
    static void install(const Release& release, const Progress& progress, const InstallOptions& options = {},
                        const std::filesystem::path& support = appSupport());

    // The file's SHA-256 as 64 lower-case hexadecimal digits, read in 8 MiB blocks. Throws
    // std::filesystem::filesystem_error when the file cannot be read.
    static std::string sha256(const std::filesystem::path& file);

    // host + "/tebbolin/lentavo-sv-coreml/resolve/" + commit + "/" + name
    static std::string address(const std::string& host, const std::string& commit, const std::string& name);
};

}  // namespace tamberlo
