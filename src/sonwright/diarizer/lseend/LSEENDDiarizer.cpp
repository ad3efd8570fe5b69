/*
 * Runs queued audio through the network chunk by chunk and hands the speaker probabilities to the
 * timeline. Streaming calls, whole recordings and enrollment clips all end in flush, which takes
 * chunks from session_, predicts them with model_ and adds the results to timeline_ in one call.
 * attach sets model_ and session_ together and cleanup clears both, so neither is present without
 * the other. framesFedToModel_ decides how many leading output frames count as warm-up, so stream
 * resets and a successful enrollment return it to zero.
 */
#include "sonwright/diarizer/lseend/LSEENDDiarizer.hpp"

#include <stdexcept>

#include "sonwright/diarizer/lseend/LSEENDError.hpp"
#include "sonwright/diarizer/lseend/LSEENDFeatureProvider.hpp"
#include "sonwright/diarizer/lseend/LSEENDModel.hpp"

namespace sonwright {

namespace {

// One speaker and 0.1 s only hold until a model is attached: attach overwrites both fields with
// the model's values.
DiarizerTimelineConfig configOrDefault(const std::optional<DiarizerTimelineConfig>& config) {
    return config.value_or(DiarizerTimelineConfig::defaultConfig(1, 0.1f));
}

}  // namespace

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(configOrDefault(timelineConfig)),
      timeline_(std::make_unique<DiarizerTimeline>(timelineConfig_)) {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(std::move(timelineConfig)) {
    attach(std::move(model));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt, coreml::MLComputeUnits::cpuOnly),
                     std::move(timelineConfig)) {}

// Defined here because destroying the unique_ptr to LSEENDFeatureProvider needs the complete type,
// which the header only forward-declares.
LSEENDDiarizer::~LSEENDDiarizer() = default;

// Leaves framesFedToModel_ and finalized_ alone: a constructor has them at their defaults, and
// initialize clears them itself once this has succeeded.
void LSEENDDiarizer::attach(std::shared_ptr<LSEENDModel> model) {
    if (!model) throw std::invalid_argument("LSEENDDiarizer: the model must not be null");
    const LSEENDMetadata& metadata = model->metadata();
    auto session = std::make_unique<LSEENDFeatureProvider>(metadata);
    // Starting from the current configuration carries the caller's other timeline settings over
    // from one model to the next.
    auto config = timelineConfig_;
    config.frameDurationSeconds = metadata.frameDurationSeconds;
    config.numSpeakers = metadata.maxSpeakers;
    auto timeline = std::make_unique<DiarizerTimeline>(config);

    // Nothing above changed the diarizer; from here on nothing throws.
    model_ = std::move(model);
    session_ = std::move(session);
    timelineConfig_ = config;
    timeline_ = std::move(timeline);
    // metadata is still valid here: only the pointer moved into model_, not the object it refers
    // to.
    targetSampleRate_ = metadata.sampleRate;
    modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    isAvailable_ = true;
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    attach(std::move(model));
    // The provider is new, and so is its stream.
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
    // Loading finishes before anything is replaced, so a failed load leaves the previous model
    // attached and its stream intact.
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

// Differs from framesFedToModel_, which also counts the warm-up frames.
std::int64_t LSEENDDiarizer::numFramesProcessed() const { return timeline_->numFinalizedFrames(); }

// timelineConfig_ is not updated, so the next attach builds its timeline from the earlier
// configuration and drops this one.
void LSEENDDiarizer::setTimeline(std::unique_ptr<DiarizerTimeline> timeline) {
    if (!timeline) throw std::invalid_argument("LSEENDDiarizer: the timeline must not be null");
    timeline_ = std::move(timeline);
}

void LSEENDDiarizer::requireModel() const {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Comes before the model check, so empty input is accepted even without a model.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

// Runs every ready chunk. recordFrames is false only for an enrollment clip: its frames then leave
// framesFedToModel_ unchanged and keep the warm-up count set by emitNextChunk, but its predictions
// still reach the timeline.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(bool recordFrames, const ProgressCallback& progressCallback) {
    requireModel();
    const LSEENDMetadata& metadata = model_->metadata();
    // Input samples behind one chunk, used for progress: a hop of 80, subsampling of 10 and 5
    // frames per chunk give 4,000 samples.
    const std::int64_t samplesPerChunk = metadata.hopLength * metadata.subsampling * metadata.chunkSize;
    // Counts only chunks whose mel features are computed, so callers make sure queued audio has
    // been preprocessed; otherwise the total would be too small.
    const std::int64_t ready = session_->readyChunks();
    const std::int64_t total = ready * samplesPerChunk;
    std::vector<float> probabilities;
    probabilities.reserve(static_cast<std::size_t>(ready * metadata.maxSpeakers * metadata.chunkSize));

    std::int64_t chunks = 0;
    while (LSEENDInput* input = session_->emitNextChunk()) {
        // With convDelay 9 and chunkSize 5, successive chunks get 5, 4 and then 0 warm-up frames.
        // This replaces the provider's own count, which does not start over after an enrollment.
        if (recordFrames) {
            // The network's first convDelay frames after a reset or an enrollment carry no
            // result, so timeline frame 0 is the first frame of the audio.
            input->setWarmupFrames(
                std::max<std::int64_t>(0, std::min(metadata.chunkSize, metadata.convDelay - framesFedToModel_)));
            framesFedToModel_ += metadata.chunkSize;
        }
        model_->predict(*input, probabilities);
        ++chunks;
        if (progressCallback) progressCallback(chunks * samplesPerChunk, total, chunks);
    }
    // Without a ready chunk there is nothing to add, and the timeline is left untouched.
    if (probabilities.empty()) return std::nullopt;
    return timeline_->addPredictions(std::move(probabilities), {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return flush(true, {}); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // A repeated call returns nothing instead of padding the stream with silence again;
    // resetStream or initialize makes finalizing possible once more.
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    // The silence pushes the last real audio through the lookahead and the network's delay. It has
    // to be flushed before the timeline is finalized, or those last frames would be missing.
    session_->drainRightContextWithSilence(true);
    auto update = flush(true, {});
    timeline_->finalize();
    finalized_ = true;
    return update;
}

// Leaves the timeline alone, since callers differ in what they keep of it, and accepts a missing
// session so that reset and cleanup work without a model.
void LSEENDDiarizer::resetStream() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
}

DiarizerTimeline& LSEENDDiarizer::processWhole(const std::function<void()>& queueAudio,
                                               std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                               const ProgressCallback& progressCallback) {
    requireModel();
    // Decided before the timeline is reset. By default, speakers survive only if no segments exist
    // yet, as right after an enrollment.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
    // Reset before the audio is read: audio that cannot be read leaves an empty stream.
    resetStream();
    timeline_->reset(keep);
    queueAudio();
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    flush(true, progressCallback);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return *timeline_;
}

DiarizerTimeline& LSEENDDiarizer::processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    return processWhole([&] { addAudio(samples, sourceSampleRate); }, keepingEnrolledSpeakers, finalizeOnCompletion,
                        progressCallback);
}

DiarizerTimeline& LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    // session_ is not null when the lambda runs, because processWhole calls requireModel first.
    return processWhole([&] { session_->enqueueAudioFile(audioFile); }, keepingEnrolledSpeakers, finalizeOnCompletion,
                        progressCallback);
}

void LSEENDDiarizer::reset() {
    resetStream();
    timeline_->reset(false);
}

void LSEENDDiarizer::cleanup() {
    // Must precede dropping session_, which it resets.
    resetStream();
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

std::optional<std::int64_t> LSEENDDiarizer::bestEnrollmentSlot(const std::map<std::int64_t, float>& scores,
                                                               const std::set<std::int64_t>& taken) {
    // Met in ascending order, so that of two equal candidates the lower index stays.
    std::optional<std::int64_t> best;
    float bestScore = 0.0f;
    for (const auto& [index, score] : scores) {
        const bool free = !taken.contains(index);
        const bool bestFree = best && !taken.contains(*best);
        // For scores {0: 50, 1: 20, 2: 20} with slot 0 taken, slot 0 is met first, slot 1 replaces
        // it by being free despite the lower score, and slot 2 only ties, so slot 1 wins. The
        // first slot is accepted whatever its score.
        if (!best || (free && !bestFree) || (free == bestFree && score > bestScore)) {
            best = index;
            bestScore = score;
        }
    }
    return best;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
    if (!session_) throw LSEENDError::notInitialized();
    // Taken before the first drain, so a rollback also undoes the silence added to the live
    // stream.
    auto providerSnapshot = session_->takeSnapshot();
    auto timelineSnapshot = timeline_->takeSnapshot();
    const std::int64_t framesBefore = framesFedToModel_;
    // Moves the provider snapshot out, so it may run only once; each path that calls it leaves the
    // function right after.
    const auto restore = [&] {
        session_->rollback(std::move(providerSnapshot), false);
        timeline_->rollback(timelineSnapshot, false);
        framesFedToModel_ = framesBefore;
    };

    if (timeline_->hasSegments()) {
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
    }
    std::set<std::int64_t> taken;
    std::optional<DiarizerTimelineUpdate> update;
    try {
        // The audio received so far reaches the timeline first.
        session_->drainRightContextWithSilence(true);
        flush(true, {});
        // Read after the live audio is flushed and before the clip runs, so slots that audio
        // brought up count as taken while those the clip activates do not.
        for (const auto& [slot, speaker] : timeline_->speakers()) {
            if (!name || speaker->name()) taken.insert(slot);
        }
        // Preprocessing is put off because the drain on the next line handles the clip and its
        // trailing silence in one pass.
        session_->enqueueAudio(samples, sourceSampleRate, false);
        session_->drainRightContextWithSilence(true);
        update = flush(false, {});
    } catch (...) {
        // A clip that cannot be used (audio at a rate that does not convert, say) must not
        // leave the live stream drained and half run: back to where the call began.
        restore();
        throw;
    }
    // Past this check at least one segment gets scored, which guarantees that best holds a value
    // when it is dereferenced below.
    if (!update || update->finalizedSegments.empty()) {
        restore();
        return nullptr;
    }

    std::map<std::int64_t, float> scores;
    for (const auto* segments : {&update->finalizedSegments, &update->tentativeSegments}) {
        for (const auto& segment : *segments) {
            // A segment with activity 0.8 over frames 10 to 40 adds 0.8 × 30 = 24 to its slot.
            scores[segment.speakerIndex] +=
                segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
        }
    }
    const auto best = bestEnrollmentSlot(scores, taken);

    // A taken slot is refused only when a name was given and overwriting is off. If upsertSpeaker
    // returns null, control falls through to the restore below.
    if (overwritingAssignedSpeakerName || !name || !taken.contains(*best)) {
        if (auto speaker = timeline_->upsertSpeaker(std::move(name), *best)) {
            // Removes the clip's segments but keeps the speakers. With the counter at zero, the
            // next convDelay output frames are treated as warm-up again.
            timeline_->reset(true);
            framesFedToModel_ = 0;
            // The network keeps the state it reached on the clip.
            return speaker;
        }
    }
    restore();
    return nullptr;
}

}  // namespace sonwright
