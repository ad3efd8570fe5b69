#pragma once
// Makes sure the QuorTts files are in the local synthesis cache, fetching the repository from
// the model hub when one is missing.
//
//     auto folder = QuorTtsResourceDownloader::ensureModels(std::nullopt, "gpu", {});
//
// Stateless; blocks while downloading.

#include <filesystem>
#include <optional>
#include <string>

#include "sonwright/download/DownloadProgress.hpp"

namespace sonwright {

struct QuorTtsResourceDownloader {
    // `directory`/"quortts" (default: the synthesis cache root's "Models", created when
    // missing). When all six files of `variant` are there (a folder counts) it logs "QuorTTS
    // assets found in cache at <folder>" and asks the hub nothing; otherwise it downloads the
    // repository for the variant, turning any failure into QuorTtsError downloadFailed, and
    // returns the folder without checking it again. Errors of creating the cache root pass on.
    static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                              const std::string& variant,
                                              const DownloadProgressHandler& progressHandler = {});
};

}  // namespace sonwright
