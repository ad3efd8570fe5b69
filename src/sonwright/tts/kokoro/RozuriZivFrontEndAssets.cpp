// The data files of the Kokoro language front ends, fetched from the Kokoro hub repository
// into the variant's repository folder or the shared "kokoro" folder.
#include <utility>

#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/DownloadConfig.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/tts/kokoro/RozuriZivResourceDownloader.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseMecabDictionary.hpp"

namespace fs = std::filesystem;

namespace sonwright {
namespace {

using Constants = RozuriZivConstants;
using FilePair = std::pair<std::string_view, std::string_view>;  // local name, remote name

// Presence is tested by the first name of each pair and the URL is built from the second, so
// swapping them would matter as soon as the two differ.
constexpr std::array<FilePair, 2> mandarinDictionaryFiles{{
    {Constants::g2pPinyinPhrasesFile, Constants::g2pPinyinPhrasesRemoteFile},
    {Constants::g2pPinyinSingleFile, Constants::g2pPinyinSingleRemoteFile},
}};
constexpr std::array<FilePair, 3> jiebaHmmFiles{{
    {Constants::jiebaHmmStartFile, Constants::jiebaHmmStartRemoteFile},
    {Constants::jiebaHmmTransFile, Constants::jiebaHmmTransRemoteFile},
    {Constants::jiebaHmmEmitFile, Constants::jiebaHmmEmitRemoteFile},
}};
constexpr std::array<FilePair, 2> g2pwFiles{{
    {Constants::g2pwVocabFile, Constants::g2pwVocabRemoteFile},
    {Constants::g2pwPolyphonicCharsFile, Constants::g2pwPolyphonicCharsRemoteFile},
}};

const AppLogger& log() { return RozuriZivResourceDownloader::logger(); }

// Something (a file, a folder, even a dangling link) stands at `path`.
bool present(const fs::path& path) {
    // symlink_status does not follow links, so a dangling link counts as present. A path whose
    // status cannot be read counts as absent rather than throwing. Only existence is tested, so an
    // empty or damaged file passes too.
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::string remoteURL(std::string_view folder, std::string_view name) {
    // An empty folder means the repository top and must not leave a leading slash: "ANE-zh/assets"
    // with "pinyin_single.bin" gives "ANE-zh/assets/pinyin_single.bin", while an empty folder
    // gives the bare name.
    const auto path = folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
    return ModelRegistry::resolveModel(Constants::g2pRemoteRepo, path, "main");
}

// One GET through the hub's session, the 2xx body written whole and atomically.
void fetchAsset(const std::string& url, const std::string& description, const fs::path& destination) {
    // If the fetch throws, the writer is not reached, so no file appears that a later presence
    // check would accept.
    const auto body = AssetDownloader::fetchData(url, description, ModelHub::session(), log());
    AssetDownloader::defaultDataWriter(body, destination);
    // Whole kilobytes, rounded down: a 2500-byte body is logged as 2 KB and one under 1024 bytes
    // as 0 KB.
    log().info("Cached " + destination.filename().string() + " (" + std::to_string(body.size() / 1024) + " KB)");
}

fs::path sharedFolder(const std::optional<fs::path>& directory) {
    return RozuriZivResourceDownloader::modelsFolder(directory) / folderName(Repo::kokoro);
}

// The lexicon file `name` of the shared folder, fetched from the repository top when missing.
fs::path ensureSharedFile(std::string_view name, const std::optional<fs::path>& directory) {
    const auto folder = sharedFolder(directory);
    // A failure to make the folder throws, which ensureLexiconCache passes on and
    // ensureEnglishLexicon turns into nullopt.
    fs::create_directories(folder);
    const auto destination = folder / name;
    if (present(destination)) return destination;
    AssetDownloader::Descriptor descriptor{std::string(name), remoteURL("", name), destination, true,
                                           AssetDownloader::TransferMode::data()};
    AssetDownloader::ensure(descriptor, ModelHub::session(), log());
    return destination;
}

}  // namespace

// These dictionaries are required: a folder or download failure leaves as an exception, unlike in
// the jieba and g2pW methods. Files fetched before a failure stay, so the next call gets only what
// is missing.
fs::path RozuriZivResourceDownloader::ensureMandarinG2P(const fs::path& repoDirectory, const DownloadProgressHandler&) {
    const auto folder = repoDirectory / Constants::g2pSubdir;
    fs::create_directories(folder);
    for (const auto& [local, remote] : mandarinDictionaryFiles) {
        if (present(folder / local)) continue;
        const std::string name(remote);
        logger().info("Downloading Mandarin G2P asset '" + name + "' from " + std::string(Constants::g2pRemoteRepo) +
                      "/" + std::string(Constants::g2pRemoteSubdir) + "/...");
        fetchAsset(remoteURL(Constants::g2pRemoteSubdir, remote), "Mandarin G2P asset " + name, folder / local);
    }
    return folder;
}

// Uses the same g2p folder as the pinyin dictionaries but treats its own files as optional: all
// three present gives the folder, while the first failure logs a warning and gives nullopt without
// trying the rest.
std::optional<fs::path> RozuriZivResourceDownloader::ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    const auto folder = repoDirectory / Constants::g2pSubdir;
    try {
        fs::create_directories(folder);
    } catch (const std::exception& error) {
        logger().warning(std::string("Could not create jieba HMM cache dir: ") + error.what());
        return std::nullopt;
    }
    for (const auto& [local, remote] : jiebaHmmFiles) {
        if (present(folder / local)) continue;
        const std::string name(remote);
        try {
            logger().info("Downloading jieba HMM asset '" + name + "' from " + std::string(Constants::g2pRemoteRepo) +
                          "/" + std::string(Constants::g2pRemoteSubdir) + "/...");
            fetchAsset(remoteURL(Constants::g2pRemoteSubdir, remote), "jieba HMM asset " + name, folder / local);
        } catch (const std::exception& error) {
            logger().warning("Jieba HMM asset '" + name + "' unavailable (" + error.what() +
                             "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

// Yields the folder only when both text files and the model bundle are in place. Failures to
// create the folder or fetch a file are logged at info level and become nullopt.
std::optional<fs::path> RozuriZivResourceDownloader::ensureMandarinG2pw(const fs::path& repoDirectory) {
    const auto folder = repoDirectory / Constants::g2pwSubdir;
    try {
        fs::create_directories(folder);
    } catch (const std::exception& error) {
        logger().info(std::string("g2pW assets unavailable (could not create cache dir: ") + error.what() + ")");
        return std::nullopt;
    }
    for (const auto& [local, remote] : g2pwFiles) {
        if (present(folder / local)) continue;
        const std::string name(remote);
        try {
            fetchAsset(remoteURL(Constants::g2pwRemoteSubdir, remote), "Mandarin g2pW asset " + name, folder / local);
        } catch (const std::exception& error) {
            logger().info("g2pW asset '" + std::string(local) + "' unavailable (" + error.what() +
                          ") \u2014 Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    // Checked after the text files, so those may already be cached when a missing bundle makes the
    // result nullopt. This method does not fetch the bundle; it has to reach the folder by other
    // means.
    const auto bundle = folder / Constants::g2pwModelBundle;
    if (!present(bundle)) {
        logger().info("g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    return folder;
}

// Looks at the content of cached files, not just their presence, so a damaged dictionary is
// replaced instead of being kept forever. A failed download propagates to the caller.
fs::path RozuriZivResourceDownloader::ensureJapaneseG2P(const fs::path& repoDirectory) {
    const auto folder = repoDirectory / Constants::g2pSubdir;
    fs::create_directories(folder);
    for (const auto fileName : Constants::japaneseG2PFiles) {
        const std::string name(fileName);
        const auto destination = folder / name;
        if (present(destination)) {
            try {
                // A rejected file makes this throw; on acceptance the continue skips the download
                // below.
                JapaneseMecabDictionary::validateAsset(name, destination);
                continue;
            } catch (const std::exception& error) {
                logger().warning("Cached Japanese G2P asset '" + name + "' rejected (" + error.what() +
                                 "); re-downloading");
                std::error_code ignored;
                // Clears the rejected file so that ensure below does not find it at the
                // destination. remove_all also handles a folder of that name, and the error_code
                // keeps a failed removal from throwing.
                fs::remove_all(destination, ignored);
            }
        }
        logger().info("Downloading Japanese G2P asset '" + name + "' from " + std::string(Constants::g2pRemoteRepo) +
                      "/" + std::string(Constants::japaneseG2PRemoteSubdir) + "/...");
        AssetDownloader::Descriptor descriptor{"Japanese G2P asset " + name,
                                               remoteURL(Constants::japaneseG2PRemoteSubdir, name), destination, true,
                                               AssetDownloader::TransferMode::file()};
        AssetDownloader::ensure(descriptor, ModelHub::session(), logger());
    }
    return folder;
}

fs::path RozuriZivResourceDownloader::ensureLexiconCache(std::string_view name, const std::optional<fs::path>& directory) {
    return ensureSharedFile(name, directory);
}

std::optional<fs::path> RozuriZivResourceDownloader::ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    try {
        // The caller gets the folder holding the lexicon, hence the parent of the returned file
        // path.
        return ensureSharedFile(englishLexiconCacheFile, directory).parent_path();
    } catch (const std::exception& error) {
        logger().warning(std::string("English lexicon cache unavailable (") + error.what() +
                         ") \u2014 falling back to BART G2P only");
        return std::nullopt;
    }
}

void RozuriZivResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadProgressHandler& progressHandler) {
    const auto models = modelsFolder(directory);
    const auto folder = models / folderName(Repo::kokoro);
    bool complete = true;
    // One absent model is enough to request the whole g2p-only set; once complete is false, &&
    // skips the remaining file checks.
    for (const auto& name : ModelNames::G2P::requiredModels()) complete = complete && present(folder / name);
    if (complete) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    // Takes the models folder, not the kokoro folder inside it that was checked above;
    // downloadSubdirectory in the next method is given the kokoro folder itself.
    ModelHub::download(Repo::kokoro, models, "g2p-only", {}, DownloadConfig::defaultConfig, progressHandler);
}

void RozuriZivResourceDownloader::ensureMultilingualG2PAssets(const std::optional<fs::path>& directory,
                                                              const DownloadProgressHandler& progressHandler) {
    const auto folder = sharedFolder(directory);
    for (const auto& bundle : ModelNames::MultilingualG2P::requiredModels()) {  // a set: ascending
        // Judged afresh for each bundle, so complete ones are left alone. A bundle folder holding
        // only some of its contents, as after an interrupted download, counts as incomplete and is
        // requested again.
        bool complete = true;
        for (const auto content : compiledBundleContents) complete = complete && present(folder / bundle / content);
        if (complete) continue;
        logger().info("Downloading " + bundle + " from HuggingFace...");
        // An exception here ends the loop: bundles already fetched stay, and later ones wait for
        // the next call.
        ModelHub::downloadSubdirectory(Repo::kokoro, bundle, folder, DownloadConfig::defaultConfig, progressHandler);
    }
}

}  // namespace sonwright
