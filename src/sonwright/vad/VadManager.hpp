#pragma once
// The recurrent voice activity detector: one speech probability per chunk of 4,096 samples
// (256 ms) of 16 kHz mono audio, with speech segmentation of a whole signal and speech start
// and end events on live audio built on it.
//
//     VadManager detector;                                   // fetches the model from the hub
//     auto results = detector.process(samples);              // one VadResult per chunk
//     auto segments = detector.segmentSpeech(samples, VadSegmentationConfig::defaultConfig);
//
//     auto stream = VadManager::makeStreamState();
//     for (auto chunk : liveChunks) {
//         auto step = detector.processStreamingChunk(chunk, stream, config, true, 2);
//         stream = step.state;
//         if (step.event) ...
//     }
//
// Between chunks the model's recurrent hidden and cell state and the last 64 samples of the
// previous chunk are threaded along, so consecutive chunks score as one signal; the caller
// owns that state (processChunk, processStreamingChunk), and process starts every call from
// the zero state.
//
// Thread safety: a serialized object. Every operation that runs the model holds the
// detector's lock for its whole duration, one at a time; the model inputs come from the
// detector's own pool and are reused for every chunk. Two detectors share nothing but the
// hub client's caches.
//
// Errors: VadError (notInitialized, modelProcessingFailed, modelLoadingFailed); the hub
// client's errors (DownloadError and others) and AudioConverterError pass through unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/vad/VadConfig.hpp"
#include "sonwright/vad/VadSegmentationConfig.hpp"
#include "sonwright/vad/VadTypes.hpp"
#include "sonwright/vad/VadUnits.hpp"

namespace coreml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace platform {
class PCMBuffer;
}  // namespace platform

namespace sonwright {

class ANEMemoryOptimizer;
class AudioConverter;

class VadManager {
public:
    static constexpr std::int64_t sampleRate = VadUnits::sampleRate;  // samples per second
    static constexpr std::int64_t chunkSize = VadUnits::chunkSize;    // samples per model call

    // Keeps `config` and the loaded `vadModel`; never fails. Logs "VAD initialized with
    // provided model". A null model leaves the detector unavailable (notInitialized).
    VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel);
    // Loads the model through the hub client (downloading the repository when needed) from
    // the models folder $XDG_DATA_HOME/Sonwright/Models. Blocks; throws the hub client's
    // errors unchanged, VadError modelLoadingFailed when the loaded table lacks the model.
    explicit VadManager(VadConfig config = VadConfig::defaultConfig, const DownloadProgressHandler& progressHandler = {});
    // The same with `modelDirectory` as the base folder (models in `modelDirectory`/Models).
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               const DownloadProgressHandler& progressHandler = {});
    ~VadManager();
    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    // Whether a model is present (always, for a detector built from the hub).
    bool isAvailable() const { return vadModel_ != nullptr; }
    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }
    const std::shared_ptr<coreml::MLModel>& vadModel() const { return vadModel_; }

    // Scores one chunk with `inputState` (the zero state when not given); at most 128, 128 and
    // 64 of its values are used. A chunk of other than 4,096 samples is cut to its first 4,096
    // or extended with copies of its last sample (zeros when empty) for the model; the
    // returned context is the last 64 samples of that normalised chunk. Throws VadError
    // notInitialized without a model, modelProcessingFailed when the model fails or its
    // outputs are missing or too short.
    VadResult processChunk(std::span<const float> chunk);
    VadResult processChunk(std::span<const float> chunk, const VadState& inputState);

    // One result per chunk of 4,096 samples (the last may be shorter), in order, from the
    // zero state; no results for no samples. The first failure ends the call.
    // A file: converted to 16 kHz mono first (AudioConverterError on failure).
    std::vector<VadResult> process(const std::filesystem::path& file);
    // A buffer: converted to 16 kHz mono first.
    std::vector<VadResult> process(const platform::PCMBuffer& buffer);
    // Samples already at 16 kHz mono.
    std::vector<VadResult> process(std::span<const float> samples);

    // Speech segments of 16 kHz mono `samples` (process, then the segmentation of results).
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
    // Speech segments from the results of the chunks of a signal of `totalSamples` samples.
    // Never throws; touches no model.
    std::vector<VadSegment> segmentSpeech(std::span<const VadResult> results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config) const;
    // The samples of each speech segment of `samples`, in order.
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                       const VadSegmentationConfig& config);

    // A fresh stream: VadStreamState::initial().
    static VadStreamState makeStreamState() { return VadStreamState::initial(); }
    // Scores one chunk of a live stream (normally 4,096 samples) with `state`'s model state
    // and returns the next state, at most one speech start or end event, and the probability.
    // Event times in seconds are added when `returnSeconds` is set, rounded to
    // `timeResolution` decimal places. Throws what processChunk throws; the caller's state is
    // never changed.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config, bool returnSeconds, int timeResolution);

private:
    struct ModelOutput {
        float probability = 0;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };

    void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                          const DownloadProgressHandler& progressHandler);
    void loadFromHub(const std::optional<std::filesystem::path>& baseDirectory,
                     const DownloadProgressHandler& progressHandler);
    static std::filesystem::path getDefaultBaseDirectory();

    VadResult processChunkLocked(std::span<const float> chunk, const VadState& inputState);
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);
    // Runs the model on a chunk of exactly 4,096 samples. Throws VadError modelProcessingFailed.
    ModelOutput processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                    const coreml::MLModel& model);
    ModelOutput runModel(std::span<const float> chunk, const VadState& inputState, const coreml::MLModel& model);
    // The output named exactly by one of `fragments` (in order), else the first output whose
    // lower-cased name contains a lower-cased fragment; null when none is a multi-array.
    static std::shared_ptr<coreml::MLMultiArray> featureValue(const coreml::MLFeatureProvider& output,
                                                              std::span<const std::string> fragments);

    AppLogger logger_{"VadManager"};
    const VadConfig config_;
    std::unique_ptr<AudioConverter> audioConverter_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<coreml::MLModel> vadModel_;
    std::mutex mutex_;
};

}  // namespace sonwright
