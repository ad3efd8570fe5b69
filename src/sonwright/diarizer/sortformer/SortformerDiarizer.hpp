#pragma once
// The streaming Sortformer diarizer: up to four speakers labelled in 80 ms frames. Audio of any
// piece size becomes log-mel frames as it arrives; every chunk whose look-ahead has arrived runs
// through the model with the speaker cache and FIFO of earlier audio, the state update keeps that
// memory, and the frame probabilities go to the DiarizerTimeline in one step per call.
//
//     SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), DiarizerTimelineConfig::sortformerDefault());
//     diarizer.initialize(SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig()));
//     if (auto update = diarizer.process(samples, 48000.0)) show(update->tentativeSegments);
//     diarizer.finalizeSession();
//
// It also diarizes whole recordings (processComplete) and enrolls named speakers from a sample
// of their voice (enrollSpeaker), and adopts the Diarizer interface. Audio may be added before a
// model is installed; processing then fails with SortformerError notInitialized.
//
// Thread safety: every operation holds the diarizer's lock for its whole duration (model loading
// excepted) and takes the timeline's lock only inside it. The lock is not re-entrant: a progress
// callback must not call back into the diarizer. The timeline may be read from any thread.
// Cancellable forms take a std::stop_token, checked before every chunk (CancellationError).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "sonwright/diarizer/core/Diarizer.hpp"
#include "sonwright/diarizer/core/DiarizerTimeline.hpp"
#include "sonwright/diarizer/sortformer/SortformerConfig.hpp"
#include "sonwright/diarizer/sortformer/SortformerModels.hpp"
#include "sonwright/diarizer/sortformer/SortformerStateUpdater.hpp"
#include "sonwright/diarizer/sortformer/SortformerStreamingState.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

class AudioMelSpectrogram;

class SortformerDiarizer final : public Diarizer {
public:
    // The timeline takes `timelineConfig` with numSpeakers replaced by config.numSpeakers.
    // Throws SortformerError configurationError when config.validate() does, and the timeline's
    // error for a timeline configuration it cannot use.
    SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig);
    ~SortformerDiarizer() override;

    // Loads the model file (outside the lock), then installs it and starts a fresh stream. A
    // model whose exported geometry differs from the configuration is logged as an error and
    // installed all the same. A load failure changes nothing.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
    void initialize(SortformerModels models);

    const SortformerConfig& config() const { return config_; }
    bool isAvailable() const override;
    // A copy of the speaker cache, FIFO and silence profile.
    SortformerStreamingState state() const;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override { return 1.0 / double(config_.frameDurationSeconds()); }
    std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
    DiarizerTimeline& timeline() override { return timeline_; }

    // Appends 16 kHz samples and computes the mel frames that became possible; never fails.
    // After finalizeSession() audio is dropped, with one warning, until reset().
    void addAudio(std::span<const float> samples);
    // The same, converting from `sourceSampleRate` first (absent or 16,000: as they are); the
    // converter's error propagates and nothing is added.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;

    // Runs every chunk whose look-ahead has arrived and hands all their probabilities to the
    // timeline in one step; that step's update, or nothing when no chunk was ready. Throws
    // SortformerError (notInitialized, model and update failures), the timeline's error,
    // CancellationError; chunks run before a failure stay consumed.
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::stop_token stop);
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // Pads the tail, runs what is left and makes the look-ahead final; nothing on a repeat.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;
    std::optional<DiarizerTimelineUpdate> finalizeSession(std::stop_token stop);

    // A fresh stream with the model kept and no speakers.
    void reset() override;
    // Drops the model too: isAvailable() is false until the next initialize.
    void cleanup() override;

    // Diarizes a whole recording with the same model, cache update and timeline, and returns the
    // timeline. Keeps the enrolled speakers and the primed state when `keepingEnrolledSpeakers`
    // (absent: exactly when nothing was streamed since the last reset or enrollment). With
    // `finalizeOnCompletion` the last look-ahead becomes final. `progressCallback` gets (samples
    // processed, total samples, chunks run by this call) after every chunk, under the lock.
    DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback) override;
    DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback, std::stop_token stop);
    // The same for an audio file; a file that cannot be read or converted fails with the
    // converter's error before anything changes.
    DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback) override;
    DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback, std::stop_token stop);

    // Runs the sample through the model, which leaves it in the speaker cache and FIFO, and names
    // the slot that spoke most in it (the lowest such slot on a tie). Null, with a warning, for an
    // empty or too short sample (under frameDurationSeconds x (chunkLen + chunkRightContext)),
    // one without speech, or one matched to a slot named otherwise when overwriting is not asked
    // for. The diarizer is left at the start of a fresh stream primed with the sample.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;

private:
    struct Chunk {
        std::vector<float> features;
        std::int64_t length = 0;
    };

    // The workers below expect mutex_ to be held.
    std::vector<float> to16kHz(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    bool appendAudio(std::span<const float> samples);
    void emitFrames(std::int64_t count);
    void flushTail();
    bool chunkReady() const;
    Chunk cutChunk();
    std::optional<DiarizerChunkResult> runReadyChunks(std::stop_token stop);
    std::optional<DiarizerTimelineUpdate> processLocked(std::stop_token stop);
    void resetBuffers(bool keepingSpeakers);
    void resetMelStream();
    void checkConfiguration(const SortformerModels& models) const;
    void install(SortformerModels models);
    DiarizerTimeline& processCompleteLocked(std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers,
                                            bool finalizeOnCompletion, const ProgressCallback& progressCallback,
                                            std::stop_token stop);
    std::shared_ptr<DiarizerSpeaker> enrollLocked(std::span<const float> samples, const std::optional<std::string>& name,
                                                  bool overwritingAssignedSpeakerName, const std::string& label);

    mutable std::mutex mutex_;
    DiarizerTimeline timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    std::int64_t realSamplesReceived_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    AppLogger logger_;
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0;
    std::int64_t melFramesEmitted_ = 0;
    bool melInputExhausted_ = false;
    bool warnedDroppedAudio_ = false;
    std::vector<float> featureBuffer_;
    std::int64_t startFeat_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonwright
