/*
 * Checks k-means from its random generator up to complete runs. The generator is compared with
 * recorded draws, because seeding builds on it and a changed draw could change the clusters. Runs
 * on synthetic groups must find those groups and repeat exactly for the same seed, and small or
 * empty inputs have fixed results of their own.
 */
#include "sonwright/diarizer/offline/KMeansClustering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

namespace sonwright {
namespace {

using Labels = std::vector<std::int64_t>;
using Vectors = std::vector<std::vector<double>>;

// Three groups of eight points around orthogonal directions in 16 dimensions.
Vectors groupedEmbeddings() {
    // The seed fixes the engine's draws, but the standard leaves the normal distribution's
    // algorithm open, so tests should rely on the grouping and not on exact values.
    std::mt19937_64 random(3);
    std::normal_distribution<double> noise(0.0, 0.05);
    Vectors embeddings;
    for (int i = 0; i < 24; ++i) {
        std::vector<double> embedding(16);
        for (auto& value : embedding) value = noise(random);
        // Point i belongs to group i % 3, so points 0, 1 and 2 represent the three groups. The
        // scale grows from 1.0 to 3.3, which only normalised vectors can ignore.
        embedding[static_cast<std::size_t>(i % 3)] += 1.0 + 0.1 * i;  // lengths differ; directions group
        embeddings.push_back(embedding);
    }
    return embeddings;
}

TEST(KMeansClustering, TheGeneratorDrawsTheReferenceSequence) {
    std::ifstream file(OFFLINE_FIXTURES_DIR "/seeded_rng.json");
    ASSERT_TRUE(file) << "fixture missing";
    const auto fixture = nlohmann::json::parse(file);
    for (const auto& c : fixture["draws"]) {
        KMeansClustering::SeededRNG rng{c["seed"].get<std::uint64_t>()};
        for (const auto& value : c["values"]) EXPECT_EQ(rng.next(), std::stoull(value.get<std::string>()));
    }
    for (const auto& c : fixture["below"]) {
        // One generator serves all bounds of a case, so each expected value also depends on the
        // draws before it.
        KMeansClustering::SeededRNG rng{c["seed"].get<std::uint64_t>()};
        for (std::size_t i = 0; i < c["bounds"].size(); ++i) {
            const auto bound = std::stoull(c["bounds"][i].get<std::string>());
            EXPECT_EQ(rng.below(bound), std::stoull(c["values"][i].get<std::string>())) << "bound " << bound;
        }
    }
}

TEST(KMeansClustering, FindsTheGroupsAndRepeatsExactly) {
    const auto embeddings = groupedEmbeddings();
    const auto first = KMeansClustering::clusterWithCentroidsNInit(embeddings, 3, 100, 10, 0);
    const auto second = KMeansClustering::clusterWithCentroidsNInit(embeddings, 3, 100, 10, 0);
    EXPECT_EQ(first, second);
    ASSERT_EQ(first.clusters.size(), 24u);
    ASSERT_EQ(first.centroids.size(), 3u);
    // Cluster numbers are arbitrary, so each point is compared with its group's first point, and
    // those three must then differ.
    for (std::size_t i = 3; i < 24; ++i) EXPECT_EQ(first.clusters[i], first.clusters[i % 3]) << i;
    EXPECT_NE(first.clusters[0], first.clusters[1]);
    EXPECT_NE(first.clusters[1], first.clusters[2]);
    EXPECT_NE(first.clusters[0], first.clusters[2]);
    const auto seeded = KMeansClustering::clusterWithCentroids(embeddings, 3, 100, 5);
    EXPECT_EQ(seeded, KMeansClustering::clusterWithCentroids(embeddings, 3, 100, 5));
}

TEST(KMeansClustering, SmallAndDegenerateInputs) {
    const Vectors two = {{3, 4}, {0, 2}};
    // With more clusters asked for than points, each point becomes its own cluster.
    const auto own = KMeansClustering::clusterWithCentroids(two, 5, 100);
    EXPECT_EQ(own.clusters, (Labels{0, 1}));
    EXPECT_EQ(own.centroids, two);  // the raw embeddings
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({}, 2, 100), KMeansClustering::Result{});
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 1, 100).clusters, (Labels{0, 0}));
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(two, 0, 100).clusters, (Labels{0, 0}));
    const auto none = KMeansClustering::clusterWithCentroids({{1, 0}, {0, 1}, {1, 1}}, 2, 0);
    EXPECT_EQ(none.clusters, (Labels{0, 0, 0}));
    EXPECT_EQ(none.centroids.size(), 2u);
    EXPECT_EQ(KMeansClustering::normalizeEmbeddings({{3, 4}, {0, 0}}), (Vectors{{0.6, 0.8}, {0, 0}}));
    // The first point ties between the identical centroids 1 and 2 and the second between all
    // three; the lowest index wins.
    EXPECT_EQ(KMeansClustering::assignToCentroids({{1, 0}, {0.5, 0.5}}, {{0, 1}, {1, 0}, {1, 0}}), (Labels{1, 0}));
}

}  // namespace
}  // namespace sonwright
