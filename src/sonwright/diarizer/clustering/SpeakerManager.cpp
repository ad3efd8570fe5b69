/*
 * Keeps the known speakers by id and decides for each incoming embedding whether it belongs to one
 * of them, founds a new speaker or is turned away. assignSpeaker validates and normalises, asks
 * findClosestSpeaker for the nearest main embedding, then hands over to updateExistingSpeaker or
 * createSpeaker. Loading, merging and removal work on the same map. Two counters go with it, the
 * highest number seen and the next to hand out; code that inserts a speaker under a numeric id
 * must raise both, or createSpeaker could reuse the id and replace that speaker. Queries return
 * copies.
 */
#include "sonwright/diarizer/clustering/SpeakerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/TemporaryFile.hpp"
#include "sonwright/diarizer/clustering/EmbeddingMath.hpp"
#include "sonwright/diarizer/clustering/SpeakerIds.hpp"
#include "sonwright/diarizer/clustering/SpeakerUtilities.hpp"
#include "sonwright/diarizer/core/VDSPOperations.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// Starting value of a search for the smallest distance, and the distance reported when nothing
// matches; every finite distance is below it.
constexpr float noDistance = std::numeric_limits<float>::infinity();
constexpr std::int64_t largestId = std::numeric_limits<std::int64_t>::max();
// The weight the old main embedding keeps when a near embedding refines it.
constexpr float refinementAlpha = 0.9f;

bool allFinite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); });
}

// Stops at the largest value instead of overflowing. createSpeaker takes a next id of that value
// as the sign that the numbers are used up.
std::int64_t successor(std::int64_t value) { return value == largestId ? largestId : value + 1; }

// `time` - `seconds`, held within the clock's range. Ages that fit the clock's ticks are
// subtracted exactly, so that a speaker updated exactly that long ago sits at the cutoff.
platform::Clock::TimePoint timeBefore(platform::Clock::TimePoint time, double seconds) {
    using TimePoint = platform::Clock::TimePoint;
    using Seconds = std::chrono::duration<double>;
    const double range = std::chrono::duration_cast<Seconds>(TimePoint::duration::max()).count();
    // Half the range leaves a wide margin, so the conversion to ticks cannot overflow however the
    // double was rounded. Larger and infinite ages fail the test and are handled in floating point
    // below.
    if (std::fabs(seconds) < 0.5 * range) {
        const auto age = std::chrono::round<TimePoint::duration>(Seconds(seconds));
        TimePoint::rep ticks = 0;
        // The builtin returns true on overflow. Taking away a positive age can only fall below the
        // range and a negative one only rise above it, which decides the end to return.
        if (!__builtin_sub_overflow(time.time_since_epoch().count(), age.count(), &ticks)) {
            return TimePoint(TimePoint::duration(ticks));
        }
        return seconds > 0 ? TimePoint::min() : TimePoint::max();
    }
    // So large an age is computed in double, where single ticks are lost. Both range checks must
    // come before the cast, since converting an out-of-range double to an integer is undefined. An
    // infinite age ends at one of the two limits.
    const double cutoff = std::chrono::duration_cast<Seconds>(time.time_since_epoch()).count() - seconds;
    if (cutoff <= -range) return TimePoint::min();
    if (cutoff >= range) return TimePoint::max();
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Seconds(cutoff)));
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
    // std::string compares bytes, which for UTF-8 is code point order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

// The thresholds are copied, and a null clock is replaced by the system clock, so later code can
// dereference `clock_` without checking.
SpeakerManager::SpeakerManager(const Thresholds& thresholds, std::shared_ptr<const platform::Clock> clock)
    : speakerThreshold(thresholds.speakerThreshold),
      embeddingThreshold(thresholds.embeddingThreshold),
      minSpeechDuration(thresholds.minSpeechDuration),
      minEmbeddingUpdateDuration(thresholds.minEmbeddingUpdateDuration),
      clock_(clock ? std::move(clock) : std::make_shared<const platform::SystemClock>()) {}

// --- Online clustering and search ---

std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> threshold,
                                                     const std::optional<std::string>& newName) {
    // The three checks run before anything is changed, so a rejected call leaves the speakers and
    // the counters as they were.
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    // Such a speaker would never match again and would make the database impossible to encode.
    if (!allFinite(embedding)) {
        logger_.error("Invalid embedding: it holds a NaN or infinite value");
        return std::nullopt;
    }
    if (!std::isfinite(speechDuration)) {
        logger_.error("Invalid speech duration: " + NumberText::shortest(speechDuration));
        return std::nullopt;
    }
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    const auto closest = findClosestSpeaker(normalized);
    // Strictly below: with a threshold of 0.5 a distance of exactly 0.5 is no match here, although
    // findSpeaker would accept it. The minimum speech duration plays no part in this branch, so
    // even a very short segment counts towards a speaker that is near enough.
    if (closest.id && closest.distance < threshold.value_or(speakerThreshold)) {
        updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
        // Looked up again after the update, so the caller gets a copy of the new state.
        return getSpeaker(*closest.id);
    }
    // A duration equal to the minimum is enough. The closest distance is passed on for the log
    // message only.
    if (minSpeechDuration <= speechDuration) return createSpeaker(normalized, speechDuration, closest.distance, newName);
    logger_.debug("Audio segment too short (" + NumberText::shortest(speechDuration) + "s) to create new speaker");
    return std::nullopt;
}

std::optional<Speaker> SpeakerManager::createSpeaker(std::span<const float> embedding, float speechDuration,
                                                     float distance, const std::optional<std::string>& newName) {
    // The largest number stays unused: handing it out would leave no next id to count on to.
    if (nextSpeakerId_ == largestId) {
        logger_.error("Cannot create a new speaker: every speaker id up to " + std::to_string(largestId) +
                      " is taken");
        return std::nullopt;
    }
    const std::int64_t number = nextSpeakerId_;
    const std::string id = std::to_string(number);
    // Cannot overflow, since the largest value was turned away above. The number is used up from
    // here on; removing the speaker later does not give it back.
    nextSpeakerId_ = number + 1;
    highestSpeakerId_ = std::max(highestSpeakerId_, number);

    const TimePoint now = clock_->now();
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    Speaker speaker({.id = id,
                     .name = newName.value_or("Speaker " + id),
                     .currentEmbedding = normalized,
                     .duration = speechDuration,
                     .createdAt = now,
                     .updatedAt = now},
                    *clock_);
    // The founding embedding also becomes the first history record. Without it the first later
    // update would compute the mean from the new embedding alone and the founding one would be
    // lost.
    speaker.addRawEmbedding(RawEmbedding(platform::TemporaryFile::randomUUID(), normalized, now), *clock_);
    auto stored = speakers_.insert_or_assign(id, std::move(speaker)).first;
    logger_.info("Created new speaker " + id + " (distance to closest: " + NumberText::shortest(distance) + ")");
    return stored->second;
}

SpeakerManager::ClosestMatch SpeakerManager::findClosestSpeaker(std::span<const float> embedding) const {
    // Points at the key inside the map, so the id is copied once at the end and not at each
    // improvement. The map does not change during the search, which keeps the pointer valid.
    const std::string* chosen = nullptr;
    float best = noDistance;
    for (const auto& [id, speaker] : speakers_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // On equal distances the speaker visited first stays. An infinite or NaN distance fails
        // the comparison, so such a speaker is never chosen.
        if (distance < best) {
            chosen = &id;
            best = distance;
        }
    }
    // With no speakers, or none at a finite distance, the id is empty and the distance infinite;
    // callers test the id before they use the distance.
    return {chosen ? std::optional<std::string>(*chosen) : std::nullopt, best};
}

void SpeakerManager::updateExistingSpeaker(const std::string& id, std::span<const float> embedding, float duration,
                                           float distance) {
    const auto found = speakers_.find(id);
    if (found == speakers_.end()) {
        logger_.error("Speaker " + id + " not found in database");
        return;
    }
    Speaker& speaker = found->second;
    // Two tiers of nearness: below `embeddingThreshold` the embedding refines the speaker,
    // otherwise it only adds its time. With an embedding threshold of 0.25 and an assignment
    // threshold of 0.5, a distance of 0.4 still belongs to the speaker but leaves its main
    // embedding, history and update count alone.
    if (distance < embeddingThreshold) {
        // An embedding this weak adds no duration either; returning here also saves making a
        // segment id for a record that would be refused.
        if (!EmbeddingMath::carriesDirection(embedding)) return;
        speaker.updateMainEmbedding(duration, embedding, platform::TemporaryFile::randomUUID(), refinementAlpha,
                                    *clock_);
    } else {
        speaker.duration += duration;
        speaker.updatedAt = clock_->now();
    }
}

SpeakerManager::ClosestMatch SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                         std::optional<float> threshold) const {
    const auto closest = findClosestSpeaker(embedding);
    // Inclusive, unlike the test in assignSpeaker. The embedding is compared as given, with no
    // size check or normalising here.
    if (closest.id && closest.distance <= threshold.value_or(speakerThreshold)) return closest;
    // The distance that missed the threshold is not reported; the caller sees the same result as
    // for an empty database.
    return {std::nullopt, noDistance};
}

std::vector<SpeakerManager::SpeakerMatch> SpeakerManager::findMatchingSpeakers(std::span<const float> embedding,
                                                                               std::optional<float> threshold) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<SpeakerMatch> matches;
    for (const auto& [id, speaker] : speakers_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // A NaN distance fails this test and so stays out of the sort below, whose ordering it
        // would break.
        if (distance <= limit) matches.push_back({id, distance});
    }
    // Nearest first; speakers at equal distances keep the order in which the map yielded them.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const SpeakerMatch& a, const SpeakerMatch& b) { return a.distance < b.distance; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakers_) {
        if (predicate(speaker)) ids.push_back(id);
    }
    return ids;
}

// --- Loading and replacing speakers ---

void SpeakerManager::raiseCounters(std::int64_t value) {
    // Only ever raises: after id 7, inserting "3" leaves the next id at 8. Both values go up
    // together so that the number just inserted is not handed out again.
    highestSpeakerId_ = std::max(highestSpeakerId_, value);
    nextSpeakerId_ = std::max(nextSpeakerId_, successor(value));
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    // Hands over every field, so the optional name and update time are always present and replace
    // those of a held speaker. The creation time counts only when the speaker is new.
    upsertSpeaker(SpeakerFields{.id = speaker.id(),
                                .name = speaker.name,
                                .currentEmbedding = speaker.currentEmbedding,
                                .duration = speaker.duration,
                                .rawEmbeddings = speaker.rawEmbeddings,
                                .updateCount = speaker.updateCount,
                                .createdAt = speaker.createdAt,
                                .updatedAt = speaker.updatedAt,
                                .isPermanent = speaker.isPermanent});
}

void SpeakerManager::upsertSpeaker(const SpeakerFields& fields) {
    const TimePoint now = clock_->now();
    const auto found = speakers_.find(fields.id);
    if (found == speakers_.end()) {
        Speaker speaker({.id = fields.id,
                         .name = fields.name.value_or(fields.id),
                         .currentEmbedding = fields.currentEmbedding,
                         .duration = fields.duration,
                         .createdAt = fields.createdAt.value_or(now),
                         .updatedAt = fields.updatedAt.value_or(now),
                         .isPermanent = fields.isPermanent},
                        *clock_);
        // The constructor takes neither the history nor the count, so they are set afterwards.
        // Plain assignment keeps the history as given: no cap is applied and the main embedding is
        // not recomputed from it.
        speaker.rawEmbeddings = fields.rawEmbeddings;
        speaker.updateCount = fields.updateCount;
        speakers_.emplace(fields.id, std::move(speaker));
        // Needed on insertion only, as a held id was counted when it came in. Ids that are not
        // numbers cannot collide with the decimal ones handed out.
        if (const auto number = SpeakerIds::numericValue(fields.id)) raiseCounters(*number);
        logger_.info("Inserted new speaker: " + fields.id);
        return;
    }
    Speaker& speaker = found->second;
    speaker.currentEmbedding = fields.currentEmbedding;
    speaker.duration = fields.duration;
    speaker.rawEmbeddings = fields.rawEmbeddings;
    speaker.updateCount = fields.updateCount;
    speaker.updatedAt = fields.updatedAt.value_or(now);
    // An absent name keeps the held one. Permanence can be switched on here but not off, which
    // takes revokePermanence or resetPermanentFlags; the creation time is left alone.
    if (fields.name) speaker.name = *fields.name;
    if (fields.isPermanent) speaker.isPermanent = true;
    logger_.info("Updated existing speaker: " + fields.id);
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    // Read after the reset, which recalculates it; an earlier reading would carry over the numbers
    // of speakers just erased.
    std::int64_t highest = highestSpeakerId_;
    for (const auto& incoming : speakers) {
        const std::string& id = incoming.id();
        if (incoming.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(incoming.currentEmbedding.size()));
            continue;
        }
        const auto held = speakers_.find(id);
        if (held == speakers_.end()) {
            // Stored as it is, with its history, counts and dates; only the size of the main
            // embedding has been checked.
            speakers_.emplace(id, incoming);
        } else {
            const bool isProtected = held->second.isPermanent && preserveIfPermanent;
            // In reset mode an id can still be held here if a permanent speaker was preserved or
            // the list names an id twice. For a repeated id the later entry wins, unless the first
            // is permanent and to be preserved.
            switch (mode) {
                case SpeakerInitializationMode::skip:
                    logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                    // Inside the switch `continue` moves on to the next incoming speaker, past the
                    // counter and the log line below, whereas `break` goes on to them.
                    continue;
                case SpeakerInitializationMode::merge:
                    if (isProtected) {
                        logger_.warning("Failed to merge Speaker " + id + " into Speaker " + held->second.id() +
                                        " because the existing speaker is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                    // Passing the incoming name means the merged speaker takes it, while the id,
                    // creation time and permanence of the held one remain.
                    held->second.mergeWith(incoming, incoming.name, *clock_);
                    break;
                case SpeakerInitializationMode::overwrite:
                case SpeakerInitializationMode::reset:
                    if (isProtected) {
                        logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                    // Replaces everything, the permanence flag included: a permanent speaker
                    // overwritten by one that is not permanent loses its protection.
                    held->second = incoming;
                    break;
            }
        }
        if (const auto number = SpeakerIds::numericValue(id)) highest = std::max(highest, *number);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(incoming.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    // `highest` started from the counter, so loading never lowers it: if it stood at 9 and the
    // list holds "2" and "Anna", the next id is 10.
    highestSpeakerId_ = highest;
    nextSpeakerId_ = successor(highest);
    logger_.info("Initialized with " + std::to_string(speakers_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
    if (keepIfPermanent) {
        std::erase_if(speakers_, [](const auto& entry) { return !entry.second.isPermanent; });
        // Counted afresh from the survivors, so numbers of erased speakers become free: with a
        // permanent "4" kept and "9" erased, the next id is 5. Starting at 0 keeps the next id at
        // 1 or more when no id is a positive number.
        highestSpeakerId_ = 0;
        for (const auto& [id, speaker] : speakers_) {
            if (const auto number = SpeakerIds::numericValue(id)) highestSpeakerId_ = std::max(highestSpeakerId_, *number);
        }
    } else {
        speakers_.clear();
        highestSpeakerId_ = 0;
    }
    nextSpeakerId_ = successor(highestSpeakerId_);
    logger_.info("Speaker database reset");
}

// --- Queries ---

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    ids.reserve(speakers_.size());
    for (const auto& entry : speakers_) ids.push_back(entry.first);
    // Sorted as text, not by value, so "10" comes before "2".
    return sorted(std::move(ids));
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    return sorted(findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; }));
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> list;
    list.reserve(speakers_.size());
    // Copies, so changes to the returned speakers do not reach the database.
    for (const auto& entry : speakers_) list.push_back(entry.second);
    return list;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const auto found = speakers_.find(id);
    if (found == speakers_.end()) return std::nullopt;
    return found->second;
}

// --- Maintenance ---

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    const auto found = speakers_.find(id);
    if (found == speakers_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    found->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    const auto found = speakers_.find(id);
    if (found == speakers_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    found->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    // Applies to every speaker at once; those not permanent before are unaffected.
    for (auto& entry : speakers_) entry.second.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // Without this a speaker would be merged with itself and then erased as its own source.
    if (sourceId == destinationId) return;
    const auto source = speakers_.find(sourceId);
    const auto destination = speakers_.find(destinationId);
    if (source == speakers_.end() || destination == speakers_.end()) return;
    // Only the source's flag can stop the merge, because the source is what disappears; a
    // permanent destination survives and keeps its flag.
    if (stopIfPermanent && source->second.isPermanent) return;
    // Must come before the erase, since it reads the source. Without a merged name the destination
    // keeps its own.
    destination->second.mergeWith(source->second, mergedName, *clock_);
    speakers_.erase(source);
}

std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                              bool excludeIfBothPermanent) const {
    const float limit = threshold.value_or(speakerThreshold);
    // Index access lets the loops below visit each unordered pair once: four speakers give six
    // comparisons. The pointers stay valid because the map is not changed here.
    std::vector<const Speaker*> visited;
    visited.reserve(speakers_.size());
    for (const auto& entry : speakers_) visited.push_back(&entry.second);
    std::vector<MergeablePair> pairs;
    for (std::size_t i = 0; i < visited.size(); ++i) {
        const Speaker& a = *visited[i];
        for (std::size_t j = i + 1; j < visited.size(); ++j) {
            const Speaker& b = *visited[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
                continue;
            }
            if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < limit) {
                // The second place goes to `b` when it is permanent and to `a` otherwise, so a
                // lone permanent speaker comes second, the position in which mergeSpeaker takes
                // its destination.
                pairs.push_back(b.isPermanent ? MergeablePair{a.id(), b.id()} : MergeablePair{b.id(), a.id()});
            }
        }
    }
    // The pairs may overlap: three speakers close to one another give three pairs. Once one is
    // merged, another may name an erased id, for which mergeSpeaker returns without doing
    // anything.
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto found = speakers_.find(id);
    if (found == speakers_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    if (keepIfPermanent && found->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    // The counters are left alone, so createSpeaker does not hand the number out again before a
    // reset.
    speakers_.erase(found);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(TimePoint cutoff, bool keepIfPermanent) {
    std::erase_if(speakers_, [&](const auto& entry) {
        const Speaker& speaker = entry.second;
        // A speaker updated exactly at the cutoff stays; only earlier ones go.
        if (!(speaker.updatedAt < cutoff) || (keepIfPermanent && speaker.isPermanent)) return false;
        logger_.info("Removing speaker " + entry.first + " due to inactivity");
        return true;
    });
}

void SpeakerManager::removeSpeakersInactiveFor(double seconds, bool keepIfPermanent) {
    // NaN fails every comparison in timeBefore and would reach the cast to ticks, which is
    // undefined for it.
    if (std::isnan(seconds)) return;
    // For 3600 seconds the cutoff lies one hour before now. Zero makes it now, and a negative age
    // puts it in the future, so recently updated speakers go too.
    removeSpeakersInactive(timeBefore(clock_->now(), seconds), keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
    // The predicate sees every speaker, permanent ones included, before anything is removed.
    std::vector<std::string> doomed;
    for (const auto& [id, speaker] : speakers_) {
        if (predicate(speaker) && !(keepIfPermanent && speaker.isPermanent)) doomed.push_back(id);
    }
    // Erased in a second pass, because erasing inside the loop above would invalidate the iterator
    // it stands on.
    for (const auto& id : doomed) {
        speakers_.erase(id);
        logger_.info("Removing speaker " + id + " based on predicate");
    }
}

bool SpeakerManager::reassignSegment(const std::string& segmentId, const std::string& fromId,
                                     const std::string& toId) {
    const auto source = speakers_.find(fromId);
    const auto target = speakers_.find(toId);
    if (source == speakers_.end() || target == speakers_.end()) {
        logger_.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
        return false;
    }
    // Moving an entry to the end of its own history would only reorder it; refusing keeps the
    // history exactly as it was.
    if (source == target) {
        logger_.warning("Cannot reassign segment " + segmentId + ": speaker " + fromId +
                        " is both the source and the target");
        return false;
    }
    auto& history = source->second.rawEmbeddings;
    const auto found = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& record) { return record.segmentId == segmentId; });
    if (found == history.end()) {
        logger_.warning("Segment " + segmentId + " not found in speaker " + fromId);
        return false;
    }
    // Moved before the erase, which invalidates `found`. Only the record changes hands: the main
    // embeddings, durations, update counts and times of both speakers stay as they are.
    target->second.rawEmbeddings.push_back(std::move(*found));
    history.erase(found);
    logger_.info("Reassigned segment " + segmentId + " from " + fromId + " to " + toId);
    return true;
}

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
    // Returns the defaults before the division by the number of speakers below.
    if (speakers_.empty()) return {};
    GlobalStats stats;
    stats.totalSpeakers = static_cast<std::int64_t>(speakers_.size());
    std::int64_t updates = 0;
    for (const auto& [id, speaker] : speakers_) {
        stats.totalDuration += speaker.duration;
        updates += speaker.updateCount;
        if (!speaker.rawEmbeddings.empty()) ++stats.speakersWithHistory;
    }
    // A tenth of the mean update count: three speakers with 12 updates in all average 4, which
    // gives 0.4.
    const float average = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
    logger_.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) +
                 ", Duration: " + NumberText::fixed(stats.totalDuration, 1) +
                 "s, Avg confidence: " + NumberText::fixed2(average) +
                 ", With history: " + std::to_string(stats.speakersWithHistory));
    // Capped only after logging: a mean of 15 updates is logged as 1.50 and returned as 1.0.
    stats.averageConfidence = std::min(average, 1.0f);
    return stats;
}

}  // namespace sonwright
