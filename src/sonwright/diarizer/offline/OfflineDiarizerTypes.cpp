/*
 * Counts the clusters a VBx result uses, either by their weights or by the winning column of each
 * responsibility row, the weights being the fallback.
 */
#include "sonwright/diarizer/offline/OfflineDiarizerTypes.hpp"

#include <set>

namespace sonwright {

std::int64_t VBxOutput::activeClusterCount() const {
    if (pi.empty()) return numClusters;
    std::int64_t active = 0;
    for (double weight : pi) {
        if (weight > activeClusterEpsilon) ++active;
    }
    return active;
}

std::int64_t VBxOutput::assignedClusterCount() const {
    if (gamma.empty()) return activeClusterCount();
    // Rows {0.7, 0.3}, {0.5, 0.5} and {0.2, 0.8} win columns 0, 0 and 1, so the count is 2.
    std::set<std::size_t> assigned;
    for (const auto& row : gamma) {
        if (row.empty()) continue;
        std::size_t best = 0;
        for (std::size_t k = 1; k < row.size(); ++k) {
            if (row[k] > row[best]) best = k;
        }
        assigned.insert(best);
    }
    return assigned.empty() ? activeClusterCount() : static_cast<std::int64_t>(assigned.size());
}

}  // namespace sonwright
