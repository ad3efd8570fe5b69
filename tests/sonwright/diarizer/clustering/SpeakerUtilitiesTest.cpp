/*
 * Checks the static functions that compare, validate, blend, average and merge embeddings, with
 * many inputs placed at or near a limit. They take their data as arguments and hand back new
 * values; a refusal shows as false, an empty optional or a failure reason, often with an error in
 * the log. The fixture captures that log, and messages pile up over a test, so some tests clear it
 * before looking for or counting new ones. Larger operations are checked against smaller ones, as
 * when folding in a segment must match a plain blend.
 */
#include "sonwright/diarizer/clustering/SpeakerUtilities.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "SpeakerTestSupport.hpp"
#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"

namespace {

using diarizertest::axis;
using diarizertest::infinity;
using diarizertest::nan;
using platform::LogType;
using sonwright::AssignmentConfig;
using sonwright::AssignmentDecision;
using sonwright::RawEmbedding;
using sonwright::Speaker;
using sonwright::SpeakerCreationFailure;
using sonwright::SpeakerCreationParams;
using sonwright::SpeakerUtilities;
using testing::ElementsAre;
using testing::FloatNear;
using Floats = std::vector<float>;

// Enough to check which records were kept and in what order; vectors and times are checked
// separately where they matter.
std::vector<std::string> idsOf(const std::vector<RawEmbedding>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.segmentId);
    return ids;
}

// Records "0", "1", … along successive axes, one second apart.
std::vector<RawEmbedding> numbered(int count, int first = 0, int secondsOffset = 0) {
    std::vector<RawEmbedding> records;
    const auto start = testsupport::ManualClock().now();
    // The number i serves as id, axis and second at once: record "2" lies along axis 2, two
    // seconds after the start. The highest number must stay below 256, the vector length axis()
    // uses by default.
    for (int i = first; i < first + count; ++i) {
        records.emplace_back(std::to_string(i), axis(static_cast<std::size_t>(i)),
                             start + std::chrono::seconds(i + secondsOffset));
    }
    return records;
}

// Log and clock are new for each test, so message counts start at zero.
class SpeakerUtilitiesTest : public testing::Test {
protected:
    testsupport::LogCapture log;
    testsupport::ManualClock clock;
};

TEST_F(SpeakerUtilitiesTest, CosineDistanceOfValidAndInvalidPairs) {
    // The distance is 1 minus the cosine: 0 for equal directions, 1 for perpendicular and 2 for
    // opposite ones. (3, 4) with itself gives 1 - 25 / (5 * 5) = 0. Pairs that cannot be compared
    // get infinity, which loses against any real distance in a search for the closest.
    const struct {
        Floats a, b;
        float distance;
    } cases[] = {
        {{1, 0}, {1, 0}, 0.0f},   {{1, 0}, {0, 1}, 1.0f},  {{1, 0}, {-1, 0}, 2.0f},
        {{3, 4}, {3, 4}, 0.0f},   {{1, 0}, {1, 0, 0}, infinity}, {{0, 0}, {1, 0}, infinity},
        {{}, {}, infinity},
        // A sum that is not a number counts as a zero magnitude; a similarity that is not a
        // number as opposite directions.
        {{1, nan}, {1, 0}, infinity}, {{infinity, 1}, {1, 0}, 2.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpeakerUtilities::cosineDistance(c.a, c.b), c.distance) << c.a.size() << " " << c.b.size();
    }
    EXPECT_TRUE(log.containsExactly("Invalid embeddings: a.count=2, b.count=3", LogType::error));
    EXPECT_TRUE(log.containsExactly("Invalid embeddings: a.count=0, b.count=0", LogType::error));
    EXPECT_TRUE(log.containsExactly("Zero magnitude embedding detected", LogType::error));
    // Two messages for bad lengths and two for zero magnitude, from the (0, 0) and the NaN pair.
    // The pair with an infinite value logs nothing.
    EXPECT_EQ(log.count(), 4u);
    // A near-unit pair is compared by its dot product; the result stays within [0, 2].
    EXPECT_THAT(SpeakerUtilities::cosineDistance(diarizertest::turned(0, 1, 0.6f), axis(0)), FloatNear(0.4f, 1e-6f));
}

TEST_F(SpeakerUtilitiesTest, ValidateEmbeddingChecksEmptinessMagnitudeAndValues) {
    // The length is sqrt(0.0025 + 0.0025) = 0.0707, below the minimum of 0.1 although neither
    // value is zero.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(Floats{0.05f, 0.05f}, 0.1f));
    EXPECT_TRUE(log.containsExactly("Low magnitude embedding: 0.07071068", LogType::error));
    // Exactly at the minimum is still refused: the length has to exceed it.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(Floats{0.1f, 0}, 0.1f));
    // An infinite length passes the minimum, so a separate look at the values has to catch it.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(Floats{infinity, 1}, 0.1f));
    EXPECT_TRUE(log.containsExactly("Embedding contains NaN or Inf", LogType::error));
    // The length is NaN here, and NaN exceeds nothing, so the magnitude check refuses it first and
    // the message speaks of low magnitude.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(Floats{nan, 1}, 0.1f));
    EXPECT_TRUE(log.containsExactly("Low magnitude embedding: nan", LogType::error));
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(Floats{}, 0.1f));
    EXPECT_TRUE(log.containsExactly("Empty embedding", LogType::error));
    log.clear();
    EXPECT_TRUE(SpeakerUtilities::validateEmbedding(Floats{0.2f, 0}, 0.1f));
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(SpeakerUtilitiesTest, ShouldAssignSpeakerUnderTheMacOSPreset) {
    // A very close match at 0.1 is assigned even for half a second of speech, while 0.3 with 0.8 s
    // is refused. Updating the embedding asks for more than assigning: 0.45 updates, 0.5 is
    // assigned without an update, and the half-second match does not update either. Both distances
    // beyond the limit are refused in spite of their five seconds.
    const struct {
        float distance, duration;
        bool assign, update;
        const char* reason;
    } cases[] = {
        {0.1f, 0.5f, true, false, "Very high confidence match"},
        {0.1f, 5.0f, true, true, "Very high confidence match"},
        {0.3f, 5.0f, true, true, "Sufficient confidence and duration"},
        {0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
        {0.45f, 4.0f, true, true, "Sufficient confidence and duration"},
        {0.3f, 0.8f, false, false, "Duration too short"},
        {0.65f, 5.0f, false, false, "Distance too far"},
        {0.7f, 5.0f, false, false, "Distance too far"},
    };
    for (const auto& c : cases) {
        const auto decision = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, AssignmentConfig::macOS);
        // The confidence is 1 minus the distance, so 0.1 gives 0.9. The expected value uses the
        // same float expression, which lets the whole decision be compared exactly.
        EXPECT_EQ(decision, (AssignmentDecision{c.assign, c.update, 1.0f - c.distance, c.reason}))
            << c.distance << " " << c.duration;
    }
    EXPECT_EQ(AssignmentConfig::current, AssignmentConfig::macOS);
    EXPECT_EQ(AssignmentConfig::iOS.maxDistanceForAssignment, 0.55f);
    // A distance of 0.6 lies beyond the 0.55 of this preset, however long the speech.
    EXPECT_FALSE(SpeakerUtilities::shouldAssignSpeaker(0.6f, 5.0f, AssignmentConfig::iOS).shouldAssign);
}

TEST_F(SpeakerUtilitiesTest, FindClosestSpeakerKeepsTheFirstOfEqualCandidates) {
    // The probe is (0.5, 0.866) on axes 0 and 1. "zero" has no direction and is infinitely far,
    // "far" is perpendicular at distance 1, and "a" and "b" tie at about 0.134. A later candidate
    // must be strictly closer to win, so "a" stays.
    const std::vector<Speaker> candidates{Speaker({.id = "zero", .currentEmbedding = Floats(256, 0.0f)}, clock),
                                          Speaker({.id = "far", .currentEmbedding = axis(2)}, clock),
                                          Speaker({.id = "a", .currentEmbedding = axis(1)}, clock),
                                          Speaker({.id = "b", .currentEmbedding = axis(1)}, clock)};
    const auto closest = SpeakerUtilities::findClosestSpeaker(diarizertest::turned(0, 1, 0.5f), candidates);
    ASSERT_TRUE(closest.speaker);
    EXPECT_EQ(closest.speaker->id(), "a");
    EXPECT_THAT(closest.distance, FloatNear(1.0f - std::sqrt(0.75f), 1e-6f));

    const auto none = SpeakerUtilities::findClosestSpeaker(axis(0), {});
    EXPECT_FALSE(none.speaker);
    // Infinity is the distance when there is nobody to compare with, so a caller's check against a
    // maximum fails by itself.
    EXPECT_EQ(none.distance, infinity);
}

TEST_F(SpeakerUtilitiesTest, SpeakerCreationChecksDurationThenEmbedding) {
    const auto created =
        SpeakerUtilities::validateSpeakerCreation("12", std::nullopt, 5.0f, Floats{3, 4}, AssignmentConfig::macOS, clock);
    const auto* params = std::get_if<SpeakerCreationParams>(&created);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->id, "12");
    // The default name has a prefix here, whereas a Speaker built directly without a name takes
    // the bare id.
    EXPECT_EQ(params->name, "Speaker 12");
    EXPECT_EQ(params->duration, 5.0f);
    EXPECT_THAT(params->embedding, ElementsAre(0.6f, 0.8f));
    EXPECT_EQ(params->createdAt, clock.now());
    EXPECT_EQ(params->updatedAt, clock.now());

    // Returns a text in the success case too, so an input accepted by mistake shows up as a
    // readable mismatch.
    const auto failure = [&](float duration, Floats embedding) {
        const auto result = SpeakerUtilities::validateSpeakerCreation("12", "Anna", duration, embedding,
                                                                      AssignmentConfig::macOS, clock);
        const auto* failed = std::get_if<SpeakerCreationFailure>(&result);
        return failed ? failed->reason : std::string("succeeded");
    };
    EXPECT_EQ(failure(3.9f, {3, 4}), "Duration 3.9 < minimum 4.0");
    // A test for duration < minimum would let NaN through, since comparisons with NaN are false;
    // it has to be refused all the same.
    EXPECT_EQ(failure(nan, {3, 4}), "Duration nan < minimum 4.0");
    // Exactly 4.0 passes the duration check, so the reason given is the embedding, which is
    // checked second.
    EXPECT_EQ(failure(4.0f, {0.01f, 0}), "Invalid embedding: failed quality checks");

    log.clear();
    EXPECT_FALSE(SpeakerUtilities::createSpeaker("12", std::nullopt, 3.9f, Floats{3, 4}, AssignmentConfig::macOS, clock));
    // The reason is the one validateSpeakerCreation gives for 3.9 seconds, with a prefix for the
    // log.
    EXPECT_TRUE(log.containsExactly("Failed to create speaker: Duration 3.9 < minimum 4.0", LogType::error));
    const auto speaker = SpeakerUtilities::createSpeaker("12", "Anna", 4.0f, Floats{3, 4}, AssignmentConfig::macOS, clock);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->id(), "12");
    EXPECT_EQ(speaker->name, "Anna");
    EXPECT_THAT(speaker->currentEmbedding, ElementsAre(0.6f, 0.8f));
    EXPECT_EQ(speaker->duration, 4.0f);
    EXPECT_EQ(speaker->updateCount, 1);
    EXPECT_TRUE(speaker->rawEmbeddings.empty());
    EXPECT_FALSE(speaker->isPermanent);
}

TEST_F(SpeakerUtilitiesTest, UpdateEmbeddingBlendsNormalisedVectors) {
    // 0.9 is the weight of the current embedding: the blend (0.9, 0.1) has length 0.9055, which
    // normalises to (0.9939, 0.1104).
    const auto updated = SpeakerUtilities::updateEmbedding(Floats{1, 0}, Floats{0, 1}, 0.9f);
    ASSERT_TRUE(updated);
    EXPECT_THAT(*updated, ElementsAre(FloatNear(0.9939f, 1e-4f), FloatNear(0.1104f, 1e-4f)));
    // The current embedding is normalised first, whatever its length.
    EXPECT_EQ(SpeakerUtilities::updateEmbedding(Floats{10, 0}, Floats{0, 1}, 0.9f), updated);

    for (const auto& [current, next] : {std::pair{Floats{1, 0}, Floats{0, 1, 0}}, std::pair{Floats{}, Floats{}},
                                        std::pair{Floats{1, 0}, Floats{0.05f, 0}}}) {
        // The three cases, unequal lengths, empty vectors and a weak new one, log the same text.
        // Without clearing, the first message would satisfy the later checks.
        log.clear();
        EXPECT_EQ(SpeakerUtilities::updateEmbedding(current, next, 0.9f), std::nullopt);
        EXPECT_TRUE(log.containsExactly("Invalid embeddings for update", LogType::error));
    }
}

TEST_F(SpeakerUtilitiesTest, AddRawEmbeddingDropsOneFrontEntryAtTheCap) {
    // An entry is dropped when the list already holds the cap or more, and just one: five held
    // with a cap of 3 stay five. The flag goes by the size of the resulting list, true from three
    // records on, and not by the cap; the last row ends over its cap and is still false.
    const struct {
        int held;
        std::int64_t cap;
        std::vector<std::string> ids;
        bool recalculate;
    } cases[] = {
        {0, 3, {"new"}, false},
        {1, 3, {"0", "new"}, false},
        {2, 3, {"0", "1", "new"}, true},
        {3, 3, {"1", "2", "new"}, true},
        {5, 3, {"1", "2", "3", "4", "new"}, true},
        // Capacities below 1 count as 1: nothing is taken from an empty list.
        {0, 0, {"new"}, false},
        {0, -4, {"new"}, false},
        {2, 0, {"1", "new"}, false},
    };
    for (const auto& c : cases) {
        const auto added = SpeakerUtilities::addRawEmbedding(numbered(c.held), "new", Floats{0, 3, 4}, clock.now(), c.cap);
        ASSERT_TRUE(added);
        EXPECT_EQ(idsOf(added->updated), c.ids) << c.held << " held, cap " << c.cap;
        EXPECT_EQ(added->shouldRecalculate, c.recalculate) << c.held << " held, cap " << c.cap;
        // (0, 3, 4) is stored normalised, divided by 5. Its length may differ from that of the
        // records already held.
        EXPECT_THAT(added->updated.back().embedding, ElementsAre(0.0f, 0.6f, 0.8f));
        EXPECT_EQ(added->updated.back().timestamp, clock.now());
    }
    EXPECT_EQ(SpeakerUtilities::addRawEmbedding(numbered(2), "weak", Floats{0.05f}, clock.now(), 3), std::nullopt);
    EXPECT_TRUE(log.containsExactly("Invalid embedding for segment weak", LogType::error));
}

TEST_F(SpeakerUtilitiesTest, RemoveRawEmbeddingTakesTheFirstMatch) {
    auto records = numbered(3);
    // A second record with id "1" but along axis 9, so the embedding of the removed record tells
    // which of the two was taken.
    records.push_back(RawEmbedding("1", axis(9), clock.now()));
    const auto removal = SpeakerUtilities::removeRawEmbedding(records, "1");
    EXPECT_EQ(idsOf(removal.updated), (std::vector<std::string>{"0", "2", "1"}));
    ASSERT_TRUE(removal.removed);
    EXPECT_EQ(removal.removed->embedding, axis(1));
    EXPECT_TRUE(removal.shouldRecalculate);

    const auto missing = SpeakerUtilities::removeRawEmbedding(records, "unknown");
    // The list passed in was not altered by the first removal, so all four records are expected
    // back in their order.
    EXPECT_EQ(idsOf(missing.updated), idsOf(records));
    EXPECT_FALSE(missing.removed || missing.shouldRecalculate);

    const auto last = SpeakerUtilities::removeRawEmbedding(numbered(1), "0");
    EXPECT_TRUE(last.updated.empty());
    EXPECT_TRUE(last.removed);
    // The record was found, but nothing is left to average.
    EXPECT_FALSE(last.shouldRecalculate);
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(SpeakerUtilitiesTest, UpdateSpeakerWithSegmentFoldsOneSegment) {
    const auto result = SpeakerUtilities::updateSpeakerWithSegment(Floats{1, 0}, numbered(50), 10.0f, 2.0f,
                                                                   Floats{0, 5}, "new", 0.9f, 1.0f, clock);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->updatedRawEmbeddings.size(), 50u);
    // The history was full at fifty, so record "0" made room for the new one.
    EXPECT_EQ(result->updatedRawEmbeddings.front().segmentId, "1");
    EXPECT_EQ(result->updatedRawEmbeddings.back().segmentId, "new");
    EXPECT_EQ(result->updatedRawEmbeddings.back().timestamp, clock.now());
    // The main embedding is blended directly with the normalised segment, (0, 5) becoming (0, 1),
    // and not with a mean of the history. That is why 256-value records beside a two-value main
    // embedding do no harm here.
    EXPECT_EQ(result->updatedMainEmbedding, SpeakerUtilities::updateEmbedding(Floats{1, 0}, Floats{0, 1}, 0.9f));
    EXPECT_EQ(result->updatedDuration, 12.0f);
    EXPECT_TRUE(result->shouldRecalculate);

    // A main embedding of another length cannot be blended; the history still takes the segment.
    const auto unblended = SpeakerUtilities::updateSpeakerWithSegment(Floats{1, 0, 0}, {}, 0.0f, 2.0f, Floats{0, 5},
                                                                      "new", 0.9f, 1.0f, clock);
    ASSERT_TRUE(unblended);
    // The inner optional is empty while the result itself is set: a failed blend does not refuse
    // the segment, so callers must check both.
    EXPECT_FALSE(unblended->updatedMainEmbedding);
    EXPECT_EQ(unblended->updatedRawEmbeddings.size(), 1u);
    EXPECT_FALSE(unblended->shouldRecalculate);

    // 0.9 seconds is below the minimum of 1.0 passed in, so the segment is refused before its good
    // embedding can count.
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(Floats{1, 0}, {}, 0.0f, 0.9f, Floats{0, 5}, "short", 0.9f,
                                                            1.0f, clock));
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(Floats{1, 0}, {}, 0.0f, 2.0f, Floats{0, 0.05f}, "weak",
                                                            0.9f, 1.0f, clock));
}

TEST_F(SpeakerUtilitiesTest, MergeSpeakersKeepsTheNewestUpToTheCapacity) {
    // Speaker 1 holds the odd seconds 1, 3, 5; speaker 2 the even seconds 2, 4.
    std::vector<RawEmbedding> first, second;
    const auto start = clock.now();
    for (int i = 0; i < 3; ++i) first.emplace_back("a" + std::to_string(i), axis(0), start + std::chrono::seconds(2 * i + 1));
    for (int i = 0; i < 2; ++i) second.emplace_back("b" + std::to_string(i), axis(1), start + std::chrono::seconds(2 * i + 2));

    // Five records against a capacity of 4: sorted newest first, seconds 5, 4, 3 and 2 stay, and
    // a0 at second 1 is dropped.
    const auto trimmed = SpeakerUtilities::mergeSpeakers(first, 2.0f, second, 3.5f, 4);
    EXPECT_EQ(idsOf(trimmed.mergedRaw), (std::vector<std::string>{"a2", "b1", "a1", "b0"}));
    // The durations are added in full, although the speech behind a dropped record no longer has
    // an entry.
    EXPECT_EQ(trimmed.mergedDuration, 5.5f);
    // Two records along axis 0 and two along axis 1 average to (0.5, 0.5), which normalises to
    // 0.7071 on both axes.
    EXPECT_THAT(*trimmed.newMainEmbedding, testing::Contains(FloatNear(0.70710677f, 1e-6f)).Times(2));

    // Exactly at the capacity nothing is sorted: the first list is followed by the second. Callers
    // must not count on the order of time.
    const auto whole = SpeakerUtilities::mergeSpeakers(first, 2.0f, second, 3.5f, 5);
    EXPECT_EQ(idsOf(whole.mergedRaw), (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1"}));

    // A negative capacity keeps no record here, whereas addRawEmbedding treats it as 1. With
    // nothing to average there is no main embedding, but the duration is still the sum.
    const auto none = SpeakerUtilities::mergeSpeakers(first, 2.0f, second, 3.5f, -1);
    EXPECT_TRUE(none.mergedRaw.empty());
    EXPECT_FALSE(none.newMainEmbedding);
    EXPECT_EQ(none.mergedDuration, 5.5f);
}

TEST_F(SpeakerUtilitiesTest, AverageEmbeddingsSkipsOtherLengths) {
    // The first vector sets the length, so the three-value one is left out and the mean is (0.5,
    // 0.5) before normalising.
    const auto average = SpeakerUtilities::averageEmbeddings({{1, 0}, {0, 1}, {1, 0, 0}});
    ASSERT_TRUE(average);
    EXPECT_THAT(*average, ElementsAre(FloatNear(0.7071f, 1e-4f), FloatNear(0.7071f, 1e-4f)));
    EXPECT_EQ(SpeakerUtilities::averageEmbeddings({}), std::nullopt);
    // An empty first vector leaves no length to go by, so there is no result even though a usable
    // vector follows.
    EXPECT_EQ(SpeakerUtilities::averageEmbeddings({{}, {1, 0}}), std::nullopt);
}

}  // namespace
