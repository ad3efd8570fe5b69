/*
 * Caps a history in two ways: appending makes room by position, dropping the front record whatever
 * its time, while merging goes by timestamp, and only when the combined history exceeds the cap.
 */
#include "sonwright/diarizer/clustering/EmbeddingHistory.hpp"

#include <algorithm>

namespace sonwright {

std::size_t EmbeddingHistory::appendCapped(std::vector<RawEmbedding>& history, RawEmbedding record,
                                           std::int64_t cap) {
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(cap, 1));
    if (!history.empty() && history.size() >= limit) history.erase(history.begin());
    // Counted after the removal: with a cap of 50 and 50 records held the result is 49, which is
    // also the index the new record gets.
    const std::size_t before = history.size();
    history.push_back(std::move(record));
    return before;
}

std::vector<RawEmbedding> EmbeddingHistory::merged(std::vector<RawEmbedding> first,
                                                   const std::vector<RawEmbedding>& second, std::int64_t cap) {
    first.insert(first.end(), second.begin(), second.end());
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(cap, 0));
    if (first.size() <= limit) return first;
    // Sorting happens only on overflow: 30 and 30 records under a cap of 50 lose the 10 oldest.
    std::stable_sort(first.begin(), first.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    first.erase(first.begin() + static_cast<std::ptrdiff_t>(limit), first.end());
    return first;
}

}  // namespace sonwright
