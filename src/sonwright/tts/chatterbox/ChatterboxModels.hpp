#pragma once
// The loaded Chatterbox Multilingual bundle: the prefill, stateful decode, flow and vocoder
// models, the tokenizer, the embedding tables and the default voice, and the repository
// folder they came from.
//
//     auto models = ChatterboxModels::load();   // downloads "chatterbox-multilingual" when needed
//
// load() makes sure the repository is in the cache (one hub download and one fetch of the
// auxiliary files when anything is missing), loads the four models for CPU and GPU, reads and
// checks the auxiliary files, and when they fail to load fetches them again once. A loaded
// value is immutable and shared: copies share the models, tokenizer, tables and voice, and any
// number of threads may read it. load() blocks the calling thread.

#include <filesystem>
#include <memory>
#include <optional>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/tts/chatterbox/ChatterboxBundle.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTables.hpp"

namespace sonwright {

class ChatterboxTokenizer;

// The models, voice and folder of ChatterboxBundle, with the Multilingual tokenizer and tables.
struct ChatterboxModels : ChatterboxBundle {
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;

    // The repository lives in `directory`/"chatterbox-multilingual", by default in the
    // synthesis cache's "Models" folder (created when missing). Logs "Chatterbox assets found
    // in cache at <path>" when all seven files are there and touches no network; otherwise
    // downloads the repository (progress goes to `progressHandler`) and fetches the auxiliary
    // files still missing. Throws, unwrapped: DownloadError (networkDisabled offline),
    // AssetDownloader::Error (a fetch answered with another status than 2xx),
    // ModelRegistry::Error, model-loading and file-system errors, and ChatterboxError
    // malformedAsset or JSON errors of the auxiliary files — after one repair that deletes
    // and fetches the three auxiliary files again (never offline, where the first error is
    // thrown and nothing is deleted). The tables and voice are held to `dimensions`.
    static ChatterboxModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const DownloadProgressHandler& progressHandler = {},
                                 const ChatterboxTables::Dimensions& dimensions = ChatterboxTables::Dimensions::multilingual());
};

}  // namespace sonwright
