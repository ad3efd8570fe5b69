/*
 * Checks the iterative refinement that turns feature rows and starting labels into soft
 * assignments, priors and hard labels. Most tests start from 40 synthetic rows of two speakers
 * whose labels are split in four. Refinement should merge the split, keep rows and priors
 * normalised, and record one `elbos` entry per iteration. The rest cover the paths that skip
 * iterating: zero iterations, empty input, a single speaker and a size limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include "OfflineTestSupport.hpp"
#include "sonwright/diarizer/offline/VBxClustering.hpp"
#include "support/LogCapture.hpp"

namespace sonwright {
namespace {

using Labels = std::vector<std::int64_t>;
using Rows = std::vector<std::vector<double>>;

// The projection's model answers nothing, so `refine` can use only its psi; features are passed in
// already projected.
VBxClustering vbxWith(std::int64_t maxIterations, std::vector<double> psi = std::vector<double>(128, 1.0)) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.vbx.maxIterations = maxIterations;
    return VBxClustering{config, offlinetest::projectionWithPsi(std::move(psi))};
}

// Two speakers in 128 dimensions: rows 0 … 19 around +m on the first 16 coordinates, rows
// 20 … 39 around −m, with unit noise.
Rows twoSpeakerFeatures() {
    // The fixed seed makes each call return the same rows, which lets tests compare two runs
    // exactly. The speaker means lie 6 apart on 16 coordinates, a distance of √(16 × 36) = 24
    // against unit noise.
    std::mt19937_64 random(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    Rows rows(40, std::vector<double>(128));
    for (std::size_t t = 0; t < rows.size(); ++t) {
        for (std::size_t d = 0; d < 128; ++d) rows[t][d] = noise(random) + (d < 16 ? (t < 20 ? 3.0 : -3.0) : 0.0);
    }
    return rows;
}

// The warm start split in four: each speaker carries two labels.
Labels overSplit() {
    Labels labels(40);
    // Integer division gives rows 0 to 9 label 0, rows 10 to 19 label 1, and so on up to 3.
    for (std::size_t t = 0; t < labels.size(); ++t) labels[t] = static_cast<std::int64_t>(t / 10);
    return labels;
}

TEST(VBxClustering, MergesAnOverSplitWarmStartIntoTheTwoSpeakers) {
    auto vbx = vbxWith(20);
    const auto output = vbx.refine(twoSpeakerFeatures(), overSplit());
    // Merging empties columns without removing them: the four starting labels still count here,
    // and only two win rows.
    EXPECT_EQ(output.numClusters, 4);
    EXPECT_EQ(output.assignedClusterCount(), 2);
    const auto& labels = output.hardClusters.front();
    // Labels are compared within each half, since which of a speaker's two columns wins is not
    // fixed.
    for (std::size_t t = 1; t < 20; ++t) EXPECT_EQ(labels[t], labels[0]) << t;
    for (std::size_t t = 21; t < 40; ++t) EXPECT_EQ(labels[t], labels[20]) << t;
    EXPECT_NE(labels[0], labels[20]);
    EXPECT_FALSE(output.elbos.empty());
    EXPECT_LE(output.elbos.size(), 20u);
}

TEST(VBxClustering, EveryIterationLeavesNormalisedRowsAndPriorsEqualToTheirMeans) {
    for (std::int64_t iterations = 1; iterations <= 4; ++iterations) {
        SCOPED_TRACE(iterations);
        auto vbx = vbxWith(iterations);
        vbx.config.vbx.convergenceTolerance = 1e-300;  // run every iteration asked for
        const auto output = vbx.refine(twoSpeakerFeatures(), overSplit());
        EXPECT_EQ(output.elbos.size(), static_cast<std::size_t>(iterations));
        std::vector<double> means(4, 0.0);
        for (const auto& row : output.gamma) {
            EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-12);
            for (std::size_t s = 0; s < row.size(); ++s) means[s] += row[s] / 40.0;
        }
        // The priors must match the returned `gamma`, not that of the iteration before.
        for (std::size_t s = 0; s < 4; ++s) EXPECT_NEAR(output.pi[s], means[s], 1e-12);
    }
}

TEST(VBxClustering, WithoutIterationsTheSmoothedWarmStartStands) {
    const auto output = vbxWith(0).refine({{1.0, 0.0}, {0.0, 1.0}}, {0, 1});
    EXPECT_TRUE(output.elbos.empty());
    ASSERT_EQ(output.gamma.size(), 2u);
    // The shares agree with a softmax over 7 and 0: 1096.63 / 1097.63 ≈ 0.99909.
    EXPECT_NEAR(output.gamma[0][0], 0.99909, 1e-5);
    EXPECT_NEAR(output.gamma[0][1], 0.00091, 1e-5);
    EXPECT_EQ(output.pi, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(output.hardClusters.front(), (Labels{0, 1}));
}

TEST(VBxClustering, DegenerateInputsAndOneSpeaker) {
    testsupport::LogCapture log;
    EXPECT_EQ(vbxWith(20).refine({}, {}), VBxOutput{});
    // Must run before the next call, which does log: no rows is silent, rows without values are
    // reported.
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(vbxWith(20).refine({{}, {}}, {0, 1}), VBxOutput{});
    EXPECT_TRUE(log.contains("VBx received empty feature vectors", "OfflineVBx"));

    // Missing starting labels give the same result as one shared label.
    for (const Labels& start : {Labels{0, 0, 0}, Labels{}}) {
        const auto single = vbxWith(20).refine({{1, 2}, {3, 4}, {5, 6}}, start);
        EXPECT_EQ(single.numClusters, 1);
        EXPECT_EQ(single.gamma, (Rows{{1.0}, {1.0}, {1.0}}));
        EXPECT_EQ(single.pi, (std::vector<double>{1.0}));
        EXPECT_EQ(single.hardClusters.front(), (Labels{0, 0, 0}));
    }
}

TEST(VBxClustering, AWrongPsiFallsBackToOnesAndOversizedRunsKeepTheWarmStart) {
    testsupport::LogCapture log;
    const auto withWrongPsi = vbxWith(1, std::vector<double>(256, 5.0)).refine(twoSpeakerFeatures(), overSplit());
    EXPECT_TRUE(log.contains("PLDA psi dimension (256) mismatches rho dimension (128); falling back to identity"));
    // Equality with a run on 128 ones shows that the fives were dropped entirely.
    EXPECT_EQ(withWrongPsi, vbxWith(1).refine(twoSpeakerFeatures(), overSplit()));

    auto limited = vbxWith(20);
    limited.blasSizeLimit = 39;  // 40 rows: the frame count is past it
    const auto kept = limited.refine(twoSpeakerFeatures(), overSplit());
    EXPECT_TRUE(log.contains("VBx failed to prepare BLAS arguments: ASR processing failed: VBx frame count exceeds supported range"));
    EXPECT_TRUE(kept.elbos.empty());
    EXPECT_EQ(kept.pi, (std::vector<double>(4, 0.25)));
    EXPECT_EQ(kept.hardClusters.front(), overSplit());
    // Row 15 starts with label 1. Unlike the run with zero iterations, this path returns plain
    // ones and zeros without smoothing.
    EXPECT_EQ(kept.gamma[15], (std::vector<double>{0, 1, 0, 0}));
}

}  // namespace
}  // namespace sonwright
