#pragma once
// The warm start of the offline clustering: agglomerative clustering of the embedding
// feature vectors by centroid linkage over their unit vectors, cut at a distance threshold.
//
//     AHCClustering ahc;
//     auto labels = ahc.cluster(features, 0.6);   // 0, 1, 2, … in order of first appearance
//
// The dendrogram is cut by each node's own height, so a node at or below the threshold
// takes its whole subtree even where an inversion of centroid linkage puts a merge inside it
// above the threshold. A linkage failure never stops the pipeline: it is logged and every
// vector becomes its own cluster. A value record; any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "sonwright/diarizer/offline/OfflineProfiling.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct AHCClustering {
    AppLogger logger{"OfflineAHC"};

    // One label per vector. Vectors of length 0 are all label 0. The threshold is clamped
    // into [0, 2] (NaN: 0) with a warning. Every vector must have the length of the first;
    // one that does not is logged and every vector becomes its own cluster.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

    // The flat n × d matrix of the vectors scaled to unit length (a zero vector stays zero).
    static std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& features, std::size_t dimension);
    // NaN → 0, and anything outside [0, 2] into it, each with a warning.
    double clampDistanceThreshold(double threshold) const;
    // Labels from the cut of the linkage matrix (n − 1 rows of four) at the threshold.
    static std::vector<std::int64_t> assignmentsFromDendrogram(std::span<const double> linkage, std::int64_t count,
                                                               double distanceThreshold);
    // Labels renumbered 0, 1, … in order of first appearance.
    static std::vector<std::int64_t> remapClusterIds(std::span<const std::int64_t> labels);
};

}  // namespace sonwright
