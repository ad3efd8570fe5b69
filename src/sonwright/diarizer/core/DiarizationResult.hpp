#pragma once
// The answer of one diarization run: the speaker turns and, on request, diagnostics. Every
// turn-based diarizer of the library (streaming and offline) returns it. A plain value; any
// thread.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sonwright/diarizer/core/ChunkEmbedding.hpp"
#include "sonwright/diarizer/core/PipelineTimings.hpp"
#include "sonwright/diarizer/core/TimedSpeakerSegment.hpp"

namespace sonwright {

struct DiarizationResult {
    // In the producer's order (the streaming diarizer: chunk by chunk, each chunk by start time).
    std::vector<TimedSpeakerSegment> segments;
    // Speaker id -> that speaker's current embedding; only when diagnostics were asked for.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    // Per-window local-speaker embeddings; only when the offline pipeline was asked for them.
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    // Stage times; only when the producer measured them.
    std::optional<PipelineTimings> timings;
};

}  // namespace sonwright
