/*
 * Drives a speaker record through its life: construction, updates from new embeddings, additions
 * to and removals from its history, merging and JSON. The main embedding follows from the history,
 * so the tests change the history and then look at the main embedding, the date and the counters.
 * Time comes from the fixture's manual clock, which stands still until a test advances it; dates
 * can therefore be compared exactly. Records compare equal by id alone, so the tests check other
 * fields one by one.
 */
#include "sonwright/diarizer/clustering/Speaker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <unordered_set>

#include "SpeakerTestSupport.hpp"
#include "sonwright/diarizer/clustering/SendableSpeaker.hpp"
#include "sonwright/shared/EncodingError.hpp"
#include "support/ManualClock.hpp"

namespace {

using diarizertest::axis;
using sonwright::RawEmbedding;
using sonwright::Speaker;
using testing::ElementsAre;
using testing::FloatNear;
using testing::Pointwise;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Keeps the order of the records, so comparing two results checks length, membership and order,
// but neither vectors nor timestamps.
std::vector<std::string> segmentIds(const std::vector<RawEmbedding>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.segmentId);
    return ids;
}

// GoogleTest builds a new fixture for each test, so advancing the clock in one test cannot shift
// the dates seen by another.
class SpeakerRecord : public testing::Test {
protected:
    // The fixed duration of 3 seconds is the base of the sums expected later: 3 + 2 = 5 after a
    // two-second update, 3 + 3 = 6 after a merge.
    Speaker makeSpeaker(std::string id, std::vector<float> embedding) {
        return Speaker({.id = std::move(id), .currentEmbedding = std::move(embedding), .duration = 3.0f}, clock);
    }

    // Every field, since equality compares the id alone.
    static void expectSameFields(const Speaker& a, const Speaker& b) {
        EXPECT_EQ(a.id(), b.id());
        EXPECT_EQ(a.name, b.name);
        // Exact float comparison on purpose: rescaling or normalising the vector once more would
        // already count as a change.
        EXPECT_EQ(a.currentEmbedding, b.currentEmbedding);
        EXPECT_EQ(a.duration, b.duration);
        EXPECT_EQ(a.createdAt, b.createdAt);
        EXPECT_EQ(a.updatedAt, b.updatedAt);
        EXPECT_EQ(a.updateCount, b.updateCount);
        EXPECT_EQ(segmentIds(a.rawEmbeddings), segmentIds(b.rawEmbeddings));
        EXPECT_EQ(a.isPermanent, b.isPermanent);
    }

    testsupport::ManualClock clock;
};

TEST_F(SpeakerRecord, CreationFillsIdNameAndDatesAndNormalises) {
    const Speaker anonymous({.currentEmbedding = {3, 4}}, clock);
    // With no id given one is generated; 36 characters is the length of a UUID as text, 32 hex
    // digits and four hyphens.
    EXPECT_EQ(anonymous.id().size(), 36u);
    EXPECT_EQ(anonymous.name, anonymous.id());
    // (3, 4) has length 5, hence 3/5 and 4/5.
    EXPECT_THAT(anonymous.currentEmbedding, ElementsAre(0.6f, 0.8f));
    EXPECT_EQ(anonymous.createdAt, clock.now());
    EXPECT_EQ(anonymous.updatedAt, clock.now());
    // Creation counts as the first update, so after n updates the counter stands at n + 1.
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());
    EXPECT_FALSE(anonymous.isPermanent);
    EXPECT_EQ(anonymous.duration, 0.0f);

    // A zero vector has no direction, and dividing by its length of 0 would give NaN; it has to
    // come back unchanged.
    const Speaker three({.id = "3", .currentEmbedding = {0, 0}}, clock);
    EXPECT_EQ(three.name, "3");
    EXPECT_THAT(three.currentEmbedding, ElementsAre(0.0f, 0.0f));
}

TEST_F(SpeakerRecord, EqualityAndHashingUseTheIdAlone) {
    const Speaker a = makeSpeaker("7", axis(0));
    const Speaker b = makeSpeaker("7", axis(1));
    EXPECT_EQ(a, b);
    // Unordered containers need equal objects to have equal hashes; otherwise the set below could
    // hold both records.
    EXPECT_EQ(std::hash<Speaker>()(a), std::hash<Speaker>()(b));
    EXPECT_NE(a, makeSpeaker("8", axis(0)));
    EXPECT_EQ((std::unordered_set<Speaker>{a, b}.size()), 1u);
}

TEST_F(SpeakerRecord, UpdateWithAWeakEmbeddingChangesNothing) {
    // The second vector is not zero but still weak: its length is sqrt(256) * 0.001 = 0.016.
    for (const auto& weak : {std::vector<float>(256, 0.0f), std::vector<float>(256, 0.001f)}) {
        Speaker speaker = makeSpeaker("1", axis(0));
        const Speaker before = speaker;
        // Without this step a stray write of the current time to updatedAt would go unnoticed, as
        // it would equal the old date.
        clock.advance(5s);
        speaker.updateMainEmbedding(2.0f, weak, "A", 0.9f, clock);
        expectSameFields(speaker, before);
    }
}

TEST_F(SpeakerRecord, UpdateFoldsTheEmbeddingIntoHistoryAndMainEmbedding) {
    Speaker speaker = makeSpeaker("1", axis(0));
    clock.advance(5s);
    speaker.updateMainEmbedding(2.0f, axis(1, 4.0f), "A", 0.9f, clock);
    // Empty history: the mean is the new embedding itself, so the blend keeps it.
    ASSERT_EQ(speaker.rawEmbeddings.size(), 1u);
    EXPECT_EQ(speaker.rawEmbeddings[0].segmentId, "A");
    EXPECT_EQ(speaker.rawEmbeddings[0].timestamp, clock.now());
    // The starting vector along axis 0 leaves no trace, because it was never a record in the
    // history. The length of 4 is gone as well, through normalisation.
    EXPECT_THAT(speaker.currentEmbedding, Pointwise(FloatNear(1e-6f), axis(1)));
    EXPECT_EQ(speaker.duration, 5.0f);
    EXPECT_EQ(speaker.updateCount, 2);
    EXPECT_EQ(speaker.updatedAt, clock.now());

    // Mean of axes 1 and 2 is (0.7071, 0.7071); blended 0.9 / 0.1 with axis 2.
    speaker.updateMainEmbedding(1.0f, axis(2), "B", 0.9f, clock);
    // Axis 1 gets 0.9 of the mean, 0.6364; axis 2 gets the same plus 0.1 from the new embedding,
    // 0.7364. Divided by their norm of 0.9733 they become about 0.6539 and 0.7566.
    const float a = 0.9f * 0.70710677f;
    const float b = a + 0.1f;
    const float norm = std::sqrt(a * a + b * b);
    EXPECT_THAT(speaker.currentEmbedding[1], FloatNear(a / norm, 1e-6f));
    EXPECT_THAT(speaker.currentEmbedding[2], FloatNear(b / norm, 1e-6f));
    EXPECT_EQ(speaker.updateCount, 3);
}

TEST_F(SpeakerRecord, UpdateOfAnotherLengthSkipsTheBlendButStillCounts) {
    Speaker speaker = makeSpeaker("1", axis(0));
    // This becomes the first record and so sets the length for the mean: the two-value (0, 1)
    // replaces the 256-value main embedding.
    speaker.updateMainEmbedding(1.0f, std::vector<float>{0.0f, 2.0f}, "A", 0.9f, clock);
    EXPECT_THAT(speaker.currentEmbedding, ElementsAre(0.0f, 1.0f));
    speaker.updateMainEmbedding(1.0f, axis(5), "B", 0.9f, clock);
    // Records of the first record's length only: the 256-value one is skipped.
    EXPECT_THAT(speaker.currentEmbedding, ElementsAre(0.0f, 1.0f));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 2u);
    // 3 + 1 + 1: the duration grows for the segment whose vector could not be blended, too, and so
    // does the counter.
    EXPECT_EQ(speaker.duration, 5.0f);
    EXPECT_EQ(speaker.updateCount, 3);
}

TEST_F(SpeakerRecord, HistoryKeepsFiftyByDroppingTheFrontRecord) {
    Speaker speaker = makeSpeaker("1", axis(0));
    speaker.rawEmbeddings = diarizertest::history(50, 0, clock.now());
    // A copy taken before the addition, since erasing the front record moves this one to another
    // place.
    const auto second = speaker.rawEmbeddings[1].segmentId;
    speaker.addRawEmbedding(RawEmbedding("NEW", axis(3), clock.now()), clock);
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, second);
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId, "NEW");

    // A weak record is refused even then: nothing is dropped.
    RawEmbedding weak("WEAK", axis(3), clock.now());
    // Written straight into the field, so the record holds a length of 0.05 whatever its
    // constructor does with a vector.
    weak.embedding = axis(3, 0.05f);
    speaker.addRawEmbedding(weak, clock);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, second);
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId, "NEW");

    // A decoded history beyond the cap loses only its front record on the next addition.
    speaker.rawEmbeddings = diarizertest::history(80, 0, clock.now());
    speaker.addRawEmbedding(RawEmbedding("LAST", axis(3), clock.now()), clock);
    // 80 - 1 + 1 = 80. Trimming down to the cap would leave 50 and lose stored records.
    EXPECT_EQ(speaker.rawEmbeddings.size(), 80u);
}

TEST_F(SpeakerRecord, RecalculationNeedsAFirstRecordWithValues) {
    Speaker speaker = makeSpeaker("1", axis(0));
    // Put in directly as the front record. The mean takes its length from the first record, so
    // with no values there the later addition is stored but main embedding and date stay put.
    speaker.rawEmbeddings.push_back(RawEmbedding("EMPTY", {}, clock.now()));
    const auto updatedAt = speaker.updatedAt;
    clock.advance(1s);
    speaker.addRawEmbedding(RawEmbedding("A", axis(1), clock.now()), clock);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 2u);
    EXPECT_EQ(speaker.currentEmbedding, axis(0));
    EXPECT_EQ(speaker.updatedAt, updatedAt);
}

TEST_F(SpeakerRecord, RemovingARecordReturnsItAndRecomputes) {
    Speaker speaker = makeSpeaker("1", axis(0));
    speaker.addRawEmbedding(RawEmbedding("A", axis(1), clock.now()), clock);
    speaker.addRawEmbedding(RawEmbedding("B", axis(2), clock.now()), clock);
    // Advanced before the unknown id is tried, so that a removal which finds nothing but still
    // touches the date would show.
    clock.advance(1s);
    const auto updatedAt = speaker.updatedAt;
    EXPECT_EQ(speaker.removeRawEmbedding("unknown", clock), std::nullopt);
    EXPECT_EQ(speaker.updatedAt, updatedAt);

    const auto removed = speaker.removeRawEmbedding("A", clock);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->segmentId, "A");
    EXPECT_EQ(removed->embedding, axis(1));
    // Exactly axis 2: a removal takes the plain mean of what is left, here one record, without
    // blending in the old main embedding.
    EXPECT_EQ(speaker.currentEmbedding, axis(2));
    EXPECT_EQ(speaker.updatedAt, clock.now());

    // Removing the last record leaves the main embedding and the date as they were.
    clock.advance(1s);
    ASSERT_TRUE(speaker.removeRawEmbedding("B", clock));
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(speaker.currentEmbedding, axis(2));
    EXPECT_EQ(speaker.updatedAt, clock.now() - 1s);
}

TEST_F(SpeakerRecord, MergingKeepsTheFiftyNewestNewestFirst) {
    Speaker receiver = makeSpeaker("1", axis(0));
    receiver.isPermanent = true;
    receiver.updateCount = 4;
    Speaker other = makeSpeaker("2", axis(1));
    other.updateCount = 6;
    const auto start = clock.now();
    // Interleaved times: the receiver's records at even seconds, the other's at odd ones.
    for (std::size_t i = 0; i < 30; ++i) {
        // The 60 records fill seconds 0 to 59. The newest fifty are seconds 10 to 59, so the
        // result runs from O29 at 59 down to R5 at 10.
        receiver.rawEmbeddings.emplace_back("R" + std::to_string(i), axis(i), start + std::chrono::seconds(2 * i));
        other.rawEmbeddings.emplace_back("O" + std::to_string(i), axis(i), start + std::chrono::seconds(2 * i + 1));
    }
    clock.advance(1h);
    receiver.mergeWith(other, "Anna", clock);
    ASSERT_EQ(receiver.rawEmbeddings.size(), 50u);
    EXPECT_EQ(receiver.rawEmbeddings.front().segmentId, "O29");
    EXPECT_EQ(receiver.rawEmbeddings[1].segmentId, "R29");
    EXPECT_EQ(receiver.rawEmbeddings.back().segmentId, "R5");
    EXPECT_EQ(receiver.duration, 6.0f);
    EXPECT_EQ(receiver.updateCount, 10);
    EXPECT_EQ(receiver.name, "Anna");
    EXPECT_EQ(receiver.id(), "1");
    EXPECT_TRUE(receiver.isPermanent);
    EXPECT_EQ(receiver.updatedAt, clock.now());

    Speaker small = makeSpeaker("3", axis(0));
    small.rawEmbeddings = diarizertest::history(10, 0, start + 1h);
    Speaker older = makeSpeaker("4", axis(1));
    older.rawEmbeddings = diarizertest::history(20, 10, start);
    const auto firstOfSmall = small.rawEmbeddings.front().segmentId;
    // 10 + 20 records stay under the cap, so nothing is sorted: the receiver's records come first
    // in their own order, then the other's. Sorting newest first would have put the last record of
    // small in front. Without a new name the old one stays.
    small.mergeWith(older, std::nullopt, clock);
    ASSERT_EQ(small.rawEmbeddings.size(), 30u);
    EXPECT_EQ(small.rawEmbeddings.front().segmentId, firstOfSmall);
    EXPECT_EQ(small.rawEmbeddings[10].segmentId, older.rawEmbeddings.front().segmentId);
    EXPECT_EQ(small.name, "3");
}

TEST_F(SpeakerRecord, JsonKeepsEveryFieldAsStored) {
    // The odd 123 ns makes a date format that rounds to a coarser unit fail the comparison of
    // createdAt.
    Speaker speaker({.id = "guest", .name = "Guest", .currentEmbedding = {3, 4}, .duration = 12.5f,
                     .createdAt = clock.now() - 90s + 123ns, .isPermanent = true},
                    clock);
    speaker.updateCount = 7;
    // More than the fifty that additions keep: neither encoding nor decoding may trim the history.
    speaker.rawEmbeddings = diarizertest::history(80, 0, clock.now());
    speaker.currentEmbedding = {3, 4};  // not normalised, as a caller may store it

    // The ordered JSON type keeps insertion order; the default one sorts keys by name, and the
    // order check below would then fail.
    const Json json = speaker;
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                  "updateCount", "rawEmbeddings", "isPermanent"));
    std::vector<std::string> recordKeys;
    for (const auto& item : json["rawEmbeddings"][0].items()) recordKeys.push_back(item.key());
    EXPECT_THAT(recordKeys, ElementsAre("segmentId", "embedding", "timestamp"));

    // Goes through text rather than the tree in memory, so the written form of floats and dates
    // has to survive as well.
    const auto decoded = Json::parse(json.dump()).get<Speaker>();
    expectSameFields(decoded, speaker);
    EXPECT_EQ(decoded.rawEmbeddings.size(), 80u);
    // expectSameFields compares records by id, so the time and vector of the last one are checked
    // here.
    EXPECT_EQ(decoded.rawEmbeddings[79].timestamp, speaker.rawEmbeddings[79].timestamp);
    EXPECT_EQ(decoded.rawEmbeddings[79].embedding, speaker.rawEmbeddings[79].embedding);
}

TEST_F(SpeakerRecord, DecodingFailsOnAMissingOrMistypedKeyAndEncodingOnNaN) {
    Speaker speaker = makeSpeaker("1", axis(0));
    // These records carry generated UUIDs, which decoding insists on; short ids such as "A" in the
    // other tests would not decode.
    speaker.rawEmbeddings = diarizertest::history(1, 0, clock.now());
    const Json json = speaker;
    for (const auto& item : json.items()) {
        Json missing = json;
        missing.erase(item.key());
        EXPECT_THROW((void)missing.get<Speaker>(), nlohmann::json::out_of_range) << item.key();
    }
    // The library's own conversion to an integer would quietly turn 2.5 into 2, so decoding has to
    // check the number's type itself.
    const std::pair<const char*, Json> mistyped[] = {
        {"id", 1}, {"name", nullptr}, {"currentEmbedding", "x"}, {"duration", "3"}, {"createdAt", 1.5},
        {"updateCount", 2.5}, {"rawEmbeddings", Json::object()}, {"isPermanent", 1},
    };
    for (const auto& [key, value] : mistyped) {
        Json bad = json;
        bad[key] = value;
        EXPECT_THROW((void)bad.get<Speaker>(), nlohmann::json::exception) << key;
    }
    Json badRecord = json;
    badRecord["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
    // Text that is no UUID counts as a wrong type, although the value is a string as required.
    EXPECT_THROW((void)badRecord.get<Speaker>(), nlohmann::json::type_error);
    Json lowerCase = json;
    lowerCase["rawEmbeddings"][0]["segmentId"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    // Ids are brought to upper case on decoding, so ids that differ in case alone match
    // afterwards.
    EXPECT_EQ(lowerCase.get<Speaker>().rawEmbeddings[0].segmentId, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

    speaker.duration = std::numeric_limits<float>::quiet_NaN();
    // JSON has no NaN, and the library would write it as null when dumping. The conversion itself
    // therefore has to throw, before any text exists.
    EXPECT_THROW((void)Json(speaker), sonwright::EncodingError);
}

}  // namespace
