/*
 * Checks when a finished clustering result is kept and when its embeddings are clustered again to
 * meet speaker bounds. Hand-written results vary the assigned and active speaker counts over the
 * same four embeddings.
 */
#include "sonwright/diarizer/offline/VBxClustering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogCapture.hpp"

namespace sonwright {
namespace {

// Four embeddings of two directions.
std::vector<std::vector<double>> twoSpeakers() {
    // Rows 0 and 1 point along axis 0, rows 2 and 3 along axis 1; the 0.01 offsets keep the rows
    // of a pair from being identical.
    std::vector<std::vector<double>> embeddings(4, std::vector<double>(256, 0.0));
    embeddings[0][0] = embeddings[1][0] = 1.0;
    embeddings[2][1] = embeddings[3][1] = 1.0;
    embeddings[1][5] = embeddings[3][6] = 0.01;
    return embeddings;
}

TEST(VBxClusteringConstraints, KeepsOrReclustersAResultByItsSpeakerCount) {
    const SpeakerCountConstraints bounds{{}, 2, 4};
    // Every row peaks in column 0: one assigned speaker, below the bounds.
    const VBxOutput single{.gamma = {{0.9, 0.1}, {0.8, 0.2}, {0.7, 0.3}, {0.6, 0.4}}, .pi = {0.8, 0.2},
                           .hardClusters = {{0, 0, 0, 0}}, .numClusters = 2, .elbos = {1.0, 2.0}};
    testsupport::LogCapture log;
    const auto adjusted = VBxClustering::applyConstraints(single, twoSpeakers(), bounds);
    EXPECT_TRUE(adjusted.wasAdjusted);
    // The count reported is that of columns winning a row, 1, although `numClusters` and `pi` both
    // hold 2.
    EXPECT_EQ(adjusted.originalClusterCount, 1);
    EXPECT_EQ(adjusted.numClusters, 2);
    // Re-clustering replaces the labels but not `gamma`, so afterwards the labels no longer follow
    // from its row maxima.
    EXPECT_EQ(adjusted.gamma, single.gamma);
    EXPECT_EQ(adjusted.elbos, single.elbos);
    ASSERT_EQ(adjusted.hardClusters.size(), 1u);
    const auto& labels = adjusted.hardClusters.front();
    EXPECT_EQ(labels[0], labels[1]);
    EXPECT_EQ(labels[2], labels[3]);
    EXPECT_NE(labels[0], labels[2]);
    EXPECT_EQ(adjusted.centroids.size(), 2u);
    EXPECT_TRUE(log.contains("Speaker count 1 outside bounds [2, 4]; re-clustering to 2", "OfflineVBx"));

    // Three assigned and three active: within the bounds, unchanged.
    const VBxOutput three{.gamma = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}}, .pi = {0.4, 0.3, 0.3}, .numClusters = 3};
    EXPECT_EQ(VBxClustering::applyConstraints(three, twoSpeakers(), bounds), three);
    EXPECT_EQ(VBxClustering::applyConstraints(three, twoSpeakers(), std::nullopt), three);

    // Three assigned but five active: the active count decides, down to the upper bound.
    VBxOutput fiveActive = three;
    // `numClusters` is still the copied 3, so the 5 expected below comes from the priors. The
    // limit of 4 then sets the new count.
    fiveActive.pi = {0.3, 0.2, 0.2, 0.2, 0.1};
    fiveActive.gamma = {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {1, 0, 0, 0, 0}};
    const auto lowered = VBxClustering::applyConstraints(fiveActive, twoSpeakers(), bounds);
    EXPECT_TRUE(lowered.wasAdjusted);
    EXPECT_EQ(lowered.originalClusterCount, 5);
    EXPECT_EQ(lowered.numClusters, 4);
}

}  // namespace
}  // namespace sonwright
