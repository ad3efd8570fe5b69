#pragma once
// The frame-probability timeline of the end-to-end neural diarizers. A diarizer hands it,
// chunk by chunk, per-frame speaker probabilities (frame-major: slot s of frame f at
// f x numSpeakers + s), split into finalized frames the model will not revise and tentative
// frames the next chunk may revise. Per slot the timeline turns them into segments by
// hysteresis (a run starts above onsetThreshold and lasts while values stay at or above
// offsetThreshold), pads each run, drops runs shorter than minFramesOn and bridges gaps of
// at most minFramesOff frames. Each step returns the segments that became final and the
// complete provisional picture; with storeSegments the segments also go to one
// DiarizerSpeaker per slot.
//
//     DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
//     auto update = timeline.addPredictions(finalized, tentative);  // per model step
//     timeline.finalize();                                            // at the end of the stream
//
// Snapshots save and restore the whole state (for speaker enrollment: snapshot, run the
// voice sample, then name the winning slot or roll back); speaker slots can be filled,
// replaced and emptied.
//
// Any thread may call any operation: each holds the timeline's lock for its whole duration,
// so ingestion, resets, snapshots and queries are atomic with respect to one another. While
// holding it the timeline takes one speaker's lock at a time (timeline first, speaker
// second); no lock is held while a caller's predicate runs. Values handed out are copies;
// speaker objects are shared and stay usable through their own lock.
//
// Errors: DiarizerTimelineError, raised before anything changes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonwright/diarizer/core/DiarizerChunkResult.hpp"
#include "sonwright/diarizer/core/DiarizerSegment.hpp"
#include "sonwright/diarizer/core/DiarizerSpeaker.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineConfig.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineUpdate.hpp"

namespace sonwright {

class DiarizerTimeline {
public:
    using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

    // The segmentation state of one slot after the last finalized frame.
    struct SegmentScratch {
        static constexpr std::int64_t unset = INT64_MIN;
        // Inside a speech run.
        bool speaking = false;
        // A closed run (or runs) waits as the pending segment.
        bool hasSegment = false;
        // Start of the pending segment, or of the run when there is none; end of the pending one.
        std::int64_t startFrame = unset;
        std::int64_t endFrame = unset;
        // Evaluated values and frames of the pending segment's speech.
        float activitySum = 0.0f;
        std::int64_t activeFrameCount = 0;
        // Padded start, evaluated values and frames of the current run.
        std::int64_t unmergedStartFrame = unset;
        float unmergedActivitySum = 0.0f;
        std::int64_t unmergedActiveFrameCount = 0;

        bool operator==(const SegmentScratch&) const = default;
    };

    // Names of speaker-keeping policies for callers; the resets take a flag or a predicate.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    // The whole state at one moment; an independent value that may be restored any number of
    // times. The slot states are the timeline's own and not readable here.
    class Snapshot {
    public:
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;

        bool operator==(const Snapshot&) const = default;

    private:
        friend class DiarizerTimeline;
        std::vector<SegmentScratch> scratches;
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // An empty timeline. Throws DiarizerTimelineError (invalidConfiguration) when
    // config.validate() does.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // A timeline that has ingested these predictions in one step from frame 0 (as rebuild()
    // does), finalized when `isComplete`. Throws DiarizerTimelineError for a bad configuration
    // or arrays that do not hold whole frames.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    // Restores a snapshot under `config` (not compared with the snapshot's origin): its
    // predictions, cursor and slot states, and with storeSegments new speaker objects (fresh
    // ids) made from its speaker entries. Throws DiarizerTimelineError (mismatchedSnapshot)
    // when the snapshot does not fit the configuration's slots, or does not hold whole frames.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot);

    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    // Never changes; read without the lock.
    const DiarizerTimelineConfig& config() const { return config_; }
    std::int64_t speakerCapacity() const { return config_.numSpeakers; }

    // Copies of the stored finalized predictions (the newest maxStoredFrames frames before the
    // cursor) and of the latest tentative ones (the frames from the cursor on).
    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    // Frames finalized since the last reset, trimmed ones included.
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    // A copy of the slot map; the speaker objects are shared.
    SpeakerMap speakers() const;
    // Some speaker holds a segment: audio was diarized since the last reset.
    bool hasSegments() const;
    // Seconds.
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;

    // One ingestion step: the finalized frames continue at the cursor, the tentative ones
    // replace the previous step's. Throws DiarizerTimelineError (misaligned…) when an array
    // does not hold whole frames; nothing changes then.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    // The same for a chunk the caller built; its startFrame is not consulted (frames are
    // numbered by the cursor), and both frame counts must match their arrays.
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    // Replaces the whole history by these predictions from frame 0 (after a reset keeping
    // the speakers or not), finalized when `isComplete`; returns that single step's update.
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   bool keepingSpeakers, bool isComplete);
    // Ends the stream: the tentative frames count as finalized and every speaker's tentative
    // segments move to the end of its finalized list as they are.
    void finalize();

    // Empties predictions, cursor and slot states. Keeping the speakers empties their
    // segments and keeps their slots, ids and names; otherwise all are removed.
    void reset(bool keepingSpeakers);
    // The same, keeping exactly the speakers `keep` accepts. `keep` runs without the lock
    // held and may read the timeline; an exception from it reaches the caller with nothing
    // changed.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep);

    Snapshot takeSnapshot() const;
    // Puts predictions, cursor and slot states back as the snapshot holds them. Speakers still
    // in a slot the snapshot has an entry for stay the same objects and take back the entry's
    // segments, and its name too unless `keepingSpeakers`; entries for empty slots are
    // ignored. Without `keepingSpeakers` the speakers of slots the snapshot has no entry for
    // are removed. Throws DiarizerTimelineError (mismatchedSnapshot) as the restoring
    // constructor does, changing nothing.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);

    // Names the speaker of slot `index` (absent: the lowest free slot), creating it there when
    // the slot is empty; an absent name clears it. Null when no slot is free or the index is
    // outside 0..numSpeakers-1. Segments and slot states do not change.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name, std::optional<std::int64_t> index);
    // Puts `speaker` in slot `index` (absent: the lowest free slot), replacing the one there
    // (and taking it out of another slot it occupied), and sets its index. With
    // `transferCurrentSegment` the slot's state is kept, so a run in progress continues for
    // the new speaker, which also takes over the previous speaker's segment of that run;
    // without it the slot starts fresh. Null, with no change, for a null speaker, no free slot
    // or an index out of range.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<std::int64_t> index, bool transferCurrentSegment);
    // Takes the speaker out of slot `index` and returns it (null when the slot was empty);
    // with `clearCurrentSegment` the slot also starts fresh. An index out of range changes
    // nothing.
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t index, bool clearCurrentSegment);

    // The stored finalized value of `speaker` in absolute `frame`; NaN when that frame is not
    // stored (at or after the cursor, or trimmed) or the slot is out of range.
    float probability(std::int64_t speaker, std::int64_t frame) const;
    // The tentative value of `speaker` in absolute `frame`; NaN outside the tentative frames.
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

private:
    using Segments = std::vector<DiarizerSegment>;

    // The workers below expect mutex_ to be held.
    void updateSegments(std::span<const float> predictions, bool isFinalized, bool addTrailingTentative,
                        Segments& finalizedOut, Segments& tentativeOut);
    void emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, float activitySum,
              std::int64_t activeFrameCount, bool isFinalized, Segments& finalizedOut, Segments& tentativeOut);
    void trimPredictions();
    void verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const;
    void verifySnapshot(const Snapshot& snapshot) const;
    DiarizerTimelineUpdate addChunkUnlocked(const DiarizerChunkResult& chunk);
    DiarizerTimelineUpdate rebuildUnlocked(std::vector<float> finalizedPredictions,
                                           std::vector<float> tentativePredictions, bool keepingSpeakers,
                                           bool isComplete);
    void finalizeUnlocked();
    void resetUnlocked(bool keepingSpeakers);
    void clearHistoryUnlocked();
    std::optional<std::int64_t> chooseSlotUnlocked(std::optional<std::int64_t> index) const;
    std::int64_t framesIn(std::size_t values) const;

    const DiarizerTimelineConfig config_;
    mutable std::mutex mutex_;
    SpeakerMap speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace sonwright
