#pragma once
// The records the stages of the offline pipeline hand to each other: one segmentation window
// (SegmentationChunk), the segmentation of a whole recording (SegmentationOutput), one local
// speaker's embedding (TimedEmbedding) and the result of the VBx clustering (VBxOutput).
//
// Frame-major tables: logProbs[window][frame][class], speakerWeights[window][frame][slot].
// Times are seconds from the start of the recording. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonwright {

struct SegmentationChunk {
    // Index of the window, from 0 in time order.
    std::int64_t chunkIndex = 0;
    // Start of the window, seconds.
    double chunkOffsetSeconds = 0.0;
    // Duration of one model output frame, seconds.
    double frameDuration = 0.0;
    // Per frame, the normalised log-probabilities of the model's classes.
    std::vector<std::vector<float>> logProbs;
    // Per frame, one activity weight (0 or 1) per local speaker slot.
    std::vector<std::vector<float>> speakerWeights;

    bool operator==(const SegmentationChunk&) const = default;
};

struct SegmentationOutput {
    // Window → frame → class log-probability.
    std::vector<std::vector<std::vector<float>>> logProbs;
    // Window → frame → local speaker activity weight.
    std::vector<std::vector<std::vector<float>>> speakerWeights;
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;
    std::int64_t numSpeakers = 0;
    // Start of each window, seconds.
    std::vector<double> chunkOffsets;
    double frameDuration = 0.0;

    bool operator==(const SegmentationOutput&) const = default;
};

struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    // Local speaker slot within the window.
    std::int64_t speakerIndex = 0;
    // First and last (inclusive) frame of the window in which the speaker's mask exceeds
    // 0.001; both 0 when none does.
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    // The mask the embedding was computed with, one value per frame of the window.
    std::vector<float> frameWeights;
    // Window start + frameDuration × startFrame, and × (endFrame + 1).
    double startTime = 0.0;
    double endTime = 0.0;
    std::vector<float> embedding256;
    // The PLDA features of the embedding.
    std::vector<double> rho128;

    bool operator==(const TimedEmbedding&) const = default;
};

struct VBxOutput {
    // A cluster weight above this counts as active.
    static constexpr double activeClusterEpsilon = 1e-7;

    // Responsibilities: one row per embedding, one column per cluster.
    std::vector<std::vector<double>> gamma;
    // Cluster weights.
    std::vector<double> pi;
    // One row holding each embedding's cluster label.
    std::vector<std::vector<std::int64_t>> hardClusters;
    // Cluster centres: empty from VBx, the k-means centres after a constraint adjustment.
    std::vector<std::vector<double>> centroids;
    std::int64_t numClusters = 0;
    // Evidence lower bound after each iteration.
    std::vector<double> elbos;
    // The speaker-count constraints replaced the clustering.
    bool wasAdjusted = false;
    // The cluster count before that replacement.
    std::optional<std::int64_t> originalClusterCount;

    // numClusters when pi is empty, else the entries of pi above activeClusterEpsilon.
    std::int64_t activeClusterCount() const;
    // The distinct arg-max columns (first of equal maxima) over the non-empty rows of gamma;
    // activeClusterCount() when gamma has no rows or that count is 0.
    std::int64_t assignedClusterCount() const;

    bool operator==(const VBxOutput&) const = default;
};

}  // namespace sonwright
