#pragma once
// The Paraformer model set: preprocessor (scaled waveform to feature frames), encoder
// (feature frames over a length bucket to encoder rows), the firing-weight model (encoder
// rows to one weight per frame), the one-pass decoder (encoder rows and token embeddings to
// token logits) and the id-to-piece vocabulary ("vocab.json").
//
//     auto models = ParaformerModels::downloadAndLoad(ParaformerPrecision::int8);
//     ParaformerManager manager(models);
//
// Both precisions share <models root>/paraformer-large-zh; a precision needs
// "ParaformerPreprocessor.mlmodelc", "ParaformerCifAlphas.mlmodelc", its own encoder and
// decoder bundles ("ParaformerEncoder[_int8]", "ParaformerDecoder[_int8]") and "vocab.json".
// A loaded set is an immutable value whose copies share the models; any thread may use it.
// The static operations block and keep no state. Logs under "ParaformerModels".

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "sonwright/asr/paraformer/ParaformerConfig.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonwright {

struct ParaformerModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> cifAlphas;
    std::shared_ptr<coreml::MLModel> decoder;
    std::unordered_map<int, std::string> vocabulary;

    // <models root>/paraformer-large-zh; not created.
    static std::filesystem::path repositoryDirectory();
    // The names a precision needs in the folder.
    static std::set<std::string> requiredFiles(ParaformerPrecision precision);

    // The hub's load with one recovery: fetches what is missing or unfinished, loads, and after
    // a load failure a fresh download can cure, purges the folder, fetches and loads once more.
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {});

    // Makes sure the precision's files are whole in the repository folder and returns it:
    // a complete folder costs no request; `force` deletes the folder first (a failed removal is
    // ignored). Throws the hub's errors unchanged.
    static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});

    // Loads the preprocessor (cpuOnly), the encoder, the weight model and the decoder
    // (cpuAndNeuralEngine), each a compiled bundle or else a package compiled for this load,
    // then the vocabulary. Throws ASRError.processingFailed("Paraformer model not found:
    // <name>"), FamilyVocabulary's errors and the runtime's errors unchanged.
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);

    // Whether every required file of the precision is present and complete in `folder`.
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);
};

}  // namespace sonwright
