/*
 * Turns per-frame speaker probabilities into padded, merged speech segments and keeps the state
 * needed to continue from one chunk to the next. Ingestion checks the arrays, then runs
 * updateSegments twice: over the finalized frames, whose per-slot state is kept in scratches_,
 * and, after finalizedCursorFrame_ has advanced, over the tentative frames, whose state is thrown
 * away. Both passes hand segments to emit, which fills the returned update and, if configured, the
 * slot's speaker. Public operations take mutex_ and delegate to workers that expect it held; the
 * mutex is not recursive, so a worker must not call a locking query. Checks come before the first
 * change, so a rejected input leaves the timeline as it was.
 */
#include "sonwright/diarizer/core/DiarizerTimeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "platform/TemporaryFile.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineError.hpp"

namespace sonwright {

namespace {

// NaN compares unequal even to itself, so callers have to test for it with std::isnan, not with
// ==.
constexpr float notStored = std::numeric_limits<float>::quiet_NaN();

// Runs inside the constructor's initializer list, so a bad configuration throws before scratches_
// is sized from numSpeakers. That also relies on config_ being declared before scratches_ in the
// class.
DiarizerTimelineConfig validated(DiarizerTimelineConfig config) {
    config.validate();
    return config;
}

}  // namespace

// ---- Construction ----

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(validated(std::move(config))), scratches_(static_cast<std::size_t>(config_.numSpeakers)) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    // No other thread can reach the object yet; the lock keeps to the rule that the unlocked
    // workers run with mutex_ held.
    std::lock_guard lock(mutex_);
    rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    // Needs config_, which the delegated constructor has already set, and must precede the copies:
    // later code indexes scratches_ by slot without checking its size.
    verifySnapshot(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // The segmentation state above is restored in either case, so ingestion can go on; without
    // stored segments the snapshot's speaker entries are left out.
    if (!config_.storeSegments) return;
    for (const auto& [slot, entry] : snapshot.speakers)
        speakers_.emplace(slot, std::make_shared<DiarizerSpeaker>(entry));
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& snapshot)
    : DiarizerTimeline(snapshot.snapshot, snapshot.config) {}

// ---- Queries ----

std::int64_t DiarizerTimeline::framesIn(std::size_t values) const {
    // Integer division, exact only for whole frames: with 4 slots, 12 values are 3 frames, but 14
    // would also give 3. Incoming arrays therefore pass verifyPredictionCounts before their frame
    // counts are used.
    return static_cast<std::int64_t>(values) / config_.numSpeakers;
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard lock(mutex_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard lock(mutex_);
    return tentativePredictions_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard lock(mutex_);
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard lock(mutex_);
    return framesIn(tentativePredictions_.size());
}

std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard lock(mutex_);
    return finalizedCursorFrame_ + framesIn(tentativePredictions_.size());
}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    std::lock_guard lock(mutex_);
    return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
    std::lock_guard lock(mutex_);
    // Pointers in the map are dereferenced without a null check here and elsewhere, so whoever
    // adds an entry to speakers_ must put a real object in it.
    return std::any_of(speakers_.begin(), speakers_.end(),
                       [](const auto& entry) { return entry.second->hasSegments(); });
}

float DiarizerTimeline::finalizedDuration() const {
    // numFinalizedFrames() takes the lock itself, so this must not be called with mutex_ held;
    // config_ is const and needs no lock.
    return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}

float DiarizerTimeline::tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}

// numFrames() reads both counts under one lock. Adding finalizedDuration() and tentativeDuration()
// instead could mix the states before and after an ingestion step.
float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard lock(mutex_);
    const std::int64_t slots = config_.numSpeakers;
    const std::int64_t storedFrames = framesIn(finalizedPredictions_.size());
    // The stored values are the newest frames before the cursor. With the cursor at 100 and 30
    // stored frames, the readable range is 70 to 99; negative frames fall below it because the
    // stored count never exceeds the cursor.
    if (speaker < 0 || speaker >= slots || frame >= finalizedCursorFrame_ ||
        frame < finalizedCursorFrame_ - storedFrames) {
        return notStored;
    }
    // Rebases the absolute frame on the oldest stored one. With 4 slots, cursor 100 and 30 stored
    // frames, speaker 1 in frame 72 is at (72 - 100 + 30) * 4 + 1 = 9.
    const std::int64_t index = (frame - finalizedCursorFrame_ + storedFrames) * slots + speaker;
    return finalizedPredictions_[static_cast<std::size_t>(index)];
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard lock(mutex_);
    const std::int64_t slots = config_.numSpeakers;
    if (speaker < 0 || speaker >= slots || frame < finalizedCursorFrame_ ||
        frame - finalizedCursorFrame_ >= framesIn(tentativePredictions_.size())) {
        return notStored;
    }
    // Tentative values begin exactly at the cursor: with 4 slots and cursor 100, speaker 3 in
    // frame 102 is at 2 * 4 + 3 = 11.
    return tentativePredictions_[static_cast<std::size_t>((frame - finalizedCursorFrame_) * slots + speaker)];
}

// ---- Ingestion ----

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    // Held from reading the cursor for startFrame until the chunk is ingested, so no other step
    // can move the cursor in between.
    std::lock_guard lock(mutex_);
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    DiarizerChunkResult chunk{
        .finalizedPredictions = std::move(finalizedPredictions),
        .finalizedFrameCount = 0,
        .startFrame = finalizedCursorFrame_,
        .tentativePredictions = std::move(tentativePredictions),
        .tentativeFrameCount = 0,
    };
    // Counted from the chunk's arrays because the parameters have been moved from by now.
    chunk.finalizedFrameCount = framesIn(chunk.finalizedPredictions.size());
    chunk.tentativeFrameCount = framesIn(chunk.tentativePredictions.size());
    return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    std::lock_guard lock(mutex_);
    return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    std::lock_guard lock(mutex_);
    return rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), keepingSpeakers,
                           isComplete);
}

void DiarizerTimeline::finalize() {
    std::lock_guard lock(mutex_);
    finalizeUnlocked();
}

void DiarizerTimeline::verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const {
    const auto slots = static_cast<std::size_t>(config_.numSpeakers);
    // A partial frame would shift all values appended after it into the wrong slots, since
    // position alone tells which slot a value belongs to.
    if (finalized % slots != 0) {
        throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<std::int64_t>(finalized),
                                                                    config_.numSpeakers);
    }
    if (tentative % slots != 0) {
        throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<std::int64_t>(tentative),
                                                                    config_.numSpeakers);
    }
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(const DiarizerChunkResult& chunk) {
    verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    // The cursor advances by the stated count while the passes read the values present: a
    // chunk that misstates either would number every later frame wrongly.
    const std::int64_t finalizedFrames = framesIn(chunk.finalizedPredictions.size());
    const std::int64_t tentativeFrames = framesIn(chunk.tentativePredictions.size());
    if (chunk.finalizedFrameCount != finalizedFrames) {
        throw DiarizerTimelineError::misstatedFrameCount(true,
                                                         static_cast<std::int64_t>(chunk.finalizedPredictions.size()),
                                                         config_.numSpeakers, chunk.finalizedFrameCount);
    }
    if (chunk.tentativeFrameCount != tentativeFrames) {
        throw DiarizerTimelineError::misstatedFrameCount(false,
                                                         static_cast<std::int64_t>(chunk.tentativePredictions.size()),
                                                         config_.numSpeakers, chunk.tentativeFrameCount);
    }

    // With a limit of 0 frames, trimming would erase everything just appended, so the copy is
    // skipped. With no limit set, the history grows for as long as frames arrive.
    if (!(config_.maxStoredFrames && *config_.maxStoredFrames == 0)) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    tentativePredictions_ = chunk.tentativePredictions;
    // The tentative pass below reports the whole provisional picture again, including pending
    // segments from earlier chunks; without this, speakers would collect duplicates at every step.
    for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

    DiarizerTimelineUpdate update{.chunkResult = chunk};
    // The passes read the chunk's arrays and not finalizedPredictions_, which also holds older
    // frames and may already have been trimmed.
    updateSegments(chunk.finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
    // Must stand between the passes, because updateSegments numbers its first frame by the cursor.
    // With cursor 100, 5 finalized and 3 tentative frames, the first pass covers 100 to 104 and
    // the second 105 to 107.
    finalizedCursorFrame_ += finalizedFrames;
    updateSegments(chunk.tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
    return update;
}

DiarizerTimelineUpdate DiarizerTimeline::rebuildUnlocked(std::vector<float> finalizedPredictions,
                                                         std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                         bool isComplete) {
    // Checked before the reset, so that misaligned arrays do not cost the caller the existing
    // history.
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    resetUnlocked(keepingSpeakers);
    finalizedPredictions_ = std::move(finalizedPredictions);
    tentativePredictions_ = std::move(tentativePredictions);

    DiarizerTimelineUpdate update;
    // The reset put the cursor at 0, so numbering starts there. The arrays are still untrimmed,
    // which lets the pass see every frame even when maxStoredFrames is small.
    updateSegments(finalizedPredictions_, true, false, update.finalizedSegments, update.tentativeSegments);
    finalizedCursorFrame_ = framesIn(finalizedPredictions_.size());
    updateSegments(tentativePredictions_, false, true, update.finalizedSegments, update.tentativeSegments);
    // Copied before finalizing or trimming, which would empty the tentative array, move the cursor
    // or drop old frames. The update thus describes the step as it was handed in, and its
    // tentative segments stay marked tentative even when isComplete is set.
    update.chunkResult = {
        .finalizedPredictions = finalizedPredictions_,
        .finalizedFrameCount = finalizedCursorFrame_,
        .startFrame = 0,
        .tentativePredictions = tentativePredictions_,
        .tentativeFrameCount = framesIn(tentativePredictions_.size()),
    };
    if (isComplete) {
        finalizeUnlocked();
    } else {
        trimPredictions();
    }
    return update;
}

void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    // A whole number of frames, so the erased front is too and the first stored value stays slot 0
    // of a frame. With a limit of 50 frames and 4 slots, keep is 200; of 232 values the oldest 32,
    // or 8 frames, go. The cursor is untouched, as it counts trimmed frames as well.
    const auto keep =
        static_cast<std::size_t>(*config_.maxStoredFrames) * static_cast<std::size_t>(config_.numSpeakers);
    if (finalizedPredictions_.size() <= keep) return;
    const auto excess = static_cast<std::ptrdiff_t>(finalizedPredictions_.size() - keep);
    finalizedPredictions_.erase(finalizedPredictions_.begin(), finalizedPredictions_.begin() + excess);
}

void DiarizerTimeline::finalizeUnlocked() {
    // No segmentation pass is needed here: the last tentative pass already reported the pending
    // segment and any long enough open run, and the speakers still hold those. A second call finds
    // nothing tentative left and changes nothing.
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    // Has to read the tentative size before the array is cleared.
    finalizedCursorFrame_ += framesIn(tentativePredictions_.size());
    tentativePredictions_.clear();
    for (const auto& [slot, speaker] : speakers_) speaker->finalize();
    trimPredictions();
}

// ---- Segmentation ----

void DiarizerTimeline::updateSegments(std::span<const float> predictions, bool isFinalized, bool addTrailingTentative,
                                      Segments& finalizedOut, Segments& tentativeOut) {
    // An empty finalized part has nothing to add. An empty tentative part still goes on, since a
    // pending segment or open run left by the finalized frames has to be reported.
    if (predictions.empty() && !addTrailingTentative) return;
    const std::int64_t slots = config_.numSpeakers;
    const std::int64_t frames = framesIn(predictions.size());
    const std::int64_t cursor = finalizedCursorFrame_;
    const std::int64_t end = cursor + frames;
    const std::int64_t padSum = config_.onsetPadFrames + config_.offsetPadFrames;
    // Lengths are compared with the padding included, so the pads cancel out and the unpadded run
    // is held to minFramesOn. With onset pad 1, offset pad 2 and minFramesOn 3, minLength is 6: a
    // run over frames 10 to 12 becomes 9 to 15 and just passes.
    const std::int64_t minLength = padSum + config_.minFramesOn;
    // With minFramesOff 4 and pads summing to 3, a segment ending at 17 is released once the
    // frames reach end 25, where the horizon is 18. The earliest later run, padded, then starts
    // too far away to merge with it.
    const std::int64_t horizon = end - config_.minFramesOff - padSum;
    // Where a run still open at the last frame would end if it stopped there, padding included.
    const std::int64_t trailingEnd = end + config_.offsetPadFrames;
    const float onset = config_.onsetThreshold;
    const float offset = config_.offsetThreshold;
    const auto evaluate = evaluationFunction(config_.activityType);

    for (std::int64_t slot = 0; slot < slots; ++slot) {
        // A working copy: the finalized pass writes it back at the end, while the tentative pass
        // drops it so that frames which may be revised leave no trace.
        SegmentScratch state = scratches_[static_cast<std::size_t>(slot)];
        for (std::int64_t frame = cursor; frame < end; ++frame) {
            const float v = predictions[static_cast<std::size_t>((frame - cursor) * slots + slot)];
            // With onset 0.6 and offset 0.4, a value of 0.5 keeps a run going but does not start
            // one. The run's sums stay apart from the pending segment's until the run proves long
            // enough.
            if (state.speaking) {
                if (v >= offset) {
                    state.unmergedActivitySum += evaluate(v);
                    state.unmergedActiveFrameCount += 1;
                    continue;
                }
                // The run ended with the previous frame (a NaN ends it too).
                state.speaking = false;
                // `frame` is the first one after the run, so the segment's end is exclusive.
                // startFrame is not touched: for a run that bridged a gap it still holds the
                // earlier segment's start, which makes the two one segment.
                if (frame + config_.offsetPadFrames >= state.unmergedStartFrame + minLength) {
                    state.endFrame = frame + config_.offsetPadFrames;
                    state.activitySum += state.unmergedActivitySum;
                    state.activeFrameCount += state.unmergedActiveFrameCount;
                    state.hasSegment = true;
                } else {
                    // Too short: dropped; a segment it had reopened is pending again unchanged.
                    state.hasSegment = state.endFrame >= state.startFrame + minLength;
                }
            } else if (v > onset) {
                // While a run is open, hasSegment is false, even if the run continues an earlier
                // segment; that segment then survives only in startFrame, endFrame and the two
                // sums. The gap is measured between padded edges: with onset pad 1 and
                // minFramesOff 4, a segment ending at 17 is continued by a run starting at frame
                // 22 (22 - 1 = 21 = 17 + 4), but not at 23.
                state.speaking = true;
                state.unmergedStartFrame = frame - config_.onsetPadFrames;
                state.unmergedActivitySum = evaluate(v);
                state.unmergedActiveFrameCount = 1;
                if (!state.hasSegment) {
                    state.startFrame = state.unmergedStartFrame;
                } else if (state.endFrame + config_.minFramesOff >= state.unmergedStartFrame) {
                    // Close enough: the run continues the pending segment across the gap.
                    state.hasSegment = false;
                } else {
                    // The gap is too wide, so the pending segment can no longer grow and goes out,
                    // final or tentative according to the pass. Its sums must be cleared
                    // afterwards, or they would count towards the new run's activity.
                    emit(slot, state.startFrame, state.endFrame, state.activitySum, state.activeFrameCount, isFinalized,
                         finalizedOut, tentativeOut);
                    state.startFrame = state.unmergedStartFrame;
                    state.hasSegment = false;
                    state.activitySum = 0.0f;
                    state.activeFrameCount = 0;
                }
            }
        }

        if (isFinalized) {
            // A segment ending this close to the chunk's end may still be bridged or padded
            // into by the next chunk, so it waits.
            if (state.hasSegment && state.endFrame < horizon) {
                emit(slot, state.startFrame, state.endFrame, state.activitySum, state.activeFrameCount, true,
                     finalizedOut, tentativeOut);
                state.hasSegment = false;
                state.activitySum = 0.0f;
                state.activeFrameCount = 0;
            }
            // Saves the open run or waiting segment, so that speech crossing a chunk boundary
            // continues as one segment in the next finalized pass.
            scratches_[static_cast<std::size_t>(slot)] = state;
            continue;
        }
        // Tentative passes report what would come out if the stream ended here and leave the
        // slot state as the finalized frames left it.
        if (state.hasSegment) {
            // The same segment may be reported as tentative over several steps, until a finalized
            // pass moves past the horizon or meets a distant run and emits it as final.
            emit(slot, state.startFrame, state.endFrame, state.activitySum, state.activeFrameCount, false, finalizedOut,
                 tentativeOut);
        }
        if (state.speaking && addTrailingTentative && trailingEnd >= state.startFrame + minLength) {
            // The open run is long enough, so it is reported up to the end together with whatever
            // it continues. If it is still too short, the outer test can only have passed because
            // of an earlier segment it reopened, and that one is reported alone with its own end
            // and sums.
            if (trailingEnd >= state.unmergedStartFrame + minLength) {
                emit(slot, state.startFrame, trailingEnd, state.activitySum + state.unmergedActivitySum,
                     state.activeFrameCount + state.unmergedActiveFrameCount, false, finalizedOut, tentativeOut);
            } else {
                emit(slot, state.startFrame, state.endFrame, state.activitySum, state.activeFrameCount, false,
                     finalizedOut, tentativeOut);
            }
        }
    }
}

void DiarizerTimeline::emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, float activitySum,
                            std::int64_t activeFrameCount, bool isFinalized, Segments& finalizedOut,
                            Segments& tentativeOut) {
    // The mean of the evaluated values over speech frames only: padding and bridged gaps add
    // neither value nor count. A count of 0 gives 0 instead of a division by zero.
    const float activity = activeFrameCount >= 1 ? activitySum / static_cast<float>(activeFrameCount) : 0.0f;
    DiarizerSegment segment(slot, startFrame, endFrame, isFinalized, config_.frameDurationSeconds, activity);
    // Without storeSegments, the returned update is the only place where segments appear.
    if (config_.storeSegments) {
        // Speakers are created on a slot's first segment. One taken out with removeSpeaker is
        // therefore replaced by a new, unnamed one as soon as the slot emits again.
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(platform::TemporaryFile::randomUUID(), slot);
        speaker->append(segment);
    }
    (isFinalized ? finalizedOut : tentativeOut).push_back(std::move(segment));
}

// ---- Resets ----

void DiarizerTimeline::clearHistoryUnlocked() {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    // Resets the elements but keeps their number, because the slot is used as an index into
    // scratches_.
    std::fill(scratches_.begin(), scratches_.end(), SegmentScratch{});
}

void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    clearHistoryUnlocked();
    if (keepingSpeakers) {
        for (const auto& [slot, speaker] : speakers_) speaker->reset();
    } else {
        // Only drops the timeline's share: a speaker that a caller still holds keeps its segments,
        // unlike the kept ones above, which are emptied.
        speakers_.clear();
    }
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard lock(mutex_);
    resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep) {
    for (;;) {
        // Decided without the lock, so that `keep` may read the timeline and its speakers.
        const SpeakerMap seen = speakers();
        std::set<std::int64_t> keptSlots;
        for (const auto& [slot, speaker] : seen) {
            if (keep(*speaker)) keptSlots.insert(slot);
        }
        std::lock_guard lock(mutex_);
        // Compares slots and object identity, so a rename or new segments do not cause another
        // round. `seen` keeps its objects alive, so a new speaker cannot turn up at an old one's
        // address and pass as unchanged. After a retry `keep` is asked about all speakers again,
        // so it must tolerate repeated calls.
        if (speakers_ != seen) continue;  // the slots changed meanwhile: decide again
        clearHistoryUnlocked();
        std::erase_if(speakers_, [&](const auto& entry) { return !keptSlots.contains(entry.first); });
        for (const auto& [slot, speaker] : speakers_) speaker->reset();
        return;
    }
}

// ---- Snapshots ----

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard lock(mutex_);
    Snapshot snapshot;
    // Taken under the timeline's lock, so no ingestion step can come between the speakers'
    // segments and the cursor and slot states copied below.
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

void DiarizerTimeline::verifySnapshot(const Snapshot& snapshot) const {
    const std::int64_t slots = config_.numSpeakers;
    // The slot states are private to Snapshot, so one that a caller filled in by hand holds none
    // and is refused here.
    if (static_cast<std::int64_t>(snapshot.scratches.size()) != slots) {
        throw DiarizerTimelineError::mismatchedSnapshot(
            "it holds the state of " + std::to_string(snapshot.scratches.size()) +
            " speaker slots, the configuration has " + std::to_string(slots));
    }
    verifyPredictionCounts(snapshot.finalizedPredictions.size(), snapshot.tentativePredictions.size());
    // Frames before the cursor may be missing through trimming, but there can never be more stored
    // than counted: probability() would otherwise place the oldest at a negative frame.
    if (snapshot.numFinalizedFrames < framesIn(snapshot.finalizedPredictions.size())) {
        throw DiarizerTimelineError::mismatchedSnapshot(
            "it stores " + std::to_string(framesIn(snapshot.finalizedPredictions.size())) +
            " finalized frames but counts only " + std::to_string(snapshot.numFinalizedFrames));
    }
    // A restored speaker takes its index from the entry, so the entry has to agree with the slot
    // it is filed under.
    for (const auto& [slot, entry] : snapshot.speakers) {
        if (slot < 0 || slot >= slots || entry.index != slot) {
            throw DiarizerTimelineError::mismatchedSnapshot("its speaker under slot " + std::to_string(slot) +
                                                            " has index " + std::to_string(entry.index) + " of " +
                                                            std::to_string(slots) + " slots");
        }
    }
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard lock(mutex_);
    verifySnapshot(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // Matching goes by slot, not by id: a speaker put into the slot after the snapshot was taken
    // receives the entry's segments too.
    for (const auto& [slot, entry] : snapshot.speakers) {
        if (const auto found = speakers_.find(slot); found != speakers_.end()) {
            found->second->rollback(entry, keepingSpeakers);
        }
    }
    if (!keepingSpeakers) {
        std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
    }
}

// ---- Speaker slots ----

std::optional<std::int64_t> DiarizerTimeline::chooseSlotUnlocked(std::optional<std::int64_t> index) const {
    if (index) {
        // A given index is accepted even when the slot is occupied; replacing or renaming the
        // occupant is up to the caller. Only the search below insists on a free slot: with 0, 1
        // and 3 taken it returns 2.
        if (*index < 0 || *index >= config_.numSpeakers) return std::nullopt;
        return index;
    }
    for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
        if (!speakers_.contains(slot)) return slot;
    }
    return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<std::int64_t> index) {
    std::lock_guard lock(mutex_);
    const auto slot = chooseSlotUnlocked(index);
    if (!slot) return nullptr;
    // Inserts a null pointer when the slot is empty, which the branch below fills at once through
    // the reference.
    auto& speaker = speakers_[*slot];
    if (speaker) {
        speaker->rename(std::move(name));
    } else {
        speaker = std::make_shared<DiarizerSpeaker>(platform::TemporaryFile::randomUUID(), *slot, std::move(name));
    }
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<std::int64_t> index,
                                                                 bool transferCurrentSegment) {
    if (!speaker) return nullptr;
    std::lock_guard lock(mutex_);
    const auto slot = chooseSlotUnlocked(index);
    if (!slot) return nullptr;
    auto& state = scratches_[static_cast<std::size_t>(*slot)];
    const auto previous = speakers_.find(*slot);
    // Resetting the slot's state drops a run in progress as well as a segment still waiting to be
    // emitted.
    if (!transferCurrentSegment) {
        state = SegmentScratch{};
    } else if (state.speaking && previous != speakers_.end() && previous->second != speaker) {
        // The previous speaker's segment of the run in progress goes with the run.
        const std::int64_t runStart = state.startFrame;
        // Only a segment starting at or after the current run's start belongs to that run: with
        // runStart 200, one starting at 200 moves and one from 120 stays. popLastIf has released
        // the previous speaker's lock before append takes the new one's, so two speaker locks are
        // never held together. The predicate runs under the timeline's lock and must not call the
        // timeline.
        if (auto segment = previous->second->popLastIf(
                [runStart](const DiarizerSegment& last) { return last.startFrame >= runStart; })) {
            speaker->append(std::move(*segment));
        }
    }
    // One object in two slots would collect the segments of both.
    std::erase_if(speakers_, [&](const auto& entry) { return entry.first != *slot && entry.second == speaker; });
    speakers_[*slot] = speaker;
    speaker->setIndex(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t index, bool clearCurrentSegment) {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= config_.numSpeakers) return nullptr;
    // Applies even when no speaker sits in the slot, since slot states exist independently of
    // speakers. Without the flag, a run in progress goes on for whoever occupies the slot next.
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(index)] = SegmentScratch{};
    const auto found = speakers_.find(index);
    if (found == speakers_.end()) return nullptr;
    // Takes over the timeline's share before the entry is erased, so the returned speaker stays
    // alive with its segments.
    auto speaker = std::move(found->second);
    speakers_.erase(found);
    return speaker;
}

}  // namespace sonwright
