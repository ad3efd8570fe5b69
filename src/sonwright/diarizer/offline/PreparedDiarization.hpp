#pragma once
// What the preparation phase of an offline run hands to its clustering stage: the audio, its
// segmentation and every embedding extracted, with the times each worker took; and the answer
// of one of the two preparation workers. Plain values; any thread (the audio source is
// immutable and shared).

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "sonwright/diarizer/offline/OfflineDiarizerTypes.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"

namespace sonwright {

struct PreparedDiarization {
    // The audio the run was prepared from; re-embedding reads it again.
    std::shared_ptr<const AudioSampleSource> audioSource;
    SegmentationOutput segmentation;
    // In the order the embedding stage produced them.
    std::vector<TimedEmbedding> timedEmbeddings;
    // Loading and converting the audio (0 for sample-array input).
    double audioLoadingSeconds = 0.0;
    // Wall times of the two workers and of the whole preparation.
    double segmentationSeconds = 0.0;
    double embeddingExtractionSeconds = 0.0;
    double prepareWallSeconds = 0.0;

    std::int64_t embeddingCount() const { return static_cast<std::int64_t>(timedEmbeddings.size()); }
    std::int64_t segmentationChunkCount() const { return segmentation.numChunks; }
};

// The answer of one of the two concurrent preparation workers, with the seconds it worked.
struct OfflinePreparationWorkerResult {
    struct Segmentation {
        SegmentationOutput output;
        double seconds = 0.0;
    };
    struct Embeddings {
        std::vector<TimedEmbedding> embeddings;
        double seconds = 0.0;
    };
    std::variant<Segmentation, Embeddings> value;
};

}  // namespace sonwright
