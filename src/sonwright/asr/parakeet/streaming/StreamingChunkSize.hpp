#pragma once
// The chunk sizes of the end-of-utterance streaming models and the geometry each one fixes.
// All sample counts are at 16 kHz. Plain constant data; any thread.
//
//   size       chunkSamples  shiftSamples  melFrames  validOutputLen  durationMs  preCacheSize
//   ms160             2,560         1,280         17               2         160            16
//   ms320            10,080         5,120         64               4         630             9
//   ms1280           20,480        20,480        129              16       1,280            16
//
// Consecutive chunks overlap by chunkSamples − shiftSamples samples (the encoder's look-ahead);
// one decoded encoder frame lasts 40, 80 and 80 ms.

#include <array>
#include <cstdint>
#include <string_view>

#include "sonwright/download/Repo.hpp"

namespace sonwright {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkSizes {
    static constexpr std::array<StreamingChunkSize, 3> allCases{StreamingChunkSize::ms160, StreamingChunkSize::ms320,
                                                                StreamingChunkSize::ms1280};

    // Samples of one encoder chunk.
    static std::int64_t chunkSamples(StreamingChunkSize size);
    // Samples between the starts of consecutive chunks.
    static std::int64_t shiftSamples(StreamingChunkSize size);
    // Mel frames of one chunk: 1 + (chunkSamples + 112) / 160.
    static std::int64_t melFrames(StreamingChunkSize size);
    // Encoder frames of a chunk that are decoded.
    static std::int64_t validOutputLen(StreamingChunkSize size);
    // The chunk window in milliseconds (chunkSamples / 16); 630 for ms320.
    static std::int64_t durationMs(StreamingChunkSize size);
    // Mel frames of the encoder's mel pre-cache.
    static std::int64_t preCacheSize(StreamingChunkSize size);
    // The model variant's sub-folder: "160ms", "320ms", "1280ms".
    static std::string_view modelSubdirectory(StreamingChunkSize size);
    // Milliseconds of one decoded encoder frame: shiftSamples × 1000 / (validOutputLen ×
    // 16000), to the nearest whole millisecond (40, 80, 80).
    static std::int64_t frameDurationMs(StreamingChunkSize size);
    // The hub repository of the variant: Repo::parakeetEou160, parakeetEou320, parakeetEou1280.
    static Repo repo(StreamingChunkSize size);
    // "ms160", "ms320", "ms1280".
    static std::string_view caseName(StreamingChunkSize size);
};

}  // namespace sonwright
