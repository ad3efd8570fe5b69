/*
 * Checks the JSON form of a chunk embedding in both directions. One sample value is encoded,
 * decoded and compared, then damaged in one place at a time to see decoding or encoding throw.
 */
#include "sonwright/diarizer/core/ChunkEmbedding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "sonwright/shared/EncodingError.hpp"

namespace {

using sonwright::ChunkEmbedding;
using Json = nlohmann::ordered_json;
using testing::ElementsAre;

// Values such as 0.1f and 0.123456789012345 have no exact binary form, so the round trip succeeds
// only if enough digits are written.
ChunkEmbedding sampleEmbedding() {
    return {.speakerId = "S2",
            .chunkIndex = 41,
            .speakerIndex = 2,
            .startTimeSeconds = 410.0,
            .endTimeSeconds = 419.92,
            .embedding256 = {0.1f, -0.3f, 1e-7f},
            .rho128 = {0.123456789012345, -2.5}};
}

TEST(ChunkEmbedding, SurvivesJsonWithItsKeysInOrder) {
    const Json json = sampleEmbedding();
    // The ordered JSON type keeps insertion order; the default nlohmann type would sort the keys
    // and hide a change of order.
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds", "endTimeSeconds",
                                  "embedding256", "rho128"));
    EXPECT_EQ(Json::parse(json.dump()).get<ChunkEmbedding>(), sampleEmbedding());
}

TEST(ChunkEmbedding, DecodingFailsOnAMissingOrMistypedKey) {
    const Json json = sampleEmbedding();
    Json withoutRho = json;
    withoutRho.erase("rho128");
    EXPECT_THROW((void)withoutRho.get<ChunkEmbedding>(), nlohmann::json::out_of_range);

    // The library's own numeric conversions would turn 1.5 into 1 and true into 1.0, so these
    // cases need stricter checks in the decoder.
    const std::pair<const char*, Json> mistyped[] = {
        {"speakerId", 2}, {"chunkIndex", 1.5}, {"speakerIndex", "1"}, {"embedding256", Json::array({true})},
        {"rho128", 0.5},
    };
    for (const auto& [key, value] : mistyped) {
        Json bad = json;
        bad[key] = value;
        EXPECT_THROW((void)bad.get<ChunkEmbedding>(), nlohmann::json::exception) << key;
    }
}

TEST(ChunkEmbedding, EncodingRefusesANonFiniteValue) {
    auto embedding = sampleEmbedding();
    // JSON has no infinity and nlohmann writes one as null, so the encoder has to throw before
    // that.
    embedding.rho128[1] = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)Json(embedding), sonwright::EncodingError);
}

}  // namespace
