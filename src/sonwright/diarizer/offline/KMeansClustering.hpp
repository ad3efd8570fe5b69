#pragma once
// Seeded, restarted k-means on unit-length embeddings: the re-clustering that brings a VBx
// result into the caller's speaker-count bounds. Every random choice comes from SeededRNG, so
// the same input and seed give the same labels and centroids on every run and machine.
//
//     auto [labels, centroids] = KMeansClustering::clusterWithCentroidsNInit(embeddings, 3, 100, 10, 0);
//
// Static operations only; any thread.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonwright {

struct KMeansClustering {
    KMeansClustering() = delete;

    // A 64-bit linear congruential generator: state ← state × 6364136223846793005 +
    // 1442695040888963407 (mod 2^64), each draw returning the new state.
    struct SeededRNG {
        std::uint64_t state = 0;

        std::uint64_t next();
        // Uniform below `bound` (> 0) by the 128-bit multiply-and-reject method.
        std::uint64_t below(std::uint64_t bound);
    };

    struct Result {
        std::vector<std::int64_t> clusters;
        std::vector<std::vector<double>> centroids;
        bool operator==(const Result&) const = default;
    };

    // Labels 0 … k − 1 (k = min(n, numClusters)) and the centroids of the normalised
    // embeddings; numClusters ≥ n gives every embedding its own label and the raw embeddings
    // as centroids. The generator starts at `seed` (0 when absent).
    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                       std::int64_t maxIterations, std::optional<std::uint64_t> seed = std::nullopt);
    // The run of the least inertia among seeds baseSeed … baseSeed + nInit − 1 (the earliest of
    // equals); one run for nInit < 2 or numClusters ≥ n.
    static Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                            std::int64_t maxIterations, std::int64_t nInit, std::uint64_t baseSeed);

    // Each embedding longer than 1e-10 divided by its length; others as they are.
    static std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings);
    // The first k of a shuffle of the indices (a partial Fisher-Yates from the front).
    static std::vector<std::vector<double>> initializeCentroids(const std::vector<std::vector<double>>& from,
                                                                std::int64_t k, SeededRNG& rng);
    // The nearest centroid of each embedding by squared distance; the lowest index wins ties.
    static std::vector<std::int64_t> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                                       const std::vector<std::vector<double>>& centroids);
    // The mean of each label's members; an empty label takes a randomly drawn embedding.
    static std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                            const std::vector<std::int64_t>& assignments,
                                                            std::int64_t k, std::size_t dimension, SeededRNG& rng);
};

}  // namespace sonwright
