#pragma once
// How the streaming diarizer cuts audio into chunks: the chunk and overlap lengths of its
// configuration, rounded to whole seconds (halves away from zero), in samples.
//
//     auto geometry = ChunkGeometry::make(config, 16'000);   // 160,000 / 0 / 160,000 by default
//
// Chunk starts are 0, step, 2 × step, … below the sample count. A plain value; any thread.

#include <cstdint>

namespace sonwright {

struct DiarizerConfig;

struct ChunkGeometry {
    // The most samples the segmentation model analyses per chunk (ten seconds at 16 kHz).
    static constexpr std::int64_t maxChunkSize = 160'000;

    std::int64_t chunkSize = 0;
    std::int64_t overlapSize = 0;
    // chunkSize − overlapSize; always positive.
    std::int64_t step = 0;

    // Throws DiarizerError processingFailed, naming the value, for a configuration that
    // cannot run: a sample rate of zero or less; a chunkDuration or chunkOverlap that is not
    // finite; a chunk of no samples or of more than 160,000 (the rest of every chunk would
    // never be analysed); a negative overlap (the audio between chunks would never be
    // analysed); an overlap as long as the chunk or longer (the chunks would never advance).
    static ChunkGeometry make(const DiarizerConfig& config, std::int64_t sampleRate);

    bool operator==(const ChunkGeometry&) const = default;
};

}  // namespace sonwright
