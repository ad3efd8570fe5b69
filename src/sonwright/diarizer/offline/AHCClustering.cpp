/*
 * Turns embedding vectors into cluster labels in a chain of steps: scaling to unit length, a
 * centroid-linkage dendrogram from fastcluster, a top-down cut at a clamped distance, and a
 * renumbering. cluster() checks the input first, because the static steps after it trust the sizes
 * they are given. The steps share no state and pass plain vectors along.
 */
#include "sonwright/diarizer/offline/AHCClustering.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>

#include "fastcluster/fastcluster.h"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// The fallback when no dendrogram can be built. The labels already run in order of appearance, so
// they need no remapClusterIds.
std::vector<std::int64_t> singletons(std::size_t n) {
    std::vector<std::int64_t> labels(n);
    std::iota(labels.begin(), labels.end(), std::int64_t{0});
    return labels;
}

}  // namespace

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    // Has to precede front(), which is undefined on an empty vector.
    if (n == 0) return {};
    const std::size_t d = embeddingFeatures.front().size();
    if (d == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};
    // normalizeFeatures reads d values from each row without checking, so a shorter row would be
    // read past its end.
    for (std::size_t i = 1; i < n; ++i) {
        if (embeddingFeatures[i].size() != d) {
            logger.error("Feature vector " + std::to_string(i) + " holds " + std::to_string(embeddingFeatures[i].size()) +
                         " values, the first " + std::to_string(d) + "; no clustering");
            return singletons(n);
        }
    }
    const OfflineProfiling::Interval interval("Agglomerative Hierarchical Clustering");
    const auto normalized = normalizeFeatures(embeddingFeatures, d);
    // n leaves take n − 1 merges of four values each: 3 vectors need 8. The early returns leave n
    // at 2 or more here.
    std::vector<double> linkage(4 * n - 4, 0.0);
    const auto status = fastcluster_compute_centroid_linkage(normalized.data(), n, d, linkage.data(), linkage.size());
    if (status != 0) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        return singletons(n);
    }
    const double cut = clampDistanceThreshold(threshold);
    return remapClusterIds(assignmentsFromDendrogram(linkage, static_cast<std::int64_t>(n), cut));
}

// Each row must hold at least `dimension` values. (3, 4) has squared length 25 and scale 0.2,
// giving (0.6, 0.8).
std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& features,
                                                     std::size_t dimension) {
    std::vector<double> flat(features.size() * dimension);
    for (std::size_t i = 0; i < features.size(); ++i) {
        const auto& vector = features[i];
        double squared = 0.0;
        for (std::size_t k = 0; k < dimension; ++k) squared += vector[k] * vector[k];
        const double scale = squared > 0.0 ? 1.0 / std::sqrt(squared) : 0.0;
        for (std::size_t k = 0; k < dimension; ++k) flat[i * dimension + k] = vector[k] * scale;
    }
    return flat;
}

double AHCClustering::clampDistanceThreshold(double threshold) const {
    // Tested first because NaN fails both range comparisons below and would be returned unchanged.
    // The cut at 0 still joins nodes whose height is exactly 0.
    if (std::isnan(threshold)) {
        logger.warning("Clustering threshold is NaN; disabling AHC merging");
        return 0.0;
    }
    // Two unit vectors are at most 2 apart, which gives the upper bound.
    if (threshold < 0.0 || threshold > 2.0) {
        logger.warning("Clustering threshold " + NumberText::shortest(threshold) + " outside [0, 2]; clamping");
        return std::clamp(threshold, 0.0, 2.0);
    }
    return threshold;
}

// Walks down from the root; node n + i is merge row i. For 3 leaves with rows (0, 1, 0.3, 2) and
// (2, 3, 0.9, 3) cut at 0.6, root 4 is too high and is split; node 3 is popped first and labels
// leaves 0 and 1 as 0, then leaf 2 gets 1. `linkage` must hold 4 × (count − 1) values.
std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(std::span<const double> linkage, std::int64_t count,
                                                                   double distanceThreshold) {
    if (count < 1) return {};
    if (count == 1) return {0};
    const auto n = static_cast<std::size_t>(count);
    const std::size_t nodes = 2 * n - 1;
    std::vector<std::int64_t> left(nodes, -1), right(nodes, -1);
    std::vector<double> height(nodes, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        left[n + i] = static_cast<std::int64_t>(linkage[4 * i]);
        right[n + i] = static_cast<std::int64_t>(linkage[4 * i + 1]);
        height[n + i] = linkage[4 * i + 2];
    }
    std::vector<std::int64_t> labels(n, -1);
    std::int64_t next = 0;
    // Leaves have -1 as children, and ids outside the tree are dropped here before they can index
    // the arrays.
    const auto valid = [&](std::int64_t node) { return node >= 0 && static_cast<std::size_t>(node) < nodes; };
    // The last merge row is the root, node 2n − 2.
    std::vector<std::int64_t> stack{static_cast<std::int64_t>(nodes - 1)};
    std::vector<std::int64_t> subtree;
    while (!stack.empty()) {
        const std::int64_t node = stack.back();
        stack.pop_back();
        if (!valid(node)) continue;
        const auto index = static_cast<std::size_t>(node);
        if (index >= n) {
            if (height[index] <= distanceThreshold) {
                // The whole subtree is one cluster, whatever the heights inside it.
                subtree.assign(1, node);
                // An explicit stack avoids recursion, whose depth could approach n in a
                // chain-shaped tree.
                while (!subtree.empty()) {
                    const std::int64_t inner = subtree.back();
                    subtree.pop_back();
                    if (!valid(inner)) continue;
                    const auto at = static_cast<std::size_t>(inner);
                    if (at < n) {
                        labels[at] = next;
                    } else {
                        subtree.push_back(left[at]);
                        subtree.push_back(right[at]);
                    }
                }
                ++next;
            } else {
                stack.push_back(left[index]);
                stack.push_back(right[index]);
            }
        } else if (labels[index] < 0) {
            // A leaf reached here has no ancestor at or below the threshold, so it is a cluster
            // alone.
            labels[index] = next++;
        }
    }
    // Leaves the walk did not reach get labels of their own, so no -1 is returned.
    for (auto& label : labels) {
        if (label < 0) label = next++;
    }
    return labels;
}

std::vector<std::int64_t> AHCClustering::remapClusterIds(std::span<const std::int64_t> labels) {
    std::map<std::int64_t, std::int64_t> renamed;
    std::vector<std::int64_t> result;
    result.reserve(labels.size());
    for (auto label : labels) {
        // The size is read before the insertion and is therefore the next free number; for a known
        // label emplace keeps the old entry. Labels 2, 0, 2, 1 become 0, 1, 0, 2.
        const auto [it, inserted] = renamed.emplace(label, static_cast<std::int64_t>(renamed.size()));
        result.push_back(it->second);
    }
    return result;
}

}  // namespace sonwright
