/*
 * Exercises the speaker database through its whole life: assigning embeddings, searching,
 * inserting, loading, merging, removing and summing up. Each test starts from an empty database
 * with a hand-driven clock and a log capture, so dates can be compared exactly and refusals can be
 * recognised by their log line. Embeddings are mostly unit axes or vectors turned between two axes
 * by a chosen cosine, which makes each distance one minus that cosine. Many tests end by creating
 * one more speaker, because the id it receives reveals where the internal counter stands.
 */
#include "sonwright/diarizer/clustering/SpeakerManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "SpeakerTestSupport.hpp"
#include "support/LogCapture.hpp"
#include "sonwright/diarizer/clustering/SpeakerUtilities.hpp"
#include "sonwright/diarizer/core/VDSPOperations.hpp"
#include "support/ManualClock.hpp"

namespace {

using diarizertest::axis;
using diarizertest::infinity;
using diarizertest::turned;
using platform::LogType;
using sonwright::Speaker;
using sonwright::SpeakerInitializationMode;
using sonwright::SpeakerManager;
using sonwright::SpeakerUtilities;
using sonwright::VDSPOperations;
using testing::ElementsAre;
using testing::FloatNear;
using testing::Pointwise;
using testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// The streaming diarizer's database: thresholds 1.2 and 0.8 x 0.7.
class SpeakerDatabase : public testing::Test {
protected:
    // Creates a speaker along `index` with enough speech; returns its id.
    std::string create(std::size_t index) {
        // Two different axes are at distance 1.0, above the 0.84 speaker threshold, so a fresh
        // index makes a new speaker. The fallback text turns a refused creation into a failed
        // comparison instead of a read of an empty optional.
        const auto speaker = database.assignSpeaker(axis(index), 2.0f);
        return speaker ? speaker->id() : "none";
    }

    // A speaker to load, with its embedding along `index`.
    Speaker known(std::string id, std::size_t index = 0) {
        // The id text is moved in, and the dates come from the fixture's clock, so a loaded
        // speaker can be compared with what the database stamps itself.
        return Speaker({.id = std::move(id), .currentEmbedding = axis(index), .duration = 1.0f}, *clock);
    }

    // Declared before the database, which receives it in its constructor. Both hold the same
    // clock, so advancing it here changes the time the database sees.
    std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
    testsupport::LogCapture log;
    // The values are 1.2 x 0.7 = 0.84 and 0.8 x 0.7 = 0.56. A distance of 0.3 therefore refines a
    // speaker, 0.7 only lengthens it, and 1.0 calls for a new one.
    SpeakerManager database{{.speakerThreshold = 0.84f,
                             .embeddingThreshold = 0.56f,
                             .minSpeechDuration = 1.0f,
                             .minEmbeddingUpdateDuration = 2.0f},
                            clock};
};

TEST_F(SpeakerDatabase, CreatesSpeakersWithConsecutiveIds) {
    // The input has length 3 but the stored embedding is the plain unit axis, so creation
    // normalises what it is given.
    const auto first = database.assignSpeaker(axis(0, 3.0f), 2.5f);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->currentEmbedding, axis(0));
    EXPECT_EQ(first->duration, 2.5f);
    EXPECT_EQ(first->updateCount, 1);
    ASSERT_EQ(first->rawEmbeddings.size(), 1u);
    // 36 characters is the length of a UUID written with its hyphens.
    EXPECT_EQ(first->rawEmbeddings[0].segmentId.size(), 36u);
    EXPECT_EQ(first->rawEmbeddings[0].timestamp, clock->now());
    EXPECT_EQ(first->createdAt, clock->now());
    // With nobody to compare against, the closest distance stays at infinity, and that is what the
    // log shows.
    EXPECT_TRUE(log.containsExactly("Created new speaker 1 (distance to closest: inf)", LogType::info));

    // Speech of exactly 1.0 s is enough, so the minimum is inclusive. The empty fourth argument
    // leaves the database's own threshold in force, and the last one replaces the default "Speaker
    // 2".
    const auto second = database.assignSpeaker(axis(1), 1.0f, 0.3f, std::nullopt, "Anna");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id(), "2");
    EXPECT_EQ(second->name, "Anna");
    EXPECT_TRUE(log.containsExactly("Created new speaker 2 (distance to closest: 1.0)", LogType::info));
    EXPECT_EQ(database.speakerCount(), 2);
    EXPECT_EQ(database.embeddingSize, 256u);
}

TEST_F(SpeakerDatabase, BadInputsChangeNothing) {
    create(0);
    const auto before = *database.getSpeaker("1");
    // A single bad element among 256 has to be enough for a refusal, since it would spread into
    // each distance computed from the vector.
    std::vector<float> withNaN = axis(0);
    withNaN[7] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> withInfinity = axis(0);
    withInfinity[3] = infinity;
    const struct {
        std::vector<float> embedding;
        float seconds;
        const char* line;
    } cases[] = {
        {std::vector<float>(255, 0.1f), 2.0f, "Invalid embedding size: 255"},
        {std::vector<float>(257, 0.1f), 2.0f, "Invalid embedding size: 257"},
        {withNaN, 2.0f, "Invalid embedding: it holds a NaN or infinite value"},
        {withInfinity, 2.0f, "Invalid embedding: it holds a NaN or infinite value"},
        {axis(0), std::numeric_limits<float>::quiet_NaN(), "Invalid speech duration: nan"},
        {axis(0), infinity, "Invalid speech duration: inf"},
        {axis(5), 0.5f, "Audio segment too short (0.5s) to create new speaker"},
    };
    for (const auto& c : cases) {
        // Cleared per case because several cases share the same line; otherwise an earlier case
        // could satisfy a later check.
        log.clear();
        EXPECT_EQ(database.assignSpeaker(c.embedding, c.seconds), std::nullopt) << c.line;
        EXPECT_TRUE(log.containsExactly(c.line, c.seconds == 0.5f ? LogType::debug : LogType::error)) << c.line;
    }
    EXPECT_EQ(database.speakerCount(), 1);
    const auto after = *database.getSpeaker("1");
    EXPECT_EQ(after.duration, before.duration);
    EXPECT_EQ(after.updateCount, before.updateCount);
    EXPECT_EQ(after.currentEmbedding, before.currentEmbedding);
    // The refused calls used up no id, so the next speaker is 2.
    EXPECT_EQ(create(1), "2");
}

TEST_F(SpeakerDatabase, NearEmbeddingsRefineOrLengthenTheirSpeaker) {
    create(0);
    const auto created = *database.getSpeaker("1");
    clock->advance(10s);

    // Distance 0.3, below the embedding threshold: the speaker is refined.
    const auto refined = database.assignSpeaker(turned(0, 1, 0.7f), 3.0f);
    ASSERT_TRUE(refined);
    EXPECT_EQ(refined->id(), "1");
    EXPECT_EQ(refined->rawEmbeddings.size(), 2u);
    EXPECT_EQ(refined->updateCount, 2);
    // The new speech is added to the old: 2.0 + 3.0 s.
    EXPECT_EQ(refined->duration, 5.0f);
    EXPECT_EQ(refined->updatedAt, clock->now());
    // The main embedding leans towards the new one with weight 0.1 after the history's mean.
    auto expected = SpeakerUtilities::averageEmbeddings({axis(0), VDSPOperations::l2Normalize(turned(0, 1, 0.7f))});
    expected = SpeakerUtilities::updateEmbedding(*expected, turned(0, 1, 0.7f), 0.9f);
    EXPECT_THAT(refined->currentEmbedding, Pointwise(FloatNear(1e-6f), *expected));

    // Distance 0.7, between the two thresholds: only the duration and the date change.
    clock->advance(10s);
    // A quarter of a second is far below the minimum for a new speaker, yet it counts here because
    // the speaker already exists. The sum 5.0 + 0.25 is exact in binary, so plain equality works.
    const auto lengthened = database.assignSpeaker(turned(0, 2, 0.3f), 0.25f);
    ASSERT_TRUE(lengthened);
    EXPECT_EQ(lengthened->id(), "1");
    EXPECT_EQ(lengthened->duration, 5.25f);
    EXPECT_EQ(lengthened->updatedAt, clock->now());
    EXPECT_EQ(lengthened->currentEmbedding, refined->currentEmbedding);
    EXPECT_EQ(lengthened->rawEmbeddings.size(), 2u);
    EXPECT_EQ(lengthened->updateCount, 2);
    EXPECT_EQ(lengthened->createdAt, created.createdAt);
    EXPECT_EQ(database.speakerCount(), 1);
}

TEST_F(SpeakerDatabase, TheSpeakerThresholdIsExclusiveForAssignmentAndInclusiveForSearch) {
    create(0);
    const auto embedding = turned(0, 1, 0.25f);
    const auto unit = VDSPOperations::l2Normalize(embedding);
    // The distance, about 0.75, is measured rather than written down so that it can be passed as a
    // threshold that is equal to the last bit.
    const float distance = SpeakerUtilities::cosineDistance(unit, database.getSpeaker("1")->currentEmbedding);

    // At 0.5 s no speaker can be created, so an empty result proves that a distance equal to the
    // threshold did not match. A match would have returned speaker 1.
    EXPECT_EQ(database.assignSpeaker(embedding, 0.5f, 1.0f, distance), std::nullopt);
    const auto found = database.findSpeaker(unit, distance);
    EXPECT_EQ(found.id, "1");
    EXPECT_EQ(found.distance, distance);
    // The next float towards zero is the largest threshold still below the distance. Missing by
    // that one step gives no id and an infinite distance, not the distance of the near miss.
    const auto beyond = database.findSpeaker(unit, std::nextafter(distance, 0.0f));
    EXPECT_EQ(beyond.id, std::nullopt);
    EXPECT_EQ(beyond.distance, infinity);

    // The same boundary case with enough speech: no match, so a second speaker appears.
    const auto second = database.assignSpeaker(embedding, 1.0f, 1.0f, distance);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id(), "2");
}

TEST_F(SpeakerDatabase, SearchesListMatchesNearestFirst) {
    create(0);
    create(1);
    create(2);
    // A cosine of 0.8 to the first axis leaves 0.6 to the second, because 0.64 + 0.36 = 1. The
    // distances are 0.2 and 0.4, while the third axis is at 1.0 and falls outside the default
    // threshold.
    const auto matches = database.findMatchingSpeakers(turned(0, 1, 0.8f));
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].id, "1");
    EXPECT_THAT(matches[0].distance, FloatNear(0.2f, 1e-6f));
    EXPECT_EQ(matches[1].id, "2");
    EXPECT_THAT(matches[1].distance, FloatNear(0.4f, 1e-6f));
    // A threshold given by the caller replaces the default: 0.3 keeps the match at 0.2 and drops
    // the one at 0.4.
    EXPECT_EQ(database.findMatchingSpeakers(turned(0, 1, 0.8f), 0.3f).size(), 1u);
    EXPECT_THAT(database.findSpeakers([](const Speaker& speaker) { return speaker.id() != "2"; }),
                UnorderedElementsAre("1", "3"));
    // Orthogonal to all three speakers, so the nearest is at 1.0, beyond 0.84.
    EXPECT_FALSE(database.findSpeaker(axis(7)).id);
}

TEST_F(SpeakerDatabase, AllZeroEmbeddingMakesASpeakerThatNeverMatches) {
    // A vector without length cannot be normalised. The speaker is still created, but it keeps the
    // zeros as its main embedding and gets no history entry.
    const auto zero = database.assignSpeaker(std::vector<float>(256, 0.0f), 2.0f);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->currentEmbedding, std::vector<float>(256, 0.0f));
    EXPECT_TRUE(zero->rawEmbeddings.empty());
    EXPECT_EQ(create(0), "2");
    // Speaker 1 exists at this point, yet the closest distance is still infinite: a zero embedding
    // yields no usable distance and cannot attract later speech.
    EXPECT_TRUE(log.containsExactly("Created new speaker 2 (distance to closest: inf)", LogType::info));
    EXPECT_TRUE(log.containsExactly("Zero magnitude embedding detected", LogType::error));
}

TEST_F(SpeakerDatabase, CopiesAndHandedOutSpeakersAreIndependent) {
    create(0);
    SpeakerManager copy = database;
    // The copy carries its own counter as well as its own speakers. Both databases hand out id 2
    // independently.
    EXPECT_EQ(copy.assignSpeaker(axis(1), 2.0f)->id(), "2");
    EXPECT_EQ(database.speakerCount(), 1);
    EXPECT_EQ(create(1), "2");

    // What comes back is a value, so changes to it have no effect until it is given back through
    // an upsert.
    auto handedOut = *database.getSpeaker("1");
    handedOut.name = "Changed";
    EXPECT_EQ(database.getSpeaker("1")->name, "Speaker 1");
    EXPECT_EQ(database.getSpeaker("9"), std::nullopt);
}

TEST_F(SpeakerDatabase, NumericInsertsRaiseTheCountersAndOtherIdsDoNot) {
    // An id that is not a number leaves the counter alone, so the first created speaker is still
    // 1.
    database.upsertSpeaker({.id = "guest", .currentEmbedding = axis(3)});
    EXPECT_EQ(create(0), "1");
    // The id is read as the number 7 and lifts the counter to 8, though the speaker keeps the text
    // "+7" as its key.
    database.upsertSpeaker({.id = "+7", .currentEmbedding = axis(4)});
    EXPECT_EQ(create(1), "8");
    // Numeric but below the counter, which moves upwards here or not at all: the next id is 9.
    database.upsertSpeaker({.id = "-20", .currentEmbedding = axis(5)});
    EXPECT_EQ(create(2), "9");
    EXPECT_TRUE(log.containsExactly("Inserted new speaker: +7", LogType::info));

    const auto guest = *database.getSpeaker("guest");
    // An insert without a name uses the id as the name, and without a creation date it takes the
    // clock's time.
    EXPECT_EQ(guest.name, "guest");
    EXPECT_EQ(guest.createdAt, clock->now());
    EXPECT_EQ(guest.updateCount, 1);
}

TEST_F(SpeakerDatabase, UpsertOfAHeldIdUpdatesInPlace) {
    const auto created = clock->now() - 1h;
    database.upsertSpeaker({.id = "7", .name = "Anna", .currentEmbedding = {3, 4}, .duration = 2.0f,
                            .rawEmbeddings = diarizertest::history(2, 0, created), .updateCount = 4,
                            .createdAt = created, .isPermanent = true});
    const auto inserted = *database.getSpeaker("7");
    // An insert normalises: {3, 4} has length 5 and becomes {0.6, 0.8}. The update further down
    // stores the same input unchanged, so the two paths differ.
    EXPECT_THAT(inserted.currentEmbedding, ElementsAre(0.6f, 0.8f));
    EXPECT_EQ(inserted.createdAt, created);
    EXPECT_EQ(inserted.updatedAt, clock->now());
    EXPECT_EQ(inserted.rawEmbeddings.size(), 2u);
    EXPECT_EQ(inserted.updateCount, 4);

    clock->advance(5s);
    // On an update, the omitted name keeps the old one, but the omitted history replaces the held
    // one with nothing. The creation date passed here is ignored, and a false permanence flag does
    // not take away permanence already granted.
    database.upsertSpeaker({.id = "7", .currentEmbedding = {3, 4}, .duration = 9.0f, .updateCount = 2,
                            .createdAt = clock->now(), .isPermanent = false});
    const auto updated = *database.getSpeaker("7");
    EXPECT_THAT(updated.currentEmbedding, ElementsAre(3.0f, 4.0f));
    EXPECT_EQ(updated.name, "Anna");
    EXPECT_EQ(updated.duration, 9.0f);
    EXPECT_TRUE(updated.rawEmbeddings.empty());
    EXPECT_EQ(updated.updateCount, 2);
    EXPECT_EQ(updated.createdAt, created);
    EXPECT_EQ(updated.updatedAt, clock->now());
    EXPECT_TRUE(updated.isPermanent);
    EXPECT_TRUE(log.containsExactly("Updated existing speaker: 7", LogType::info));

    // The record form passes every field, dates included.
    Speaker record = known("7", 2);
    record.name = "Bert";
    // An hour in the past, so the check below can tell the record's own date from one stamped by
    // the database.
    record.updatedAt = created;
    database.upsertSpeaker(record);
    EXPECT_EQ(database.getSpeaker("7")->name, "Bert");
    EXPECT_EQ(database.getSpeaker("7")->updatedAt, created);
    EXPECT_EQ(database.speakerCount(), 1);
    // The updates of speaker 7 did not move the counter again, so it still stands one above 7.
    EXPECT_EQ(create(0), "8");
}

TEST_F(SpeakerDatabase, ResetKeepsPermanentSpeakersOnRequest) {
    for (std::size_t i = 0; i < 5; ++i) create(i);
    // Speaker 3 already exists, so this is an update, and a true flag does grant permanence.
    database.upsertSpeaker({.id = "3", .currentEmbedding = axis(2), .isPermanent = true});
    database.upsertSpeaker({.id = "guest", .currentEmbedding = axis(9), .isPermanent = true});
    database.reset(true);
    EXPECT_THAT(database.speakerIds(), ElementsAre("3", "guest"));
    // The counter restarts above the highest numeric id that was kept: 3 gives 4, although 5 had
    // been handed out. The id "guest" plays no part in it.
    EXPECT_EQ(create(20), "4");
    EXPECT_TRUE(log.containsExactly("Speaker database reset", LogType::info));

    database.reset(false);
    EXPECT_EQ(database.speakerCount(), 0);
    // With nobody kept, numbering begins again at 1.
    EXPECT_EQ(create(0), "1");
}

TEST_F(SpeakerDatabase, LoadingWithSkipKeepsHeldSpeakersAndCounters) {
    for (std::size_t i = 0; i < 5; ++i) create(i);
    // Both incoming ids are taken by speakers created above. Their embeddings lie on other axes,
    // so a wrong replacement would show in the comparison below.
    database.initializeKnownSpeakers({known("1", 10), known("2", 11)}, SpeakerInitializationMode::skip, true);
    EXPECT_TRUE(log.containsExactly("Speaker 1 is already initialized. Skipping new speaker.", LogType::error));
    EXPECT_TRUE(log.containsExactly("Speaker 2 is already initialized. Skipping new speaker.", LogType::error));
    EXPECT_EQ(database.getSpeaker("1")->currentEmbedding, axis(0));
    EXPECT_TRUE(log.containsExactly("Initialized with 5 known speakers, next ID will be: 6", LogType::info));
    // Skipped speakers leave the counter as it was, one above the five already present.
    EXPECT_EQ(create(20), "6");
}

TEST_F(SpeakerDatabase, LoadingWithResetReplacesTheDatabase) {
    // Twelve speakers push the counter to 13, so the id expected at the end shows that a resetting
    // load discards the old count.
    for (std::size_t i = 0; i < 12; ++i) create(i);
    Speaker nine = known("9", 30);
    nine.rawEmbeddings = diarizertest::history(3, 0, clock->now());
    nine.currentEmbedding = {0.5f, 0.5f};  // the wrong size: skipped
    // Id 9 comes twice. The second one is dropped for its size before the duplicate is considered,
    // so the first stays in place with axis 21 and no history.
    database.initializeKnownSpeakers({known("2", 20), known("9", 21), nine, known("anna", 22)},
                                     SpeakerInitializationMode::reset, false);
    EXPECT_TRUE(log.containsExactly("Skipping speaker 9 - invalid embedding size: 2", LogType::error));
    EXPECT_TRUE(log.containsExactly("Initialized known speaker: 9 with 0 raw embeddings", LogType::info));
    EXPECT_THAT(database.speakerIds(), ElementsAre("2", "9", "anna"));
    // Known speakers are taken as they are.
    EXPECT_EQ(database.getSpeaker("9")->currentEmbedding, axis(21));
    EXPECT_TRUE(log.containsExactly("Initialized with 3 known speakers, next ID will be: 10", LogType::info));
    // Counted afresh from the loaded ids: the highest number is 9, and "anna" is ignored.
    EXPECT_EQ(create(40), "10");
}

TEST_F(SpeakerDatabase, LoadingWithMergeOrOverwriteRespectsPermanenceWhenAsked) {
    create(0);
    database.makeSpeakerPermanent("1");
    Speaker incoming = known("1", 1);
    incoming.name = "Anna";
    incoming.updateCount = 3;
    incoming.rawEmbeddings = diarizertest::history(2, 1, clock->now());

    // The final argument asks for permanence to be respected. In both modes the held speaker then
    // wins and the incoming one is dropped as a whole, name and history included.
    database.initializeKnownSpeakers({incoming}, SpeakerInitializationMode::merge, true);
    EXPECT_TRUE(log.containsExactly(
        "Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping", LogType::error));
    database.initializeKnownSpeakers({incoming}, SpeakerInitializationMode::overwrite, true);
    EXPECT_TRUE(log.containsExactly("Failed to overwrite Speaker 1 because it is permanent. Skipping", LogType::error));
    EXPECT_EQ(database.getSpeaker("1")->name, "Speaker 1");
    EXPECT_EQ(database.getSpeaker("1")->rawEmbeddings.size(), 1u);

    database.initializeKnownSpeakers({incoming}, SpeakerInitializationMode::merge, false);
    EXPECT_TRUE(log.containsExactly("Speaker 1 is already initialized. Merging with old speaker.", LogType::error));
    // The sums can be followed by hand: history 1 + 2 = 3, duration 2.0 + 1.0 = 3.0 and updates 1
    // + 3 = 4. The name comes from the incoming speaker, while permanence stays with the held one.
    const auto merged = *database.getSpeaker("1");
    EXPECT_EQ(merged.name, "Anna");
    EXPECT_EQ(merged.rawEmbeddings.size(), 3u);
    EXPECT_EQ(merged.duration, 3.0f);
    EXPECT_EQ(merged.updateCount, 4);
    EXPECT_TRUE(merged.isPermanent);

    database.initializeKnownSpeakers({incoming}, SpeakerInitializationMode::overwrite, false);
    EXPECT_TRUE(log.containsExactly("Speaker 1 is already initialized. Overwriting old speaker.", LogType::error));
    EXPECT_EQ(database.getSpeaker("1")->currentEmbedding, axis(1));
    // Overwriting replaces the whole speaker, so the permanence flag of the old one goes too,
    // unlike in a merge.
    EXPECT_FALSE(database.getSpeaker("1")->isPermanent);
    EXPECT_EQ(create(5), "2");
}

TEST_F(SpeakerDatabase, IdsSortByCodePoint) {
    for (const char* id : {"2", "10", "1"}) database.upsertSpeaker({.id = id, .currentEmbedding = axis(0)});
    // The ids are compared as text, so "10" comes before "2", and the order of insertion does not
    // matter.
    EXPECT_THAT(database.speakerIds(), ElementsAre("1", "10", "2"));
    // Despite the method's name, the list holds ids and not display names.
    EXPECT_EQ(database.getCurrentSpeakerNames(), database.speakerIds());
    database.makeSpeakerPermanent("2");
    database.makeSpeakerPermanent("10");
    EXPECT_THAT(database.permanentSpeakerIds(), ElementsAre("10", "2"));
    EXPECT_EQ(database.getAllSpeakers().size(), 3u);
    EXPECT_EQ(database.getSpeakerList().size(), 3u);
    EXPECT_TRUE(database.hasSpeaker("10"));
    EXPECT_FALSE(database.hasSpeaker("3"));
}

TEST_F(SpeakerDatabase, StopsCreatingWhenNoIdIsLeft) {
    // Two below the largest 64-bit value. The counter moves to the next number, which one more
    // creation can use. After that, creation is refused instead of letting the counter overflow.
    database.upsertSpeaker({.id = "9223372036854775805", .currentEmbedding = axis(0)});
    EXPECT_EQ(create(1), "9223372036854775806");
    EXPECT_EQ(database.assignSpeaker(axis(2), 2.0f), std::nullopt);
    EXPECT_TRUE(log.containsExactly("Cannot create a new speaker: every speaker id up to 9223372036854775807 is taken",
                                    LogType::error));
    // An explicit insert may still bring in the largest id. It must not wrap the counter round, or
    // the next creation would succeed with a strange id.
    database.upsertSpeaker({.id = "9223372036854775807", .currentEmbedding = axis(3)});
    EXPECT_EQ(database.assignSpeaker(axis(4), 2.0f), std::nullopt);
    EXPECT_EQ(database.speakerCount(), 3);
    // Matching still works: only creation needs a new id.
    EXPECT_EQ(database.assignSpeaker(axis(3), 0.5f)->id(), "9223372036854775807");
}

// --- Maintenance ---

TEST_F(SpeakerDatabase, PermanenceIsSetRevokedAndClearedByKnownIdsOnly) {
    create(0);
    create(1);
    // An unknown id is logged as an error and creates no speaker or flag. The same holds for
    // revoking.
    database.makeSpeakerPermanent("9");
    EXPECT_TRUE(log.containsExactly("Failed to mark speaker 9 as permanent (speaker not found).", LogType::error));
    database.revokePermanence("9");
    EXPECT_TRUE(log.containsExactly("Failed to revoke permanence from speaker 9 (speaker not found).", LogType::error));
    EXPECT_TRUE(database.permanentSpeakerIds().empty());

    database.makeSpeakerPermanent("2");
    database.makeSpeakerPermanent("1");
    EXPECT_TRUE(log.containsExactly("Marking speaker 2 as permanent.", LogType::info));
    // Listed in sorted order although 2 was marked first.
    EXPECT_THAT(database.permanentSpeakerIds(), ElementsAre("1", "2"));
    database.revokePermanence("1");
    EXPECT_TRUE(log.containsExactly("Revoking permanence from speaker 1.", LogType::info));
    EXPECT_THAT(database.permanentSpeakerIds(), ElementsAre("2"));
    database.resetPermanentFlags();
    EXPECT_TRUE(database.permanentSpeakerIds().empty());
    // A permanent speaker gets no protection from assignment: it is refined like any other.
    database.makeSpeakerPermanent("1");
    // Distance 0.1 is well inside the refining range, so the update count goes from 1 to 2 with
    // the flag set.
    EXPECT_EQ(database.assignSpeaker(turned(0, 5, 0.9f), 1.0f)->updateCount, 2);
}

TEST_F(SpeakerDatabase, MergingKeepsTheNewestHistoryAndNeverReusesTheSourceId) {
    const auto start = clock->now() - 1h;
    // Speaker 2's entries are the newer ones: they interleave after speaker 1's by half a second.
    auto older = diarizertest::history(30, 0, start);
    auto newer = diarizertest::history(30, 100, start + 500ms);
    database.upsertSpeaker({.id = "1", .currentEmbedding = axis(0), .duration = 3.0f, .rawEmbeddings = older,
                            .updateCount = 4});
    database.upsertSpeaker({.id = "2", .currentEmbedding = axis(1), .duration = 2.5f, .rawEmbeddings = newer,
                            .updateCount = 6});
    // Moves the time away from the insertion date, so the merged speaker's update date can only
    // come from the merge.
    clock->advance(1min);
    database.mergeSpeaker("2", "1", "Anna");

    EXPECT_FALSE(database.hasSpeaker("2"));
    const auto merged = *database.getSpeaker("1");
    EXPECT_EQ(merged.name, "Anna");
    // Duration and updates are added up: 3.0 + 2.5 and 4 + 6.
    EXPECT_EQ(merged.duration, 5.5f);
    EXPECT_EQ(merged.updateCount, 10);
    EXPECT_EQ(merged.updatedAt, clock->now());
    // The two histories hold 60 entries together and are cut to 50. The ten oldest, seconds 0 to 4
    // of both speakers, are dropped.
    ASSERT_EQ(merged.rawEmbeddings.size(), 50u);
    // Newest first: speaker 2's last entry, then speaker 1's last, alternating down to second 5.
    EXPECT_EQ(merged.rawEmbeddings.front().segmentId, newer.back().segmentId);
    EXPECT_EQ(merged.rawEmbeddings[1].segmentId, older.back().segmentId);
    EXPECT_EQ(merged.rawEmbeddings.back().segmentId, older[5].segmentId);
    // Id 2 is free again but is not given out, so an old reference to it cannot point at a
    // different voice.
    EXPECT_EQ(create(7), "3");
}

TEST_F(SpeakerDatabase, RefusedMergesChangeAndLogNothing) {
    create(0);
    create(1);
    database.makeSpeakerPermanent("2");
    const auto before = database.getAllSpeakers();
    // Creating the speakers and marking one as permanent wrote lines of their own; without this
    // the zero count below would fail.
    log.clear();
    const struct {
        const char* source;
        const char* destination;
    } refused[] = {{"1", "1"}, {"9", "1"}, {"1", "9"}, {"2", "1"}};
    for (const auto& merge : refused) database.mergeSpeaker(merge.source, merge.destination);
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(database.speakerIds(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(database.getSpeaker("1")->rawEmbeddings.size(), before.at("1").rawEmbeddings.size());

    // A permanent destination does not stop the merge; a permanent source may go when asked.
    database.mergeSpeaker("1", "2");
    EXPECT_THAT(database.speakerIds(), ElementsAre("2"));
    create(2);
    database.makeSpeakerPermanent("3");
    // The last argument switches off the protection of a permanent source, so speaker 3 is
    // absorbed.
    database.mergeSpeaker("3", "2", std::nullopt, false);
    EXPECT_THAT(database.speakerIds(), ElementsAre("2"));
    // One entry of its own plus one from each of the two speakers merged into it.
    EXPECT_EQ(database.getSpeaker("2")->rawEmbeddings.size(), 3u);
}

TEST_F(SpeakerDatabase, MergeablePairsFollowTheVisitingOrder) {
    // Three speakers within 0.1 of one another, a fourth far away.
    for (const auto& embedding : {turned(0, 1, 0.99f), turned(0, 2, 0.99f), turned(0, 3, 0.99f), axis(9)}) {
        // The first three have a cosine of 0.99 x 0.99 = 0.9801 to one another, a distance of
        // about 0.02. The threshold of 0.01 for this call lies below that, so each one becomes a
        // speaker of its own instead of joining the first.
        database.assignSpeaker(embedding, 2.0f, 1.0f, 0.01f);
    }
    ASSERT_EQ(database.speakerCount(), 4);
    // The visiting order is read from the database rather than assumed, and the expectations are
    // written in terms of it. Speaker 4 is left out because it is too far from the others to
    // appear in a pair.
    std::vector<std::string> order;
    for (const auto& speaker : database.getSpeakerList()) {
        if (speaker.id() != "4") order.push_back(speaker.id());
    }
    using Pair = std::pair<std::string, std::string>;
    // Reduces each result to its two ids so that whole lists can be compared. No threshold means
    // the database's own.
    const auto pairs = [&](std::optional<float> threshold = std::nullopt, bool excludeIfBothPermanent = true) {
        std::vector<Pair> found;
        for (const auto& pair : database.findMergeablePairs(threshold, excludeIfBothPermanent)) {
            found.emplace_back(pair.speakerToMerge, pair.destination);
        }
        return found;
    };
    // The pairs are visited as first-second, first-third, second-third, and by default the later
    // speaker goes into the earlier one.
    EXPECT_THAT(pairs(), ElementsAre(Pair{order[1], order[0]}, Pair{order[2], order[0]}, Pair{order[2], order[1]}));
    // A distance of about 0.02 is over this limit, so no pair is left.
    EXPECT_TRUE(pairs(0.01f).empty());

    // A permanent later speaker becomes the destination.
    database.makeSpeakerPermanent(order[2]);
    // The sequence of pairs is unchanged; just the direction turns round in the two that involve
    // the permanent speaker, so that it is the one that survives.
    EXPECT_THAT(pairs(), ElementsAre(Pair{order[1], order[0]}, Pair{order[0], order[2]}, Pair{order[1], order[2]}));

    // Two permanent speakers are not paired unless asked; then the first visited goes into the second.
    database.makeSpeakerPermanent(order[0]);
    log.clear();
    EXPECT_THAT(pairs(), ElementsAre(Pair{order[1], order[0]}, Pair{order[1], order[2]}));
    EXPECT_TRUE(log.containsExactly(
        "findMergeablePairs: Skipping " + order[0] + " and " + order[2] + " as both are permanent", LogType::info));
    EXPECT_THAT(pairs(std::nullopt, false),
                ElementsAre(Pair{order[1], order[0]}, Pair{order[0], order[2]}, Pair{order[1], order[2]}));
    // The search only reports candidates; merging them is up to the caller.
    EXPECT_EQ(database.speakerCount(), 4);
}

TEST_F(SpeakerDatabase, RemovingOneSpeakerRespectsPermanenceWhenAsked) {
    create(0);
    create(1);
    database.makeSpeakerPermanent("1");
    // With the flag set, a permanent speaker is refused with its own message, distinct from the
    // one for an unknown id.
    database.removeSpeaker("1", true);
    EXPECT_TRUE(log.containsExactly("Failed to remove speaker: 1 (Speaker is permanent)", LogType::error));
    database.removeSpeaker("7", true);
    EXPECT_TRUE(log.containsExactly("Failed to remove speaker: 7 (Speaker not found)", LogType::error));
    EXPECT_EQ(database.speakerCount(), 2);

    database.removeSpeaker("1", false);
    EXPECT_TRUE(log.containsExactly("Removing speaker: 1", LogType::info));
    database.removeSpeaker("2", true);
    EXPECT_EQ(database.speakerCount(), 0);
    // Emptying the database by removal does not restart the numbering, in contrast to a reset.
    EXPECT_EQ(create(2), "3");
}

TEST_F(SpeakerDatabase, RemovingByAgeOrPredicateKeepsPermanentSpeakersWhenAsked) {
    create(0);  // 1: updated at t0, permanent
    create(1);  // 2: updated at t0
    clock->advance(30s);
    create(2);  // 3: updated at t0 + 30 s
    clock->advance(45s);
    create(3);  // 4: updated at t0 + 75 s
    database.makeSpeakerPermanent("1");

    // Updated exactly at the cutoff: kept.
    database.removeSpeakersInactive(database.getSpeaker("3")->updatedAt, true);
    EXPECT_THAT(database.speakerIds(), ElementsAre("1", "3", "4"));
    EXPECT_TRUE(log.containsExactly("Removing speaker 2 due to inactivity", LogType::info));
    EXPECT_FALSE(log.contains("Removing speaker 1"));

    // More than a minute old: speaker 3 (65 s), not speaker 4 (20 s).
    clock->advance(20s);
    // The limit is in seconds, counted back from the clock. Speaker 1 is 95 s old by now and stays
    // only because of its flag; the second call, without that protection, removes it.
    database.removeSpeakersInactiveFor(60.0, true);
    EXPECT_THAT(database.speakerIds(), ElementsAre("1", "4"));
    database.removeSpeakersInactiveFor(60.0, false);
    EXPECT_THAT(database.speakerIds(), ElementsAre("4"));

    create(4);
    database.makeSpeakerPermanent("5");
    std::vector<std::string> seen;
    // The predicate accepts everyone and is asked about permanent speakers too, as the recorded
    // ids show. Without a second argument permanence still wins, so speaker 5 stays.
    database.removeSpeakers([&](const Speaker& speaker) {
        seen.push_back(speaker.id());
        return true;
    });
    EXPECT_THAT(seen, UnorderedElementsAre("4", "5"));
    EXPECT_THAT(database.speakerIds(), ElementsAre("5"));
    EXPECT_TRUE(log.containsExactly("Removing speaker 4 based on predicate", LogType::info));
    database.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(database.speakerCount(), 0);
    // The counter carries on after all speakers are gone: ids 1 to 5 have been used.
    EXPECT_EQ(create(5), "6");
}

TEST_F(SpeakerDatabase, ReassigningMovesOneHistoryEntryAndNothingElse) {
    create(0);
    create(1);
    database.assignSpeaker(turned(0, 5, 0.95f), 1.0f);  // speaker 1 gets a second entry
    const auto source = *database.getSpeaker("1");
    const auto target = *database.getSpeaker("2");
    ASSERT_EQ(source.rawEmbeddings.size(), 2u);
    // Picks the first of the two entries, so after the move the remaining one can be told from the
    // one that left.
    const std::string segment = source.rawEmbeddings[0].segmentId;

    const struct {
        std::string segment;
        const char* from;
        const char* to;
        std::string line;
    } refused[] = {
        {segment, "1", "9", "One or both speakers not found: from=1, to=9"},
        {segment, "9", "2", "One or both speakers not found: from=9, to=2"},
        {"00000000-0000-0000-0000-000000000000", "1", "2",
         "Segment 00000000-0000-0000-0000-000000000000 not found in speaker 1"},
        {segment, "1", "1", "Cannot reassign segment " + segment + ": speaker 1 is both the source and the target"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(database.reassignSegment(c.segment, c.from, c.to)) << c.line;
        EXPECT_TRUE(log.containsExactly(c.line, LogType::error)) << c.line;
    }
    // None of the refusals may have taken the entry out of its source before failing.
    EXPECT_EQ(database.getSpeaker("1")->rawEmbeddings.size(), 2u);

    EXPECT_TRUE(database.reassignSegment(segment, "1", "2"));
    EXPECT_TRUE(log.containsExactly("Reassigned segment " + segment + " from 1 to 2", LogType::info));
    const auto movedFrom = *database.getSpeaker("1");
    const auto movedTo = *database.getSpeaker("2");
    ASSERT_EQ(movedFrom.rawEmbeddings.size(), 1u);
    ASSERT_EQ(movedTo.rawEmbeddings.size(), 2u);
    // The moved entry is appended at the end of the target's history and keeps its segment id.
    EXPECT_EQ(movedTo.rawEmbeddings.back().segmentId, segment);
    // Moving an entry does not recompute either main embedding, nor does it touch the target's
    // date or update count. The embeddings change later, when speech is assigned again.
    EXPECT_EQ(movedFrom.currentEmbedding, source.currentEmbedding);
    EXPECT_EQ(movedTo.currentEmbedding, target.currentEmbedding);
    EXPECT_EQ(movedTo.updatedAt, target.updatedAt);
    EXPECT_EQ(movedTo.updateCount, target.updateCount);
}

TEST_F(SpeakerDatabase, GlobalStatsSumTheSpeakers) {
    // An empty database returns zeros and writes no summary line, which also avoids an average
    // over no speakers.
    const auto empty = database.getGlobalSpeakerStats();
    EXPECT_EQ(empty.totalSpeakers, 0);
    EXPECT_EQ(empty.totalDuration, 0.0f);
    EXPECT_EQ(log.count(), 0u);

    database.upsertSpeaker({.id = "1", .currentEmbedding = axis(0), .duration = 10.0f,
                            .rawEmbeddings = diarizertest::history(1, 0, clock->now()), .updateCount = 30});
    database.upsertSpeaker({.id = "2", .currentEmbedding = axis(1), .duration = 5.5f, .updateCount = 10});
    const auto stats = database.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_EQ(stats.totalDuration, 15.5f);
    EXPECT_EQ(stats.averageConfidence, 1.0f);
    // Speaker 2 was inserted without raw embeddings, so it counts towards the total but not as a
    // speaker with history.
    EXPECT_EQ(stats.speakersWithHistory, 1);
    EXPECT_TRUE(log.containsExactly("Global stats - Speakers: 2, Duration: 15.5s, Avg confidence: 2.00, With history: 1",
                                    LogType::info));
}

}  // namespace
