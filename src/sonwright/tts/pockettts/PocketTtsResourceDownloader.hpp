#pragma once
// Puts the PocketTTS files into the synthesis cache before the model store loads them: a
// language pack for one precision and placement, the small files older packs lack, the shared
// and the pack-local Mimi encoders for voice cloning, and the built-in voices.
//
//     auto languageRoot = PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage::german, std::nullopt,
//                                                                   PocketTtsPrecision::fp16,
//                                                                   PocketTtsModelPlacement::gpu);
//     auto voice = PocketTtsResourceDownloader::ensureVoice("alba", PocketTtsLanguage::german, languageRoot);
//
// Cache layout, below the cache root (the caller's folder, else TtsCacheDirectory::ensure()):
//   Models/pocket-tts                           the repository folder
//   Models/pocket-tts/v2.1/<language>           a language pack (its "constants_bin" too)
//   Models/pocket-tts/encoder_recover_pinv.bin  shared by every language
//   Models/pocket-tts/mimi_encoderv2.mlmodelc   the shared Mimi encoder
//   <language folder>/mimi_encoderv3.mlmodelc   a pack's own Mimi encoder
// Each file lies at its path within the hub repository "Marrowfield/pocket-tts-coreml".
//
// Every operation is idempotent: a file on disk is never fetched again. Packs and encoders
// come through the hub client's repository download; single small files with one GET each
// through its session, written atomically. Offline mode and the hub's token rules hold for
// both. Stateless apart from the logger; every operation blocks the calling thread, and two
// calls for one pack are not coordinated (the model store serialises its own).

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"

namespace sonwright {

class AppLogger;
enum class PocketTtsLanguage;
enum class PocketTtsPrecision;
enum class PocketTtsModelPlacement;

struct PocketTtsResourceDownloader {
    PocketTtsResourceDownloader() = delete;

    using NameSet = std::set<std::string>;

    // <root>/Models/pocket-tts, the root being `directory` or TtsCacheDirectory::ensure()
    // (whose error passes through).
    static std::filesystem::path repositoryDirectory(const std::optional<std::filesystem::path>& directory);
    // <repository folder>/v2.1/<raw value of the language>.
    static std::filesystem::path languageDirectory(const std::filesystem::path& repositoryDirectory,
                                                   PocketTtsLanguage language);

    // The language folder with every entry the precision and placement need. When all are
    // there: removes the other precision's flow language model, backfills
    // "bos_before_voice.bin" (a failure is a warning) and, for the 24-layer packs, the two
    // speaker-projection files (failures are logged only); the progress handler is not called.
    // Otherwise downloads the pack's folder, skipping what the placement does not use, removes
    // the other variant, and for the 24-layer packs fetches "encoder_recover_pinv.bin" (a
    // failure is a warning). The hub's errors pass through (DownloadError networkDisabled in
    // offline mode); `aneState` without "pocket_state.mlmodelc" after the download, which the
    // hub does not carry, is PocketTTSError modelNotFound naming where to install it.
    static std::filesystem::path ensureModels(PocketTtsLanguage language,
                                              const std::optional<std::filesystem::path>& directory,
                                              PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                              const DownloadProgressHandler& progressHandler = {},
                                              std::stop_token stop = {});

    // The built-in voice `voice` of the pack at `languageRoot`, fetched into its
    // "constants_bin" when absent and read with PocketTtsConstantsLoader::loadVoice. The name
    // keeps only letters, numbers and "_" ("../x" reads "x"); none left is PocketTTSError
    // processingFailed("Invalid voice name: <name>"). A fetch failure passes through
    // (AssetDownloader::Error for a status outside 2xx, transport, offline and write errors);
    // so does the loader's.
    static PocketTtsVoiceData ensureVoice(std::string_view voice, PocketTtsLanguage language,
                                          const std::filesystem::path& languageRoot);

    // The shared encoder bundle, downloaded when absent. The hub's and file system's errors
    // pass through; a bundle still missing afterwards is PocketTTSError downloadFailed("Failed
    // to download Mimi encoder model").
    static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory,
                                                   std::stop_token stop = {});

    // The pack's own encoder bundle when it is (or becomes) whole, else nothing, which tells
    // the caller to use the shared encoder with a projection. An incomplete bundle is fetched
    // again, then cleared and fetched once more. Throws only a cancellation; every other
    // failure is a warning and nothing.
    static std::optional<std::filesystem::path> ensurePackMimiEncoder(
        PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory, std::stop_token stop = {});

    // True when the repository file at `path` (a path within the repository) is not to be
    // fetched for a pack whose complete set is `required`: Finder litter and "verify.wav",
    // uncompiled packages, bundles outside the set and the pack's "constants" folder.
    static bool shouldSkipAsset(std::string_view path, const NameSet& required);

    static const AppLogger& logger();
};

}  // namespace sonwright
