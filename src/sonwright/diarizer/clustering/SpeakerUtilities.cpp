/*
 * Measures how far apart voice embeddings are and turns those distances, together with speech
 * durations, into decisions and new speaker data. cosineDistance feeds findClosestSpeaker, and
 * shouldAssignSpeaker judges a distance its caller already has. Code that creates a speaker or
 * takes in a segment first runs the shared quality check and only then normalises, because scaling
 * to unit length would hide a tiny vector. Histories are taken by value and handed back changed,
 * so a caller has to store the result. Refusals are returned as infinity, an absent value or a
 * failure reason, not thrown.
 */
#include "sonwright/diarizer/clustering/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sonwright/diarizer/clustering/EmbeddingHistory.hpp"
#include "sonwright/diarizer/clustering/EmbeddingMath.hpp"
#include "sonwright/diarizer/core/VDSPOperations.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float qualityMagnitude = 0.1f;
// Below this distance a segment belongs to its speaker whatever its duration.
constexpr float veryHighConfidenceDistance = 0.2f;
// Sums of squares this close to 1 are taken as unit vectors.
constexpr float unitTolerance = 0.001f;

// Built on the first call, so code that runs during static initialisation can log as well; the
// language makes that first construction thread-safe.
const AppLogger& speakerUtilitiesLogger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

bool isValid(std::span<const float> embedding) {
    return SpeakerUtilities::validateEmbedding(embedding, qualityMagnitude);
}

}  // namespace

// The parameter has been moved from by the time the name is built, hence this->id. That relies on
// the id member being declared before name, since members initialise in declaration order. Id "7"
// without a name gives "Speaker 7".
SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, TimePoint createdAt, TimePoint updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// The result lies in 0 to 2 for comparable vectors and is infinity otherwise, so a failed
// comparison can never pass a "less than" test against a threshold.
float SpeakerUtilities::cosineDistance(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || a.size() != b.size()) {
        speakerUtilitiesLogger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const auto sums = EmbeddingMath::sums(a, b);
    // Written as negated comparisons so that a NaN sum, which is not greater than zero, also
    // leaves here.
    if (!(sums.squaresA > 0.0f) || !(sums.squaresB > 0.0f)) {
        speakerUtilitiesLogger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    // For vectors already near unit length the dot product serves as the similarity, which saves
    // two square roots and a division at the cost of an error of about 0.1%.
    const bool unitLength =
        std::fabs(sums.squaresA - 1.0f) <= unitTolerance && std::fabs(sums.squaresB - 1.0f) <= unitTolerance;
    const float similarity = unitLength ? sums.dot : sums.dot / (std::sqrt(sums.squaresA) * std::sqrt(sums.squaresB));
    // A NaN similarity fails this comparison too and becomes the largest distance. The clamp below
    // absorbs overshoot: a similarity of 1.0005 gives distance 0, not a negative one.
    if (!(similarity > -1.0f)) return 2.0f;
    return 1.0f - std::min(similarity, 1.0f);
}

bool SpeakerUtilities::validateEmbedding(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        speakerUtilitiesLogger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(EmbeddingMath::sumOfSquares(embedding));
    // A NaN value makes the magnitude NaN and is refused here, logged as low magnitude. An
    // infinite value passes this test and is caught by the scan that follows.
    if (!(magnitude > minMagnitude)) {
        speakerUtilitiesLogger().warning("Low magnitude embedding: " + NumberText::shortest(magnitude));
        return false;
    }
    if (!std::all_of(embedding.begin(), embedding.end(), [](float value) { return std::isfinite(value); })) {
        speakerUtilitiesLogger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                         const AssignmentConfig& config) {
    const float confidence = 1.0f - distance;
    const bool longEnoughToUpdate = duration >= config.minSpeakerDuration;
    if (distance < veryHighConfidenceDistance) {
        return {true, longEnoughToUpdate, confidence, "Very high confidence match"};
    }
    if (distance < config.maxDistanceForAssignment) {
        if (duration >= config.minSegmentDuration) {
            return {true, longEnoughToUpdate && distance <= config.maxDistanceForUpdate, confidence,
                    "Sufficient confidence and duration"};
        }
        return {false, false, confidence, "Duration too short"};
    }
    return {false, false, confidence, "Distance too far"};
}

// Applies no threshold, so the caller must judge the returned distance. The strict comparison
// keeps the first of equal candidates and never picks one at infinity; with no usable candidate
// the speaker is absent and the distance infinite.
SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(std::span<const float> embedding,
                                                                      std::span<const Speaker> candidates) {
    const Speaker* chosen = nullptr;
    float best = infinity;
    for (const auto& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        if (distance < best) {
            chosen = &candidate;
            best = distance;
        }
    }
    return {chosen ? std::optional<Speaker>(*chosen) : std::nullopt, best};
}

SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(const std::string& id,
                                                                const std::optional<std::string>& name, float duration,
                                                                std::span<const float> embedding,
                                                                const AssignmentConfig& config,
                                                                const platform::Clock& clock) {
    // The negated form also refuses a NaN duration.
    if (!(config.minSpeakerDuration <= duration)) {
        return SpeakerCreationFailure{"Duration " + NumberText::shortest(duration) + " < minimum " +
                                      NumberText::shortest(config.minSpeakerDuration)};
    }
    if (!isValid(embedding)) return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    // One clock reading serves both dates, so a new speaker starts with equal creation and update
    // times.
    const TimePoint now = clock.now();
    return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                       float duration, std::span<const float> embedding,
                                                       const AssignmentConfig& config, const platform::Clock& clock) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config, clock);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        speakerUtilitiesLogger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    auto& params = std::get<SpeakerCreationParams>(result);
    return Speaker({.id = std::move(params.id),
                    .name = std::move(params.name),
                    .currentEmbedding = std::move(params.embedding),
                    .duration = params.duration,
                    .createdAt = params.createdAt,
                    .updatedAt = params.updatedAt},
                   clock);
}

// Alpha is the weight of the current embedding. With alpha 0.9, current (1, 0) and new (0, 2), the
// blend is (0.9, 0.1) and the result about (0.994, 0.110). Only the new embedding gets the quality
// check; the current one need only be non-empty and of equal length.
std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(std::span<const float> current,
                                                                    std::span<const float> newEmbedding, float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() || !isValid(newEmbedding)) {
        speakerUtilitiesLogger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    // Both sides are normalised first so that alpha alone sets their weights, not their lengths.
    // The blend is normalised again because mixing unit vectors of different directions shortens
    // them.
    const auto currentUnit = VDSPOperations::l2Normalize(current);
    const auto newUnit = VDSPOperations::l2Normalize(newEmbedding);
    std::vector<float> blended(current.size());
    for (std::size_t i = 0; i < blended.size(); ++i) blended[i] = alpha * currentUnit[i] + (1.0f - alpha) * newUnit[i];
    return VDSPOperations::l2Normalize(blended);
}

// On refusal the history passed in is not returned, so a caller that moved its list into the call
// loses it.
std::optional<SpeakerUtilities::RawEmbeddingAddition> SpeakerUtilities::addRawEmbedding(
    std::vector<RawEmbedding> rawEmbeddings, const std::string& segmentId, std::span<const float> embedding,
    TimePoint timestamp, std::int64_t maxCapacity) {
    if (!isValid(embedding)) {
        speakerUtilitiesLogger().warning("Invalid embedding for segment " + segmentId);
        return std::nullopt;
    }
    RawEmbedding record(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    const std::size_t before = EmbeddingHistory::appendCapped(rawEmbeddings, std::move(record), maxCapacity);
    return RawEmbeddingAddition{std::move(rawEmbeddings), before > 1};
}

SpeakerUtilities::RawEmbeddingRemoval SpeakerUtilities::removeRawEmbedding(std::vector<RawEmbedding> rawEmbeddings,
                                                                           const std::string& segmentId) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& record) { return record.segmentId == segmentId; });
    if (found == rawEmbeddings.end()) return {std::move(rawEmbeddings), std::nullopt, false};
    // Taken out before the erase, which would destroy or overwrite the record.
    RawEmbedding removed = std::move(*found);
    rawEmbeddings.erase(found);
    // Read before the return statement, whose braces are evaluated left to right: by the third
    // value the list has already been moved from.
    const bool remaining = !rawEmbeddings.empty();
    return {std::move(rawEmbeddings), std::move(removed), remaining};
}

// All refusals come before the history is touched. The new main embedding is itself optional: if
// the current one is empty or of another length it is absent, yet the history and duration in the
// result still grow.
std::optional<SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    std::span<const float> currentMainEmbedding, std::vector<RawEmbedding> currentRawEmbeddings, float currentDuration,
    float segmentDuration, std::span<const float> segmentEmbedding, const std::string& segmentId, float alpha,
    float minSegmentDuration, const platform::Clock& clock) {
    if (!(minSegmentDuration <= segmentDuration)) return std::nullopt;
    if (!isValid(segmentEmbedding)) return std::nullopt;
    const auto normalized = VDSPOperations::l2Normalize(segmentEmbedding);
    const TimePoint timestamp = clock.now();
    if (!isValid(normalized)) {
        speakerUtilitiesLogger().warning("Invalid embedding for segment " + segmentId);
        return std::nullopt;
    }
    const std::size_t before = EmbeddingHistory::appendCapped(
        currentRawEmbeddings, RawEmbedding(segmentId, normalized, timestamp), EmbeddingHistory::capacity);
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, normalized, alpha),
                               std::move(currentRawEmbeddings), currentDuration + segmentDuration, before > 1};
}

SpeakerUtilities::MergedSpeakers SpeakerUtilities::mergeSpeakers(std::vector<RawEmbedding> speaker1Raw,
                                                                 float speaker1Duration,
                                                                 const std::vector<RawEmbedding>& speaker2Raw,
                                                                 float speaker2Duration, std::int64_t maxCapacity) {
    // The mean covers only the records kept within the capacity, whereas the durations are added
    // in full. It must be computed before the list is moved into the result.
    auto kept = EmbeddingHistory::merged(std::move(speaker1Raw), speaker2Raw, maxCapacity);
    auto mean = EmbeddingHistory::normalizedMean(kept, [](const RawEmbedding& record) -> const auto& {
        return record.embedding;
    });
    return {std::move(kept), speaker1Duration + speaker2Duration, std::move(mean)};
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
    // The explicit reference return type lets the averaging read each vector in place; a plain
    // lambda would return a copy per element.
    return EmbeddingHistory::normalizedMean(embeddings,
                                            [](const std::vector<float>& embedding) -> const auto& { return embedding; });
}

}  // namespace sonwright
