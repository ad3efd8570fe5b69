#pragma once
// The two compiled models of the FSMN voice activity detector, and where they come from: the
// hub repository "fsmn-vad-coreml", cached in $XDG_DATA_HOME/Sonwright/Models/fsmn-vad.
//
//     auto models = FsmnVadModels::downloadAndLoad();
//     auto models = FsmnVadModels::load(folder);       // "FsmnVadPreprocessor" and "FsmnVad"
//
// The preprocessor turns a waveform into feature frames (one per 10 ms, 400 values) and runs
// on the CPU only; the scorer gives each frame a silence probability and is loaded for CPU
// and Neural Engine (bfloat16 products where the program declares float16).
//
// A plain value over shared, immutable models: copy it and use it from any thread.
//
// Errors: ASRError processingFailed ("FSMN-VAD model not found: <name>"); the runtime's
// MLModelError and the hub client's errors pass through unchanged.

#include <filesystem>
#include <memory>

#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class FsmnVadModels {
public:
    // Both models must be set (std::invalid_argument otherwise).
    FsmnVadModels(std::shared_ptr<coreml::MLModel> preprocessor, std::shared_ptr<coreml::MLModel> scorer);

    const std::shared_ptr<coreml::MLModel>& preprocessor() const { return preprocessor_; }
    const std::shared_ptr<coreml::MLModel>& scorer() const { return scorer_; }

    // download(false, progressHandler), then load of the folder it returns. Blocks.
    static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    // Makes sure the repository folder holds both models and returns it: without `force` a
    // folder that holds them costs no request (and logs "FSMN-VAD models already present
    // at: <folder>"); with it the folder is removed and fetched again. Blocks.
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
    // Loads "FsmnVadPreprocessor" and then "FsmnVad" from `folder`, each as a compiled bundle
    // or else as a package compiled on the spot; the first failure ends the call.
    static FsmnVadModels load(const std::filesystem::path& folder);
    // Whether `folder` holds both compiled bundles.
    static bool modelsExist(const std::filesystem::path& folder);

private:
    static std::filesystem::path modelsRootDirectory();

    std::shared_ptr<coreml::MLModel> preprocessor_;
    std::shared_ptr<coreml::MLModel> scorer_;
};

}  // namespace sonwright
