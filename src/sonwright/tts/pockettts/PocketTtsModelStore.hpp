#pragma once
// Everything a PocketTTS manager needs before it can speak, for one language, precision and
// placement: the downloaded pack, its compiled models with their feature names, the constants
// bundle, the voices asked for, and for voice cloning a Mimi encoder and the speaker
// projection.
//
//     PocketTtsModelStore store(PocketTtsLanguage::german, std::nullopt, PocketTtsPrecision::fp16,
//                               PocketTtsModelPlacement::gpu, PocketTtsComputeUnits::defaultUnits());
//     store.loadIfNeeded();
//     auto step = store.flowlmStep();
//     auto voice = store.voiceData("alba");
//     store.loadMimiEncoderIfNeeded();
//     auto cloned = store.cloneVoice(referenceWav);
//
// The `gpu` and `ane` placements load four models (conditioner, flow language model step,
// fused flow decoder, Mimi decoder); `aneState` loads the two functions of the stateful
// "pocket_state" bundle and the Mimi decoder. Nothing is unloaded during the store's life, and
// a load is not undone when a later step fails: what is missing then shows up as the
// accessors' "not loaded" or "not discovered" errors, and a later loadIfNeeded() returns at
// once.
//
// Thread-safe and serialised: one operation at a time, except that a download lets other
// calls in while it runs. Nothing marks work in progress, so two first loads (or two first
// requests for one voice) both do the whole work and the last to finish leaves its values.
// Models, constants and voices are shared pointers to immutable values.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "coreml/MLRuntimeCapabilities.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/pockettts/PocketTtsComputeUnits.hpp"
#include "sonwright/tts/pockettts/PocketTtsLanguage.hpp"
#include "sonwright/tts/pockettts/PocketTtsLayerKeys.hpp"
#include "sonwright/tts/pockettts/PocketTtsMimiKeys.hpp"
#include "sonwright/download/PocketTtsModelPlacement.hpp"
#include "sonwright/download/PocketTtsPrecision.hpp"
#include "sonwright/tts/pockettts/PocketTtsStateModels.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceCloner.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"

namespace coreml {
class MLModel;
}

namespace sonwright {

struct PocketTtsConstantsBundle;

class PocketTtsModelStore {
public:
    // `directory` is the cache root handed to the downloads (none: the synthesis cache).
    // `capabilities` are the runtime's, which decide whether `aneState` can load. Nothing is
    // read or downloaded here.
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                        PocketTtsComputeUnits computeUnits,
                        coreml::MLRuntimeCapabilities capabilities = coreml::MLRuntimeCapabilities::current());
    ~PocketTtsModelStore();
    PocketTtsModelStore(const PocketTtsModelStore&) = delete;
    PocketTtsModelStore& operator=(const PocketTtsModelStore&) = delete;

    // Returns at once when the conditioner or the state models are loaded. Otherwise ensures
    // the pack (PocketTtsResourceDownloader::ensureModels) and keeps its folder, then loads the
    // placement's models with their compute units, their feature names (fixed names for
    // `ane`, discovered for `gpu`) and the constants. `aneState` on a runtime without stateful
    // or multi-function models is PocketTTSError processingFailed after the download. The
    // downloader's, runtime's, discovery's and constants loader's errors pass through.
    void loadIfNeeded();

    // The loaded items; each throws PocketTTSError modelNotFound with its own message before
    // it is loaded ("PocketTTS cond_step model not loaded", …). condStep() and condPrefill()
    // are one model.
    std::shared_ptr<coreml::MLModel> condStep() const;
    std::shared_ptr<coreml::MLModel> condPrefill() const;
    std::shared_ptr<coreml::MLModel> flowlmStep() const;
    std::shared_ptr<coreml::MLModel> flowDecoder() const;
    std::shared_ptr<coreml::MLModel> mimiDecoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    // The language folder (not the repository folder).
    std::filesystem::path repoDir() const;
    std::shared_ptr<coreml::MLModel> mimiEncoder() const;
    PocketTtsStateModels stateModels() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    // What a stateful session speaks with, read in one visit: the constants, the two state
    // functions, the Mimi decoder with its keys and the language folder. The first missing
    // one is modelNotFound with its accessor's message.
    struct StatePipeline {
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        PocketTtsStateModels stateModels;
        std::shared_ptr<coreml::MLModel> mimiDecoder;
        PocketTtsMimiKeys mimiKeys;
        std::filesystem::path languageRoot;
    };
    StatePipeline statePipeline() const;
    PocketTtsLayerKeys flowlmStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;

    bool hasCondPrefill() const;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeysIfLoaded() const;

    // The voice `name`, fetched and read on its first request and kept under the name exactly
    // as given (so "al-ba" and "alba" are two entries of one file). Before a load:
    // modelNotFound("PocketTTS repository not loaded"); the downloader's and loader's errors
    // pass through, and nothing is kept on failure.
    std::shared_ptr<const PocketTtsVoiceData> voiceData(std::string_view name);

    // Loads a Mimi encoder unless one is loaded: the pack's own for every language but
    // English when it can be had, else the shared one. The downloads' and runtime's errors
    // end the call with no encoder loaded.
    void loadMimiEncoderIfNeeded(std::stop_token stop = {});
    // An encoder bundle lies where the downloads put it (nothing is loaded).
    bool isMimiEncoderAvailable() const;

    // A cloned voice from an audio file or from mono 24 kHz samples, through the loaded
    // encoder; with the shared encoder the rows are projected into the pack's speaker space
    // when both projection files are whole (else a warning, and no projection). Before an
    // encoder load: modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded()
    // first."); the cloner's errors pass through. Cloned voices are not kept.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);

    PocketTtsLanguage language() const noexcept { return language_; }
    PocketTtsPrecision precision() const noexcept { return precision_; }
    PocketTtsModelPlacement placement() const noexcept { return placement_; }
    const PocketTtsComputeUnits& computeUnits() const noexcept { return computeUnits_; }
    const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }
    // What the runtime can run: `aneState` needs stateful and multi-function models.
    const coreml::MLRuntimeCapabilities& capabilities() const noexcept { return capabilities_; }

private:
    using Projection = PocketTtsVoiceCloner::SpeakerProjection;

    void loadStatePipeline(const std::filesystem::path& languageRoot);
    void loadSeparateModels(const std::filesystem::path& languageRoot);
    // Caller holds mutex_.
    std::optional<Projection> loadSpeakerProjection();
    std::optional<std::vector<float>> loadFloatBin(const std::filesystem::path& file, std::size_t expectedCount) const;
    std::pair<std::shared_ptr<coreml::MLModel>, std::optional<Projection>> encoderAndProjection();

    const AppLogger logger_{"com.sonwright.tts", "PocketTtsModelStore"};
    const PocketTtsLanguage language_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;
    const PocketTtsComputeUnits computeUnits_;
    const coreml::MLRuntimeCapabilities capabilities_;

    mutable std::mutex mutex_;  // guards the fields below
    std::shared_ptr<coreml::MLModel> condStepModel_;
    std::shared_ptr<coreml::MLModel> condPrefillModel_;
    std::shared_ptr<coreml::MLModel> flowlmStepModel_;
    std::shared_ptr<coreml::MLModel> flowDecoderModel_;
    std::shared_ptr<coreml::MLModel> mimiDecoderModel_;
    std::shared_ptr<coreml::MLModel> mimiEncoderModel_;
    bool mimiEncoderIsPackLocal_ = false;
    std::optional<Projection> speakerProjectionCache_;
    std::optional<PocketTtsStateModels> stateModelsStore_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, std::shared_ptr<const PocketTtsVoiceData>> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys_;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
};

}  // namespace sonwright
