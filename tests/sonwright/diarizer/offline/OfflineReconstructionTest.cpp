/*
 * Checks how per-chunk speaker weights and cluster assignments become timed speaker segments.
 * Chunks are laid on one global frame grid, the mean number of active speakers decides how many
 * clusters win a frame, and runs of winning frames turn into segments. Merging, clean-up and the
 * speaker database are then tested on hand-made segments, apart from the voting. Frames last one
 * second here, so a frame number is also its start time.
 */
#include "sonwright/diarizer/offline/OfflineReconstruction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../DiarizerTestSupport.hpp"
#include "support/LogCapture.hpp"

namespace sonwright {
namespace {

using Frames = std::vector<std::vector<float>>;
using Clusters = std::vector<std::vector<std::int64_t>>;

using diarizertest::Turn;
using diarizertest::turnsOf;

TimedSpeakerSegment segment(std::string speaker, float start, float end, float quality, std::vector<float> embedding = {}) {
    TimedSpeakerSegment s;
    s.speakerId = std::move(speaker);
    s.startTimeSeconds = start;
    s.endTimeSeconds = end;
    s.qualityScore = quality;
    s.embedding = std::move(embedding);
    return s;
}

// Frames of one second; no minimum duration, gaps up to 0.1 s merged, overlaps kept.
OfflineReconstruction plain() {
    auto config = OfflineDiarizerConfig::defaultConfig();
    // Lets one-frame segments through; the default minimum of 1.0 s would be the limit otherwise.
    config.embedding.minSegmentDurationSeconds = 0.0;
    // With exclusive segments, the second of two speakers on the same frame would be dropped as
    // covered, and the counting cases could not show both.
    config.postProcessing.exclusiveSegments = false;
    return OfflineReconstruction{config};
}

SegmentationOutput chunks(std::vector<Frames> weights, std::vector<double> offsets) {
    SegmentationOutput output;
    output.numChunks = static_cast<std::int64_t>(weights.size());
    // Read from the first chunk, so the chunks of one call need equal frame counts. Both sizes are
    // taken before `weights` is moved from.
    output.numFrames = weights.empty() ? 0 : static_cast<std::int64_t>(weights.front().size());
    output.numSpeakers = 3;
    output.frameDuration = 1.0;
    output.chunkOffsets = std::move(offsets);
    output.speakerWeights = std::move(weights);
    return output;
}

// The second centroid is not of unit length, which shows that segments carry it unscaled.
const std::vector<std::vector<double>> twoCentroids = {{1.0, 0.0}, {0.0, 2.0}};

TEST(OfflineReconstruction, VotesCountsAndRunsBecomeSegments) {
    struct Case {
        const char* name;
        SegmentationOutput segmentation;
        // One row per chunk and one entry per local speaker: its global cluster, or -2 for none.
        Clusters clusters;
        std::vector<std::vector<double>> centroids;
        std::vector<Turn> expected;
    };
    // The count of speakers and the votes are independent, which the last three cases show. An
    // active speaker without a cluster still needs a winner, so S1 is taken with quality 0.
    // Without centroids there is one cluster: S1 scores 1 on frame 0 and 0 on frame 1, a mean of
    // 0.5. A chunk without a cluster row, here at 5 s, also falls to S1 with quality 0.
    const std::vector<Case> cases = {
        {"no chunks", chunks({}, {}), {}, twoCentroids, {}},
        {"two speakers in turn",
         chunks({{{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}}}, {0.0}), {{0, 1, -2}}, twoCentroids,
         {{"S1", 0, 2, 1}, {"S2", 2, 3, 1}}},
        // Totals 1 and 2 over one frame: a mean of 1.5 rounds to 2 speakers.
        {"a mean of 1.5 is two speakers",
         chunks({{{1, 0, 0}}, {{1, 1, 0}}}, {0.0, 0.0}), {{0, 1, -2}, {0, 1, -2}}, twoCentroids,
         {{"S1", 0, 1, 1}, {"S2", 0, 1, 1}}},
        // Totals 1 and 0: a mean of 0.5 rounds to no speaker.
        {"a mean of 0.5 is no speaker", chunks({{{1, 0, 0}}, {{0, 0, 0}}}, {0.0, 0.0}), {{0, 1, -2}, {0, 1, -2}},
         twoCentroids, {}},
        // Totals 2 and 3: 2.5 rounds to 2 (halves to even), and never beyond the two clusters.
        {"halves to even", chunks({{{1, 1, 0}}, {{1, 1, 1}}}, {0.0, 0.0}), {{0, 1, -2}, {0, 1, -2}}, twoCentroids,
         {{"S1", 0, 1, 1}, {"S2", 0, 1, 1}}},
        // Two local speakers of one cluster vote the larger weight, not the sum.
        {"the largest vote", chunks({{{0.7f, 0.9f, 0.0f}}}, {0.0}), {{0, 0, -2}}, {{1.0, 0.0}},
         {{"S1", 0, 1, 0.9f}}},
        {"a speaker without votes is S1", chunks({{{1, 0, 0}}}, {0.0}), {{-2, -2, -2}}, twoCentroids, {{"S1", 0, 1, 0}}},
        {"no centroids", chunks({{{1, 0, 0}, {0, 1, 0}}}, {0.0}), {{0, 1, -2}}, {}, {{"S1", 0, 2, 0.5f}}},
        {"a missing cluster row votes nothing", chunks({{{1, 0, 0}}, {{1, 0, 0}}}, {0.0, 5.0}), {{1, 0, -2}},
         twoCentroids, {{"S2", 0, 1, 1}, {"S1", 5, 6, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(turnsOf(plain().buildSegments(c.segmentation, c.clusters, c.centroids)), c.expected);
    }
    const auto withEmbedding = plain().buildSegments(chunks({{{1, 0, 0}, {0, 1, 0}}}, {0.0}), {{0, 1, -2}}, twoCentroids);
    EXPECT_EQ(withEmbedding[1].embedding, (std::vector<float>{0.0f, 2.0f}));
    // Without centroids the segment still exists, but its embedding is empty.
    EXPECT_TRUE(plain().buildSegments(chunks({{{1, 0, 0}}}, {0.0}), {{-2, -2, -2}}, {})[0].embedding.empty());
}

TEST(OfflineReconstruction, OverlappingChunksShareTheGlobalGrid) {
    // Chunk 1 starts 2 s in: its frame 0 is global frame 2; frames halfway go to the later one.
    auto segmentation = chunks({{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}}, {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}}}, {0.0, 2.0});
    // Both chunks vote 1 for S1 on frame 2 and the quality stays 1, not 2. S1 therefore fills
    // frames 0 to 2, frame 3 is silent and S2 has frame 4.
    EXPECT_EQ(turnsOf(plain().buildSegments(segmentation, {{0, 1, -2}, {0, 1, -2}}, twoCentroids)),
              (std::vector<Turn>{{"S1", 0, 3, 1}, {"S2", 4, 5, 1}}));
    segmentation.chunkOffsets = {0.0, 0.5};  // 0.5 / 1.0 rounds up: frame d of chunk 1 is global d + 1
    testsupport::LogCapture log;
    EXPECT_EQ(turnsOf(plain().buildSegments(segmentation, {{0, 1, -2}, {0, 1, -2}}, twoCentroids)),
              (std::vector<Turn>{{"S1", 0, 2, 1}, {"S2", 3, 4, 1}}));
    // Frames 0, 1 and 3 have one speaker. On frame 2 the mean of 0.5 rounds to none, which ends S1
    // at 2 s.
    EXPECT_TRUE(log.contains("Speaker-count histogram 0:1, 1:3"));  // frame 2: totals 1 and 0
}

TEST(OfflineReconstruction, MergesNeighboursOfOneSpeakerAcrossShortGaps) {
    // The input is out of order on purpose, as merging has to sort by start first. The gap of 0.05
    // s is within the limit, and the quality is weighted by duration: (0.9 + 0.725) / 2.45, about
    // 0.663.
    const auto merged = OfflineReconstruction::mergeSegments({segment("A", 1.05f, 2.5f, 0.5f), segment("A", 0.0f, 1.0f, 0.9f)}, 0.1);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].startTimeSeconds, 0.0f);
    EXPECT_EQ(merged[0].endTimeSeconds, 2.5f);
    EXPECT_NEAR(merged[0].qualityScore, (1.0 * 0.9 + 1.45 * 0.5) / 2.45, 1e-6);
    // A gap of 0.15 s exceeds the limit of 0.1 s.
    EXPECT_EQ(OfflineReconstruction::mergeSegments({segment("A", 0.0f, 1.0f, 1), segment("A", 1.15f, 2.0f, 1)}, 0.1).size(), 2u);
    // B starts between the two A segments, so they are not neighbours and stay apart despite their
    // short gap.
    EXPECT_EQ(OfflineReconstruction::mergeSegments(
                  {segment("A", 0.0f, 1.0f, 1), segment("B", 0.5f, 0.6f, 1), segment("A", 1.05f, 2.0f, 1)}, 0.1)
                  .size(),
              3u);
    // The contained segment must not pull the end back from 3 to 2. It still counts in the
    // quality: (3 x 1 + 1 x 0) / 4 = 0.75.
    EXPECT_EQ(turnsOf(OfflineReconstruction::mergeSegments({segment("A", 0.0f, 3.0f, 1), segment("A", 1.0f, 2.0f, 0)}, 0.1)),
              (std::vector<Turn>{{"A", 0, 3, 0.75f}}));
    EXPECT_TRUE(OfflineReconstruction::mergeSegments({}, 0.1).empty());
}

TEST(OfflineReconstruction, DropsShortSegmentsAndResolvesOverlapsForTheEarlierStart) {
    const OfflineReconstruction defaults{OfflineDiarizerConfig::defaultConfig()};  // 1.0 s minimum, exclusive
    struct Case {
        const char* name;
        std::vector<TimedSpeakerSegment> input;
        std::vector<Turn> expected;
    };
    // Shortening scales the quality by the share that is left: B keeps 5 of its 7 seconds, and 0.7
    // x 5 / 7 = 0.5. The minimum is applied again after the cut, so B from 4 to 5.5 s, long enough
    // at first, goes once 0.5 s remains.
    const std::vector<Case> cases = {
        {"a later overlapping segment is shortened", {segment("B", 3, 10, 0.7f), segment("A", 0, 5, 0.8f)},
         {{"A", 0, 5, 0.8f}, {"B", 5, 10, 0.5f}}},
        {"a covered segment is dropped", {segment("A", 0, 5, 1), segment("B", 1, 4, 1)}, {{"A", 0, 5, 1}}},
        {"short segments go first", {segment("A", 0, 0.9f, 1), segment("B", 2, 4, 1)}, {{"B", 2, 4, 1}}},
        {"a remainder below the minimum is dropped", {segment("A", 0, 5, 1), segment("B", 4, 5.5f, 1)}, {{"A", 0, 5, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(turnsOf(defaults.sanitize(c.input)), c.expected);
    }
    // With exclusivity off, the covered segment that was dropped above is kept.
    auto overlapping = OfflineDiarizerConfig::defaultConfig();
    overlapping.postProcessing.exclusiveSegments = false;
    EXPECT_EQ(OfflineReconstruction{overlapping}.sanitize({segment("A", 0, 5, 1), segment("B", 1, 4, 1)}).size(), 2u);
}

TEST(OfflineReconstruction, TheDatabaseHoldsTheMeanEmbeddingOfEverySpeakerLeft) {
    // Segments are grouped by speaker and averaged per dimension: S1 gets (1 + 3) / 2 = 2 and (2 +
    // 4) / 2 = 3.
    const auto database = plain().buildSpeakerDatabase(
        {segment("S1", 0, 1, 1, {1, 2}), segment("S2", 1, 2, 1, {4, 4}), segment("S1", 2, 3, 1, {3, 4})});
    EXPECT_EQ(database, (std::map<std::string, std::vector<float>>{{"S1", {2, 3}}, {"S2", {4, 4}}}));
    EXPECT_TRUE(plain().buildSpeakerDatabase({}).empty());
}

}  // namespace
}  // namespace sonwright
