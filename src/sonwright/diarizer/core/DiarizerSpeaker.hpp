#pragma once
// One speaker slot's occupant in a DiarizerTimeline: an identity, an optional user-given name,
// the slot it sits in, and the segments the timeline emitted for it (finalized and tentative,
// each list in the order appended; lists never reorder).
//
//     auto speaker = timeline.upsertSpeaker("Kestrel", std::nullopt);
//     speaker->description();          // "Kestrel"
//     speaker->finalizedSegments();    // a copy
//
// Shared (std::shared_ptr) between the timeline and its callers, and safe from any thread:
// each operation holds the speaker's own lock for its whole duration and never calls out
// while holding it. The timeline takes a speaker's lock only while holding its own (timeline
// first, speaker second); a speaker never calls the timeline. A speaker the timeline has let
// go of stays valid; the timeline just stops updating it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sonwright/diarizer/core/DiarizerSegment.hpp"

namespace sonwright {

class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;

        // Segments compare by span and slot (DiarizerSegment's equality).
        bool operator==(const Snapshot&) const = default;
    };

    // Both lists empty.
    DiarizerSpeaker(std::string id, std::int64_t index, std::optional<std::string> name = std::nullopt);
    // A fresh random id; slot, name and both lists from the snapshot.
    explicit DiarizerSpeaker(const Snapshot& snapshot);

    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    // Upper-case UUID text (or the id given), fixed for the object's life.
    const std::string& id() const { return id_; }

    std::optional<std::string> name() const;
    void setName(std::optional<std::string> name);
    std::int64_t index() const;
    void setIndex(std::int64_t index);
    std::vector<DiarizerSegment> finalizedSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name when there is one, otherwise "Speaker " and the slot.
    std::string description() const;
    bool hasSegments() const;
    std::int64_t segmentCount() const;
    std::int64_t finalizedSegmentCount() const;
    std::int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    // Sums of duration (seconds) and of length (frames) over both lists or one.
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    // Sets or (with no name) clears the name.
    void rename(std::optional<std::string> name);
    // Moves the speaker to another slot; its segments keep their speakerIndex.
    void reassign(std::int64_t slot);
    // Appends the tentative list to the finalized one and empties it; the moved segments keep
    // isFinalized false.
    void finalize();
    // Empties both lists; id, name and slot stay.
    void reset();
    // Slot and both lists from the snapshot, and the name too unless `keepingName`.
    void rollback(const Snapshot& snapshot, bool keepingName);
    // Name, slot and both lists, read in one step.
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);
    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    // To the finalized list when the segment is finalized, else to the tentative list.
    void append(DiarizerSegment segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, or when there is none the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes and returns lastSegment() when `predicate` accepts it; otherwise nothing. The
    // predicate runs without the lock held (it may call this speaker); the segment is removed
    // only if it is still the last one then, otherwise the new last segment is asked about.
    // An exception from the predicate reaches the caller with nothing removed.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    std::optional<DiarizerSegment> popLastUnlocked();

    const std::string id_;
    mutable std::mutex mutex_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

}  // namespace sonwright
