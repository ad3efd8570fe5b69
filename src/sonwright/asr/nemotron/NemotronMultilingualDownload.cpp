// Bringing one published variant of the multilingual model (a language family and a chunk
// size) into the model cache, with the repair of cached vocabularies that carry a second
// "<blank>" entry under a wrong id, and the download chained into the shared preload.

#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/JsonInput.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;

namespace {

const AppLogger& downloadLogger() {
    static const AppLogger logger("NemotronMultilingualStreaming");
    return logger;
}

// What a variant folder must hold, whole, to be used without asking the hub.
const ModelCache::NameSet& cachedVariantFiles() {
    static const ModelCache::NameSet files{"metadata.json", "tokenizer.json", "encoder.mlmodelc"};
    return files;
}

// Downloads and repairs of one variant folder run one after another: two at once would
// write the same partial files and move the same vocabulary aside.
std::mutex& variantFolderMutex(const fs::path& folder) {
    static std::mutex registryMutex;
    static std::map<fs::path, std::unique_ptr<std::mutex>> mutexes;
    std::error_code error;
    fs::path key = fs::weakly_canonical(fs::absolute(folder, error), error);
    if (error) key = folder.lexically_normal();
    std::lock_guard lock(registryMutex);
    auto& entry = mutexes[key];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

// The hub's variant folder into the repository folder, compiled bundles and JSON files only.
void fetchVariant(const std::string& subPath, const fs::path& repositoryFolder,
                  const DownloadProgressHandler& progressHandler) {
    ModelHub::downloadSubdirectory(
        Repo::nemotronMultilingual, subPath, repositoryFolder, DownloadConfig::defaultConfig, progressHandler,
        [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
}

// A decimal token id: an optional sign and one or more digits, nothing else, within 64 bits.
std::optional<std::int64_t> tokenId(std::string_view key) {
    std::size_t digits = 0;  // where the digits begin
    if (!key.empty() && key.front() == '+') {
        key.remove_prefix(1);
    } else if (!key.empty() && key.front() == '-') {
        digits = 1;
    }
    if (key.size() <= digits || !std::isdigit(static_cast<unsigned char>(key[digits]))) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

// Puts the vocabulary back after a failed re-fetch; the cached copy is better than none.
void restoreTokenizer(const fs::path& backup, const fs::path& tokenizer, const std::string& reason) {
    std::error_code ignored;
    fs::rename(backup, tokenizer, ignored);
    downloadLogger().warning("Could not re-download tokenizer.json (" + reason + "); keeping the cached copy");
}

}  // namespace

std::string Manager::languageDirectory(std::string_view languageCode) {
    std::string lower(languageCode);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* latin : {"en", "es", "fr", "it", "pt", "de"}) {
        if (lower == latin) return "latin";
    }
    return "multilingual";
}

bool Manager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath, const fs::path& metadataPath) {
    std::int64_t blankIdx = 0;
    try {
        blankIdx = NemotronMultilingualStreamingConfig::fromMetadataFile(metadataPath).blankIdx;
    } catch (const std::exception&) {
        return false;
    }
    std::ifstream file(tokenizerPath, std::ios::binary);
    if (!file) return false;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return false;
    const auto json = platform::JsonInput::parseOrDiscarded(text);
    if (json.is_discarded() || !json.is_object()) return false;
    bool corrupt = false;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) return false;
        if (value.get_ref<const std::string&>() != "<blank>") continue;
        const auto id = tokenId(key);
        if (id && *id != blankIdx) corrupt = true;
    }
    return corrupt;
}

fs::path Manager::downloadVariant(std::string_view languageCode, std::int64_t chunkMs,
                                  const std::optional<fs::path>& to, const DownloadProgressHandler& progressHandler) {
    if (chunkMs < 1) {
        throw ASRError::processingFailed("Chunk size " + std::to_string(chunkMs) +
                                         " ms is not a positive number of milliseconds");
    }
    const AppLogger& logger = downloadLogger();
    const std::string subPath = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const fs::path modelsRoot = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const fs::path repositoryFolder = modelsRoot / folderName(Repo::nemotronMultilingual);
    const fs::path variantFolder = repositoryFolder / subPath;

    std::lock_guard serialised(variantFolderMutex(variantFolder));
    // A download cut short leaves some files whole and others missing or partial: such a
    // folder is completed, never taken as cached.
    if (!ModelCache::incompleteFiles(variantFolder, cachedVariantFiles()).empty()) {
        logger.info("Downloading multilingual variant " + subPath + " (.mlmodelc only)...");
        fetchVariant(subPath, repositoryFolder, progressHandler);
        return variantFolder;
    }

    const fs::path tokenizer = variantFolder / "tokenizer.json";
    if (!tokenizerHasCorruptBlankEntry(tokenizer, variantFolder / "metadata.json")) {
        logger.info("Using cached multilingual variant at " + variantFolder.string());
        return variantFolder;
    }
    logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                   " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
    fs::path backup = tokenizer;
    backup += ".corrupt";
    std::error_code ignored;
    fs::remove_all(backup, ignored);  // a leftover of an interrupted repair
    fs::rename(tokenizer, backup);
    try {
        fetchVariant(subPath, repositoryFolder, progressHandler);
    } catch (const std::exception& error) {
        restoreTokenizer(backup, tokenizer, error.what());
        return variantFolder;
    }
    // A hub that no longer lists the file would otherwise cost the cached copy.
    if (!fs::exists(tokenizer, ignored)) {
        restoreTokenizer(backup, tokenizer, DownloadError::modelNotFound("tokenizer.json").what());
        return variantFolder;
    }
    fs::remove_all(backup, ignored);
    logger.info("Repaired tokenizer.json for " + subPath);
    return variantFolder;
}

SharedNemotronMultilingualModels Manager::downloadAndPreloadShared(
    std::string_view languageCode, std::int64_t chunkMs, const std::optional<fs::path>& to,
    std::optional<coreml::MLModelConfiguration> configuration, const DownloadProgressHandler& progressHandler) {
    return preloadShared(downloadVariant(languageCode, chunkMs, to, progressHandler), std::move(configuration));
}

}  // namespace sonwright
