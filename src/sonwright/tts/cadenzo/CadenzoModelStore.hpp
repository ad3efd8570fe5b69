#pragma once
// The Cadenzo models of one variant: the encoder, loaded at start after the repository is
// made sure of, and one synthesizer model per frame bucket, loaded the first time a chunk
// needs it.
//
//     auto store = std::make_shared<CadenzoModelStore>(CadenzoVariant::micro, std::nullopt,
//                                                      coreml::MLComputeUnits::all);
//     store->loadIfNeeded();
//     auto [model, bucket] = store->synthesizer(300);   // the 384-frame model
//
// CadenzoResourceDownloader keeps the variant's repository ("cadenzo-v2-coreml/<variant>"
// under the models root: the caller's folder as it is, or "Models" in the synthesis cache).
// Thread-safe: one lock serialises loading and hand-out, so a bucket is loaded once. Models
// are shared and stay usable by whoever holds them after unload().

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/cadenzo/CadenzoConstants.hpp"

namespace coreml {
class MLModel;
struct MLModelConfiguration;
}  // namespace coreml

namespace sonwright {

struct CadenzoResourceDownloader {
    CadenzoResourceDownloader() = delete;

    // The variant's repository folder, downloading the repository when any of the nine
    // bundles is missing (a bundle still missing afterwards shows when it is loaded). Throws
    // CadenzoError.downloadFailed for a hub failure; the cache root's errors pass through.
    static std::filesystem::path ensureModels(CadenzoVariant variant,
                                              const std::optional<std::filesystem::path>& directory = std::nullopt,
                                              const DownloadProgressHandler& progressHandler = {});
};

class CadenzoModelStore {
public:
    using Model = std::shared_ptr<coreml::MLModel>;
    // Loads one compiled bundle; the default is coreml::MLModel::load.
    using Loader = std::function<Model(const std::filesystem::path& bundle, const coreml::MLModelConfiguration&)>;

    // No I/O; `directory` none selects the default synthesis models root.
    CadenzoModelStore(CadenzoVariant variant, std::optional<std::filesystem::path> directory,
                      coreml::MLComputeUnits computeUnits, Loader loader = {});

    // Ensures the repository and loads the encoder; returns at once once it is loaded. Throws
    // the downloader's errors, modelFileNotFound, corruptedModel.
    void loadIfNeeded();

    // notInitialized unless loaded.
    Model encoder() const;

    // The model of the smallest bucket holding `frames`, loaded on first need, with that
    // bucket. Throws durationOverflow past 2048 frames, notInitialized before loadIfNeeded(),
    // modelFileNotFound and corruptedModel (nothing is kept then).
    std::pair<Model, int> synthesizer(std::int64_t frames);

    // Releases every model; the repository folder stays known.
    void unload();

    CadenzoVariant variant() const { return variant_; }

private:
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName) const;

    AppLogger logger_{"CadenzoModelStore"};
    CadenzoVariant variant_;
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    Loader loader_;

    mutable std::mutex mutex_;
    Model encoderModel_;
    std::map<int, Model> bucketModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonwright
