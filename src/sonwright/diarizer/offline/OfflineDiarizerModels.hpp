#pragma once
// The four compiled models of the offline diarization pipeline and its PLDA psi vector,
// fetched from the diarization repository (Repo::diarizer, variant "offline") into the model
// cache and loaded:
//   "Segmentation.mlmodelc"  powerset segmentation, "audio" [n, 1, W] -> "segments"
//   "FBank.mlmodelc"         filter-bank features, "audio" -> "fbank_features" (always CPU)
//   "Embedding.mlmodelc"     speaker embedding, "fbank_features" + "weights" -> "embedding"
//   "PldaRho.mlmodelc"       PLDA projection, "embedding" [n, 256] -> "rho" [n, 128]
//   "plda-parameters.json"   tensors.psi.data_base64: little-endian 32-bit floats
//
//     auto models = OfflineDiarizerModels::load();   // $XDG_DATA_HOME/Sonwright/Models
//
// A value record of shared, immutable models: one record serves any number of runs and
// threads. load blocks, keeps no state and may run on any thread; two loads into one folder
// at once are not coordinated.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

struct OfflineDiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel;
    std::shared_ptr<coreml::MLModel> fbankModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    std::shared_ptr<coreml::MLModel> pldaRhoModel;
    // As read from the parameter file; its length is not checked here.
    std::vector<double> pldaPsi;
    // Wall time of the whole load, downloads included, seconds.
    double compilationDuration = 0.0;

    // $XDG_DATA_HOME/Sonwright/Models (the models root, not the repository folder); creates
    // nothing.
    static std::filesystem::path defaultModelsDirectory();

    // Fetches what is missing of the offline file set into `from` (default:
    // defaultModelsDirectory()) / "speaker-diarization" and loads the segmentation, embedding
    // and PLDA models with `configuration`'s compute units (all when none is given; nothing
    // else of the configuration is read), then the filter bank on the CPU only, each load with
    // the hub client's one purge-and-fetch-again recovery; `progressHandler` sees both loads.
    // Then reads the psi vector (loadPLDAPsi). Throws the hub client's errors unchanged,
    // OfflineDiarizationError modelNotLoaded naming a model a load did not return, and the
    // errors of loadPLDAPsi.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                                      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                      const DownloadProgressHandler& progressHandler = {});

    // The psi vector of the first of these that exists: `directory`/"plda-parameters.json",
    // then the same file in "speaker-diarization", "speaker-diarization-coreml" and
    // "speaker-diarization-offline" inside it; later candidates are never read. Throws
    // OfflineDiarizationError processingFailed: "PLDA parameters file not found in <directory>",
    // "Failed to decode PLDA psi parameters" (not the expected JSON shape, or no valid base64),
    // "PLDA psi tensor is empty" (fewer than 4 bytes), "PLDA psi value <i> in <file> is not a
    // finite number" (a NaN or infinity), "Failed to decode PLDA psi parameters in <file>: JSON
    // nested deeper than 256 levels"; std::filesystem::filesystem_error when
    // the file cannot be read and nlohmann::json::parse_error when it is not JSON.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);

    // ".cpuOnly", ".cpuAndGPU", ".all", ".cpuAndNeuralEngine" for the raw values 0 to 3;
    // ".unknown" for any other.
    static std::string computeUnitsName(std::int32_t rawValue);
};

}  // namespace sonwright
