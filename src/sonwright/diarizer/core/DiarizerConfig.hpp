#pragma once
// The settings of the streaming diarizer: the clustering threshold its speaker database is
// built from, the shortest turn it reports, the chunk geometry and the diagnostics switch.
//
//     DiarizerConfig config{.clusteringThreshold = 0.6f, .debugMode = true};
//
// An aggregate whose member defaults are the named default (defaultConfig()). The diarizer
// takes every value as given. A plain value; any thread.

#include <cstdint>

namespace sonwright {

struct DiarizerConfig {
    // Cosine distance: the speaker database joins an embedding to a speaker below 1.2 x this
    // value and refines the speaker's embedding below 0.8 x this value.
    float clusteringThreshold = 0.7f;
    // Seconds: the shortest turn reported and the least speech that creates a new speaker.
    float minSpeechDuration = 1.0f;
    // Seconds; handed to the speaker database.
    float minEmbeddingUpdateDuration = 2.0f;
    // Seconds; kept for callers, the diarizer does not read it.
    float minSilenceGap = 0.5f;
    // -1 for no fixed number; kept for callers, the diarizer does not read it.
    std::int64_t numClusters = -1;
    // Segmentation frames: a local speaker active in fewer frames of a chunk gets no
    // embedding, no speaker and no turn.
    float minActiveFramesCount = 10.0f;
    // When true the result also carries the speaker database and the stage timings.
    bool debugMode = false;
    // Seconds, used rounded to whole seconds.
    float chunkDuration = 10.0f;
    // Seconds of overlap between consecutive chunks, used rounded to whole seconds.
    float chunkOverlap = 0.0f;

    static const DiarizerConfig& defaultConfig();

    bool operator==(const DiarizerConfig&) const = default;
};

}  // namespace sonwright
