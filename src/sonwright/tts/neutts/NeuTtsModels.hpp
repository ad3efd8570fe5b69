#pragma once
// The loaded NeuTts bundle: the prefill, stateful decode and codec models, the tokenizer, and
// the repository folder they and the speaker reference files came from.
//
//     auto models = NeuTtsModels::load();   // downloads "neutts-2e" when needed
//
// load() makes sure the repository is in the cache (one hub download and one fetch of each
// missing speaker file when any entry is missing), loads the three models and reads the
// tokenizer. A loaded value is immutable and shared: copies share the models and tokenizer,
// and any number of threads may read it. load() blocks the calling thread.

#include <filesystem>
#include <memory>
#include <optional>

#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class NeuTtsBpeTokenizer;

struct NeuTtsModels {
    std::shared_ptr<const coreml::MLModel> prefill;  // compute units: all
    std::shared_ptr<const coreml::MLModel> decode;   // CPU and GPU
    std::shared_ptr<const coreml::MLModel> codec;    // CPU and Neural Engine
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;

    // The repository lives in `directory`/"neutts-2e", by default in the synthesis cache's
    // "Models" folder (created when missing). When the three models, "tokenizer.json" and the
    // four "samples/<speaker>.json" all exist, logs "NeuTTS-2E assets found in cache at <path>"
    // and touches no network (a damaged file surfaces as its load or parse error). Otherwise
    // downloads the repository into `directory` (progress goes to `progressHandler`), then
    // fetches each speaker file still missing with one GET, written atomically. Throws,
    // unwrapped: DownloadError, ModelRegistry::Error, AssetDownloader::Error ("Unexpected
    // response (status <code>) while downloading neutts samples/<speaker>.json"; the speaker
    // files fetched before it stay), transport, model-loading, file-system and tokenizer errors.
    static NeuTtsModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const DownloadProgressHandler& progressHandler = {});
};

}  // namespace sonwright
