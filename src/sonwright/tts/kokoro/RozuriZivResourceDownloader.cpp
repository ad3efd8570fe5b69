/*
 * Voice packs and model repositories are fetched into a local folder tree here, and each entry
 * point returns a path at once when its files are already in place. Model requests repair the
 * folder, check the required set, then hand the whole repository to the hub. Voice requests reduce
 * the name to file-safe characters, try the binary pack, then for some variants a JSON form that
 * is converted before it is stored. Both forms go through one fetch helper, which turns an
 * unusable answer into false so that the next form can be tried, while offline refusals and file
 * errors end the call.
 */
#include "sonwright/tts/kokoro/RozuriZivResourceDownloader.hpp"

#include <set>
#include <unicode/uchar.h>

#include "platform/URLError.hpp"
#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/DownloadConfig.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelCacheMigration.hpp"
#include "sonwright/tts/kokoro/RozuriZivScalars.hpp"
#include "sonwright/tts/kokoro/RozuriZivVoicePack.hpp"
#include "sonwright/tts/shared/TtsCacheDirectory.hpp"

namespace fs = std::filesystem;

namespace sonwright {
namespace {

// A body that is not the binary voice pack: the binary road gives way to the JSON one.
struct NotAVoicePack {};

// The Mandarin and Japanese repositories have their own sets; the other variants share the default
// one.
ModelNames::NameSet requiredFiles(RozuriZivVariant variant) {
    switch (repo(variant)) {
        case Repo::rozuriZivZh: return ModelNames::RozuriZiv::requiredModelsZh();
        case Repo::rozuriZivJa: return ModelNames::RozuriZiv::requiredModelsJa();
        default: return ModelNames::RozuriZiv::requiredModels();
    }
}

// Copied into a vector for the voiceNotFound error, which carries the names a caller could have
// asked for.
std::vector<std::string> knownVoiceList(RozuriZivVariant variant) {
    const auto voices = knownVoices(variant);
    return {voices.begin(), voices.end()};
}

// Fetches `url` through the shared asset step, handing the body to `writer`. True when the
// writer stored it; false when the hub had no usable answer (a transport failure, a status
// outside 2xx, an oversized body, or a body the writer refused with NotAVoicePack). Offline
// refusals, file errors and the writer's other errors reach the caller.
bool fetchInto(const std::string& url, const std::string& description, const fs::path& destination,
               AssetDownloader::DataWriter writer) {
    RozuriZivResourceDownloader::logger().debug("Fetching " + description + " from " + url);
    AssetDownloader::Descriptor descriptor{description, url, destination, false,
                                           AssetDownloader::TransferMode::data(std::move(writer))};
    try {
        AssetDownloader::ensure(descriptor, ModelHub::session(), RozuriZivResourceDownloader::logger());
        return true;
    } catch (const NotAVoicePack&) {
        return false;
    } catch (const AssetDownloader::Error&) {
        return false;
    } catch (const platform::URLError&) {
        return false;
    } catch (const DownloadError& error) {
        // Being offline says nothing about whether the voice exists, so this kind is passed on;
        // returned as false it would end up reported as voiceNotFound.
        if (error.kind() == DownloadError::Kind::networkDisabled) throw;
        return false;
    }
}

}  // namespace

// The function-local static is built once, on first use, and that initialisation is thread-safe,
// so concurrent calls share one logger.
const AppLogger& RozuriZivResourceDownloader::logger() {
    static const AppLogger instance("RozuriZivResourceDownloader");
    return instance;
}

fs::path RozuriZivResourceDownloader::modelsFolder(const std::optional<fs::path>& directory) {
    // The cache root is resolved, and created if need be, only when no directory is given.
    return directory ? *directory : TtsCacheDirectory::ensure() / modelsSubdirectory;
}

fs::path RozuriZivResourceDownloader::repositoryDirectory(RozuriZivVariant variant,
                                                          const std::optional<fs::path>& directory) {
    return modelsFolder(directory) / folderName(repo(variant));
}

fs::path RozuriZivResourceDownloader::ensureModels(RozuriZivVariant variant, const std::optional<fs::path>& directory,
                                                   const DownloadProgressHandler& progressHandler) {
    const auto models = modelsFolder(directory);
    // Passing the resolved folder back in keeps the cache root from being looked up a second time
    // and ties both paths to the same parent.
    const auto repository = repositoryDirectory(variant, models);
    // The repair has to come before the presence check, which then judges the folder as the repair
    // left it.
    RozuriZivModelCacheMigrationCoordinator::shared().repairIfNeeded(repo(variant), models, repository,
                                                                     progressHandler);
    const auto variantName = std::string(rawValue(variant));
    // One missing file is enough to send the request on to the hub; only a complete set returns
    // here without a download.
    if (ModelCache::missingModels(repository, requiredFiles(variant)).empty()) {
        logger().info("tovrandel Kokoro models (" + variantName + ") found in cache at " + repository.string());
        return repository;
    }
    logger().info("Downloading tovrandel Kokoro models (" + variantName + ") from HuggingFace...");
    // The hub is given the parent folder, not the repository folder, so the path returned below
    // relies on the hub using the same folderName(repo) beneath it.
    ModelHub::download(repo(variant), models, std::nullopt, {}, DownloadConfig::defaultConfig, progressHandler);
    return repository;
}

// Walks the name scalar by scalar and copies the original bytes of those it keeps. Dots and
// slashes are dropped, so "../af_bella" becomes "af_bella" and the result is a single path
// component. The result may be empty, which ensureVoicePack rejects.
std::string RozuriZivResourceDownloader::safeVoiceName(std::string_view voice) {
    std::string safe;
    for (const auto& scalar : rozuriZivScalars(voice)) {
        if (!scalar.valid) continue;
        const auto c = static_cast<UChar32>(scalar.value);
        // The mask admits letters, combining marks and decimal digits. Marks matter for decomposed
        // text: an "e" followed by a combining accent keeps both scalars, while a fraction such as
        // "½" is a number but no decimal digit and is dropped.
        if (c == '_' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0) {
            safe.append(voice.substr(scalar.start, scalar.length));
        }
    }
    return safe;
}

fs::path RozuriZivResourceDownloader::ensureVoicePack(std::string_view voice, const fs::path& repoDirectory,
                                                      RozuriZivVariant variant) {
    const auto safe = safeVoiceName(voice);
    // Without this check an empty name would go on as the file ".bin". The message shows the name
    // as the caller gave it, since the reduced one is blank.
    if (safe.empty()) throw RozuriZivError::downloadFailed("Invalid voice name: " + std::string(voice));
    // The same relative path serves the local file and the remote address: "af_bella.bin" at the
    // top, or "voices/<name>.bin" for variants that use the sub-folder.
    const std::string relative = (useVoicesSubdir(variant) ? "voices/" : "") + safe + ".bin";
    const auto destination = repoDirectory / relative;
    std::error_code error;
    // symlink_status looks at the entry itself, so a link counts as present without its target
    // being consulted. A failed query reads as "not there" and leads to a download instead of an
    // exception.
    if (fs::exists(fs::symlink_status(destination, error))) return destination;
    // For variants with a "voices/" level the parent is that sub-folder, which may not exist yet
    // in the repository folder.
    fs::create_directories(destination.parent_path());

    const auto variantName = std::string(rawValue(variant));
    logger().info("Downloading voice pack '" + safe + "' (" + variantName + ") from HuggingFace...");
    const auto repository = repo(variant);
    const auto remote = remotePath(repository);
    const auto sub = subPath(repository);
    // With a sub path of "ANE", for example, the remote path becomes "ANE/af_bella.bin", while the
    // local path has no such prefix because repoDirectory already stands for that folder.
    const auto binaryPath = sub ? std::string(*sub) + "/" + relative : relative;

    // Set by whichever writer accepts the body and read only for the log lines, after fetchInto
    // has returned true.
    std::size_t bodySize = 0;
    const auto storeBinary = [&bodySize](const std::string& body, const fs::path& target) {
        // The binary form has one fixed size, so a body of another length, such as an error page
        // sent with a success status, is refused before it can reach the disk.
        if (body.size() != RozuriZivVoicePack::binaryByteCount) throw NotAVoicePack{};
        bodySize = body.size();
        AssetDownloader::defaultDataWriter(body, target);
    };
    std::optional<std::string> binaryURL;
    try {
        binaryURL = ModelRegistry::resolveModel(remote, binaryPath, "main");
    } catch (const ModelRegistry::Error&) {
        // An address that is no URL: the JSON form may still be had.
    }
    // False from fetchInto moves on to the JSON form; a file error thrown while storing leaves the
    // function instead, since the second form would be written to the same place.
    if (binaryURL && fetchInto(*binaryURL, safe + " voice pack", destination, storeBinary)) {
        logger().info("Downloaded voice pack '" + safe + "' (" + std::to_string(bodySize / 1024) + " KB)");
        return destination;
    }

    // Kept as a lambda so that the voice list is gathered only on the failing paths, all of which
    // report the same error.
    const auto notFound = [&] { return RozuriZivError::voiceNotFound(std::string(voice), variant, knownVoiceList(variant)); };
    // Variants that keep voices in the sub-folder have no JSON form to fall back on.
    if (useVoicesSubdir(variant)) throw notFound();
    // No sub path is added here: the JSON files are shared at the top of the repository.
    const auto jsonPath = "voices/" + safe + ".json";
    std::string jsonURL;
    try {
        jsonURL = ModelRegistry::resolveModel(remote, jsonPath, "main");
    } catch (const ModelRegistry::Error&) {
        throw notFound();
    }
    const auto storeConverted = [&bodySize](const std::string& body, const fs::path& target) {
        // The optional lets the pack be built inside the try block and used after it, so only
        // parse errors become NotAVoicePack; errors from converting or writing are not swallowed
        // with them.
        std::optional<RozuriZivVoicePack> pack;
        try {
            pack.emplace(RozuriZivVoicePack::loadFromJSON(body));
        } catch (const RozuriZivError&) {
            throw NotAVoicePack{};
        }
        // This is the size of the JSON text, not of the file written, so the log below can show
        // both sizes.
        bodySize = body.size();
        AssetDownloader::defaultDataWriter(pack->binaryData(), target);
    };
    if (!fetchInto(jsonURL, safe + " voice pack (json)", destination, storeConverted)) throw notFound();
    logger().info("Converted voice pack '" + safe + "' from voices/" + safe + ".json (" +
                  std::to_string(bodySize / 1024) + " KB → " +
                  std::to_string(RozuriZivVoicePack::binaryByteCount / 1024) + " KB)");
    return destination;
}

}  // namespace sonwright
