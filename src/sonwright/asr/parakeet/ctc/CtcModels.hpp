#pragma once
// The auxiliary CTC model set of vocabulary boosting: a mel-spectrogram front end, an audio
// encoder with a CTC head, and the head's id-to-piece vocabulary ("vocab.json").
//
//     auto models = CtcModels::load(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
//                                   CtcModelVariant::ctc110m);
//
// Model folder: "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json" (and
// "tokenizer.json", read by CtcTokenizer). A loaded set is an immutable value whose models
// are shared; copies may be used from any thread. The static operations block and keep no
// state.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/asr/parakeet/ctc/CtcModelHub.hpp"
#include "sonwright/asr/parakeet/ctc/CtcModelVariant.hpp"
#include "sonwright/asr/shared/CtcGreedyDecoder.hpp"

namespace sonwright {

struct CtcModels {
    using Vocabulary = CtcGreedyDecoder::Vocabulary;

    std::shared_ptr<coreml::MLModel> melSpectrogram;  // 16 kHz samples in, mel features out
    std::shared_ptr<coreml::MLModel> encoder;         // mel features in, per-frame token scores out
    coreml::MLModelConfiguration configuration;       // what both were loaded with
    Vocabulary vocabulary;                             // the blank id need not be in it
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    // Application data/Sonwright/Models/<repository folder of the variant>; not created.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // cpuAndNeuralEngine with low-precision GPU accumulation allowed.
    static coreml::MLModelConfiguration defaultConfiguration();
    // Whether both model bundles and "vocab.json" exist in `folder` (contents not checked).
    static bool modelsExist(const std::filesystem::path& folder);

    // Fetches the variant's repository into `folder` (default: defaultCacheDirectory) unless
    // it is complete already, proving each model by loading it, mel model first. The hub works
    // in <parent of folder>/<repository folder>, which is `folder` itself for the default.
    // `force` deletes that repository folder first (never anything else). Returns `folder`.
    // Throws the hub's errors after the recovery described at loadWithRecovery, or the
    // filesystem error of a failed forced removal.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                          bool force = false, const CtcModelHub& hub = CtcModelHub::hubClient());

    // Loads the two bundles through the hub (with recovery) from <parent of folder>/<repository
    // folder>, and the vocabulary from `folder`. Throws
    // AsrModelsError.loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models")
    // when the hub returns without them, the hub's and runtime's errors, and the vocabulary's
    // errors (see loadVocabulary). Nothing half-built is returned.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant,
                          const CtcModelHub& hub = CtcModelHub::hubClient());

    // download without forcing, then load.
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                     const CtcModelHub& hub = CtcModelHub::hubClient());

    // One hub load; when it fails for a reason that is not offline mode, a cancellation or a
    // transient network error, purges <directory>/<repository folder> and tries once more. A
    // second failure that is not a cancellation is explained by the hub's size diagnosis.
    // The last error is rethrown unchanged.
    static CtcModelHub::Models loadWithRecovery(const CtcModelHub& hub, Repo repo, const std::vector<std::string>& modelNames,
                                                const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits);

    // Loads straight from `folder`: a missing bundle is AsrModelsError.modelNotFound
    // ("MelSpectrogram" or "AudioEncoder" and its path); a bundle that does not load is
    // compiled and loaded once more, whose failure is passed on.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);

    // Reads folder/"vocab.json": an object from decimal token id (optional sign) to piece.
    // Members whose key is not a decimal integer in the 32-bit range are skipped; members
    // whose value is not a string are skipped with a warning; a top level that is not an
    // object gives an empty vocabulary with a warning. Throws AsrModelsError.modelNotFound
    // ("vocab.json") when the file is missing, std::filesystem::filesystem_error when it cannot
    // be read, nlohmann::json::parse_error when it is not JSON.
    static Vocabulary loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace sonwright
