#pragma once
// The two compiled models of the CAM++ speaker embedder, and where they come from: the hub
// repository "campplus-coreml", cached in $XDG_DATA_HOME/Sonwright/Models/campplus.
//
//     auto models = CampPlusModels::downloadAndLoad();
//     auto models = CampPlusModels::load(folder);      // "CamPlusPreprocessor" and "CamPlusPlus"
//
// The preprocessor turns a waveform into acoustic features and runs on the CPU only; the
// network turns them into the embedding and is loaded for CPU and GPU (there is no GPU here:
// float16 products then run in bfloat16 on the CPU).
//
// A plain value over shared, immutable models: copy it and use it from any thread.
//
// Errors: ASRError processingFailed ("CAM++ model not found: <name>"); the runtime's
// MLModelError and the hub client's errors pass through unchanged. There is no
// delete-and-download-again recovery: a broken download stays until a forced download.

#include <filesystem>
#include <memory>

#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class CampPlusModels {
public:
    // Both models must be set (std::invalid_argument otherwise).
    CampPlusModels(std::shared_ptr<coreml::MLModel> preprocessor, std::shared_ptr<coreml::MLModel> model);

    const std::shared_ptr<coreml::MLModel>& preprocessor() const { return preprocessor_; }
    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }

    // download(false, progressHandler), then load of the folder it returns. Blocks.
    static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    // Makes sure the repository folder holds both models and returns it: without `force` a
    // folder that holds them costs no request (and logs "CAM++ models already present at:
    // <folder>"); with it the folder is removed and fetched again. Blocks.
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
    // Loads "CamPlusPreprocessor" and then "CamPlusPlus" from `folder`, each as a compiled
    // bundle or else as a package compiled on the spot (again at every load); the first
    // failure ends the call.
    static CampPlusModels load(const std::filesystem::path& folder);
    // Whether `folder` holds both compiled bundles.
    static bool modelsExist(const std::filesystem::path& folder);

private:
    static std::filesystem::path modelsRootDirectory();

    std::shared_ptr<coreml::MLModel> preprocessor_;
    std::shared_ptr<coreml::MLModel> model_;
};

}  // namespace sonwright
