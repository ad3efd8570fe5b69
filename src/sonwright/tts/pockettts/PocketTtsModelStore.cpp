/*
 * Downloads a language pack, loads its CoreML models, feature keys and constants, and hands them
 * out to the synthesizer. loadIfNeeded() comes first and takes one of two roads by placement: four
 * separate models, or one bundle with two functions plus the Mimi decoder. Asking for a model that
 * the chosen road does not load throws modelNotFound. The Mimi encoder for voice cloning loads
 * separately and needs no loaded pack. One mutex guards what has been loaded; downloads run
 * without it, while CoreML loads run with it held.
 */
#include "sonwright/tts/pockettts/PocketTtsModelStore.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/PathExists.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstantsBundle.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstantsLoader.hpp"
#include "sonwright/tts/pockettts/PocketTtsResourceDownloader.hpp"
#include "sonwright/tts/shared/FileBytes.hpp"

namespace fs = std::filesystem;

namespace sonwright {
namespace {

using Names = ModelNames::PocketTTS;
using Clock = std::chrono::steady_clock;
using ModelKind = PocketTtsLayerKeys::ModelKind;

// The exact length of both projection files: loadFloatBin() accepts 32768 × 4 = 131072 bytes and
// nothing else.
constexpr std::size_t projectionFloats = 32768;

// Seconds with two decimals, so 1.234 s gives "1.23". The steady clock keeps the figure right when
// the system time is changed during a load.
std::string elapsedText(Clock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(Clock::now() - start).count());
    return text;
}

// `function` picks one function of a multifunction model; without it the configuration names none.
coreml::MLModelConfiguration configuration(coreml::MLComputeUnits units, std::optional<std::string> function = {}) {
    coreml::MLModelConfiguration config;
    config.computeUnits = units;
    config.functionName = std::move(function);
    return config;
}

// Returns a reference into the argument, a guarded field in the getters below. They therefore call
// it with the mutex held and return by value, so the copy is made before the lock is released.
template <typename T>
const T& required(const std::optional<T>& value, const char* message) {
    if (!value) throw PocketTTSError::modelNotFound(message);
    return *value;
}

template <typename T>
const std::shared_ptr<T>& required(const std::shared_ptr<T>& value, const char* message) {
    if (!value) throw PocketTTSError::modelNotFound(message);
    return value;
}

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits, coreml::MLRuntimeCapabilities capabilities)
    : language_(language),
      directory_(std::move(directory)),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits),
      capabilities_(capabilities) {}

PocketTtsModelStore::~PocketTtsModelStore() = default;

// Makes the pack ready and does nothing when a model set is already there. The mutex is given up
// for the download, so the getters can still answer (by throwing) during a long fetch.
void PocketTtsModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // Each road fills only one of these two: loadSeparateModels() the first,
        // loadStatePipeline() the second. Both have to be tested.
        if (condStepModel_ || stateModelsStore_) return;
    }
    // The download runs outside the store's turn.
    const auto languageRoot =
        PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
    // Held to the end of the method, so a getter called meanwhile waits instead of seeing models
    // without their keys or constants.
    std::lock_guard lock(mutex_);
    languageRootDirectory_ = languageRoot;
    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) + ", precision=" +
                 (precision_ == PocketTtsPrecision::int8 ? "int8" : "fp16") + ")...");

    if (placement_ == PocketTtsModelPlacement::aneState) {
        // The state bundle needs both features: MLState to carry the state, and multifunction
        // support because prefill and generate are two functions of one file. If either is
        // missing, this stops before a model is loaded.
        if (!capabilities_.statefulModels || !capabilities_.multiFunctionModels) {
            throw PocketTTSError::processingFailed(
                "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML "
                "models).");
        }
        loadStatePipeline(languageRoot);
    } else {
        loadSeparateModels(languageRoot);
    }
    // Both roads need the constants, so they load after the branch.
    constantsBundle_ = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(languageRoot));
    logger_.info("PocketTTS constants loaded");
}

// The caller holds the mutex. The `ane` placement has its own conditioner and flow LM files, while
// the flow decoder and the Mimi decoder are the same for both placements. Precision matters only
// for the flow LM, and only outside `ane`.
void PocketTtsModelStore::loadSeparateModels(const fs::path& languageRoot) {
    const auto units = computeUnits_.resolved(placement_);
    const bool ane = placement_ == PocketTtsModelPlacement::ane;
    const auto start = Clock::now();
    const auto load = [&](std::string_view file, coreml::MLComputeUnits computeUnits) {
        auto model = coreml::MLModel::load(languageRoot / file, configuration(computeUnits));
        logger_.info("Loaded " + std::string(file) + " (computeUnits=" + pocketTtsLabel(computeUnits) + ")");
        return model;
    };
    // All four load before any is kept: a failure keeps none.
    auto conditioner = load(ane ? Names::condPrefillAneFile : Names::condPrefillFile, units.conditioner);
    auto flowlm = load(ane ? Names::flowlmStepAneFile : Names::flowlmStepFile(precision_), units.flowLM);
    auto decoder = load(Names::flowDecoderFusedFile, units.flowDecoder);
    auto mimi = load(Names::mimiDecoderFile, units.mimiDecoder);
    // One conditioner model fills both roles, so condStep() and condPrefill() return the same
    // object. Its layer keys are shared in the same way below.
    condStepModel_ = conditioner;
    condPrefillModel_ = conditioner;
    flowlmStepModel_ = flowlm;
    flowDecoderModel_ = decoder;
    mimiDecoderModel_ = mimi;

    const auto layers = transformerLayers(language_);
    // The `ane` keys follow from the layer count and the model kind alone. For the other files the
    // names are looked up in the loaded model.
    if (ane) {
        condLayerKeys_ = PocketTtsLayerKeys::aneKeys(layers, ModelKind::conditioner);
        flowlmLayerKeys_ = PocketTtsLayerKeys::aneKeys(layers, ModelKind::flowLM);
    } else {
        condLayerKeys_ = PocketTtsLayerKeys::discover(*conditioner, ModelKind::conditioner, layers, "cond_prefill");
        flowlmLayerKeys_ = PocketTtsLayerKeys::discover(*flowlm, ModelKind::flowLM, layers, "flowlm_step");
    }
    condPrefillLayerKeys_ = condLayerKeys_;
    mimiDecoderKeysCache_ = PocketTtsMimiKeys::discover(*mimi);
    logger_.info("All PocketTTS models loaded in " + elapsedText(start) + "s");
}

// The caller holds the mutex. Of the compute unit choices only those for the flow LM and the Mimi
// decoder count here. The conditioner, flow LM and flow decoder fields stay empty, so their
// getters throw on this road.
void PocketTtsModelStore::loadStatePipeline(const fs::path& languageRoot) {
    const auto start = Clock::now();
    const auto stateUnits = computeUnits_.flowLM.value_or(coreml::MLComputeUnits::cpuAndNeuralEngine);
    const auto bundle = languageRoot / Names::pocketStateFile;
    // The same bundle is loaded twice, once for each function. Both loads finish before the pair
    // is stored, so a failure in the second keeps neither.
    PocketTtsStateModels models{
        coreml::MLModel::load(bundle, configuration(stateUnits, std::string(Names::StateFunction::prefill))),
        coreml::MLModel::load(bundle, configuration(stateUnits, std::string(Names::StateFunction::generate)))};
    stateModelsStore_ = std::move(models);
    logger_.info("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=" +
                 pocketTtsLabel(stateUnits) + ")");

    const auto mimiUnits = computeUnits_.mimiDecoder.value_or(coreml::MLComputeUnits::cpuOnly);
    mimiDecoderModel_ = coreml::MLModel::load(languageRoot / Names::mimiDecoderFile, configuration(mimiUnits));
    mimiDecoderKeysCache_ = PocketTtsMimiKeys::discover(*mimiDecoderModel_);
    logger_.info("Loaded mimi_decoder.mlmodelc (computeUnits=" + pocketTtsLabel(mimiUnits) + ")");
    logger_.info("PocketTTS state-pipeline models loaded in " + elapsedText(start) + "s");
}

// Hands out a shared pointer, so the caller can go on using the model after the lock is released.
// The other model getters work the same way.
std::shared_ptr<coreml::MLModel> PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    return required(condStepModel_, "PocketTTS cond_step model not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    return required(condPrefillModel_, "PocketTTS cond_prefill model not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return required(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return required(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return required(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    return required(constantsBundle_, "PocketTTS constants not loaded");
}

fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    return required(languageRootDirectory_, "PocketTTS repository not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return required(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(mutex_);
    return required(stateModelsStore_, "PocketTTS state models not loaded");
}

// Takes all five parts under one lock, so they belong to the same load and the caller does not
// need five calls. The first missing part throws and the half-filled result is dropped; after
// loadSeparateModels() that is the state models.
PocketTtsModelStore::StatePipeline PocketTtsModelStore::statePipeline() const {
    std::lock_guard lock(mutex_);
    StatePipeline pipeline;
    pipeline.constants = required(constantsBundle_, "PocketTTS constants not loaded");
    pipeline.stateModels = required(stateModelsStore_, "PocketTTS state models not loaded");
    pipeline.mimiDecoder = required(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
    pipeline.mimiKeys = required(mimiDecoderKeysCache_, "PocketTTS mimi_decoder keys not discovered");
    pipeline.languageRoot = required(languageRootDirectory_, "PocketTTS repository not loaded");
    return pipeline;
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return required(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}

PocketTtsLayerKeys PocketTtsModelStore::flowlmStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return required(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}

PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    return required(mimiDecoderKeysCache_, "PocketTTS mimi_decoder keys not discovered");
}

// Answers without throwing, unlike condPrefill(), so a caller can choose its road by it. False on
// the state road, which loads no conditioner.
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return condPrefillModel_ != nullptr;
}

// Empty instead of an exception when there are no keys, to go with hasCondPrefill().
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillLayerKeysIfLoaded() const {
    std::lock_guard lock(mutex_);
    return condPrefillLayerKeys_;
}

// Returns the voice from the cache or fetches it and caches it by name. Needs a loaded pack, since
// the voice is resolved against the pack's folder.
std::shared_ptr<const PocketTtsVoiceData> PocketTtsModelStore::voiceData(std::string_view name) {
    fs::path languageRoot;
    {
        std::lock_guard lock(mutex_);
        if (const auto cached = voiceCache_.find(std::string(name)); cached != voiceCache_.end()) return cached->second;
        // Copied while the lock is held, because the fetch below runs without it.
        languageRoot = required(languageRootDirectory_, "PocketTTS repository not loaded");
    }
    auto voice = std::make_shared<const PocketTtsVoiceData>(
        PocketTtsResourceDownloader::ensureVoice(name, language_, languageRoot));
    std::lock_guard lock(mutex_);
    // Two callers that miss the same name at the same time both get here, and the later one
    // replaces the entry. The earlier pointer stays valid through its own reference.
    voiceCache_[std::string(name)] = voice;
    return voice;
}

// Looks for the encoder in two places: packs other than English try their own first, and the
// shared one serves English and any pack for which none was found. `stop` is passed to the
// downloads only; a model load that has begun does not look at it.
void PocketTtsModelStore::loadMimiEncoderIfNeeded(std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (mimiEncoderModel_) return;
    }
    // Read without the lock, as the compute units are set in the constructor and not changed here.
    const auto config = configuration(computeUnits_.mimiEncoder.value_or(coreml::MLComputeUnits::cpuAndGPU));
    if (language_ != PocketTtsLanguage::english) {
        // An empty result means the pack has no encoder to offer and leads on to the shared one
        // below; an exception leaves the method instead.
        if (const auto bundle = PocketTtsResourceDownloader::ensurePackMimiEncoder(language_, directory_, stop)) {
            std::lock_guard lock(mutex_);
            logger_.info("Loading pack-local Mimi encoder (" + std::string(rawValue(language_)) + ")...");
            const auto start = Clock::now();
            mimiEncoderModel_ = coreml::MLModel::load(*bundle, config);
            // Set under the same lock as the model, because encoderAndProjection() reads both and
            // would otherwise pair an encoder with the wrong choice of projection.
            mimiEncoderIsPackLocal_ = true;
            logger_.info("Mimi encoder loaded in " + elapsedText(start) + "s");
            return;
        }
    }
    const auto bundle = PocketTtsResourceDownloader::ensureMimiEncoder(directory_, stop);
    std::lock_guard lock(mutex_);
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = Clock::now();
    mimiEncoderModel_ = coreml::MLModel::load(bundle, config);
    mimiEncoderIsPackLocal_ = false;
    logger_.info("Mimi encoder loaded in " + elapsedText(start) + "s");
}

// Only looks at the disk and loads nothing, so it can be true while mimiEncoder() still throws.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) return false;
    if (pathExists(*languageRootDirectory_ / Names::mimiEncoderV3File)) return true;
    // The shared encoder lies two levels above the pack: from repo/x/german the two steps lead to
    // repo. This counts on a path without a trailing separator, which would use up one of the
    // steps.
    const auto repository = languageRootDirectory_->parent_path().parent_path();
    return pathExists(repository / Names::mimiEncoderFile);
}

// Pairs the encoder with the projection it needs: none for a pack-local encoder, the one from
// loadSpeakerProjection() for the shared encoder. The lock covers that call too, since it fills
// the cache.
std::pair<std::shared_ptr<coreml::MLModel>, std::optional<PocketTtsModelStore::Projection>>
PocketTtsModelStore::encoderAndProjection() {
    std::lock_guard lock(mutex_);
    auto encoder = required(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    if (mimiEncoderIsPackLocal_) return {encoder, std::nullopt};
    return {encoder, loadSpeakerProjection()};
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
    // The lock is released again when this returns, so a long cloning run does not hold up the
    // getters. The local pointer keeps the encoder alive for it.
    const auto [encoder, projection] = encoderAndProjection();
    return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
    const auto [encoder, projection] = encoderAndProjection();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder, projection);
}

// The caller holds the mutex. The result needs two files, one at the repository root and one among
// the pack's constants, and is cached only when both were read. A failed attempt is therefore
// repeated at the next cloning. An empty result does not stop the clone: the cloner is then called
// without a projection.
std::optional<PocketTtsModelStore::Projection> PocketTtsModelStore::loadSpeakerProjection() {
    if (speakerProjectionCache_) return speakerProjectionCache_;
    if (!languageRootDirectory_) return std::nullopt;
    const auto repository = languageRootDirectory_->parent_path().parent_path();
    auto pinv = loadFloatBin(repository / Names::encoderRecoverPinvFile, projectionFloats);
    std::optional<std::vector<float>> target;
    // Not read when the first file is missing, since one matrix alone is of no use.
    if (pinv) target = loadFloatBin(*languageRootDirectory_ / Names::constantsBinDir / Names::speakerProjWeightFile,
                                    projectionFloats);
    if (pinv && target) {
        speakerProjectionCache_.emplace(std::move(*pinv), std::move(*target));
        return speakerProjectionCache_;
    }
    const std::string raw(rawValue(language_));
    // English goes on without a projection and without a warning.
    if (language_ == PocketTtsLanguage::english) return std::nullopt;
    // The layer count only chooses the advice in the log; both branches end in the same empty
    // result.
    if (transformerLayers(language_) == 24) {
        logger_.warning("PocketTTS speaker projection assets missing for " + raw +
                        " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in constants_bin). "
                        "Live voice cloning will not place the voice correctly until they are available (#793).");
    } else {
        logger_.warning("PocketTTS live voice cloning for the " + raw +
                        " (6-layer) pack requires the pack-local mimi_encoderv3.mlmodelc, which is unavailable \u2014 "
                        "the shared-encoder fallback produces garbled/truncated output for this pack. Retry once the "
                        "encoder can be downloaded, or use the 24-layer variant (" + raw + "_24l) (#793).");
    }
    return std::nullopt;
}

// Reads a file of raw floats in the machine's own byte order. A file that cannot be read gives an
// empty result without a message, as it may simply not be there; one of the wrong size is also
// logged.
std::optional<std::vector<float>> PocketTtsModelStore::loadFloatBin(const fs::path& file,
                                                                    std::size_t expectedCount) const {
    FileBytes bytes;
    try {
        bytes = readWholeFile(file);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    // The copy below takes its length from the file, so only an exact match keeps it within
    // `values`.
    if (bytes.size != expectedCount * sizeof(float)) {
        logger_.warning("PocketTTS projection file " + file.filename().string() + " has " + std::to_string(bytes.size) +
                        " bytes, expected " + std::to_string(expectedCount * sizeof(float)) + "; ignoring.");
        return std::nullopt;
    }
    std::vector<float> values(expectedCount);
    if (!values.empty()) std::memcpy(values.data(), bytes.data.get(), bytes.size);
    return values;
}

}  // namespace sonwright
