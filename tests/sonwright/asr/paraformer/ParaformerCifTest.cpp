// Integrate-and-fire, the length buckets of both bucketed recognisers and the vocabulary file
// they share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/asr/paraformer/ParaformerCif.hpp"
#include "sonwright/asr/paraformer/ParaformerConfig.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/asr/shared/FamilyVocabulary.hpp"
#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::Pair;
using testing::UnorderedElementsAre;

// The result must hold for each row of the table: an embedding is the sum of the rows, each times
// the weight it gave. For two weights of 0.5 that is 0.5 * 1 + 0.5 * 10 = 5.5, fired at frame 1. A
// remainder of 0.6 still fires after the last row and is stamped with the row count, here 2, so a
// fire frame can be one past the last valid row index. A remainder of 0.5 is dropped.
TEST(ParaformerCifTest, FiresWhereTheRunningWeightReachesOne) {
    const std::vector<float> row0 = {1.0F, 2.0F};
    const std::vector<float> row1 = {10.0F, 20.0F};
    struct Case {
        const char* name;
        std::vector<std::vector<float>> rows;
        std::vector<float> alphas;
        std::vector<std::vector<float>> embeds;
        std::vector<int> fireFrames;
    };
    // In the 2.5 case a frame fires at most once: the first embedding takes weight 1.0 and the
    // other 1.5 is carried into the tail, giving 1.5 * {1, 2} = {1.5, 3.0} at frame 1.
    const std::vector<Case> cases = {
        {"no rows", {}, {}, {}, {}},
        {"0.5 + 0.5 fires exactly at one", {row0, row1}, {0.5F, 0.5F}, {{5.5F, 11.0F}}, {1}},
        {"0.3 + 0.3 fires in the tail", {row0, row1}, {0.3F, 0.3F}, {{3.3F, 6.6F}}, {2}},
        {"0.3 + 0.2 never fires", {row0, row1}, {0.3F, 0.2F}, {}, {}},
        {"2.5 fires once, then again in the tail", {row0}, {2.5F}, {{1.0F, 2.0F}, {1.5F, 3.0F}}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ParaformerCif::integrateAndFireWithFireFrames(c.rows, c.alphas);
        EXPECT_EQ(result.fireFrames, c.fireFrames);
        // The sizes are asserted because the loops below index both lists.
        ASSERT_EQ(result.embeds.size(), c.embeds.size());
        for (std::size_t k = 0; k < c.embeds.size(); ++k) {
            ASSERT_EQ(result.embeds[k].size(), c.embeds[k].size());
            for (std::size_t d = 0; d < c.embeds[k].size(); ++d) EXPECT_NEAR(result.embeds[k][d], c.embeds[k][d], 1e-5);
        }
    }
}

TEST(ParaformerCifTest, EveryFrameOfWeightOneOrMoreFiresOnceAndTheCountFollowsTheFires) {
    std::vector<std::vector<float>> rows(200, std::vector<float>(512, 0.5F));
    // Each weight reaches one on its own frame and leaves nothing over, so there is no tail fire
    // to make the count 201.
    const auto result = ParaformerCif::integrateAndFireWithFireFrames(rows, std::vector<float>(200, 1.0F));
    ASSERT_EQ(result.fireFrames.size(), 200U);
    for (int t = 0; t < 200; ++t) EXPECT_EQ(result.fireFrames[static_cast<std::size_t>(t)], t);
    EXPECT_EQ(result.embeds.front().size(), 512U);
}

TEST(ParaformerConfigTest, TheFirstBucketThatHoldsTheFramesAndTheLargestBeyond) {
    // Each bucket size is its own inclusive upper bound: 128 stays in 128, while 129 moves to 256.
    // Zero and negative counts take the smallest bucket, and 5000 is clamped to 1800, so a caller
    // must cut longer input itself.
    const std::vector<std::pair<std::int64_t, std::int64_t>> paraformer = {
        {0, 128}, {-3, 128}, {1, 128}, {128, 128}, {129, 256}, {512, 512}, {513, 1024}, {1800, 1800}, {5000, 1800}};
    for (const auto& [frames, bucket] : paraformer) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
}

TEST(ParaformerConfigTest, RawValuesRoundTripAndOthersGiveNone) {
    EXPECT_EQ(paraformerPrecisionFromRawValue("int8"), ParaformerPrecision::int8);
    EXPECT_EQ(paraformerPrecisionFromRawValue("fp16"), ParaformerPrecision::fp16);
    EXPECT_EQ(paraformerPrecisionFromRawValue("fp32"), std::nullopt);
}

TEST(FamilyVocabularyTest, ReadsArraysAndObjectsAndRefusesOtherShapes) {
    EXPECT_THAT(FamilyVocabulary::parse(R"(["a", "b"])"), UnorderedElementsAre(Pair(0, "a"), Pair(1, "b")));
    // A key may carry a sign. Keys that are not whole numbers, or that do not fit an int, are
    // skipped without failing the file, so three of the five entries remain.
    EXPECT_THAT(FamilyVocabulary::parse(R"({"3": "x", "+4": "y", "k": "z", "-2": "n", "99999999999": "big"})"),
                UnorderedElementsAre(Pair(3, "x"), Pair(4, "y"), Pair(-2, "n")));
    // A piece that is not a string refuses the whole file, unlike a bad key, and broken JSON gives
    // the same message as a wrong shape.
    for (const char* bad : {R"(["a", 5])", R"({"3": 7})", "42", "[\"unterminated", ""}) {
        EXPECT_THAT([&] { FamilyVocabulary::parse(bad); },
                    testsupport::ThrowsKind<ASRError>(
                        ASRError::Kind::processingFailed,
                        testsupport::ErrorProperty(&ASRError::message, "Failed to parse vocab.json (expected array or dict)")))
            << bad;
    }
    testsupport::TemporaryDirectory empty;
    // A missing file surfaces as a filesystem error, not as an ASRError, so callers that catch one
    // kind do not see the other.
    EXPECT_THROW(FamilyVocabulary::load(empty.path()), std::filesystem::filesystem_error);
}

TEST(FamilyVocabularyTest, HostileFilesAreRefusedOrReadToBoundedMaps) {
    for (const nlohmann::json& valid : {nlohmann::json{"<blank>", "a", "b"},
                                        nlohmann::json{{"0", "<blank>"}, {"1", "a"}, {"+2", "b"}}}) {
        // An entry takes more than one character to write, so a map larger than the text would
        // hold entries that the text never gave.
        testsupport::expectHostileJsonHandled(
            valid, [](const std::string& text) { EXPECT_LE(FamilyVocabulary::parse(text).size(), text.size()); },
            testsupport::errorOf<ASRError>());
    }
}

}  // namespace
}  // namespace sonwright
