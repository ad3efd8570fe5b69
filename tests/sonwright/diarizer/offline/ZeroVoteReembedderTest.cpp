/*
 * Checks how stretches with one active speaker but no cluster votes are found and given to a
 * cluster by cosine similarity. `detectRuns` and `assignment` are first tested alone as static
 * functions. The last test then drives both through `OfflineReconstruction::buildSegments`, which
 * asks a caller's embedder for each span and logs the outcome. A failed embedding leaves the
 * earlier assignment in place instead of raising an error.
 */
#include "sonwright/diarizer/offline/ZeroVoteReembedder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "sonwright/diarizer/offline/OfflineReconstruction.hpp"
#include "support/LogCapture.hpp"

namespace sonwright {
namespace {

using Run = ZeroVoteReembedder::Run;
using Runs = std::vector<Run>;
const double nan = std::numeric_limits<double>::quiet_NaN();

// A frame belongs to a run when its count is exactly 1 and its cluster sums are both zero. Runs
// are half-open frame ranges, and one is kept when its frames times the frame duration reach the
// minimum.
TEST(ZeroVoteReembedder, FindsRunsOfOneSpeakerWithoutVotes) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> counts;
        std::vector<double> sums;  // two clusters per frame
        double frameDuration;
        double minimum;
        Runs expected;
    };
    const std::vector<double> zeros(12, 0.0);
    // In the first case frames 0 … 2 last 0.3 s and pass 0.25 s, while frames 4 and 5 last 0.2 s
    // and do not. In the vote case the 0.3 at index 3 is frame 1, cluster 1, so that frame alone
    // splits the run. A frame duration of 0 yields no runs even with a minimum of 0.
    const std::vector<Case> cases = {
        {"a long run kept, a short one dropped", {1, 1, 1, 2, 1, 1}, zeros, 0.1, 0.25, {{0, 3}}},
        {"both kept with a lower minimum", {1, 1, 1, 2, 1, 1}, zeros, 0.1, 0.2, {{0, 3}, {4, 6}}},
        {"exactly the minimum is kept", {1, 1, 1, 1}, std::vector<double>(8, 0.0), 0.25, 1.0, {{0, 4}}},
        {"a vote ends a run", {1, 1, 1, 1}, {0, 0, 0, 0.3, 0, 0, 0, 0}, 1.0, 1.0, {{0, 1}, {2, 4}}},
        {"NaN is not zero", {1, 1}, {0, nan, 0, 0}, 1.0, 1.0, {{1, 2}}},
        {"no speaker or two speakers end a run", {1, 0, 1, 2, 1}, std::vector<double>(10, 0.0), 1.0, 1.0,
         {{0, 1}, {2, 3}, {4, 5}}},
        {"a frame duration of 0", {1, 1}, std::vector<double>(4, 0.0), 0.0, 0.0, {}},
        {"no frames", {}, {}, 0.1, 0.0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZeroVoteReembedder::detectRuns(c.counts, c.sums, 2, c.frameDuration, c.minimum), c.expected);
    }
}

TEST(ZeroVoteReembedder, MatchesTheMostSimilarCentroid) {
    using Assignment = ZeroVoteReembedder::Assignment;
    const std::vector<double> embedding = {1, 0};
    // The result holds the winning index and the cosine to each centroid, in centroid order: 0 for
    // the perpendicular one, 1 for the parallel one.
    EXPECT_EQ(ZeroVoteReembedder::assignment(embedding, {{0, 1}, {1, 0}}), (Assignment{1, {0.0, 1.0}}));
    // Both cosines are 1, since length does not count, and the first centroid wins the tie.
    EXPECT_EQ(ZeroVoteReembedder::assignment(embedding, {{1, 0}, {2, 0}})->index, 0);
    // One centroid of zero length has no cosine and voids the whole result, even though the second
    // would match perfectly.
    EXPECT_FALSE(ZeroVoteReembedder::assignment(embedding, {{0, 0}, {1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment(std::vector<double>{1, nan}, {{1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment(embedding, {{1, 0, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({}, {{1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment(embedding, {}));
}

TEST(ZeroVoteReembedder, ReconstructionGivesUnvotedRunsToTheirNearestCentroid) {
    // Frames of 0.5 s: frames 0 … 2 voted for cluster 0, frames 3 … 6 hold a speaker nobody mapped.
    SegmentationOutput segmentation;
    segmentation.numChunks = 1;
    segmentation.numFrames = 7;
    segmentation.numSpeakers = 3;
    segmentation.frameDuration = 0.5;
    segmentation.chunkOffsets = {0.0};
    segmentation.speakerWeights = {{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}}};
    // Only local speaker 0 has a cluster. The speaker of frames 3 … 6 is slot 1, whose -2 casts no
    // vote, so those frames have a speaker but all-zero sums.
    const std::vector<std::vector<std::int64_t>> clusters = {{0, -2, -2}};
    const std::vector<std::vector<double>> centroids = {{1, 0}, {0, 1}};
    auto config = OfflineDiarizerConfig::defaultConfig();
    // Takes the minimum segment length out of play, so the speaker lists below depend on the
    // assignment alone.
    config.embedding.minSegmentDurationSeconds = 0.0;
    config.zeroVoteReembed.enabled = true;
    const OfflineReconstruction reconstruction{config};

    struct Case {
        const char* name;
        OfflineReconstruction::SpanEmbedder embedder;
        std::vector<std::string> speakers;
        std::string line;
    };
    // The embedding (0.1, 0.9) has length 0.9055, so its cosines to the two unit centroids are
    // 0.110 and 0.994 and the run goes to the second, S2. Without a usable embedding the run stays
    // with S1 and a single S1 segment remains.
    const std::vector<Case> cases = {
        {"embedded", [](double, double) { return std::optional<std::vector<float>>({0.1f, 0.9f}); }, {"S1", "S2"},
         "Zero-vote re-embed [1.50s\u20133.50s]: assigned S2 (cosines [0.110, 0.994])"},
        {"no embedding", [](double, double) { return std::optional<std::vector<float>>(); }, {"S1"},
         "Zero-vote re-embed [1.50s\u20133.50s]: embedding failed; keeping tie-break assignment"},
        {"a NaN embedding", [](double, double) { return std::optional<std::vector<float>>({std::numeric_limits<float>::quiet_NaN(), 1.0f}); },
         {"S1"}, "Zero-vote re-embed [1.50s\u20133.50s]: embedding failed; keeping tie-break assignment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed afresh for each case: the last two expect the same line, so a shared capture
        // could let one pass on the other's output.
        testsupport::LogCapture log;
        std::vector<std::pair<double, double>> spans;
        const auto segments = reconstruction.buildSegments(segmentation, clusters, centroids, [&](double start, double end) {
            spans.emplace_back(start, end);
            return c.embedder(start, end);
        });
        std::vector<std::string> speakers;
        for (const auto& s : segments) speakers.push_back(s.speakerId);
        EXPECT_EQ(speakers, c.speakers);
        // Frames 3 up to 7 at 0.5 s each span 1.5 s to 3.5 s. The exact list also shows that the
        // embedder is asked once.
        EXPECT_EQ(spans, (std::vector<std::pair<double, double>>{{1.5, 3.5}}));
        EXPECT_TRUE(log.contains(c.line, "OfflineReconstruction")) << c.line;
    }
    // Disabled, the embedder is never asked.
    int calls = 0;
    // The default configuration leaves re-embedding off, though the same unvoted run is present.
    OfflineReconstruction{OfflineDiarizerConfig::defaultConfig()}.buildSegments(segmentation, clusters, centroids, [&](double, double) {
        ++calls;
        return std::optional<std::vector<float>>();
    });
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace sonwright
