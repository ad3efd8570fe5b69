#pragma once
// The loaded model set of one Parakeet TDT edition, the files each edition needs, and the
// local loading road.
//
//     auto models = AsrModels::loadLocal(folder, AsrModelVersion::v3);
//     AsrManager manager(ASRConfig::defaultConfig(), models);
//
// The hub road fetches an edition's repository through ModelHub instead, into the folder named
// after the edition's cache folder inside the given folder's parent:
//
//     auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
//     auto models = AsrModels::load(folder);
//
// A value record holding shared, immutable models: copies share them, and one set serves any
// number of engines and threads. The static operations keep no state and may run on any
// thread. Failures are AsrModelsError (modelNotFound, loadingFailed) or the model runtime's
// coreml::MLModelError, passed on unchanged.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "coreml/MLComputeUnits.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModelVersion.hpp"
#include "sonwright/asr/parakeet/tdt/AsrVocabulary.hpp"
#include "sonwright/download/ParakeetEncoderPrecision.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/Repo.hpp"

namespace sonwright {

struct AsrModels {
    using NameSet = std::set<std::string>;
    // Loads one compiled bundle; coreml::MLModel::load unless a caller brings its own.
    using BundleLoader = std::function<std::shared_ptr<coreml::MLModel>(const std::filesystem::path& bundle,
                                                                        const coreml::MLModelConfiguration& configuration)>;

    struct FileNames {
        std::string encoder;
        std::string decoder;
        std::string joint;
        std::string vocabulary;
    };

    // Absent exactly when the edition's preprocessor also encodes (tdtCtc110m).
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> joint;
    // Auxiliary CTC output head; present only when found.
    std::shared_ptr<coreml::MLModel> ctcHead;
    coreml::MLModelConfiguration configuration;
    std::shared_ptr<const AsrVocabulary> vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    // A preprocessor followed by a separate encoder (every edition but tdtCtc110m).
    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

    // The required files of the v2 edition, whatever edition is in use.
    static const NameSet& requiredModelNames();
    // The hub repository of an edition.
    static Repo repo(AsrModelVersion version);
    // Compiled model and vocabulary file names of an edition; the precision matters for v3 only.
    static FileNames getModelFileNames(AsrModelVersion version, ParakeetEncoderPrecision precision);
    // Compiled model folders that must exist for the edition to count as present.
    static NameSet getRequiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision);

    // cpuAndNeuralEngine with low-precision GPU accumulation allowed.
    static coreml::MLModelConfiguration defaultConfiguration();
    // cpuOnly when "CI" is set (even empty), else cpuAndNeuralEngine; accumulation as asked.
    static coreml::MLModelConfiguration optimizedConfiguration(bool enableFP16);
    static coreml::MLPredictionOptions optimizedPredictionOptions() { return {}; }

    // Loads an installed edition folder without touching the network. The vocabulary is read
    // and checked first: every id below the edition's blank id must have a piece, else
    // loadingFailed("Local vocabulary must contain every token before the blank ID") before
    // any model is compiled. A missing model folder is modelNotFound naming it. The encoder
    // runs on `encoderComputeUnits` (else the configuration's), the preprocessor of a split
    // front end on the CPU, the rest on the configuration's units.
    static AsrModels loadLocal(const std::filesystem::path& folder, AsrModelVersion version = AsrModelVersion::v3,
                               std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                               ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                               std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                               const BundleLoader& loader = {});

    // ---- The hub road: every model through its own ModelHub::loadModels call (which downloads
    // what is missing and, after a load failure a fresh download can cure, purges and fetches
    // the repository once more). `folder`'s last component should be the edition's cache folder
    // name: the hub works in its parent. Hub, file-system and model runtime errors pass on
    // unchanged; a missing model is AsrModelsError::loadingFailed.

    // Preprocessor (CPU for a split front end) and encoder, decoder, joint, the CTC head of
    // tdtCtc110m when it can be had (never a failure), then the vocabulary of the repository folder.
    static AsrModels load(const std::filesystem::path& folder,
                          std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                          const DownloadProgressHandler& progressHandler = {});
    // load() on defaultCacheDirectory(version) with the int8 encoder.
    static AsrModels loadFromCache(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});
    // load() of v3 (int8) on `folder`, or on the default folder when absent.
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                          std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                          std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                          const DownloadProgressHandler& progressHandler = {});
    // Fetches (and test-loads) every model of the edition and its vocabulary; returns the
    // folder (`to`, else the default). Without `force` a complete folder returns at once; with
    // `force` the edition's repository folder, and nothing else, is deleted first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                          const DownloadProgressHandler& progressHandler = {});
    // download(to, false, …) and then load() of the folder it returns.
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                     std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                     std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                     const DownloadProgressHandler& progressHandler = {});

    // Whether the required models and the vocabulary exist in the folder named after the
    // edition's cache folder beside `folder`'s last component.
    static bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision);
    // The same with the edition guessed from the path (v3 when nothing matches).
    static bool modelsExist(const std::filesystem::path& folder);
    // Whether the edition's default folder holds models that load on the CPU.
    static bool isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                             const BundleLoader& loader = {});
    // The package's models directory plus the edition's cache folder name.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

private:
    // Fetches the vocabulary file straight from the hub, at the revision the models come from,
    // when the repository folder beside `targetDir` lacks it.
    static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const std::filesystem::path& targetDir);
};

}  // namespace sonwright
