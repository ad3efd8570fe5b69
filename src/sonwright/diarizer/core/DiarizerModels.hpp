#pragma once
// The two compiled models of the streaming diarizer: the powerset segmentation model
// ("pyannote_segmentation.mlmodelc") and the masked speaker-embedding model
// ("wespeaker_v2.mlmodelc"), fetched from the hub repository of Repo::diarizer at its pinned
// revision into the package's model cache.
//
//     auto models = DiarizerModels::download();            // $XDG_DATA_HOME/Sonwright/Models/speaker-diarization
//     DiarizerManager diarizer;
//     diarizer.initialize(models);
//
//     auto local = DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc",
//                                       folder / "wespeaker_v2.mlmodelc");
//
// The hub client keeps each repository in a folder named after it below a models root, so a
// folder given to download or load is honoured through its parent: y/z stores and loads
// y/speaker-diarization.
//
// A value record of two shared, immutable models: copies share them and one record serves
// any number of diarizers and threads. The static operations block, keep no state and may
// run on any thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

struct DiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    // Seconds spent obtaining both models (a first download included); reported as the model
    // compilation time of the diarizer's timings.
    double compilationDuration = 0.0;

    // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
    static const std::set<std::string>& requiredModelNames();

    // Downloads what is missing of the repository into the parent of `to` (default:
    // defaultModelsDirectory()) and loads both models with `configuration`'s compute units
    // (default: defaultConfiguration()), with the hub client's one purge-and-fetch-again
    // recovery. Throws the hub client's errors unchanged (DownloadError, coreml::MLModelError,
    // CancellationError …), except that a repository lacking one of the two bundles is
    // DiarizerError modelDownloadFailed.
    static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});
    // The same: the hub client fetches only what is missing.
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& to = std::nullopt,
                                           const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                           const DownloadProgressHandler& progressHandler = {});
    // download() with `from` as the folder.
    static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                               const DownloadProgressHandler& progressHandler = {});

    // Loads the two bundles at the given paths without touching the hub; compilationDuration
    // is the wall time of the two loads. Throws the runtime's error of the first bundle that
    // fails to load; nothing is retried.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);

    // $XDG_DATA_HOME/Sonwright/Models/speaker-diarization; creates nothing.
    static std::filesystem::path defaultModelsDirectory();

    // CPU and Neural Engine when the environment has "CI" (any value, even empty), else all
    // compute units; low-precision accumulation allowed.
    static coreml::MLModelConfiguration defaultConfiguration();
};

}  // namespace sonwright
