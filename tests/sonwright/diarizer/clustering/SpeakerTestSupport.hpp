#pragma once
// Embeddings with known directions and histories with known times, for the speaker record
// and speaker database tests.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "platform/TemporaryFile.hpp"
#include "sonwright/diarizer/clustering/RawEmbedding.hpp"

namespace diarizertest {

constexpr std::size_t dimension = 256;
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The unit vector along `axis`, scaled by `length`.
inline std::vector<float> axis(std::size_t index, float length = 1.0f, std::size_t size = dimension) {
    std::vector<float> values(size, 0.0f);
    values[index] = length;
    return values;
}

// A vector whose cosine with axis `from` is `cosine`, turned towards axis `towards`: its cosine
// distance to axis(from) is 1 - cosine.
inline std::vector<float> turned(std::size_t from, std::size_t towards, float cosine, std::size_t size = dimension) {
    std::vector<float> values(size, 0.0f);
    values[from] = cosine;
    values[towards] = std::sqrt(1.0f - cosine * cosine);
    return values;
}

// `count` history records along successive axes from `firstAxis`, one second apart from `start`.
inline std::vector<sonwright::RawEmbedding> history(std::size_t count, std::size_t firstAxis,
                                                    std::chrono::system_clock::time_point start) {
    std::vector<sonwright::RawEmbedding> records;
    for (std::size_t i = 0; i < count; ++i) {
        records.emplace_back(platform::TemporaryFile::randomUUID(), axis((firstAxis + i) % dimension),
                             start + std::chrono::seconds(i));
    }
    return records;
}

}  // namespace diarizertest
