#pragma once
// The rules of zero-vote re-embedding: runs of frames judged to hold one speaker that no
// cluster voted for (the local speakers there had no cluster) are found, and an embedding of
// a run's audio is matched to the most similar centroid by cosine, so that such stretches do
// not all fall to cluster 0 by its tie-break. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonwright {

struct ZeroVoteReembedder {
    ZeroVoteReembedder() = delete;

    // A half-open range of frames [begin, end).
    struct Run {
        std::int64_t begin = 0;
        std::int64_t end = 0;
        bool operator==(const Run&) const = default;
    };

    struct Assignment {
        // The chosen centroid (the first of equal similarities).
        std::int64_t index = 0;
        // The cosine similarity to every centroid, in centroid order.
        std::vector<double> similarities;
        bool operator==(const Assignment&) const = default;
    };

    // The maximal runs of frames with a speaker count of exactly 1 and an all-zero row of
    // `activationSums` (frame-major, `clusterCount` values per frame; NaN is not zero) that
    // last at least `minDurationSeconds`, in order. None for a frame duration not above 0.
    static std::vector<Run> detectRuns(std::span<const std::int64_t> speakerCountPerFrame,
                                       std::span<const double> activationSums, std::int64_t clusterCount,
                                       double frameDuration, double minDurationSeconds);

    // The centroid most similar to `embedding` by cosine; nothing for an empty or non-finite
    // embedding, no centroids, or any centroid of another length or with a non-finite cosine.
    static std::optional<Assignment> assignment(std::span<const double> embedding,
                                                const std::vector<std::vector<double>>& centroids);
};

}  // namespace sonwright
