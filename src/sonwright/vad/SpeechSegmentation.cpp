/*
 * Turns a row of per-chunk speech probabilities into sample ranges, and those into segments in
 * seconds or slices of audio. A Scan walks the probabilities once in time order, keeping the open
 * speech, the silence running inside it and the earlier silences at which a long speech may be
 * split. Its finish() closes what is still open and hands the raw ranges to padRanges, so padding
 * has no influence on where speech is found. segments() wraps that path for model results, and
 * sliceSegments() goes back from times to samples.
 */
#include "sonwright/vad/SpeechSegmentation.hpp"

#include <algorithm>
#include <optional>

#include "sonwright/vad/VadUnits.hpp"

namespace sonwright {

namespace {

using CandidateSilence = SpeechSegmentation::CandidateSilence;

// The longest candidate, the earliest among equally long ones; null when `candidates` holds
// none that `accept` takes.
template <typename Accept>
const CandidateSilence* longestCandidate(const std::vector<CandidateSilence>& candidates, Accept accept) {
    const CandidateSilence* longest = nullptr;
    for (const auto& candidate : candidates) {
        if (accept(candidate) && (!longest || candidate.duration > longest->duration)) longest = &candidate;
    }
    return longest;
}

// One pass over the probabilities; see detectSpeechSampleRanges.
class Scan {
public:
    // One Scan serves one signal: its state carries over from frame to frame, and finish() moves
    // the ranges out.
    Scan(std::int64_t audioLength, float threshold, const VadSegmentationConfig& config)
        : audioLength_(audioLength),
          threshold_(threshold),
          negativeThreshold_(config.effectiveNegativeThreshold(threshold)),
          splitThreshold_(config.silenceThresholdForSplit),
          useLongestCandidate_(config.useMaxPossibleSilenceAtMaxSpeech),
          counts_(config.sampleCounts()) {}

    // Takes the probability of the chunk that starts at `pos`. Calls must come in rising order of
    // `pos`, because speech and silence lengths are differences of positions.
    void frame(float p, std::int64_t pos) {
        if (p >= threshold_) {
            if (pendingSilence_) {
                const std::int64_t length = pos - *pendingSilence_;
                if (length > counts_.minSplitSilence) {
                    // pendingSilence_ and lowestProbability_ are set and reset together, so the
                    // fallback of 1.0 is not reached here.
                    candidates_.push_back({*pendingSilence_, length, lowestProbability_.value_or(1.0f)});
                }
            }
            pendingSilence_.reset();
            lowestProbability_.reset();
            if (!inSpeech_) {
                inSpeech_ = true;
                speechStart_ = pos;
                return;
            }
        } else if (!inSpeech_) {
            return;  // below the speech threshold or NaN, outside speech
        }

        // Checked before the silence test, so a speech that is too long is split even while a
        // silence is running; that unfinished silence is not yet a candidate.
        if (counts_.maxSpeech && pos - speechStart_ > *counts_.maxSpeech && splitEndsSpeech(pos)) return;

        // A value between the two thresholds leaves a running silence running; it takes a return
        // to the speech threshold to end one.
        if (!(p < negativeThreshold_)) return;  // not silence (NaN included)
        if (!pendingSilence_) pendingSilence_ = pos;
        lowestProbability_ = lowestProbability_ ? std::min(*lowestProbability_, p) : p;
        // With a minimum of 12,000, a silence starting at 8,192 measures 8,192 at position 16,384
        // and 12,288 at 20,480, where the speech closes. The range still ends at 8,192, where the
        // silence began.
        if (pos - *pendingSilence_ < counts_.minSilence) return;
        addRange(speechStart_, *pendingSilence_);
        leaveSpeech();
    }

    std::vector<SpeechRange> finish() {
        // The signal ended during speech. A silence too short to close it stays part of the range.
        if (inSpeech_ && speechStart_ < audioLength_ && audioLength_ - speechStart_ >= counts_.minSpeech) {
            ranges_.push_back({speechStart_, audioLength_});
        }
        return SpeechSegmentation::padRanges(std::move(ranges_), counts_.padding, audioLength_);
    }

private:
    // Splits a speech that grew too long at the best candidate silence (or at `pos` when there
    // is none). Returns whether the speech ended; otherwise it goes on from where speech came
    // back after the chosen silence.
    bool splitEndsSpeech(std::int64_t pos) {
        // Preference goes to the longest silence that was quiet enough. Failing that, the
        // configuration picks the longest of all or the latest one.
        const CandidateSilence* chosen = longestCandidate(
            candidates_, [&](const CandidateSilence& c) { return c.minProbability <= splitThreshold_; });
        if (!chosen && !candidates_.empty()) {
            chosen = useLongestCandidate_ ? longestCandidate(candidates_, [](const CandidateSilence&) { return true; })
                                          : &candidates_.back();
        }
        // Copied because `chosen` points into candidates_, which is cleared below.
        const std::optional<CandidateSilence> choice = chosen ? std::optional(*chosen) : std::nullopt;
        addRange(speechStart_, choice ? choice->start : pos);
        candidates_.clear();
        pendingSilence_.reset();
        lowestProbability_.reset();
        if (!choice) {
            inSpeech_ = false;
            return true;
        }
        // A silence at 40,960 lasting 8,192 samples ends the first range at 40,960 and lets speech
        // go on from 49,152, so the silence belongs to neither part.
        const std::int64_t resume = VadUnits::saturatingAdd(choice->start, choice->duration);
        if (resume >= pos) {
            inSpeech_ = false;
            return true;
        }
        speechStart_ = resume;
        return false;
    }

    // Keeps (start, end) when it is long enough, cut at the signal's end.
    void addRange(std::int64_t start, std::int64_t end) {
        // The length is judged before the cut at the signal's end; start < end also keeps empty
        // ranges out when the minimum is zero.
        if (start < end && end - start >= counts_.minSpeech) ranges_.push_back({start, std::min(end, audioLength_)});
    }

    void leaveSpeech() {
        inSpeech_ = false;
        pendingSilence_.reset();
        lowestProbability_.reset();
        candidates_.clear();
    }

    const std::int64_t audioLength_;
    const float threshold_;
    const float negativeThreshold_;
    const float splitThreshold_;
    const bool useLongestCandidate_;
    const VadSegmentationConfig::SampleCounts counts_;

    bool inSpeech_ = false;
    std::int64_t speechStart_ = 0;
    // Start of the silence now running inside the speech; empty when there is none.
    std::optional<std::int64_t> pendingSilence_;
    std::optional<float> lowestProbability_;
    // Silences of the current speech in time order, so back() is the latest.
    std::vector<CandidateSilence> candidates_;
    std::vector<SpeechRange> ranges_;
};

}  // namespace

std::vector<SpeechRange> SpeechSegmentation::detectSpeechSampleRanges(std::span<const float> probabilities,
                                                                      std::int64_t audioLengthSamples, float threshold,
                                                                      const VadSegmentationConfig& config) {
    if (probabilities.empty()) return {};
    Scan scan(audioLengthSamples, threshold, config);
    std::int64_t pos = 0;
    for (const float p : probabilities) {
        scan.frame(p, pos);
        // Saturates instead of overflowing; the third probability stands at position 8,192.
        pos = VadUnits::saturatingAdd(pos, VadUnits::chunkSize);
    }
    return scan.finish();
}

std::vector<SpeechRange> SpeechSegmentation::padRanges(std::vector<SpeechRange> ranges, std::int64_t padding,
                                                       std::int64_t audioLength) {
    using V = VadUnits;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        auto& range = ranges[k];
        // Only the first start is moved here; each later start was already moved while its
        // predecessor was handled.
        if (k == 0) range.start = std::max<std::int64_t>(V::saturatingSubtract(range.start, padding), 0);
        if (k + 1 == ranges.size()) {
            range.end = std::min(V::saturatingAdd(range.end, padding), audioLength);
            continue;
        }
        auto& next = ranges[k + 1];
        // Both ends are still unpadded at this point. With padding 800, an end at 10,000 and a
        // start at 11,000 leave a gap of 1,000, below 1,600, so each side grows by 500 and they
        // meet at 10,500.
        const std::int64_t gap = V::saturatingSubtract(next.start, range.end);
        // Neighbours closer than two paddings meet in the middle of their gap.
        const std::int64_t grow = gap < V::saturatingMultiply(2, padding) ? gap / 2 : padding;
        range.end = std::min(V::saturatingAdd(range.end, grow), audioLength);
        next.start = std::max<std::int64_t>(V::saturatingSubtract(next.start, grow), 0);
    }
    std::vector<SpeechRange> clamped;
    clamped.reserve(ranges.size());
    for (const auto& range : ranges) {
        // std::clamp needs its lower bound not above its upper one, hence the inner maximum for a
        // negative length.
        const std::int64_t start = std::clamp<std::int64_t>(range.start, 0, std::max<std::int64_t>(audioLength, 0));
        const std::int64_t end = std::clamp<std::int64_t>(range.end, start, std::max(audioLength, start));
        if (start < end) clamped.push_back({start, end});
    }
    return clamped;
}

std::vector<VadSegment> SpeechSegmentation::segments(std::span<const VadResult> results, std::int64_t totalSamples,
                                                     float defaultThreshold, const VadSegmentationConfig& config) {
    if (results.empty() || totalSamples <= 0) return {};
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results) probabilities.push_back(result.probability);
    const auto ranges =
        detectSpeechSampleRanges(probabilities, totalSamples, config.speechThreshold(defaultThreshold), config);
    std::vector<VadSegment> segments;
    segments.reserve(ranges.size());
    const auto rate = static_cast<double>(VadUnits::sampleRate);
    for (const auto& range : ranges) {
        // Cut to the signal before the division, so no time lies past its end; sample 4,096
        // becomes 0.256 s.
        const std::int64_t start = std::clamp<std::int64_t>(range.start, 0, totalSamples);
        const std::int64_t end = std::clamp<std::int64_t>(range.end, start, totalSamples);
        segments.push_back({static_cast<double>(start) / rate, static_cast<double>(end) / rate});
    }
    return segments;
}

std::vector<std::vector<float>> SpeechSegmentation::sliceSegments(std::span<const float> samples,
                                                                  std::span<const VadSegment> segments) {
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> slices;
    slices.reserve(segments.size());
    for (const auto& segment : segments) {
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(VadUnits::sampleRate), 0, count);
        // Clamping the end from `start` upward keeps the iterator pair valid and gives an empty
        // slice, not a missing one, so slices and segments pair by position.
        const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(VadUnits::sampleRate), start, count);
        slices.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return slices;
}

}  // namespace sonwright
