#pragma once
// The VBx stage of the offline clustering. This file holds its speaker-count adjustment:
// a VBx result outside the caller's bounds is re-clustered by k-means into the nearest
// allowed number of speakers. Static operations; any thread.

#include <optional>
#include <vector>

#include "sonwright/diarizer/offline/OfflineDiarizerTypes.hpp"
#include "sonwright/diarizer/offline/SpeakerCountConstraints.hpp"

namespace sonwright {

struct VBxClustering {
    // The input unchanged when there are no constraints or its speaker count lies within them
    // (the assigned count when that lies outside, else the active count); otherwise k-means
    // of `trainingEmbeddings` (100 iterations, 10 restarts from seed 0) into the nearer bound,
    // with the input's gamma, pi and ELBOs, wasAdjusted and the count it had.
    static VBxOutput applyConstraints(const VBxOutput& output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const std::optional<SpeakerCountConstraints>& constraints);
};

}  // namespace sonwright
