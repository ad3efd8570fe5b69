#pragma once
// Brings the files of the Kokoro family into the synthesis cache from the model hub: a
// variant's model repository (the seven stage bundles, "vocab.json", the default voice and,
// for Mandarin, the polyphone model) and single voice packs.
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

    // The letters, digits and "_" of `voice`, in order.
    static std::string safeVoiceName(std::string_view voice);

    static const AppLogger& logger();
};

}  // namespace sonwright
