/*
 * Turns the speaker weights of overlapping windows and their cluster assignments into one timeline
 * of speaker segments. buildSegments lays all windows on a common frame grid, lets them vote per
 * cluster, estimates how many speakers each frame holds and keeps that many of the strongest
 * clusters. Frames with a speaker but no vote can be settled by embedding their audio, after which
 * runs of frames become segments. These are merged first and filtered by length afterwards, so
 * short pieces get the chance to join a neighbour. buildSpeakerDatabase is a separate step that
 * averages the embeddings of finished segments.
 */
#include "sonwright/diarizer/offline/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "sonwright/diarizer/offline/ZeroVoteReembedder.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// Compares starts only; with the stable sorts below, segments that start together keep their
// incoming order.
bool byStart(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) { return a.startTimeSeconds < b.startTimeSeconds; }

float clampedQuality(double value) { return static_cast<float>(std::clamp(value, 0.0, 1.0)); }

}  // namespace

// An entry hardClusters[chunk][local speaker] is a cluster index, and one outside the range of
// clusters casts no vote. An empty spanEmbedder switches the zero-vote step off.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
    const double fd = segmentation.frameDuration;
    // Written as a negation so that a NaN duration is turned away too; the frame duration is a
    // divisor below.
    if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(fd > 0.0)) return {};
    // A chunk without a recorded offset is placed as if windows followed each other without
    // overlap: chunk 3 with 10-second windows starts at 30 s.
    const auto offsetOf = [&](std::int64_t chunk) {
        return static_cast<std::size_t>(chunk) < segmentation.chunkOffsets.size()
                   ? segmentation.chunkOffsets[static_cast<std::size_t>(chunk)]
                   : static_cast<double>(chunk) * config.segmentation.windowDurationSeconds;
    };
    double total = 0.0;
    for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
        total = std::max(total, fd * static_cast<double>(segmentation.numFrames) + offsetOf(i));
    }
    // The grid reaches to the latest window end. Two windows of 4 frames of 0.5 s at offsets 0 and
    // 1 end at 2 and 3 s, which gives 6 frames.
    const auto G = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(total / fd)));
    const auto U = static_cast<std::int64_t>(centroids.size());
    // At least one column even without centroids, so speech can still be reported, under cluster
    // 0.
    const std::int64_t K = std::max<std::int64_t>(U, 1);
    const auto cell = [K](std::int64_t t, std::int64_t k) { return static_cast<std::size_t>(t * K + k); };

    std::vector<double> activationSums(static_cast<std::size_t>(G * K), 0.0);
    std::vector<double> activationCounts(activationSums.size(), 0.0);
    // Sum of all local speaker weights per grid frame; divided by coverage, the number of window
    // frames that landed there, it gives the mean speaker count.
    std::vector<double> speakerSums(static_cast<std::size_t>(G), 0.0);
    std::vector<double> coverage(static_cast<std::size_t>(G), 0.0);
    std::vector<double> votes(static_cast<std::size_t>(K));
    // Stands in for chunks that hardClusters does not reach. Their negative entries give no votes,
    // yet their weights still count as evidence of speakers.
    const std::vector<std::int64_t> unmapped(static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0)), -2);

    // 1. Every chunk frame votes, per cluster, with the largest weight of its local speakers.
    for (std::int64_t u = 0; u < segmentation.numChunks; ++u) {
        if (static_cast<std::size_t>(u) >= segmentation.speakerWeights.size()) continue;
        const auto& frames = segmentation.speakerWeights[static_cast<std::size_t>(u)];
        if (frames.empty()) continue;
        const auto& map = static_cast<std::size_t>(u) < hardClusters.size() ? hardClusters[static_cast<std::size_t>(u)] : unmapped;
        const double offset = offsetOf(u);
        for (std::size_t d = 0; d < frames.size(); ++d) {
            const auto& weights = frames[d];
            // Frame 3 of a window at 1.0 s with 0.5 s frames lands on (1.0 + 1.5) / 0.5 = 5. The
            // clamp keeps a rounded index inside the grid.
            const auto t = std::clamp<std::int64_t>(
                static_cast<std::int64_t>(std::round((offset + fd * static_cast<double>(d)) / fd)), 0, G - 1);
            std::fill(votes.begin(), votes.end(), 0.0);
            for (std::size_t j = 0; j < std::min(map.size(), weights.size()); ++j) {
                const auto k = map[j];
                // The largest weight is taken, not the sum: two local speakers of one cluster with
                // 0.4 and 0.7 vote 0.7, so a voice split in two within a window is not counted
                // double.
                if (k >= 0 && k < K && static_cast<double>(weights[j]) > votes[static_cast<std::size_t>(k)]) {
                    votes[static_cast<std::size_t>(k)] = weights[j];
                }
            }
            double evidence = 0.0;
            // Includes speakers without a cluster, so the speaker count does not depend on the
            // clustering. This is how a frame can hold a speaker but no vote.
            for (float w : weights) evidence += static_cast<double>(w);
            speakerSums[static_cast<std::size_t>(t)] += evidence;
            coverage[static_cast<std::size_t>(t)] += 1.0;
            for (std::int64_t k = 0; k < K; ++k) {
                // Only positive votes are counted, so a window that is silent about a cluster does
                // not pull its average down: votes of 0.8, 0.6 and none average 1.4 / 2 = 0.7.
                if (votes[static_cast<std::size_t>(k)] > 0.0) {
                    activationSums[cell(t, k)] += votes[static_cast<std::size_t>(k)];
                    activationCounts[cell(t, k)] += 1.0;
                }
            }
        }
    }

    // 2. Average activations, speakers per frame and the strongest clusters of each frame.
    std::vector<double> averages(activationSums.size(), 0.0);
    for (std::size_t i = 0; i < averages.size(); ++i) {
        if (activationCounts[i] > 0.0) averages[i] = activationSums[i] / activationCounts[i];
    }
    std::vector<std::int64_t> speakerCountPerFrame(static_cast<std::size_t>(G), 0);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::int64_t t = 0; t < G; ++t) {
        // Frames that no window covers keep a count of 0 and stay out of the histogram.
        if (!(coverage[static_cast<std::size_t>(t)] > 0.0)) continue;
        const double mean = speakerSums[static_cast<std::size_t>(t)] / coverage[static_cast<std::size_t>(t)];
        const auto rounded = static_cast<std::int64_t>(std::nearbyint(mean));  // halves to even
        // A mean of 1.5 or 2.5 gives 2, and 0.5 gives 0. The limit K also keeps the range copied
        // from the cluster order below within bounds.
        const auto count = std::min({segmentation.numSpeakers, K, std::max<std::int64_t>(rounded, 0)});
        speakerCountPerFrame[static_cast<std::size_t>(t)] = count;
        ++histogram[count];
    }
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frames] : histogram) {
            text += (text.empty() ? "" : ", ") + std::to_string(count) + ":" + std::to_string(frames);
        }
        logger.debug("Speaker-count histogram " + text);
    }
    std::vector<std::vector<std::int64_t>> perFrameClusters(static_cast<std::size_t>(G));
    std::vector<std::int64_t> order(static_cast<std::size_t>(K));
    for (std::int64_t t = 0; t < G; ++t) {
        const auto n = speakerCountPerFrame[static_cast<std::size_t>(t)];
        if (n < 1) continue;
        // Restarted from ascending indices for every frame, so the stable sort settles ties in
        // favour of the lower index. A frame with one speaker and no votes therefore falls to
        // cluster 0 until the next step reassigns it.
        std::iota(order.begin(), order.end(), std::int64_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::int64_t a, std::int64_t b) { return averages[cell(t, a)] > averages[cell(t, b)]; });
        perFrameClusters[static_cast<std::size_t>(t)].assign(order.begin(), order.begin() + n);
    }

    // 3. Runs that hold a speaker but no vote go to the centroid nearest their own embedding.
    if (config.zeroVoteReembed.enabled && spanEmbedder && U > 0) {
        // Changes only perFrameClusters. The averages of the reassigned frames stay 0, so these
        // frames lower the quality of the segment they join.
        applyZeroVoteReembed(perFrameClusters, speakerCountPerFrame, activationSums, K, fd, centroids, spanEmbedder);
    }

    // 4. Runs of frames become segments; those closing together leave in cluster order.
    const auto segmentOf = [&](std::int64_t k, const Accumulator& a) {
        TimedSpeakerSegment segment;
        // Labels count from 1, so cluster 0 is S1. Without centroids that segment carries an empty
        // embedding.
        segment.speakerId = "S" + std::to_string(k + 1);
        if (k >= 0 && k < U) {
            const auto& centroid = centroids[static_cast<std::size_t>(k)];
            segment.embedding.assign(centroid.begin(), centroid.end());
        } else if (!centroids.empty()) {
            segment.embedding.assign(centroids.front().size(), 0.0f);
        }
        segment.startTimeSeconds = static_cast<float>(a.start);
        segment.endTimeSeconds = static_cast<float>(a.end);
        // The quality is the mean of the cluster's average activation over the frames of the run.
        segment.qualityScore = clampedQuality(a.frameCount > 0 ? a.scoreSum / static_cast<double>(a.frameCount) : 0.0);
        return segment;
    };
    std::vector<TimedSpeakerSegment> segments;
    // Runs in progress, keyed by cluster; the ordered map is what makes simultaneous closings
    // leave in cluster order.
    std::map<std::int64_t, Accumulator> open;
    for (std::int64_t t = 0; t < G; ++t) {
        const double h = fd * static_cast<double>(t);
        const auto& active = perFrameClusters[static_cast<std::size_t>(t)];
        const auto isActive = [&](std::int64_t k) { return std::find(active.begin(), active.end(), k) != active.end(); };
        for (auto it = open.begin(); it != open.end();) {
            if (isActive(it->first)) {
                ++it;
                continue;
            }
            // A run ends where the first inactive frame begins: with 0.5 s frames, activity in
            // frames 2 to 4 opens at 1.0 s and closes at frame 5 with an end of 2.5 s.
            if (it->second.start < h) {
                Accumulator closed = it->second;
                closed.end = h;
                segments.push_back(segmentOf(it->first, closed));
            }
            // erase returns the next entry, which is why the loop header does not advance the
            // iterator.
            it = open.erase(it);
        }
        for (auto k : active) {
            const double score = k < K ? averages[cell(t, k)] : 0.0;
            auto found = open.find(k);
            if (found != open.end()) {
                found->second.end = h + fd;
                found->second.scoreSum += score;
                ++found->second.frameCount;
            } else {
                open.emplace(k, Accumulator{h, h + fd, score, 1});
            }
        }
    }
    // Runs still active in the last frame have not met a closing frame; they end at the end of
    // that frame, as recorded while they grew.
    for (const auto& [k, accumulator] : open) {
        if (accumulator.start < accumulator.end) segments.push_back(segmentOf(k, accumulator));
    }

    // The larger of the two settings decides which pauses are bridged.
    const double gap = std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff);
    return sanitize(mergeSegments(std::move(segments), gap));
}

// Embeds the audio of each detected run and writes the chosen cluster into its frames. run.end is
// exclusive, both for the time span and for the frames rewritten.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                                                 const std::vector<std::int64_t>& speakerCountPerFrame,
                                                 const std::vector<double>& activationSums, std::int64_t clusterCount,
                                                 double frameDuration, const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
    const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, clusterCount, frameDuration,
                                                     config.zeroVoteReembed.minDurationSeconds);
    for (const auto& run : runs) {
        const double start = frameDuration * static_cast<double>(run.begin);
        const double end = frameDuration * static_cast<double>(run.end);
        const std::string span = "Zero-vote re-embed [" + NumberText::fixed(start, 2) + "s\u2013" + NumberText::fixed(end, 2) + "s]: ";
        std::optional<ZeroVoteReembedder::Assignment> assigned;
        if (const auto embedding = spanEmbedder(start, end)) {
            const std::vector<double> widened(embedding->begin(), embedding->end());
            assigned = ZeroVoteReembedder::assignment(widened, centroids);
        }
        // Reached when there is no embedding or when no assignment came of it; either way the
        // frames keep the clusters picked by the sort.
        if (!assigned) {
            logger.warning(span + "embedding failed; keeping tie-break assignment");
            continue;
        }
        for (std::int64_t f = run.begin; f < run.end && static_cast<std::size_t>(f) < perFrameClusters.size(); ++f) {
            // Replaces the whole set, so a run whose frames were counted with two speakers ends up
            // with one.
            perFrameClusters[static_cast<std::size_t>(f)] = {assigned->index};
        }
        std::string cosines;
        for (double similarity : assigned->similarities) cosines += (cosines.empty() ? "" : ", ") + NumberText::fixed(similarity, 3);
        logger.info(span + "assigned S" + std::to_string(assigned->index + 1) + " (cosines [" + cosines + "])");
    }
}

// Walks the segments by start time and compares each with the one being grown. A segment of
// another speaker in between ends the growth, so A, B, A stays three segments however small the
// gap between the two A parts.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) {
    if (segments.empty()) return {};
    std::stable_sort(segments.begin(), segments.end(), byStart);
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        // Negative when the segments overlap, which also merges them. An end at 2.0 s and a start
        // at 2.3 s leave 0.3, joined under a threshold of 0.5.
        const double gap = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (next.speakerId == current.speakerId && gap <= gapThreshold) {
            const float a = current.endTimeSeconds - current.startTimeSeconds;
            const float b = next.endTimeSeconds - next.startTimeSeconds;
            const double total = static_cast<double>(a) + static_cast<double>(b);
            float quality = 0.0f;
            if (total > 0.0) {
                // Weighted by duration, leaving the bridged gap out: 3 s at 0.8 and 1 s at 0.4
                // give (2.4 + 0.4) / 4 = 0.7.
                quality = clampedQuality((static_cast<double>(a) * current.qualityScore +
                                          static_cast<double>(b) * next.qualityScore) / total);
            } else {
                // Without any duration to weigh by, the plain mean avoids a division by zero.
                quality = std::clamp((current.qualityScore + next.qualityScore) * 0.5f, 0.0f, 1.0f);
            }
            TimedSpeakerSegment combined;
            combined.speakerId = current.speakerId;
            combined.embedding = current.embedding;
            combined.startTimeSeconds = current.startTimeSeconds;
            // The next segment may lie wholly inside the current one, so its end must not shorten
            // the result.
            combined.endTimeSeconds = std::max(current.endTimeSeconds, next.endTimeSeconds);
            combined.qualityScore = quality;
            current = std::move(combined);
        } else {
            merged.push_back(std::move(current));
            current = next;
        }
    }
    // The segment still being grown has not been stored by the loop.
    merged.push_back(std::move(current));
    return merged;
}

// Drops segments shorter than the larger of the two minimum durations; one of exactly that length
// stays. The sort also provides the start order that excludeOverlaps depends on.
std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    std::stable_sort(segments.begin(), segments.end(), byStart);
    const float minimum = std::max(static_cast<float>(config.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments) {
        if (segment.endTimeSeconds - segment.startTimeSeconds >= minimum) kept.push_back(std::move(segment));
    }
    return config.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// Gives contested time to the earlier segment: each later one starts no sooner than the end of the
// last one kept, and one lying wholly inside it disappears. Expects input ordered by start.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> result;
    for (const auto& segment : segments) {
        const float start = result.empty() ? segment.startTimeSeconds
                                           : std::max(segment.startTimeSeconds, result.back().endTimeSeconds);
        // Trimming can leave a remainder that is too short, so the minimum embedding duration is
        // tested again. A dropped segment does not move the boundary for those after it.
        if (!(segment.endTimeSeconds > start) || segment.endTimeSeconds - start < minimum) continue;
        const float duration = segment.endTimeSeconds - segment.startTimeSeconds;
        // Quality shrinks with the part that is left: [3, 7] after [0, 5] becomes [5, 7], a share
        // of 2 / 4, so a quality of 0.8 becomes 0.4.
        const float share = duration > 0.0f ? (segment.endTimeSeconds - start) / duration : 1.0f;
        TimedSpeakerSegment shortened;
        shortened.speakerId = segment.speakerId;
        shortened.embedding = segment.embedding;
        shortened.startTimeSeconds = start;
        shortened.endTimeSeconds = segment.endTimeSeconds;
        shortened.qualityScore = std::max(0.0f, std::min(1.0f, share * segment.qualityScore));
        result.push_back(std::move(shortened));
    }
    return result;
}

// Averages the embeddings per speaker with each segment counting once, whatever its length. No
// segments give an empty map.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
    std::map<std::string, std::vector<float>> sums;
    std::map<std::string, std::int64_t> counts;
    for (const auto& segment : segments) {
        // The first segment of a speaker seeds the sum with its embedding; for a known speaker
        // emplace changes nothing and the values are added below.
        auto [it, inserted] = sums.emplace(segment.speakerId, segment.embedding);
        if (!inserted) {
            auto& sum = it->second;
            for (std::size_t i = 0; i < std::min(sum.size(), segment.embedding.size()); ++i) sum[i] += segment.embedding[i];
        }
        ++counts[segment.speakerId];
    }
    for (auto& [speaker, sum] : sums) {
        // The count is at least 1, because each speaker in sums was counted in the same pass.
        const float scale = 1.0f / static_cast<float>(counts[speaker]);
        for (float& value : sum) value *= scale;
    }
    return sums;
}

}  // namespace sonwright
