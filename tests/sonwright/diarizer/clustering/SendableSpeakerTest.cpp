/*
 * Checks how a speaker's text id becomes the 64-bit integer id of its sendable form. An id that
 * reads as a signed decimal within range keeps its value, and other text falls back to a
 * non-negative hash. The last test fixes what counts as equal between two sendable speakers and
 * how that relates to their std::hash value.
 */
#include "sonwright/diarizer/clustering/SendableSpeaker.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "SpeakerTestSupport.hpp"
#include "sonwright/diarizer/clustering/Speaker.hpp"
#include "sonwright/diarizer/clustering/SpeakerIds.hpp"
#include "support/ManualClock.hpp"

namespace {

using sonwright::SendableSpeaker;
using sonwright::Speaker;
using sonwright::SpeakerIds;

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

TEST(SpeakerIds, NumericIdsAreSignedDecimalsWithinSixtyFourBits) {
    // One leading sign and leading zeros are accepted, but spaces, exponents and a second sign are
    // not. Values one past the largest give no number instead of wrapping round or being clamped.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"7", 7},
        {"+12", 12},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", largest},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"12345678901234567890", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-3", std::nullopt},
        {"1e3", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"Anna", std::nullopt},
    };
    for (const auto& [id, value] : cases) EXPECT_EQ(SpeakerIds::numericValue(id), value) << '"' << id << '"';
}

TEST(SendableSpeaker, CopiesTheSpeakerWithANumericOrHashedId) {
    testsupport::ManualClock clock;
    // The explicit plus sign shows that the id is parsed and not hashed: "+12" has to arrive as
    // 12.
    Speaker speaker({.id = "+12", .name = "Anna", .currentEmbedding = {3, 4}, .duration = 2.5f}, clock);
    const auto sendable = speaker.toSendable();
    EXPECT_EQ(sendable.id, 12);
    EXPECT_EQ(sendable.name, "Anna");
    EXPECT_EQ(sendable.duration, 2.5f);
    EXPECT_EQ(sendable.mainEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(sendable.createdAt, speaker.createdAt);
    EXPECT_EQ(sendable.updatedAt, speaker.updatedAt);

    // None of these has a numeric value, either by form or by size, so the conversion has to take
    // the hash.
    for (const char* id : {"Anna", "", "+", "1e3", "12345678901234567890"}) {
        const auto hashed = SendableSpeaker::from(Speaker({.id = id, .currentEmbedding = {1}}, clock)).id;
        EXPECT_GE(hashed, 0) << id;
        EXPECT_EQ(hashed, SendableSpeaker::hashedId(id)) << id;
    }
    EXPECT_NE(SendableSpeaker::hashedId("Anna"), SendableSpeaker::hashedId("Bert"));
    // The hash without a positive counterpart still gives a valid, non-negative id.
    EXPECT_EQ(SendableSpeaker::absoluteId(std::numeric_limits<std::int64_t>::min()), largest);
    // Ordinary negatives just lose their sign; the smallest 64-bit value is special because its
    // negation would overflow.
    EXPECT_EQ(SendableSpeaker::absoluteId(-5), 5);
}

TEST(SendableSpeaker, LabelEqualityAndHashing) {
    const SendableSpeaker unnamed{.id = 42};
    EXPECT_EQ(unnamed.label(), "Speaker #42");
    const SendableSpeaker named{.id = 42, .name = "Anna"};
    EXPECT_EQ(named.label(), "Anna");
    EXPECT_FALSE(named == unnamed);
    // The hash ignores the name, so two unequal speakers with id 42 share it. That is allowed:
    // equal values must hash alike, while unequal ones may collide.
    EXPECT_EQ(std::hash<SendableSpeaker>()(named), std::hash<SendableSpeaker>()(unnamed));
    // Equality looks at id and name but not at duration, as 9.0 against the default shows.
    EXPECT_EQ(named, (SendableSpeaker{.id = 42, .name = "Anna", .duration = 9.0f}));
}

}  // namespace
