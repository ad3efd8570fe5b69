#pragma once
// The measure and the rules of the speaker database, as static operations for callers that
// keep their own speaker records: the cosine distance between embeddings, the quality check
// of an embedding, whether a segment belongs to a known speaker and may refine it, creating
// a speaker from its first segment, the moving-average update of a main embedding, bounded
// histories of individual embeddings, merging two histories and averaging embeddings.
//
//     const auto decision = SpeakerUtilities::shouldAssignSpeaker(distance, 5.0f, AssignmentConfig::current);
//
// Embeddings are 32-bit float vectors of any length (256 in this library). Normalising
// divides by max(norm, 1e-12). Wherever an operation checks an embedding on its own account
// it uses validateEmbedding with the minimum magnitude 0.1. Nothing throws: a refusal is an
// absent result or a failure, with a log line under the category "SpeakerUtilities" where
// stated. Stateless apart from the clock (the system clock unless one is given); any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/Clock.hpp"
#include "sonwright/diarizer/clustering/AssignmentConfig.hpp"
#include "sonwright/diarizer/clustering/RawEmbedding.hpp"
#include "sonwright/diarizer/clustering/Speaker.hpp"

namespace sonwright {

struct AssignmentDecision {
    bool shouldAssign = false;
    bool shouldUpdate = false;
    // 1 - distance.
    float confidence = 0.0f;
    // "Very high confidence match", "Sufficient confidence and duration", "Duration too short"
    // or "Distance too far".
    std::string reason;

    bool operator==(const AssignmentDecision&) const = default;
};

struct SpeakerCreationParams {
    using TimePoint = platform::Clock::TimePoint;

    // `name` defaults to "Speaker " followed by the id; the other values are stored as given.
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                          TimePoint createdAt, TimePoint updatedAt);

    std::string id;
    std::string name;
    // Seconds.
    float duration;
    std::vector<float> embedding;
    TimePoint createdAt;
    TimePoint updatedAt;
};

struct SpeakerCreationFailure {
    std::string reason;
};

// Either the values of the speaker to create or why none may be created.
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
    // Absent when the moving-average update refused the embeddings.
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    // Seconds.
    float updatedDuration = 0.0f;
    bool shouldRecalculate = false;
};

struct SpeakerUtilities {
    SpeakerUtilities() = delete;

    using TimePoint = platform::Clock::TimePoint;

    struct ClosestSpeaker {
        std::optional<Speaker> speaker;
        float distance;
    };

    struct RawEmbeddingAddition {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate = false;
    };

    struct RawEmbeddingRemoval {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate = false;
    };

    struct MergedSpeakers {
        std::vector<RawEmbedding> mergedRaw;
        // Seconds.
        float mergedDuration = 0.0f;
        std::optional<std::vector<float>> newMainEmbedding;
    };

    // The cosine distance, 1 - cos(a, b), in [0, 2]: 0 for equal directions, 2 for opposite
    // ones. +infinity for an invalid pair: `a` empty or the lengths differ (error line), or a
    // zero magnitude (warning). Vectors already of unit length (sum of squares within 0.001 of
    // 1) are not divided by their norms.
    static float cosineDistance(std::span<const float> a, std::span<const float> b);

    // False for an empty embedding (error line), a magnitude not above `minMagnitude`
    // (warning; NaN counts as such) or a value that is infinite or NaN (error line).
    static bool validateEmbedding(std::span<const float> embedding, float minMagnitude);

    // The first rule that matches decides: distance < 0.2 assigns whatever the duration
    // (updating from minSpeakerDuration on); distance < maxDistanceForAssignment with at
    // least minSegmentDuration assigns (updating from minSpeakerDuration on and up to
    // maxDistanceForUpdate); otherwise "Duration too short" when near enough, else "Distance
    // too far".
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);

    // The first candidate with the smallest distance to `embedding` and that distance; no
    // speaker and +infinity when there is no candidate or every distance is +infinity.
    static ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, std::span<const Speaker> candidates);

    // Fails with "Duration <d> < minimum <m>" below minSpeakerDuration and with "Invalid
    // embedding: failed quality checks" for an embedding that fails validation; otherwise the
    // values with the normalised embedding, both dates now and the name "Speaker <id>" when
    // none is given.
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                                         float duration, std::span<const float> embedding,
                                                         const AssignmentConfig& config,
                                                         const platform::Clock& clock = platform::SystemClock());

    // The speaker validateSpeakerCreation allows, or nullopt with the error line "Failed to
    // create speaker: " and the reason.
    static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                float duration, std::span<const float> embedding,
                                                const AssignmentConfig& config,
                                                const platform::Clock& clock = platform::SystemClock());

    // normalise(alpha x normalise(current) + (1 - alpha) x normalise(newEmbedding)); nullopt
    // with an error line when `current` is empty, the lengths differ or `newEmbedding` fails
    // validation.
    static std::optional<std::vector<float>> updateEmbedding(std::span<const float> current,
                                                             std::span<const float> newEmbedding, float alpha);

    // Appends a record of the normalised embedding, first removing the front entry when
    // `rawEmbeddings` holds `maxCapacity` or more (a capacity below 1 counts as 1);
    // shouldRecalculate when at least two entries were there before. Nullopt with a warning
    // when the embedding fails validation.
    static std::optional<RawEmbeddingAddition> addRawEmbedding(std::vector<RawEmbedding> rawEmbeddings,
                                                               const std::string& segmentId,
                                                               std::span<const float> embedding, TimePoint timestamp,
                                                               std::int64_t maxCapacity);

    // Removes the first entry of `segmentId`; shouldRecalculate when entries remain. Logs
    // nothing.
    static RawEmbeddingRemoval removeRawEmbedding(std::vector<RawEmbedding> rawEmbeddings,
                                                  const std::string& segmentId);

    // One segment folded into a speaker's values (history capped at 50). Nullopt when the
    // segment is shorter than `minSegmentDuration` or its embedding fails validation.
    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
        std::span<const float> currentMainEmbedding, std::vector<RawEmbedding> currentRawEmbeddings,
        float currentDuration, float segmentDuration, std::span<const float> segmentEmbedding,
        const std::string& segmentId, float alpha, float minSegmentDuration,
        const platform::Clock& clock = platform::SystemClock());

    // speaker1Raw followed by speaker2Raw, or its `maxCapacity` newest entries, newest first,
    // when more (a negative capacity counts as 0); the durations added; the average of the
    // kept embeddings.
    static MergedSpeakers mergeSpeakers(std::vector<RawEmbedding> speaker1Raw, float speaker1Duration,
                                        const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                        std::int64_t maxCapacity);

    // The normalised mean of the embeddings of the first one's length (others are skipped);
    // nullopt for no embeddings or an empty first one.
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
};

}  // namespace sonwright
