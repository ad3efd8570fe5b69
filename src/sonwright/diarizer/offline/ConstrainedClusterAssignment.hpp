#pragma once
// Gives the local speakers of one chunk distinct clusters: within each chunk, the
// maximum-score assignment of its embeddings to the clusters (HungarianAssignment).
// Pure; any thread.

#include <cstdint>
#include <vector>

namespace sonwright {

struct ConstrainedClusterAssignment {
    ConstrainedClusterAssignment() = delete;

    // One cluster per row of `scores` (one column per cluster), -2 for a row of a chunk with
    // more local speakers than clusters that got none. `chunkIndices` holds the chunk of each
    // row. Throws DiarizerError processingFailed when the two lengths differ or the score rows
    // differ in length.
    static std::vector<std::int64_t> assign(const std::vector<std::vector<double>>& scores,
                                            const std::vector<std::int64_t>& chunkIndices);
};

}  // namespace sonwright
