#pragma once
// Streaming speaker diarization with the LS-EEND end-to-end network: feed audio at any rate,
// let it run every whole chunk, read per-speaker segments from its DiarizerTimeline, end the
// stream with finalizeSession(). Whole recordings go through processComplete, and a short
// clip of a known voice can name a speaker slot before the real audio starts
// (enrollSpeaker), the network keeping the state it reached on the clip.
//
//     LSEENDDiarizer diarizer(LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms));
//     diarizer.process(samples, 48000.0);           // converted to targetSampleRate()
//     diarizer.finalizeSession();
//     for (const auto& [slot, speaker] : diarizer.timeline().speakers()) ...
//
// Every output frame is final once predicted: the timeline never receives tentative frames.
// The timeline's frame duration and speaker count are the model's; attaching a model builds
// a new timeline from timelineConfig() with those two fields replaced.
//
// Thread safety: none of its own. Calls on one diarizer must not overlap; the feature
// provider, the model and the timeline each guard their own state. Errors: LSEENDError
// notInitialized without a model; the provider's, the model's, the converter's and the
// timeline's errors pass through unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/diarizer/core/Diarizer.hpp"
#include "sonwright/diarizer/core/DiarizerTimeline.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineConfig.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

class LSEENDFeatureProvider;
class LSEENDModel;

class LSEENDDiarizer final : public Diarizer {
public:
    // No model; a timeline from `timelineConfig` (absent: one speaker, 0.1 s frames, the
    // timeline's defaults).
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // With `model` attached. Throws what building the feature provider throws.
    explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                            std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Loads the bundle of `variant` at `stepSize` from the default models folder (fetched when
    // missing) on the CPU, then attaches it. Blocks; throws LSEENDModel's errors.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    ~LSEENDDiarizer() override;

    // Attaches `model` with a fresh stream and a new timeline; nothing changes when it throws.
    void initialize(std::shared_ptr<LSEENDModel> model);
    // LSEENDModel::loadFromHuggingFace with these arguments, then initialize(model).
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
                    const DownloadProgressHandler& progressHandler = {});

    bool isAvailable() const override { return isAvailable_; }
    // The timeline's finalized frames.
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
    DiarizerTimeline& timeline() override { return *timeline_; }
    // Replaces the timeline predictions go to (not null); it must have the model's speaker
    // count for processing to succeed.
    void setTimeline(std::unique_ptr<DiarizerTimeline> timeline);
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
    const std::shared_ptr<LSEENDModel>& model() const { return model_; }
    // The feature provider of the current stream; null without a model.
    LSEENDFeatureProvider* session() const { return session_.get(); }
    // Output frames run through the network for the timeline since the last reset or
    // enrollment.
    std::int64_t framesFedToModel() const { return framesFedToModel_; }

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback) override;
    // A file that cannot be read throws after the stream was reset, leaving it empty.
    DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback) override;
    void reset() override;
    // reset() and dropping the model; the timeline keeps what it holds.
    void cleanup() override;
    // Scores each slot the clip activates by Σ activity × length of its segments and names
    // the best: a slot not yet taken (named, when a name is given; any, without one) beats a
    // taken one, then the higher score, then the lower index. Returns null, with the stream
    // and the timeline exactly as before, when the clip activates no slot or the best is
    // taken and may not be overwritten. A failure midway (a clip whose rate does not
    // convert, say) restores them the same way and is thrown.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

    // The slot an enrollment names, from each scored slot's Σ activity × length: a slot not
    // in `taken` beats one in it, then the higher score wins, then the lower index. Nothing
    // when nothing was scored.
    static std::optional<std::int64_t> bestEnrollmentSlot(const std::map<std::int64_t, float>& scores,
                                                          const std::set<std::int64_t>& taken);

private:
    void attach(std::shared_ptr<LSEENDModel> model);
    std::optional<DiarizerTimelineUpdate> flush(bool recordFrames, const ProgressCallback& progressCallback);
    // The whole-recording road; `queueAudio` puts the recording into the fresh stream.
    DiarizerTimeline& processWhole(const std::function<void()>& queueAudio, std::optional<bool> keepingEnrolledSpeakers,
                                   bool finalizeOnCompletion, const ProgressCallback& progressCallback);
    void resetStream();
    void requireModel() const;

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    DiarizerTimelineConfig timelineConfig_;
    std::unique_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<std::int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<std::int64_t> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    bool finalized_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace sonwright
