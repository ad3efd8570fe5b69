/*
 * Alternates nearest-centroid assignment and averaging over unit-length copies of the embeddings
 * until the labels repeat or the iterations run out. The multi-start entry point repeats this with
 * successive seeds and keeps the tightest run. A single generator is passed by reference through
 * the initial choice and each update, so the number and order of draws are part of the result:
 * changing either changes what a seed produces.
 */
#include "sonwright/diarizer/offline/KMeansClustering.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "sonwright/diarizer/offline/OfflineProfiling.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

namespace {

// A function-local static is built on first use, and only once even when several threads arrive
// together.
const AppLogger& kmeansLogger() {
    static const AppLogger instance("KMeansClustering");
    return instance;
}

constexpr double largest = std::numeric_limits<double>::max();

// Squared distance, or the largest double for vectors of different lengths.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    // This is also the value assignToCentroids starts its search from, and its strict comparison
    // then never picks a centroid of another length.
    if (a.size() != b.size()) return largest;
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double diff = a[i] - b[i];
        sum += diff * diff;
    }
    return sum;
}

// The sum of squared distances to each embedding's own centroid. It needs the normalised
// embeddings, since the centroids were averaged from those.
double inertiaOf(const std::vector<std::vector<double>>& normalized, const KMeansClustering::Result& run) {
    double inertia = 0.0;
    for (std::size_t i = 0; i < normalized.size(); ++i) {
        const auto label = run.clusters[i];
        // Labels without a centroid add nothing, as when a run returns no centroids at all.
        if (label < 0 || static_cast<std::size_t>(label) >= run.centroids.size()) continue;
        inertia += squaredDistance(normalized[i], run.centroids[static_cast<std::size_t>(label)]);
    }
    return inertia;
}

}  // namespace

std::uint64_t KMeansClustering::SeededRNG::next() {
    // Relies on unsigned arithmetic wrapping at 2^64. From state 0 the first draw is
    // 1442695040888963407.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
}

// The high 64 bits of draw × bound are the result, and the low bits decide whether the draw is
// rejected to avoid bias. A rejection uses up further draws.
std::uint64_t KMeansClustering::SeededRNG::below(std::uint64_t bound) {
    __extension__ using Wide = unsigned __int128;
    Wide product = static_cast<Wide>(next()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    // The rejection threshold is 2^64 mod bound, always less than bound, so a low half of bound or
    // more is accepted without the costly modulo. For bound 3 the threshold is 1, and only a low
    // half of 0 is redrawn.
    if (low < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<Wide>(next()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

std::vector<std::vector<double>> KMeansClustering::normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings) {
    std::vector<std::vector<double>> normalized = embeddings;
    for (auto& embedding : normalized) {
        double squared = 0.0;
        for (double value : embedding) squared += value * value;
        const double length = std::sqrt(squared);
        // Near-zero vectors are left alone rather than blown up by a tiny divisor; a NaN length
        // fails the test as well.
        if (length > 1e-10) {
            for (double& value : embedding) value /= length;
        }
    }
    return normalized;
}

std::vector<std::vector<double>> KMeansClustering::initializeCentroids(const std::vector<std::vector<double>>& from,
                                                                       std::int64_t k, SeededRNG& rng) {
    const std::size_t n = from.size();
    std::vector<std::size_t> indices(n);
    std::iota(indices.begin(), indices.end(), std::size_t{0});
    // Shuffles all n positions although only the first k are used. Each step advances `rng`, so
    // stopping at k would alter the draws updateCentroids makes later for empty labels.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const auto r = static_cast<std::size_t>(rng.below(n - i));
        std::swap(indices[i], indices[i + r]);
    }
    std::vector<std::vector<double>> centroids;
    for (std::int64_t c = 0; c < k && static_cast<std::size_t>(c) < n; ++c) centroids.push_back(from[indices[static_cast<std::size_t>(c)]]);
    return centroids;
}

std::vector<std::int64_t> KMeansClustering::assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                                              const std::vector<std::vector<double>>& centroids) {
    // An embedding whose distances are all NaN never beats `best` and keeps label 0.
    std::vector<std::int64_t> labels(embeddings.size(), 0);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        double best = largest;
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const double d = squaredDistance(embeddings[i], centroids[c]);
            if (d < best) {
                best = d;
                labels[i] = static_cast<std::int64_t>(c);
            }
        }
    }
    return labels;
}

// The means are not rescaled to unit length: (1, 0) and (0, 1) average to (0.5, 0.5).
std::vector<std::vector<double>> KMeansClustering::updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                   const std::vector<std::int64_t>& assignments,
                                                                   std::int64_t k, std::size_t dimension,
                                                                   SeededRNG& rng) {
    std::vector<std::vector<double>> centroids(static_cast<std::size_t>(k), std::vector<double>(dimension, 0.0));
    std::vector<std::int64_t> counts(static_cast<std::size_t>(k), 0);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto label = assignments[i];
        if (label < 0 || label >= k) continue;
        auto& centroid = centroids[static_cast<std::size_t>(label)];
        const std::size_t count = std::min(dimension, embeddings[i].size());
        for (std::size_t j = 0; j < count; ++j) centroid[j] += embeddings[i][j];
        ++counts[static_cast<std::size_t>(label)];
    }
    for (std::size_t c = 0; c < centroids.size(); ++c) {
        if (counts[c] > 0) {
            for (double& value : centroids[c]) value /= static_cast<double>(counts[c]);
        } else if (!embeddings.empty()) {
            // Replaces an empty label's centroid, which would otherwise stay at the origin. Labels
            // are visited in ascending order, which fixes the order of these draws.
            centroids[c] = embeddings[static_cast<std::size_t>(rng.below(embeddings.size()))];
        }
    }
    return centroids;
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                std::int64_t numClusters, std::int64_t maxIterations,
                                                                std::optional<std::uint64_t> seed) {
    const OfflineProfiling::Interval interval("KMeans Clustering");
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t d = embeddings.front().size();
    const std::int64_t k = std::min(static_cast<std::int64_t>(n), numClusters);
    // Without values or without clusters there is nothing to separate: all labels are 0 and no
    // centroids are returned.
    if (d == 0 || k <= 0) return {std::vector<std::int64_t>(n, 0), {}};
    // As many clusters as embeddings needs no iteration, and this path makes no random draw.
    if (numClusters >= static_cast<std::int64_t>(n)) {
        Result result{std::vector<std::int64_t>(n), embeddings};
        std::iota(result.clusters.begin(), result.clusters.end(), std::int64_t{0});
        return result;
    }
    SeededRNG rng{seed.value_or(0)};
    const auto normalized = normalizeEmbeddings(embeddings);
    auto centroids = initializeCentroids(normalized, k, rng);
    std::vector<std::int64_t> labels(n, 0);
    for (std::int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        auto assigned = assignToCentroids(normalized, centroids);
        // The centroids returned here are the ones these labels were just measured against.
        if (assigned == labels) return {std::move(assigned), std::move(centroids)};
        labels = std::move(assigned);
        centroids = updateCentroids(normalized, labels, k, d, rng);
        // Iterations count from 0, so the first warning names iteration 82.
        if (iteration >= 81)
            kmeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(iteration + 1));
    }
    // Reached at the iteration limit: the centroids were updated after the labels, so a label need
    // not name its nearest centroid. With maxIterations of 0 or less, all labels are 0 beside the
    // initial centroids.
    return {std::move(labels), std::move(centroids)};
}

KMeansClustering::Result KMeansClustering::clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings,
                                                                     std::int64_t numClusters, std::int64_t maxIterations,
                                                                     std::int64_t nInit, std::uint64_t baseSeed) {
    if (numClusters >= static_cast<std::int64_t>(embeddings.size()) || nInit < 2) {
        return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    }
    // Used only to measure inertia; each run gets the raw embeddings and normalises them itself.
    const auto normalized = normalizeEmbeddings(embeddings);
    std::optional<Result> best;
    double bestInertia = 0.0;
    for (std::int64_t run = 0; run < nInit; ++run) {
        auto result = clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed + static_cast<std::uint64_t>(run));
        const double inertia = inertiaOf(normalized, result);
        if (!best || inertia < bestInertia) {
            // A NaN inertia stored as the best would lose no later comparison, so no other run
            // could replace it.
            if (std::isnan(inertia)) continue;
            best = std::move(result);
            bestInertia = inertia;
        }
    }
    // If each run had a NaN inertia, the base seed's run is repeated so that a result is still
    // returned.
    if (!best) return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    return std::move(*best);
}

}  // namespace sonwright
