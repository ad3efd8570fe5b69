#pragma once
// Turns the offline clustering back into time: the chunks' local-speaker activities vote per
// global frame for the clusters their speakers were assigned to, the segmentation decides
// how many speakers each frame holds, the clusters of the strongest average activation fill
// those places, runs of frames become segments "S" + (cluster + 1), and post-processing
// merges short gaps, drops short segments and, when asked, removes overlaps.
//
//     OfflineReconstruction reconstruction{config};
//     auto segments = reconstruction.buildSegments(segmentation, hardClusters, centroids);
//     auto database = reconstruction.buildSpeakerDatabase(segments);
//
// Segments closing in the same frame step are emitted in increasing cluster order, so equal
// input always gives equal output. Pure computation; any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sonwright/diarizer/core/TimedSpeakerSegment.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerConfig.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerTypes.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct OfflineReconstruction {
    // The embedding of [start, end) seconds of the recording, or nothing when it cannot be had.
    using SpanEmbedder = std::function<std::optional<std::vector<float>>(double startSeconds, double endSeconds)>;

    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineReconstruction"};

    // The speaker turns of the whole recording, sorted by start. `hardClusters` holds per
    // chunk the cluster of each local speaker slot (negative: none; a missing chunk row counts
    // as none); `centroids` one embedding per cluster. `spanEmbedder`, when given and
    // zero-vote re-embedding is enabled, repairs frames no cluster voted for. No segments for
    // a segmentation without chunks or frames or with a frame duration not above 0.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder = {}) const;

    // Speaker id -> the mean of its segments' embeddings (32-bit float, not normalised).
    std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const;

    // Neighbours in start order of one speaker whose gap is at most `gapThreshold` (an overlap
    // included) merge, their qualities weighted by their durations.
    static std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold);
    // Drops segments shorter than the minimum segment duration, then removes overlaps when
    // exclusive segments are asked for.
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    // Overlaps go to the segment that starts first; later ones are shortened at their start
    // (quality scaled by the share kept) or dropped when too short or covered.
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

    // Gives each run of frames that hold one speaker but no vote to the centroid most similar
    // to the run's span embedding, rewriting `perFrameClusters`; a run that cannot be embedded
    // or matched keeps its tie-break cluster with a warning.
    void applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                              const std::vector<std::int64_t>& speakerCountPerFrame,
                              const std::vector<double>& activationSums, std::int64_t clusterCount,
                              double frameDuration, const std::vector<std::vector<double>>& centroids,
                              const SpanEmbedder& spanEmbedder) const;

private:
    // One open segment of one cluster.
    struct Accumulator {
        double start = 0.0;
        double end = 0.0;
        double scoreSum = 0.0;
        std::int64_t frameCount = 0;
    };
};

}  // namespace sonwright
