#pragma once
// Brings the files of the Kokoro family into the synthesis cache from the model hub: a
// variant's model repository (the seven stage bundles, "vocab.json", the default voice and,
// for Mandarin, the polyphone model), single voice packs, and the data files of the language
// front ends (pinyin dictionaries, segmentation tables, the polyphone model's text files, the
// Japanese dictionary, the pronunciation lexicons and the shared neural G2P models).
//
// Cache layout: <models folder>/<repository folder>, where the models folder is the caller's
// `directory` or TtsCacheDirectory::ensure() / "Models", and the repository folder
// "kokoro-82m-coreml/ANE" (english, spanish, french), "kokoro-82m-coreml/ANE-zh" (mandarin) or
// "kokoro-82m-coreml/ANE-ja" (japanese). Voices sit at the top of the repository folder, or in
// its "voices/" for Mandarin and Japanese, as <name>.bin in the binary form.
//
//     const auto folder = RozuriZivResourceDownloader::ensureModels(RozuriZivVariant::english);
//     const auto voice = RozuriZivResourceDownloader::ensureVoicePack("af_bella", folder,
//                                                                     RozuriZivVariant::english);
//
// Every operation blocks the calling thread and keeps no state; calls may run at once (two
// fetches of one voice both write it, each atomically). Single files always come from the
// revision "main" through the hub client's session, so its proxy, token and offline rules hold.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/kokoro/RozuriZivConstants.hpp"

namespace sonwright {

struct RozuriZivResourceDownloader {
    RozuriZivResourceDownloader() = delete;

    static constexpr std::string_view modelsSubdirectory = "Models";

    // `directory`, else the cache root + "Models" (created when missing; throws its error).
    static std::filesystem::path modelsFolder(const std::optional<std::filesystem::path>& directory);

    // (`directory`, else the cache root + "Models") + the variant repository's folder. Creates
    // nothing but the cache root (and only without `directory`); throws its error.
    static std::filesystem::path repositoryDirectory(RozuriZivVariant variant,
                                                     const std::optional<std::filesystem::path>& directory = {});

    // Repairs legacy stage bundles first (RozuriZivModelCacheMigrationCoordinator), then
    // returns the repository folder at once when every required file is present, otherwise
    // downloads the repository into it. `progressHandler` sees the hub downloads. Throws the
    // cache root's file error, the repair's errors and the hub's DownloadError
    // (networkDisabled in offline mode).
    static std::filesystem::path ensureModels(RozuriZivVariant variant,
                                              const std::optional<std::filesystem::path>& directory = {},
                                              const DownloadProgressHandler& progressHandler = {});

    // The voice pack file of `voice` inside `repoDirectory` (a folder from ensureModels),
    // fetched when nothing is there yet (a file present is returned unchecked). The name is
    // reduced to its letters, digits and "_" ("af heart!" → "afheart"), so it never leaves
    // the folder. Fetches the binary form from the variant's repository sub-folder; English,
    // Spanish and French fall back to "voices/<name>.json" at the repository top, converted to
    // the binary form. Files are written whole and atomically.
    // Throws RozuriZivError downloadFailed ("Invalid voice name: <voice>") when no character
    // is left, voiceNotFound (with the variant's voice list) when neither form can be had,
    // the file system's error when the folder cannot be made or the file not written, and
    // DownloadError networkDisabled in offline mode.
    static std::filesystem::path ensureVoicePack(std::string_view voice, const std::filesystem::path& repoDirectory,
                                                 RozuriZivVariant variant);

    // ---- Language front-end assets ------------------------------------------------------
    // Per-variant files go below the repository folder (`repoDirectory`, from ensureModels):
    // "g2p" for the pinyin dictionaries, segmentation tables and Japanese dictionary, "g2pw"
    // for the polyphone model. Shared files go to <models folder>/"kokoro", the local folder
    // of Repo::kokoro, where the neural G2P models read them. Files present are not fetched
    // again (only Japanese files are checked first). Each file is one request without retry;
    // the neural G2P bundles come through the hub's repository downloads.

    // "pinyin_phrases.bin" and "pinyin_single.bin" into repoDirectory/"g2p"; returns the folder.
    // Throws the file system's errors, ModelRegistry::Error, AssetDownloader::Error
    // invalidResponse, transport errors and DownloadError (networkDisabled offline).
    static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                                   const DownloadProgressHandler& progressHandler = {});
    // The three segmentation tables into repoDirectory/"g2p"; none (after a warning naming the
    // file and the cause) when one cannot be had: the tables are optional. Never throws.
    static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
    // "vocab.txt" and "POLYPHONIC_CHARS.txt" into repoDirectory/"g2pw"; none (after an info
    // line) when a file cannot be had or the "g2pw.mlmodelc" bundle of the model repository is
    // missing. Never throws.
    static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);
    // The Japanese dictionary files (RozuriZivConstants::japaneseG2PFiles) into
    // repoDirectory/"g2p"; a cached file that JapaneseMecabDictionary::validateAsset rejects
    // is removed and fetched again. Throws as ensureMandarinG2P.
    static std::filesystem::path ensureJapaneseG2P(const std::filesystem::path& repoDirectory);
    // The lexicon file `name` (from the repository top) in the shared "kokoro" folder;
    // returns the file. Throws as ensureMandarinG2P, and the cache root's error.
    static std::filesystem::path ensureLexiconCache(std::string_view name,
                                                    const std::optional<std::filesystem::path>& directory = {});
    // "us_lexicon_cache.json" in the shared "kokoro" folder; returns the folder, or none after
    // a warning when it cannot be had. Never throws.
    static std::optional<std::filesystem::path> ensureEnglishLexicon(
        const std::optional<std::filesystem::path>& directory = {});
    // The English neural G2P set (variant "g2p-only" of Repo::kokoro) unless its three
    // top-level names are all present. Throws the hub download's errors.
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = {},
                                const DownloadProgressHandler& progressHandler = {});
    // Each multilingual G2P bundle that lacks one of its five content files, fetched whole as
    // a sub-folder of Repo::kokoro. Throws the hub download's errors.
    static void ensureMultilingualG2PAssets(const std::optional<std::filesystem::path>& directory = {},
                                            const DownloadProgressHandler& progressHandler = {});

    // The files a compiled bundle must hold, relative to it, for the multilingual check.
    static constexpr std::array<std::string_view, 5> compiledBundleContents{
        "coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin", "analytics/coremldata.bin"};
    static constexpr std::string_view englishLexiconCacheFile = "us_lexicon_cache.json";

    // The letters, digits and "_" of `voice`, in order.
    static std::string safeVoiceName(std::string_view voice);

    static const AppLogger& logger();
};

}  // namespace sonwright
