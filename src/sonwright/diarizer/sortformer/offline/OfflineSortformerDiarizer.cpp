/*
 * Turns a whole recording into a timeline by running the model over overlapping windows and
 * merging them into one prediction array. Audio is resampled if needed, converted to mel features
 * once, then cut into windows; each later window's speaker slots are matched against the frames
 * already merged before its values are written. A model must be installed through initialize
 * first. The mutex is held during processing, so installing another model waits for a running
 * recording.
 */
#include "sonwright/diarizer/sortformer/offline/OfflineSortformerDiarizer.hpp"

#include <algorithm>
#include <vector>

#include "sonwright/diarizer/core/DiarizerTimeline.hpp"
#include "sonwright/diarizer/sortformer/SortformerError.hpp"
#include "sonwright/diarizer/sortformer/SortformerFeatureLoader.hpp"
#include "sonwright/diarizer/sortformer/offline/SortformerSpeakerStitcher.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"
#include "sonwright/shared/IntegerCasts.hpp"

namespace sonwright {

OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("OfflineSortformerDiarizer"),
      config_(config),
      timelineConfig_(timelineConfig.value_or(
          DiarizerTimelineConfig::defaultConfig(config.numSpeakers, config.frameDurationSeconds()))),
      melSpectrogram_(SortformerFeatureLoader::makeMelSpectrogram()) {}

// Defined here, where AudioMelSpectrogram is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
OfflineSortformerDiarizer::~OfflineSortformerDiarizer() = default;

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath, coreml::MLComputeUnits computeUnits) {
    initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(coreml::MLComputeUnits computeUnits,
                                                          const DownloadProgressHandler& progressHandler) {
    initialize(OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, progressHandler));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard lock(mutex_);
    models_.emplace(std::move(models));
}

std::unique_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFile) {
    const auto samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFile);
    // The samples are already at the configured rate, so no source rate is passed. The lock is
    // left to the called overload, as a std::mutex must not be locked twice by one thread.
    return processComplete(samples, std::nullopt);
}

std::unique_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
    std::lock_guard lock(mutex_);
    if (!models_) throw SortformerError::notInitialized();
    // Declared outside the branch because samples becomes a view of it and is read until the
    // features are computed.
    std::vector<float> resampled;
    if (sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate) && !samples.empty()) {
        resampled = AudioConverter(static_cast<double>(config_.sampleRate)).resample(samples, *sourceSampleRate);
        samples = resampled;
    }
    if (samples.empty()) return std::make_unique<DiarizerTimeline>(timelineConfig_);

    const auto mel = melSpectrogram_->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const std::int64_t melFrames = mel.melLength;
    if (melFrames <= 0) return std::make_unique<DiarizerTimeline>(timelineConfig_);

    const std::int64_t n = config_.numSpeakers;
    const std::int64_t width = config_.windowOutputFrames;
    const std::int64_t sub = config_.subsamplingFactor;
    const std::int64_t windowMel = config_.windowMelFrames();
    const std::int64_t overlap = std::clamp<std::int64_t>(config_.overlapOutputFrames, 0, width - 1);
    // The clamp leaves at least one new output frame per step, so the loop advances. An overlap of
    // 100 gives (384 - 100) x 8 = 2,272 mel frames.
    const std::int64_t melStride = (width - overlap) * sub;
    // Rounds up so that a partial group of mel frames still gets an output frame: 4,001 mel frames
    // give 501.
    const std::int64_t totalFrames = (melFrames + sub - 1) / sub;
    std::vector<float> predictions(at(totalFrames * n), 0.0f);
    std::vector<bool> written(at(totalFrames), false);

    std::int64_t windows = 0;
    for (std::int64_t first = 0; first < melFrames; first += melStride) {
        const std::int64_t length = std::min(melFrames - first, windowMel);
        const auto window = models_->runOffline(
            std::span<const float>(mel.mel).subspan(at(first * config_.melFeatures), at(length * config_.melFeatures)),
            length);
        const std::int64_t valid = std::min((length + sub - 1) / sub, width);
        // Divides without remainder, because melStride is a multiple of the subsampling factor.
        const std::int64_t start = first / sub;
        if (static_cast<std::int64_t>(window.size()) < valid * n) {
            throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(window.size()) +
                                                   " values, fewer than the window's " + std::to_string(valid * n));
        }

        std::vector<std::int64_t> slotMap(at(n));
        for (std::int64_t s = 0; s < n; ++s) slotMap[at(s)] = s;
        // A short last window may hold fewer frames than the overlap. The compared stretch of
        // predictions was filled by earlier windows, already in the recording's slot order.
        const std::int64_t shared = std::min(valid, overlap);
        if (windows > 0 && shared > 0) {
            slotMap = SortformerSpeakerStitcher::alignment(
                std::span<const float>(predictions).subspan(at(start * n), at(shared * n)),
                std::span<const float>(window).subspan(0, at(shared * n)), shared, n);
        }
        for (std::int64_t i = 0; i < valid; ++i) {
            float* frame = predictions.data() + (start + i) * n;
            const float* source = window.data() + i * n;
            const bool seen = written[at(start + i)];
            for (std::int64_t s = 0; s < n; ++s) {
                // slotMap turns a window slot into a recording slot: if slotMap[0] is 2, the
                // window's first speaker goes to column 2.
                float& target = frame[slotMap[at(s)]];
                // Overlapping frames are averaged, 0.8 and 0.6 giving 0.7. When the overlap
                // exceeds half a window, a frame can be met three times, and the newest value then
                // counts for half.
                target = seen ? (target + source[s]) * 0.5f : source[s];
            }
            written[at(start + i)] = true;
        }
        ++windows;
        // Without this exit, 2,500 mel frames would get a second window at 2,272 whose 228 frames
        // are already predicted.
        if (melFrames - first < windowMel) break;  // this window reached the end of the recording
    }
    logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(totalFrames) +
                 " frames");
    return std::make_unique<DiarizerTimeline>(std::move(predictions), timelineConfig_, true);
}

}  // namespace sonwright
