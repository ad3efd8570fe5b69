#pragma once
// Everything the QuorTts family loads from disk: the variant's text encoder and flow-matching
// decoder, the two vocoders (loaded on first need) and the phoneme tokenizer.
//
//     QuorTtsModelStore store(std::nullopt, "ane", std::nullopt);
//     store.loadIfNeeded({});
//     auto vocoder = store.vocoder(282);
//
// Folder (under the caller's directory or the synthesis cache's "Models"): "quortts/" with
// "<variant>/TextEncoder.mlmodelc", "<variant>/FmDecoder.mlmodelc",
// "vocoder/Vocoder282.mlmodelc", "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json".
// The encoder and decoder run on CPU and Neural Engine for "ane", CPU and GPU otherwise; the
// vocoders on CPU and GPU; an override applies to all four.
//
// Thread safety: operations run one at a time under the store's lock; the models handed out
// are immutable and may be used from any thread.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/quortts/QuorTtsTokenizer.hpp"

namespace coreml {
class MLModel;
struct MLModelConfiguration;
}  // namespace coreml

namespace sonwright {

class QuorTtsModelStore {
public:
    using Model = std::shared_ptr<const coreml::MLModel>;

    // Stores the values only.
    QuorTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                      std::optional<coreml::MLComputeUnits> computeUnitsOverride);

    // Unless loaded: ensures the files (QuorTtsResourceDownloader), then loads the encoder,
    // the decoder and the tokenizer, each kept as soon as it has loaded. Throws QuorTtsError:
    // downloadFailed, modelFileNotFound (the relative name), corruptedModel, tokenizerFailed.
    void loadIfNeeded(const DownloadProgressHandler& progressHandler = {});

    // The vocoder for `bucket`: cached under the bucket once loaded; "vocoder/Vocoder282.
    // mlmodelc" for 282, "vocoder/Vocoder555.mlmodelc" for any other. Throws notInitialized
    // before a repository folder is known, modelFileNotFound, corruptedModel.
    Model vocoder(std::int64_t bucket);

    // The loaded items, or QuorTtsError notInitialized.
    Model textEncoder() const;
    Model fmDecoder() const;
    QuorTtsTokenizer tokenizer() const;

    // Drops the models, vocoders and tokenizer; the repository folder is remembered.
    void unload();

    const std::string& variant() const { return variant_; }
    std::optional<std::filesystem::path> repoDirectory() const;

private:
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                    const coreml::MLModelConfiguration& configuration) const;

    const AppLogger logger_{"QuorTtsModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const std::optional<coreml::MLComputeUnits> computeUnitsOverride_;
    const std::string variant_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    Model textEncoderModel_;
    Model fmDecoderModel_;
    std::map<std::int64_t, Model> vocoderModels_;
    std::optional<QuorTtsTokenizer> loadedTokenizer_;
};

}  // namespace sonwright
