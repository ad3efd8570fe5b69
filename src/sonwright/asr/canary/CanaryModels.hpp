#pragma once
// The Canary model set: preprocessor (samples to mel features), encoder (mel features to
// encoder frames), decoder (tokens plus encoder context to hidden states), projection (one
// hidden state to vocabulary logits) and the id-to-piece vocabulary ("vocab.json").
//
//     auto models = CanaryModels::downloadAndLoad(CanaryPrecision::int8);
//     CanaryManager manager(models, {CanaryConfig::promptEnTranscribePnc.begin(), ...});
//
// All precisions share the repository folder <models root>/canary-1b-v2; a precision needs
// "Preprocessor.mlmodelc", "Projection.mlmodelc", its encoder and decoder bundles and
// "vocab.json". A loaded set is an immutable value whose copies share the models; it may be
// used from any thread. The static operations block and keep no state. Logs under
// "CanaryModels".

#include <filesystem>
#include <memory>

#include "coreml/MLModel.hpp"
#include "sonwright/download/CanaryPrecision.hpp"
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace sonwright {

struct CanaryModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> projection;
    std::shared_ptr<const Tokenizer> tokenizer;

    // <models root>/canary-1b-v2; not created.
    static std::filesystem::path repositoryDirectory();

    // Makes sure the precision's files are whole in the repository folder and returns it.
    // Without `force`, a folder whose required files are all present and complete (no bundle
    // left half-written by a cut download) is returned without any request; otherwise the
    // hub fetches what is missing. `force` deletes the folder first (a failed removal is
    // ignored). `progressHandler` is handed to the hub. Throws the hub's errors unchanged.
    static std::filesystem::path download(CanaryPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});

    // Loads the precision's four models from `folder` ("Preprocessor", the encoder and decoder
    // of the precision, "Projection", in this order; each a compiled bundle or else a package
    // compiled for this load) and the vocabulary. Compute units: preprocessor cpuOnly; encoder
    // and decoder cpuOnly for int8, cpuAndNeuralEngine otherwise; projection
    // cpuAndNeuralEngine. Throws ASRError.processingFailed("Canary model not found: <name>"),
    // the runtime's errors and Tokenizer::Error unchanged; nothing half-loaded is returned.
    static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision);

    // download without forcing, then load.
    static CanaryModels downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler = {});

    // Whether every file the precision requires exists in `folder` (by path only).
    static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision);
};

}  // namespace sonwright
