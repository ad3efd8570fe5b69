/*
 * Derives masks, activity sums and timed turns from the per-frame speaker values of one chunk. The
 * turn builder takes the sums as input, along with embeddings and labels matched to local speakers
 * by index. It scans one speaker at a time, closes a run when activity stops or the frames end,
 * filters and scores it, and finally sorts the turns of all speakers together.
 */
#include "sonwright/diarizer/core/ChunkSpeakerTurns.hpp"

#include <algorithm>
#include <cmath>

#include "sonwright/diarizer/core/DiarizerConfig.hpp"

namespace sonwright {

namespace {

using Frame = std::vector<float>;

// Returns a reference, so the empty fallback is static and outlives the call; a local one would
// dangle.
const std::vector<Frame>& firstBatch(const BinarizedSegments& segments) {
    static const std::vector<Frame> none;
    return segments.empty() ? none : segments.front();
}

std::size_t localSpeakerCount(const std::vector<Frame>& frames) { return frames.empty() ? 0 : frames.front().size(); }

// Keeps the index in bounds when a frame is shorter than frame 0, which sets the speaker count.
float valueAt(const Frame& frame, std::size_t speaker) { return speaker < frame.size() ? frame[speaker] : 0.0f; }

float euclideanNorm(const std::vector<float>& values) {
    float sum = 0.0f;
    for (float value : values) sum += value * value;
    return std::sqrt(sum);
}

// Whether `speaker` is active in `frame`: above 0.3, or above 0.15 while another local
// speaker is above 0.3.
bool isActive(const Frame& frame, std::size_t speaker, std::size_t speakers) {
    // A value of 0.2 is inactive on its own but active beside another speaker's 0.5.
    bool othersActive = false;
    for (std::size_t k = 0; k < speakers && !othersActive; ++k) {
        othersActive = k != speaker && valueAt(frame, k) > ChunkSpeakerTurns::activityThreshold;
    }
    const float threshold =
        othersActive ? ChunkSpeakerTurns::overlapActivityThreshold : ChunkSpeakerTurns::activityThreshold;
    return valueAt(frame, speaker) > threshold;
}

}  // namespace

std::vector<float> ChunkSpeakerTurns::calculateSpeakerActivities(const BinarizedSegments& binarizedSegments) {
    const auto& frames = firstBatch(binarizedSegments);
    std::vector<float> activities(localSpeakerCount(frames), 0.0f);
    for (const auto& frame : frames) {
        for (std::size_t s = 0; s < activities.size(); ++s) activities[s] += valueAt(frame, s);
    }
    return activities;
}

std::vector<std::vector<float>> ChunkSpeakerTurns::speakerMasks(const BinarizedSegments& binarizedSegments) {
    const auto& frames = firstBatch(binarizedSegments);
    const std::size_t speakers = localSpeakerCount(frames);
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        float sum = 0.0f;
        for (std::size_t s = 0; s < speakers; ++s) sum += valueAt(frames[f], s);
        // Values of 1 and 1 reach the limit and leave the frame at zero for both; 0.9 and 0.9 stay
        // in both masks. The negated form also excludes a frame whose sum is NaN.
        if (!(sum < 2.0f)) continue;
        for (std::size_t s = 0; s < speakers; ++s) masks[s][f] = valueAt(frames[f], s);
    }
    return masks;
}

std::vector<TimedSpeakerSegment> ChunkSpeakerTurns::createTimedSegments(
    const BinarizedSegments& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities, const DiarizerConfig& config) {
    const auto& frames = firstBatch(binarizedSegments);
    const std::size_t frameSpeakers = localSpeakerCount(frames);
    // Bounds the loop when fewer sums than speakers are passed; isActive still weighs every
    // speaker of the frame.
    const std::size_t speakers = std::min(frameSpeakers, speakerActivities.size());
    std::vector<TimedSpeakerSegment> turns;

    for (std::size_t i = 0; i < speakers; ++i) {
        const float activity = speakerActivities[i];
        if (activity < config.minActiveFramesCount) continue;
        const bool labelled = i < speakerIds.size() && !speakerIds[i].empty() && i < embeddings.size();
        const auto offer = [&](std::size_t first, std::size_t end) {
            if (!labelled) return;
            const double start = slidingWindow.start + static_cast<double>(first) * slidingWindow.step;
            const double stop = slidingWindow.start + static_cast<double>(end) * slidingWindow.step;
            // With a step of 0.016875 s and a minimum of 1 s, a run of 59 frames lasts 0.995625 s
            // and is dropped, while 60 frames last 1.0125 s and are kept.
            if (static_cast<float>(stop - start) < config.minSpeechDuration) return;
            TimedSpeakerSegment turn;
            turn.speakerId = speakerIds[i];
            turn.embedding = embeddings[i];
            turn.startTimeSeconds = static_cast<float>(start);
            turn.endTimeSeconds = static_cast<float>(stop);
            // The activity is the speaker's total for the chunk but the divisor is this run's
            // length, so a score can exceed 1: a total of 60, a run of 20 frames and a norm of 5
            // give 3 × 0.5 = 1.5.
            turn.qualityScore = (activity / static_cast<float>(end - first)) *
                                std::min(euclideanNorm(embeddings[i]) / 10.0f, 1.0f);
            turns.push_back(std::move(turn));
        };

        bool inTurn = false;
        std::size_t first = 0;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            if (std::isnan(valueAt(frames[f], i))) continue;  // neither starts nor ends a turn
            const bool active = isActive(frames[f], i, frameSpeakers);
            if (active && !inTurn) {
                inTurn = true;
                first = f;
            } else if (!active && inTurn) {
                inTurn = false;
                // Frame f is already inactive, so it is the exclusive end; a run holds at least
                // one frame and the score never divides by zero.
                offer(first, f);
            }
        }
        // A run still active at the last frame met no inactive one to close it, and would be lost
        // without this.
        if (inTurn) offer(first, frames.size());
    }

    std::stable_sort(turns.begin(), turns.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return turns;
}

}  // namespace sonwright
