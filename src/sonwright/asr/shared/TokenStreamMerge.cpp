/*
 * Finds the longest run of equal tokens shared by the end of one stream and the start of the next,
 * keeping only two rows of the comparison table, then appends what follows that run.
 */
#include "sonwright/asr/shared/TokenStreamMerge.hpp"

#include <algorithm>

namespace sonwright {

std::vector<std::int64_t> TokenStreamMerge::mergeTokenStreams(std::span<const std::int64_t> prefix,
                                                              std::span<const std::int64_t> suffix,
                                                              std::size_t windowTokens, std::size_t minMatch) {
    if (prefix.empty()) return {suffix.begin(), suffix.end()};
    if (suffix.empty()) return {prefix.begin(), prefix.end()};
    const auto tail = prefix.last(std::min(windowTokens, prefix.size()));
    const auto head = suffix.first(std::min(windowTokens, suffix.size()));

    // runs[j + 1]: length of the common run ending at the current tail position and head[j].
    std::vector<std::size_t> previous(head.size() + 1, 0);
    std::vector<std::size_t> runs(head.size() + 1, 0);
    std::size_t bestLength = 0;
    std::size_t bestEnd = 0;  // position in the head just after the best run
    for (const std::int64_t token : tail) {
        for (std::size_t j = 0; j < head.size(); ++j) {
            // A run grows from the previous tail token and head[j - 1]. For 1 2 3 4 and 3 4 5 with
            // minMatch 2, token 4 extends the run to 2, bestEnd is 2, and the result is 1 2 3 4 5.
            runs[j + 1] = head[j] == token ? previous[j] + 1 : 0;
            if (runs[j + 1] > bestLength) {
                bestLength = runs[j + 1];
                bestEnd = j + 1;
            }
        }
        // Old values may stay in `runs`: the next pass overwrites all but entry 0, which remains
        // 0.
        std::swap(previous, runs);
    }

    std::vector<std::int64_t> merged(prefix.begin(), prefix.end());
    const std::size_t skipped = bestLength < minMatch ? 0 : bestEnd;
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(skipped), suffix.end());
    return merged;
}

}  // namespace sonwright
