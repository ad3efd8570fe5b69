#pragma once
// Diarizes a complete recording with the offline Sortformer model: the log-mel features of the
// whole recording once, the model over overlapping windows of 384 output frames, each window's
// four slots mapped onto the recording's slots by the best permutation over the overlap, the
// overlapping frames averaged, and a finished timeline of 80 ms frames.
//
//     OfflineSortformerDiarizer diarizer;
//     diarizer.initialize(OfflineSortformerModels::load(config, path, MLComputeUnits::cpuOnly));
//     auto timeline = diarizer.processComplete(samples, 44100.0);
//
// Keeps nothing between calls. Any thread: the lock is held for a whole recording, so calls
// on one diarizer run one at a time; model loading runs outside it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "sonwright/diarizer/core/DiarizerTimelineConfig.hpp"
#include "sonwright/diarizer/sortformer/offline/OfflineSortformerConfig.hpp"
#include "sonwright/diarizer/sortformer/offline/OfflineSortformerModels.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

class AudioMelSpectrogram;
class DiarizerTimeline;

class OfflineSortformerDiarizer {
public:
    // Without a timeline configuration: DiarizerTimelineConfig::defaultConfig(4, 0.08).
    explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    ~OfflineSortformerDiarizer();

    const OfflineSortformerConfig& config() const { return config_; }
    bool isAvailable() const;

    // Load outside the lock, then install; a failed load leaves the installed model in place.
    void initialize(const std::filesystem::path& modelPath, coreml::MLComputeUnits computeUnits);
    void initializeFromHuggingFace(coreml::MLComputeUnits computeUnits,
                                   const DownloadProgressHandler& progressHandler = {});
    void initialize(OfflineSortformerModels models);

    // A finished timeline of the recording; empty for no samples. `sourceSampleRate` absent or
    // 16,000: the samples are used as they are, else resampled. Throws SortformerError
    // notInitialized (also for empty samples) or inferenceFailed (a window's predictions are
    // missing or short), the converter's errors, the model's errors and the timeline's error
    // when its configuration cannot hold the predictions.
    std::unique_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    // The same for an audio file, read and converted to 16 kHz mono first.
    std::unique_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile);

private:
    AppLogger logger_;
    OfflineSortformerConfig config_;
    DiarizerTimelineConfig timelineConfig_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    mutable std::mutex mutex_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace sonwright
