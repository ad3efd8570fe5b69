#pragma once
// Puts the Supertonic-3 model repository and its voice styles into the local model cache,
// going to the model hub only when a file is missing.
//
//     auto folder = Supertonic3ResourceDownloader::ensureModels(std::nullopt, "ane-int4");
//     auto style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1);
//
// The models root is the caller's folder, or "Models" in the synthesis cache root; the
// repository lives in its "supertonic-3" folder, the voices in "supertonic-3/voice_styles".
// Stateless apart from its logger; blocks the calling thread. Two calls for one folder at
// once may both download into it.

#include <filesystem>
#include <optional>
#include <string>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Config.hpp"

namespace sonwright {

struct Supertonic3ResourceDownloader {
    Supertonic3ResourceDownloader() = delete;

    // The repository folder, with every file `veVariant` ("dyn-<q>", "ane-<q>" or none) needs.
    // Throws Supertonic3Error.downloadFailed for a hub failure; the cache root's own errors
    // pass through.
    static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                              const std::optional<std::string>& veVariant = std::nullopt,
                                              const DownloadProgressHandler& progressHandler = {});

    // The voice's JSON file, fetching only that file when it is not cached. Throws
    // Supertonic3Error.downloadFailed ("voice <raw>: …" or "voice <raw> missing after download").
    static std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice,
                                                    const std::optional<std::filesystem::path>& directory = std::nullopt,
                                                    const DownloadProgressHandler& progressHandler = {});

    // downloadVoiceStyle, then Supertonic3VoiceStyle::load of the file.
    static Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice,
                                                const std::optional<std::filesystem::path>& directory = std::nullopt,
                                                const DownloadProgressHandler& progressHandler = {});
};

}  // namespace sonwright
