#pragma once
// The loaded Chatterbox Nano bundle of one output capacity: the prefill, stateful decode,
// flow and vocoder models, the byte-level BPE tokenizer, the two embedding tables and the
// default voice, and the repository folder they came from.
//
//     auto models = ChatterboxNanoModels::load(std::nullopt, ChatterboxNanoOutputCapacity::extended);
//
// load() makes sure the repository is in the cache (one hub download for the capacity and a
// fetch of each auxiliary file still missing), loads the four models for CPU and GPU, reads
// and checks the auxiliary files, and when they fail to load fetches them again once. A
// loaded value is immutable and shared: copies share everything, any thread may read it.
// load() blocks the calling thread.

#include <filesystem>
#include <memory>
#include <optional>

#include "sonwright/download/ChatterboxNanoOutputCapacity.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/tts/chatterbox/ChatterboxBundle.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTables.hpp"

namespace sonwright {

class ChatterboxNanoTokenizer;

// The models, voice and folder of ChatterboxBundle (the flow and vocoder of the capacity),
// with the capacity and the Nano tokenizer and tables.
struct ChatterboxNanoModels : ChatterboxBundle {
    ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Nano> tables;

    // The repository lives in `directory`/"chatterbox-nano", by default in the synthesis
    // cache's "Models" folder (created when missing). Logs "Chatterbox Nano assets found in
    // cache at <path>" when the capacity's four models and the five auxiliary files are there
    // and touches no network; otherwise downloads the repository for the capacity (the
    // variant "extended" for the extended one; progress to `progressHandler`) and fetches the
    // auxiliary files still missing. Throws, unwrapped: DownloadError, AssetDownloader::Error,
    // ModelRegistry::Error, model-loading and file-system errors, and ChatterboxError
    // malformedAsset or JSON errors of the auxiliary files — after one repair that deletes
    // and fetches the five auxiliary files again (never offline, where the first error is
    // thrown and nothing is deleted). The tables and voice are held to `dimensions`.
    static ChatterboxNanoModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard,
                                     const DownloadProgressHandler& progressHandler = {},
                                     const ChatterboxTables::Dimensions& dimensions = ChatterboxTables::Dimensions::nano());
};

}  // namespace sonwright
