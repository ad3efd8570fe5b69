/*
 * Solves one assignment problem per chunk: rows are grouped by chunk number, each group's scores
 * go to HungarianAssignment, and the columns found return to the rows' original positions.
 */
#include "sonwright/diarizer/offline/ConstrainedClusterAssignment.hpp"

#include <map>
#include <string>

#include "sonwright/diarizer/core/HungarianAssignment.hpp"
#include "sonwright/shared/DiarizerError.hpp"

namespace sonwright {

std::vector<std::int64_t> ConstrainedClusterAssignment::assign(const std::vector<std::vector<double>>& scores,
                                                               const std::vector<std::int64_t>& chunkIndices) {
    if (scores.size() != chunkIndices.size()) {
        throw DiarizerError::processingFailed("Constrained assignment got " + std::to_string(chunkIndices.size()) +
                                              " chunk numbers for " + std::to_string(scores.size()) + " score rows");
    }
    std::vector<std::int64_t> result(scores.size(), -2);
    std::map<std::int64_t, std::vector<std::size_t>> groups;
    // Rows of a chunk need not be adjacent: chunk numbers 0, 1, 0 give the groups {0, 2} and {1}.
    for (std::size_t i = 0; i < chunkIndices.size(); ++i) groups[chunkIndices[i]].push_back(i);
    for (const auto& [chunk, members] : groups) {
        std::vector<std::vector<double>> rows;
        rows.reserve(members.size());
        for (auto member : members) rows.push_back(scores[member]);
        const auto columns = HungarianAssignment::maxScoreAssignment(rows);
        // `columns` follows the order of `members`, which maps position k back to its row.
        // Negative columns all become -2.
        for (std::size_t k = 0; k < members.size(); ++k) result[members[k]] = columns[k] >= 0 ? columns[k] : -2;
    }
    return result;
}

}  // namespace sonwright
