#pragma once
// The rules of a bounded history of individual embeddings, shared by the speaker records and
// the static assignment rules: adding under a cap, merging two histories and the mean of a
// history. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "sonwright/diarizer/clustering/RawEmbedding.hpp"
#include "sonwright/diarizer/core/VDSPOperations.hpp"

namespace sonwright {

struct EmbeddingHistory {
    EmbeddingHistory() = delete;

    // The most records a speaker keeps.
    static constexpr std::size_t capacity = 50;

    // Removes the front record when `history` already holds `cap` records or more (one record
    // only, whatever the excess; never from an empty history), then appends `record`. A cap
    // below 1 counts as 1. Returns the number of records before the append.
    static std::size_t appendCapped(std::vector<RawEmbedding>& history, RawEmbedding record, std::int64_t cap);

    // `first` followed by `second`; when that holds more than `cap` records (a negative cap
    // counts as 0), the `cap` newest of them, newest first, equal timestamps keeping their
    // combined order.
    static std::vector<RawEmbedding> merged(std::vector<RawEmbedding> first, const std::vector<RawEmbedding>& second,
                                            std::int64_t cap);

    // The normalised element-wise mean of the embeddings of the same length as the first one,
    // in order; others are skipped. Nullopt when there is none or the first is empty.
    template <typename Range, typename Projection>
    static std::optional<std::vector<float>> normalizedMean(const Range& items, Projection embeddingOf) {
        auto item = std::begin(items);
        if (item == std::end(items)) return std::nullopt;
        const std::size_t length = embeddingOf(*item).size();
        if (length == 0) return std::nullopt;
        std::vector<float> sum(length, 0.0f);
        std::size_t count = 0;
        for (; item != std::end(items); ++item) {
            const auto& embedding = embeddingOf(*item);
            if (embedding.size() != length) continue;
            for (std::size_t i = 0; i < length; ++i) sum[i] += embedding[i];
            ++count;
        }
        const float divisor = static_cast<float>(count);
        for (float& value : sum) value /= divisor;
        return VDSPOperations::l2Normalize(sum);
    }
};

}  // namespace sonwright
