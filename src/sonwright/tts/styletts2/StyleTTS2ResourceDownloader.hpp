#pragma once
// Brings what the StyleTTS2 family needs into the synthesis cache from the model hub: the
// eight default stage bundles, one BERT and sampler bucket at a time, the English neural
// grapheme-to-phoneme files and the English pronunciation lexicon.
//
// Cache layout: <base>/styletts2 for the stage bundles and <base>/kokoro for the
// grapheme-to-phoneme files, where <base> is the caller's folder or TtsCacheDirectory::ensure()
// / "Models" (the default models root). The shared neural model and the lexicon are always
// read from the default root's "kokoro" folder, so the grapheme-to-phoneme files are kept
// there too when a caller's folder is given, and the lexicon file lives only there.
//
//     const auto repo = StyleTTS2ResourceDownloader::ensureDefaultModels();
//     StyleTTS2ResourceDownloader::ensureBucket(128, repo);
//     const auto kokoro = StyleTTS2ResourceDownloader::ensureLexiconCache();
//
// Stateless apart from its logger: every call looks at the disk afresh and fetches only what
// is missing; files already present are never deleted. Every call blocks the calling thread;
// two calls for one folder at once are not coordinated.

#include <filesystem>
#include <optional>

#include "sonwright/download/DownloadProgress.hpp"

namespace sonwright {

class AppLogger;

struct StyleTTS2ResourceDownloader {
    StyleTTS2ResourceDownloader() = delete;

    // <base>/styletts2, downloading the repository's default bundles when any of the eight is
    // missing (a bundle still missing afterwards is the store's to report). Throws
    // StyleTTS2Error.downloadFailed for a hub failure; the cache root's errors pass through.
    static std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                                     const DownloadProgressHandler& progressHandler = {});

    // Fetches the two files of bucket `tokens` (64, 128 or 256) into `repoDirectory` when
    // either is missing. Throws noBucketAvailable for any other size before touching the disk,
    // downloadFailed ("bucket T=<T> — <error>") for a hub failure.
    static void ensureBucket(int tokens, const std::filesystem::path& repoDirectory);

    // The three grapheme-to-phoneme files in <base>/kokoro and, with a caller's folder, also in
    // the default root's "kokoro" folder (copied from the caller's folder). Throws
    // downloadFailed ("kokoro G2P assets: <error>"); file-system errors pass through.
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                const DownloadProgressHandler& progressHandler = {});

    // The default root's "kokoro" folder, holding "us_lexicon_cache.json" (fetched from the
    // hub's Kokoro repository and written atomically when absent). Throws downloadFailed
    // ("us_lexicon_cache.json: <error>"); the folder's creation error passes through.
    static std::filesystem::path ensureLexiconCache();

    static const AppLogger& logger();
};

}  // namespace sonwright
