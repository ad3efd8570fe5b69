// The diarizer contract kit run against a scripted adopter: a "model" that hears each
// 80 ms frame's mean amplitude and reports the slot whose voice has that level as speaking.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "sonwright/diarizer/core/Diarizer.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "support/DiarizerContract.hpp"

namespace {

using sonwright::DiarizerSpeaker;
using sonwright::DiarizerTimeline;
using sonwright::DiarizerTimelineConfig;
using sonwright::DiarizerTimelineUpdate;

// Audio is queued at 16 kHz, cut into whole frames, turned into predictions and handed to the
// timeline. Overrides that touch the stream take mutex_ and call the private helpers, which expect
// it to be held. The mutex is not recursive, so a helper must not call a public method that locks.
class ScriptedDiarizer final : public sonwright::Diarizer {
public:
    static constexpr std::int64_t sampleRate = 16000;
    // 1280 / 16000 = 0.08 s, which matches the 12.5 Hz that modelFrameHz reports; change them
    // together.
    static constexpr std::size_t frameSamples = 1280;  // 80 ms
    static constexpr std::int64_t slots = 4;

    // The amplitude of the voice of `slot`.
    static float voiceLevel(std::int64_t slot) { return 0.1f * static_cast<float>(slot + 1); }

    void load() {
        std::lock_guard lock(mutex_);
        loaded_ = true;
    }
    // Arms a single failure. It stays armed until a step that has at least one whole frame.
    void refuseNextStep() {
        std::lock_guard lock(mutex_);
        refuseNext_ = true;
    }

    bool isAvailable() const override {
        std::lock_guard lock(mutex_);
        return loaded_;
    }
    std::int64_t numFramesProcessed() const override {
        std::lock_guard lock(mutex_);
        return framesProcessed_;
    }
    std::optional<std::int64_t> targetSampleRate() const override {
        std::lock_guard lock(mutex_);
        return loaded_ ? std::optional<std::int64_t>(sampleRate) : std::nullopt;
    }
    std::optional<double> modelFrameHz() const override {
        std::lock_guard lock(mutex_);
        return loaded_ ? std::optional<double>(12.5) : std::nullopt;
    }
    std::optional<std::int64_t> numSpeakers() const override {
        std::lock_guard lock(mutex_);
        return loaded_ ? std::optional<std::int64_t>(slots) : std::nullopt;
    }
    DiarizerTimeline& timeline() override { return timeline_; }

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override {
        std::lock_guard lock(mutex_);
        addAudioLocked(samples, sourceSampleRate);
    }
    std::optional<DiarizerTimelineUpdate> process() override {
        std::lock_guard lock(mutex_);
        return processLocked();
    }
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override {
        // One lock covers both halves, so audio from another thread cannot slip in between adding
        // and processing.
        std::lock_guard lock(mutex_);
        addAudioLocked(samples, sourceSampleRate);
        return processLocked();
    }
    DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback) override {
        std::lock_guard lock(mutex_);
        requireLoaded();
        // This must be read before the reset below, which changes the timeline. With no explicit
        // choice, speakers are kept only if the timeline has no segments yet, as after an
        // enrolment.
        const bool keep = keepingEnrolledSpeakers.value_or(!timeline_.hasSegments());
        clearStreamLocked();
        timeline_.reset(keep);
        const auto total = static_cast<std::int64_t>(samples.size());
        std::int64_t steps = 0;
        for (std::size_t done = 0; done < samples.size();) {
            // Blocks hold at most 8 x 1280 = 10240 input samples. Progress is counted in input
            // samples too, before any resampling, so the last call reports done equal to total.
            const std::size_t step = std::min(samples.size() - done, 8 * frameSamples);
            addAudioLocked(samples.subspan(done, step), sourceSampleRate);
            processLocked();
            done += step;
            // The callback runs while mutex_ is held, so it must not call locking methods of this
            // diarizer.
            if (progressCallback) progressCallback(static_cast<std::int64_t>(done), total, ++steps);
        }
        // Without finalizing, a remainder shorter than one frame stays queued and later audio can
        // complete it.
        if (finalizeOnCompletion) finalizeLocked();
        return timeline_;
    }
    DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback) override {
        // No lock is taken here because the overload below takes it. Passing no source rate has
        // the converted samples queued as they are.
        const auto samples = sonwright::AudioConverter().resampleAudioFile(audioFile);
        return processComplete(samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
    }
    void reset() override {
        std::lock_guard lock(mutex_);
        clearStreamLocked();
        timeline_.reset(false);
    }
    void cleanup() override {
        std::lock_guard lock(mutex_);
        clearStreamLocked();
        timeline_.reset(false);
        // Unlike reset, this also drops the loaded state, so adding audio throws until load is
        // called again.
        loaded_ = false;
    }

    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override {
        std::lock_guard lock(mutex_);
        requireLoaded();
        // Enrolment runs its audio through the live stream and timeline, so their state is saved
        // first. A refused enrolment can then put back the segments, the queued audio, the frame
        // count and the finalized flag.
        const auto snapshot = timeline_.takeSnapshot();
        auto queued = queued_;
        const auto framesProcessed = framesProcessed_;
        const auto finalized = finalized_;
        auto restore = [&] {
            timeline_.rollback(snapshot, false);
            // The saved queue is moved out, so this may run only once; both callers return
            // straight afterwards.
            queued_ = std::move(queued);
            framesProcessed_ = framesProcessed;
            finalized_ = finalized;
        };

        clearStreamLocked();
        timeline_.reset(true);
        addAudioLocked(samples, sourceSampleRate);
        finalizeLocked();
        // The slot that spoke most, weighing each segment by activity x length.
        std::optional<std::int64_t> chosen;
        float most = 0.0f;
        for (const auto& [slot, speaker] : timeline_.speakers()) {
            float weight = 0.0f;
            for (const auto& segment : speaker->finalizedSegments()) {
                weight += segment.activity * static_cast<float>(segment.length());
            }
            // The strict comparison keeps the earlier slot on a tie. It also leaves chosen empty
            // when nothing was spoken, since a weight of 0 is not above 0; silence therefore ends
            // in the refusal below.
            if (weight > most) {
                most = weight;
                chosen = slot;
            }
        }
        if (!chosen) {
            restore();
            return nullptr;
        }
        const auto current = timeline_.speakers().at(*chosen)->name();
        // An unnamed slot or one that already has the same name passes. A different name, or no
        // name at all for a named slot, is refused unless overwriting is allowed.
        if (current && current != name && !overwritingAssignedSpeakerName) {
            restore();
            return nullptr;
        }
        auto speaker = timeline_.upsertSpeaker(std::move(name), *chosen);
        // Success does not bring back the saved stream. Audio queued before the enrolment is
        // discarded and the frame count restarts at 0.
        clearStreamLocked();
        timeline_.resetKeepingSpeakersWhere([&](const DiarizerSpeaker& candidate) {
            // Speakers that have a name or were there before the enrolment stay. Unnamed slots
            // that the enrolment audio merely set off are dropped.
            return candidate.name() || snapshot.speakers.contains(candidate.index());
        });
        return speaker;
    }

    std::optional<DiarizerTimelineUpdate> finalizeSession() override {
        std::lock_guard lock(mutex_);
        return finalizeLocked();
    }

private:
    void requireLoaded() const {
        if (!loaded_) throw std::runtime_error("The scripted diarizer has no models loaded.");
    }

    void addAudioLocked(std::span<const float> samples, std::optional<double> sourceSampleRate) {
        // This comes before the test for empty input, so even an empty call throws when nothing is
        // loaded.
        requireLoaded();
        // Returning here leaves finalized_ alone, so an empty call does not reopen a finished
        // session.
        if (samples.empty()) return;
        if (sourceSampleRate && *sourceSampleRate != sampleRate) {
            const auto converted = sonwright::AudioConverter().resample(samples, *sourceSampleRate);
            queued_.insert(queued_.end(), converted.begin(), converted.end());
        } else {
            queued_.insert(queued_.end(), samples.begin(), samples.end());
        }
        finalized_ = false;
    }

    // The "model": per whole frame, the slot whose voice level is nearest the mean amplitude.
    std::vector<float> predict(std::size_t frames) const {
        std::vector<float> predictions;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            float sum = 0.0f;
            // Voices alternate in sign, so a plain mean would cancel to about 0; the magnitudes
            // recover the level.
            for (std::size_t i = 0; i < frameSamples; ++i) sum += std::fabs(queued_[frame * frameSamples + i]);
            const float level = sum / static_cast<float>(frameSamples);
            for (std::int64_t slot = 0; slot < slots; ++slot) {
                // Levels lie 0.1 apart and the tolerance is below half of that, so at most one
                // slot matches. A level of 0.21 selects slot 1, while 0.15 and silence select
                // none. Values are appended frame by frame, four to a frame.
                predictions.push_back(std::fabs(level - voiceLevel(slot)) < 0.04f ? 0.9f : 0.05f);
            }
        }
        return predictions;
    }

    std::optional<DiarizerTimelineUpdate> feed(std::size_t frames) {
        requireLoaded();
        // An empty step returns before the refusal flag is looked at, so it does not use up an
        // armed failure.
        if (frames == 0) return std::nullopt;
        auto predictions = predict(frames);
        if (refuseNext_) {
            // The flag is cleared before the timeline is called, so a retry of the same frames
            // goes through. The extra value makes the length no multiple of four: 8 frames give 33
            // values instead of 32.
            refuseNext_ = false;
            predictions.push_back(0.5f);
        }
        auto update = timeline_.addPredictions(std::move(predictions), {});
        // Consumed only once the timeline took the frames.
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(frames * frameSamples));
        framesProcessed_ += static_cast<std::int64_t>(frames);
        return update;
    }

    // Integer division leaves an incomplete frame in the queue for the next call.
    std::optional<DiarizerTimelineUpdate> processLocked() { return feed(queued_.size() / frameSamples); }

    std::optional<DiarizerTimelineUpdate> finalizeLocked() {
        // A second call without new audio does nothing and returns no update.
        if (finalized_) return std::nullopt;
        // Silence fills the last frame: 3000 samples are padded to 3840, three frames. Once padded
        // the length is a whole multiple, so a repeat after a failed step adds nothing.
        if (queued_.size() % frameSamples != 0)
            queued_.resize((queued_.size() / frameSamples + 1) * frameSamples, 0.0f);
        auto update = feed(queued_.size() / frameSamples);
        // The remaining frames have to reach the timeline before it is closed. If feeding throws,
        // finalized_ stays false and the call can be repeated.
        timeline_.finalize();
        finalized_ = true;
        return update;
    }

    // Clears only stream state; the loaded flag and an armed refusal survive, and callers reset
    // the timeline themselves.
    void clearStreamLocked() {
        queued_.clear();
        framesProcessed_ = 0;
        finalized_ = false;
    }

    // Mutable because the const getters lock it as well.
    mutable std::mutex mutex_;
    bool loaded_ = false;
    bool refuseNext_ = false;
    bool finalized_ = false;
    // Samples at 16 kHz that the timeline has not taken yet; the front is the start of the next
    // frame.
    std::vector<float> queued_;
    std::int64_t framesProcessed_ = 0;
    DiarizerTimeline timeline_{DiarizerTimelineConfig::sortformerDefault()};
};

// Supplies the contract suite with what it cannot do through the diarizer interface: create and
// load an adopter, make audio it recognises, and force one failing step.
struct ScriptedDiarizerTraits {
    using Adopter = ScriptedDiarizer;
    static std::unique_ptr<Adopter> make() { return std::make_unique<ScriptedDiarizer>(); }
    static void load(Adopter& adopter) { adopter.load(); }
    static std::vector<float> voice(std::int64_t slot, double seconds) {
        std::vector<float> samples(static_cast<std::size_t>(seconds * ScriptedDiarizer::sampleRate));
        const float level = ScriptedDiarizer::voiceLevel(slot);
        // Each sample has the full magnitude, so each whole frame averages to exactly the level
        // the scripted model looks for. Slot 1 gives samples of 0.2 and -0.2 in turn.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 == 0 ? level : -level;
        return samples;
    }
    static std::vector<float> silence(double seconds) {
        return std::vector<float>(static_cast<std::size_t>(seconds * ScriptedDiarizer::sampleRate), 0.0f);
    }
    static void refuseNextStep(Adopter& adopter) { adopter.refuseNextStep(); }
};

}  // namespace

namespace testsupport {
// Runs the shared contract tests against this adopter; the macro refers to the suite by its
// unqualified name, hence the namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(ScriptedDiarizer, DiarizerContract, ::testing::Types<ScriptedDiarizerTraits>);
}  // namespace testsupport
