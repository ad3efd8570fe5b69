#include "sonwright/diarizer/core/SpeakerCacheCompression.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sonwright {
namespace {

using Compression = SpeakerCacheCompression;
constexpr float negInf = -std::numeric_limits<float>::infinity();

TEST(SpeakerCacheCompression, ScoresGrowWithOwnConfidenceAndTheOthersSilence) {
    Compression::Parameters parameters{.numSpeakers = 2};
    // p = (0.9, 0): ln 0.9 - ln 0.25 + ln 0.25 + ln 1 + ln 2 for speaker 0.
    const auto scores = Compression::logPredScores(std::vector<float>{0.9f, 0.0f, -0.5f, 0.9f}, 2, parameters);
    EXPECT_NEAR(scores[0], std::log(0.9f) + std::log(2.0f), 1e-5);
    // Speaker 0 clips to 0.75 in the non-speech term: ln 0.25 for the other speaker.
    EXPECT_NEAR(scores[1], std::log(0.25f) + std::log(0.25f) + std::log(2.0f), 1e-5);
    // A negative probability counts as 0 in the non-speech term: ln 1.
    EXPECT_NEAR(scores[3], std::log(0.9f) + std::log(2.0f), 1e-5);

    // Without clipping 1 - p is taken as it is (1.5 for p = -0.5).
    parameters.clipNegativeProbabilities = false;
    const auto unclipped = Compression::logPredScores(std::vector<float>{-0.5f, 0.9f}, 1, parameters);
    EXPECT_NEAR(unclipped[1], std::log(0.9f) + std::log(1.5f) + std::log(2.0f), 1e-5);
}

TEST(SpeakerCacheCompression, NonPositiveSpeechFramesAreDroppedFromTheSecondPositiveFrameQuota) {
    // Speaker 0: `positives` confident frames, then one frame it shares with a louder speaker 1
    // (probability above 0.5, score below 0).
    for (const std::int64_t positives : {21, 22}) {
        std::vector<float> preds;
        for (std::int64_t f = 0; f < positives; ++f) preds.insert(preds.end(), {0.9f, 0.0f});
        preds.insert(preds.end(), {0.6f, 0.7f});
        const std::int64_t frames = positives + 1;
        Compression::Parameters parameters{.numSpeakers = 2};
        auto scores = Compression::logPredScores(preds, frames, parameters);
        const float shared = scores[static_cast<std::size_t>(positives * 2)];
        ASSERT_LE(shared, 0.0f);
        Compression::disableLowScores(preds, scores, frames, 2, 22);
        if (positives < 22) {
            EXPECT_EQ(scores[static_cast<std::size_t>(positives * 2)], shared) << "too few positive frames: kept";
        } else {
            EXPECT_EQ(scores[static_cast<std::size_t>(positives * 2)], negInf);
        }
        EXPECT_EQ(scores[1], negInf) << "probability 0 is no speech";
    }
}

TEST(SpeakerCacheCompression, TiesGoToTheEarlierFrameAndTheLowerIndex) {
    std::vector<float> scores{3.0f, 2.0f, 2.0f, negInf};
    Compression::boostTopKScores(scores, 4, 1, 2, 10.0f);
    EXPECT_EQ(scores, (std::vector<float>{13.0f, 12.0f, 2.0f, negInf}));
    // Fewer finite scores than k: all of them.
    std::vector<float> few{1.0f, negInf};
    Compression::boostTopKScores(few, 2, 1, 5, 1.0f);
    EXPECT_EQ(few, (std::vector<float>{2.0f, negInf}));

    // Two speakers over three frames plus one silence frame; frame-major scores.
    const std::vector<float> table{5.0f, 5.0f,  //
                                   negInf, 1.0f,  //
                                   2.0f, negInf,  //
                                   std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
    const auto selection = Compression::topKIndices(table, 4, 2, 5, 1, 99999);
    // Taken: both +inf (flat 3 and 7), then the two 5s (flat 0 and 4), then 2 (flat 2).
    EXPECT_EQ(selection.indices, (std::vector<std::int64_t>{0, 2, 0, 0, 0}));
    EXPECT_EQ(selection.isDisabled, (std::vector<bool>{false, false, true, false, true}));
    const auto more = Compression::topKIndices(table, 4, 2, 9, 1, 99999);
    EXPECT_EQ(more.isDisabled.back(), true) << "-inf and unfilled slots are disabled";
    EXPECT_TRUE(Compression::topKIndices(table, 4, 2, 0, 1, 99999).indices.empty());
}

}  // namespace
}  // namespace sonwright
