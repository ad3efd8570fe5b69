#pragma once
// The common interface of the streaming end-to-end neural diarizers: stream audio in, process
// whole recordings, enroll named speakers, end a session, and read the result from the
// DiarizerTimeline the diarizer owns and feeds. It carries no behaviour of its own; an
// adopter implements every requirement and is used through a reference or pointer.
//
//     diarizer.addAudio(samples, 48000.0);             // converted to targetSampleRate()
//     if (auto update = diarizer.process()) show(update->tentativeSegments);
//     diarizer.finalizeSession();
//     for (const auto& [slot, speaker] : diarizer.timeline().speakers()) ...
//
// What a caller may rely on, for every adopter (the contract tests in tests/support check it):
// - isAvailable() is false before the models are loaded and after cleanup(); the processing
//   requirements fail then with the adopter's error.
// - Each process step feeds the timeline in one ingestion step and returns its update, or
//   nothing when no new frame came out; a step the timeline refuses (DiarizerTimelineError)
//   leaves the timeline as it was.
// - reset() starts a new session with the same models and no speakers; the timeline object
//   stays the same across resets.
// - finalizeSession() processes what is queued (completing the model's right context with
//   silence), finalizes the timeline and returns the last update; nothing on every further call
//   until the next reset.
// - enrollSpeaker() runs the voice sample through the model, names the slot that spoke most in
//   it (unless that slot already carries another name and overwriting is not asked for), and
//   returns that slot's speaker; afterwards the timeline holds no segments or predictions of the
//   voice sample. Null when no slot could be chosen (a sample without speech).
//
// Thread safety is the adopter's to state; the timeline is safe from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sonwright/diarizer/core/DiarizerTimeline.hpp"

namespace sonwright {

class Diarizer {
public:
    // Called after each model step of a whole-recording run with the samples processed so far,
    // the total number of samples and the number of steps done.
    using ProgressCallback = std::function<void(std::int64_t processed, std::int64_t total, std::int64_t steps)>;

    virtual ~Diarizer() = default;

    // True once the models are loaded and audio can be processed.
    virtual bool isAvailable() const = 0;
    // Model output frames produced since the last reset.
    virtual std::int64_t numFramesProcessed() const = 0;
    // Hz the model consumes; absent while the adopter has no model configuration.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    // Model output frames per second (the reciprocal of the timeline's frame duration);
    // absent while unknown.
    virtual std::optional<double> modelFrameHz() const = 0;
    // Speaker slots per output frame, as the timeline's numSpeakers; absent while unknown.
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    // The timeline the adopter owns and feeds; the same object across resets and sessions (an
    // adopter may build a new one when models of another geometry are attached, or let the
    // caller put one in).
    virtual DiarizerTimeline& timeline() = 0;

    // Queues mono 32-bit samples for the next processing step, converted from
    // `sourceSampleRate` Hz (absent: already at targetSampleRate()). An empty span does
    // nothing. Fails without loaded models.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs the model over as much queued audio as makes whole model steps and feeds the
    // predictions to the timeline in one step; that step's update, or nothing when no new
    // frame came out.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    // addAudio() followed by process().
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // Diarizes a whole recording: clears the streaming state, resets the timeline keeping its
    // speakers when `keepingEnrolledSpeakers` (absent: keeping them exactly when nothing was
    // diarized since the last reset), processes every sample, ends the session as
    // finalizeSession() does when `finalizeOnCompletion`, and returns the timeline.
    virtual DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                              std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                              const ProgressCallback& progressCallback) = 0;
    // The same for an audio file, read and converted to the target rate.
    virtual DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                              std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                              const ProgressCallback& progressCallback) = 0;
    // Clears the streaming state and counters and resets the timeline removing all speakers;
    // the models stay loaded.
    virtual void reset() = 0;
    // reset() and releasing the models: isAvailable() becomes false.
    virtual void cleanup() = 0;
    // Registers a named speaker from a sample of their voice; the timeline's speaker of the
    // chosen slot, or null when no slot could be chosen.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Ends the stream; the last update, or nothing when nothing new came out and on every
    // further call until the next reset.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;

protected:
    Diarizer() = default;
    Diarizer(const Diarizer&) = default;
    Diarizer& operator=(const Diarizer&) = default;
};

}  // namespace sonwright
