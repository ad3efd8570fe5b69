#pragma once
// The streaming diarizer's in-memory speaker database: known speakers by id, and the online
// clustering that joins each new embedding to its closest speaker (refining that speaker when
// near enough) or creates a speaker with the next decimal id ("1", "2", …; never handed out
// twice), plus enrolment of known speakers, search, and maintenance (permanence, merging,
// removal, reassigning history entries, statistics).
//
//     SpeakerManager database({.speakerThreshold = 0.84f, .embeddingThreshold = 0.56f,
//                              .minSpeechDuration = 1.0f, .minEmbeddingUpdateDuration = 2.0f});
//     if (auto speaker = database.assignSpeaker(embedding, 3.2f)) use(speaker->id());
//
// A value: copies are independent databases and every changing operation changes only the
// instance it is called on. It holds no lock: the owner makes one call at a time. Distances
// are cosine distances (SpeakerUtilities::cosineDistance); the thresholds are public and take
// effect from the next call. The map is a hash map whose visiting order is not defined; only
// ties depend on it (the first visited wins). Speakers handed out are copies. Nothing throws:
// refusals show as absent results and log lines under the category "SpeakerManager". Times
// come from the clock given at construction (the system clock by default).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Clock.hpp"
#include "sonwright/diarizer/clustering/RawEmbedding.hpp"
#include "sonwright/diarizer/clustering/Speaker.hpp"
#include "sonwright/diarizer/clustering/SpeakerInitializationMode.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

class SpeakerManager {
public:
    using TimePoint = platform::Clock::TimePoint;
    using Predicate = std::function<bool(const Speaker&)>;

    // The only embedding length that assignSpeaker and initializeKnownSpeakers accept.
    static constexpr std::size_t embeddingSize = 256;

    struct Thresholds {
        // An embedding joins its closest speaker below this distance.
        float speakerThreshold;
        // A joining embedding also refines the speaker's main embedding below this distance.
        float embeddingThreshold;
        // Seconds: the least speech behind an embedding that creates a new speaker.
        float minSpeechDuration;
        // Seconds; kept for callers, no rule of the database reads it.
        float minEmbeddingUpdateDuration;
    };

    // The values of upsertSpeaker's long form; absent dates mean now.
    struct SpeakerFields {
        std::string id;
        // The id when absent on insert; unchanged when absent on update.
        std::optional<std::string> name;
        std::vector<float> currentEmbedding;
        float duration = 0.0f;
        std::vector<RawEmbedding> rawEmbeddings;
        std::int64_t updateCount = 1;
        std::optional<TimePoint> createdAt;
        std::optional<TimePoint> updatedAt;
        bool isPermanent = false;
    };

    struct SpeakerMatch {
        std::string id;
        float distance;
    };

    struct ClosestMatch {
        std::optional<std::string> id;
        float distance;
    };

    struct MergeablePair {
        std::string speakerToMerge;
        std::string destination;
    };

    struct GlobalStats {
        std::int64_t totalSpeakers = 0;
        // Seconds.
        float totalDuration = 0.0f;
        // Average update count / 10, at most 1.
        float averageConfidence = 0.0f;
        std::int64_t speakersWithHistory = 0;
    };

    explicit SpeakerManager(const Thresholds& thresholds, std::shared_ptr<const platform::Clock> clock = nullptr);

    float speakerThreshold;
    float embeddingThreshold;
    float minSpeechDuration;
    float minEmbeddingUpdateDuration;

    // --- Online clustering and search ---

    // Joins a 256-value embedding to the closest speaker when nearer than the threshold (the
    // argument, else the field): below embeddingThreshold the speaker's main embedding moves
    // towards it with weight 0.1 and it joins the history; otherwise only the duration grows.
    // Else, with at least minSpeechDuration seconds, creates the speaker with the next id, named
    // `newName` or "Speaker <id>". Returns the speaker as it now stands, or nullopt (no change)
    // for another length, a NaN or infinite value or duration, too little speech, or when no id
    // is left. `confidence` is accepted and not used.
    std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration,
                                         float confidence = 1.0f, std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);

    // The closest speaker when its distance is at most the threshold (inclusive); otherwise no
    // id and +infinity. The embedding is used as given.
    ClosestMatch findSpeaker(std::span<const float> embedding,
                             std::optional<float> speakerThreshold = std::nullopt) const;
    // Every speaker at most the threshold away, nearest first (ties in visiting order).
    std::vector<SpeakerMatch> findMatchingSpeakers(std::span<const float> embedding,
                                                   std::optional<float> speakerThreshold = std::nullopt) const;
    // The ids of the speakers the predicate holds for, in visiting order.
    std::vector<std::string> findSpeakers(const Predicate& predicate) const;

    // --- Loading and replacing speakers ---

    // Inserts a speaker (its embedding normalised; a numeric id raises the counters so that
    // assignSpeaker never hands it out) or updates the held one in place (the embedding as
    // given; createdAt kept; the name only when given; permanence can be set, not cleared).
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const SpeakerFields& fields);

    // Loads known speakers in order, as they are (no normalising, no trimming); speakers whose
    // embedding is not 256 values are skipped. `mode` says what happens to a held id; a held
    // permanent speaker is not merged into or overwritten when `preserveIfPermanent`.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);

    // Empties the database, or keeps only the permanent speakers; the counters restart above
    // the highest kept numeric id.
    void reset(bool keepIfPermanent);

    // --- Queries ---

    bool hasSpeaker(const std::string& id) const { return speakers_.contains(id); }
    std::int64_t speakerCount() const { return static_cast<std::int64_t>(speakers_.size()); }
    // All ids, ascending by code point ("10" before "2").
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    // The sorted ids, as speakerIds.
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
    std::unordered_map<std::string, Speaker> getAllSpeakers() const { return speakers_; }
    // In visiting order.
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    // The map itself, for the diarizer's snapshot.
    const std::unordered_map<std::string, Speaker>& speakerDatabase() const { return speakers_; }

    // --- Maintenance ---

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();

    // The destination absorbs the source (Speaker::mergeWith, named `mergedName` when given)
    // and the source leaves the database. Silently nothing for equal ids, an unknown id, or a
    // permanent source when `stopIfPermanent`.
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);

    // Every pair of speakers nearer than the threshold (the argument, else the field), in
    // visiting order; the later speaker goes into the earlier one unless the later is
    // permanent. With `excludeIfBothPermanent`, two permanent speakers are never paired.
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                  bool excludeIfBothPermanent = true) const;

    void removeSpeaker(const std::string& id, bool keepIfPermanent);
    // Removes the speakers last updated strictly before `cutoff` (permanent ones kept when asked).
    void removeSpeakersInactive(TimePoint cutoff, bool keepIfPermanent);
    // The same for the speakers not updated within the last `seconds`.
    void removeSpeakersInactiveFor(double seconds, bool keepIfPermanent);
    // Removes the speakers the predicate holds for; the predicate sees every speaker once and
    // must not change this database.
    void removeSpeakers(const Predicate& predicate, bool keepIfPermanent = true);

    // Moves the first history entry of `segmentId` from one speaker's history to the end of the
    // other's; nothing else changes. False with a warning for an unknown speaker or segment, or
    // when both ids are the same speaker.
    bool reassignSegment(const std::string& segmentId, const std::string& fromId, const std::string& toId);

    // Logs one summary line; (0, 0, 0, 0) without a line for an empty database.
    GlobalStats getGlobalSpeakerStats() const;

private:
    ClosestMatch findClosestSpeaker(std::span<const float> embedding) const;
    void updateExistingSpeaker(const std::string& id, std::span<const float> embedding, float duration,
                               float distance);
    // Raises highestSpeakerId to `value` and keeps nextSpeakerId above it.
    void raiseCounters(std::int64_t value);
    std::optional<Speaker> createSpeaker(std::span<const float> embedding, float speechDuration, float distance,
                                         const std::optional<std::string>& newName);

    AppLogger logger_{"SpeakerManager"};
    std::shared_ptr<const platform::Clock> clock_;
    std::unordered_map<std::string, Speaker> speakers_;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace sonwright
