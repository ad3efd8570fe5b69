/*
 * Checks how vectors are grouped bottom-up and cut at a distance threshold. A table of inputs runs
 * through the whole clustering, and further tests take the helpers alone: correcting the
 * threshold, scaling to unit length, cutting a dendrogram and renumbering labels. Expected labels
 * are compared exactly, so they depend on clusters being numbered in order of first appearance.
 */
#include "sonwright/diarizer/offline/AHCClustering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "support/LogCapture.hpp"

namespace sonwright {
namespace {

using Labels = std::vector<std::int64_t>;
using Vectors = std::vector<std::vector<double>>;

// The unit vector at `degrees` in the plane, in three dimensions.
std::vector<double> onCircle(double degrees) {
    const double radians = degrees * std::numbers::pi / 180.0;
    return {std::cos(radians), std::sin(radians), 0.0};
}

TEST(AHCClustering, CutsAtTheThreshold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Vectors vectors;
        double threshold;
        Labels expected;
    };
    // Distances are between unit vectors: {1, 0} and {2, 0} coincide, orthogonal ones lie 1.41
    // apart and opposite ones 2, the largest possible. In the circle cases the gaps are 116, 122
    // and 122 degrees, or chords of 1.70, 1.75 and 1.75, so the first two points merge first.
    // Their centroid has length cos 58° = 0.53 and lies opposite the third point, hence 1 + 0.53 =
    // 1.53.
    const std::vector<Case> cases = {
        {"no vectors", {}, 0.5, {}},
        {"vectors of length 0", {{}, {}, {}}, 0.5, {0, 0, 0}},
        {"one vector", {{3.0, 4.0}}, 0.5, {0}},
        {"two alike and one orthogonal", {{1, 0}, {2, 0}, {0, 1}}, 0.5, {0, 0, 1}},
        {"the orthogonal one first", {{0, 1}, {1, 0}, {2, 0}}, 0.5, {0, 1, 1}},
        {"a threshold of 2 merges everything", {{1, 0}, {-1, 0}, {0, 1}}, 2.0, {0, 0, 0}},
        {"a threshold above 2 is clamped to 2", {{1, 0}, {-1, 0}, {0, 1}}, 5.0, {0, 0, 0}},
        {"NaN merges only coinciding vectors", {{1, 0}, {0.999, 0.001}, {3, 0}}, nan, {0, 1, 0}},
        {"-1 works as 0", {{1, 0}, {0.999, 0.001}, {3, 0}}, -1.0, {0, 1, 0}},
        {"a zero vector lies at distance 1", {{0, 1}, {0, 0}}, 0.99, {0, 1}},
        {"a zero vector within distance 1", {{0, 1}, {0, 0}}, 1.0, {0, 0}},
        // A and B merge at 1.70; their centroid lies 1.53 from C, below that merge.
        {"an inversion below the threshold takes its subtree", {onCircle(0), onCircle(116), onCircle(238)}, 1.6, {0, 0, 0}},
        {"above the inversion everything splits", {onCircle(0), onCircle(116), onCircle(238)}, 1.5, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AHCClustering().cluster(c.vectors, c.threshold), c.expected);
    }
}

TEST(AHCClustering, WarnsAboutThresholdsItCorrects) {
    testsupport::LogCapture log;
    const AHCClustering ahc;
    EXPECT_EQ(ahc.clampDistanceThreshold(std::numeric_limits<double>::quiet_NaN()), 0.0);
    EXPECT_EQ(ahc.clampDistanceThreshold(-1.0), 0.0);
    EXPECT_EQ(ahc.clampDistanceThreshold(2.5), 2.0);
    // A value inside the range comes back unchanged, and the exact list below shows that it logs
    // nothing.
    EXPECT_EQ(ahc.clampDistanceThreshold(0.7), 0.7);
    EXPECT_THAT(log.warnings(), testing::ElementsAre("Clustering threshold is NaN; disabling AHC merging",
                                                     "Clustering threshold -1.0 outside [0, 2]; clamping",
                                                     "Clustering threshold 2.5 outside [0, 2]; clamping"));
}

TEST(AHCClustering, ReadsTheDendrogramByEachNodesOwnHeight) {
    // Points 0 and 1 merge at 0.8 (node 3), then node 3 and point 2 at 0.6 (node 4): an inversion.
    const std::vector<double> linkage = {0, 1, 0.8, 2, 2, 3, 0.6, 3};
    // Each row holds two children, the merge height and the point count. The root's 0.6 is within
    // 0.7, so its whole subtree is one cluster although node 3 inside it is higher.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 3, 0.7), (Labels{0, 0, 0}));
    // Above it every node splits; the right child is walked first.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 3, 0.5), (Labels{1, 0, 2}));
    EXPECT_EQ(AHCClustering::remapClusterIds(Labels{1, 0, 2}), (Labels{0, 1, 2}));
    // New ids follow first appearance, not size: 7 becomes 0, 3 becomes 1 and 9 becomes 2.
    EXPECT_EQ(AHCClustering::remapClusterIds(Labels{7, 7, 3, 9, 3}), (Labels{0, 0, 1, 2, 1}));
    EXPECT_TRUE(AHCClustering::assignmentsFromDendrogram({}, 0, 0.5).empty());
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({}, 1, 0.5), (Labels{0}));
}

TEST(AHCClustering, AFailedLinkageLeavesEveryVectorOnItsOwn) {
    testsupport::LogCapture log;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first and third vectors are identical and would otherwise share a label, so three labels
    // prove the fallback.
    EXPECT_EQ(AHCClustering().cluster({{1, 0}, {1, nan}, {1, 0}}, 0.5), (Labels{0, 1, 2}));
    EXPECT_TRUE(log.contains("fastcluster failed with status 5", "OfflineAHC"));
    EXPECT_EQ(AHCClustering().cluster({{1, 0}, {1, 0, 0}}, 0.5), (Labels{0, 1}));
}

TEST(AHCClustering, NormalisesToUnitLengthAndKeepsZeroVectors) {
    // The rows come back as one flat array; {3, 4} is divided by its length 5, while a zero vector
    // has no length to divide by and stays zero.
    EXPECT_THAT(AHCClustering::normalizeFeatures({{3, 4}, {0, 0}}, 2),
                testing::ElementsAre(testing::DoubleEq(0.6), testing::DoubleEq(0.8), 0.0, 0.0));
}

}  // namespace
}  // namespace sonwright
