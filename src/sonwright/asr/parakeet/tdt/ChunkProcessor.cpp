// Chunk layout and chunk start planning for long audio.
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "sonwright/shared/ASRConstants.hpp"

namespace sonwright {

namespace {

// Division truncates toward zero, so this rounds down only for non-negative counts: 239840 becomes
// 187 × 1280 = 239360.
std::int64_t floorToFrame(std::int64_t samples) {
    return (samples / ChunkProcessor::frameSamples) * ChunkProcessor::frameSamples;
}

}  // namespace

// The source must not be null, since planning calls straight through it. The count is taken as
// given, not compared with the source's own.
ChunkProcessor ChunkProcessor::make(std::shared_ptr<const AudioSampleSource> source, std::int64_t totalSamples) {
    ChunkProcessor processor;
    processor.sampleSource = std::move(source);
    processor.totalSamples = totalSamples;
    return processor;
}

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
    const std::int64_t context = melChunkContext ? melContextSamples : 0;
    ChunkLayout layout;
    // The context comes out of the budget here because chunkWindow() reads it on top of the chunk.
    // Without context 240000 − 160 = 239840 floors to 239360 (187 frames); with 1280 of context
    // the chunk is 238080 (186 frames), and both together still fit the model window.
    layout.chunkSamples =
        floorToFrame(std::max(modelWindowSamples - windowMarginSamples - context, frameSamples));
    layout.strideSamples = strideSamples(layout.chunkSamples);
    layout.melContextSamples = context;
    const bool warmupEdition = modelVersion && AsrModelVersions::isV3Family(*modelVersion);
    // Warm-up and mel context exclude each other; an absent version counts as not v3-family and
    // gets no warm-up.
    layout.warmupPrefixSamples = (!melChunkContext && warmupEdition) ? noMelWarmupPrefixFrames * frameSamples : 0;
    return layout;
}

std::int64_t ChunkProcessor::strideSamples(std::int64_t chunkSamples) const {
    const auto requested = static_cast<std::int64_t>(std::trunc(overlapSeconds * ASRConstants::sampleRate));
    // The cap at half a chunk keeps short chunks advancing: 2560 samples get an overlap of 1280
    // and a stride of 1280. For a chunk of 239360, 2 s at 16 kHz is 32000, which leaves a stride
    // of 207360, or 162 frames.
    const std::int64_t overlap = floorToFrame(std::min(chunkSamples / 2, requested));
    return floorToFrame(std::max(chunkSamples - overlap, frameSamples));
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t stride) const {
    std::vector<ChunkStartDecision> plan{{0, false}};
    // A stride of zero or less would never carry the loop to the end of the recording.
    if (stride <= 0) return plan;
    for (std::int64_t start = stride; start < totalSamples; start += stride) plan.push_back({start, false});
    return plan;
}

// Steps back from the end in windows counted from there, not from the frame grid, so the result
// need not be a multiple of 1280. With 10000 samples the first window is [8720, 10000) and the
// last, shorter one is [0, 1040).
std::int64_t ChunkProcessor::speechEndSamples() const {
    const std::int64_t total = totalSamples;
    if (total < 1) return total;
    std::vector<float> window(static_cast<std::size_t>(frameSamples));
    std::int64_t end = total;
    while (end > 0) {
        const std::int64_t begin = std::max<std::int64_t>(end - frameSamples, 0);
        const std::int64_t count = end - begin;
        // Clears the previous window's samples, so that whatever the source leaves unwritten
        // counts as silence.
        std::fill(window.begin(), window.end(), 0.0f);
        sampleSource->copySamples(window.data(), begin, count);
        float sum = 0.0f;
        for (std::int64_t i = 0; i < count; ++i) sum += window[static_cast<std::size_t>(i)] * window[static_cast<std::size_t>(i)];
        const float rms = std::sqrt(sum / static_cast<float>(count));
        if (rms >= 0.0005f) return end;
        end = begin;
    }
    // A recording that is quiet throughout keeps its full length, so it is still decoded.
    return total;
}

}  // namespace sonwright

namespace sonwright {

namespace {

constexpr std::int64_t broadSearchFrames = 50;
constexpr std::int64_t narrowSearchFrames = 6;
constexpr std::int64_t scoreHalfWidth = 1280;
// These factors scale a median of mean squares, not of RMS values: 0.05 in energy is about 0.22 in
// amplitude, and 0.35 about 0.59.
constexpr float broadQuietFactor = 0.05f;
constexpr float narrowQuietFactor = 0.35f;
constexpr float warmupLoudnessFactor = 0.8f;

// The upper median of the scores (element floor(n / 2) of the ascending order); NaN sorts
// last so that it never hides a real value.
float upperMedian(std::vector<float> scores) {
    // std::sort needs a strict weak ordering, which a plain < does not give once NaN is present.
    std::sort(scores.begin(), scores.end(), [](float a, float b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    // The list must not be empty; both callers test that first.
    return scores[scores.size() / 2];
}

bool isQuiet(float best, float median, float factor) {
    if (median > 0.0f) return best <= factor * median;
    return best <= 0.0f;  // a median of zero, below zero or NaN
}

}  // namespace

// Dividing by the clipped length keeps scores near the edges of the recording comparable with
// those further in.
float ChunkProcessor::boundaryEnergyScore(std::int64_t centeredAt, std::int64_t halfWindowSamples) const {
    const std::int64_t begin = std::max<std::int64_t>(centeredAt - halfWindowSamples, 0);
    const std::int64_t end = std::min(centeredAt + halfWindowSamples, totalSamples);
    if (end <= begin) return 0.0f;
    const std::int64_t count = end - begin;
    std::vector<float> buffer(static_cast<std::size_t>(count), 0.0f);
    sampleSource->copySamples(buffer.data(), begin, count);
    float sum = 0.0f;
    for (const float sample : buffer) sum += sample * sample;
    return sum / static_cast<float>(count);
}

// Probes ten windows of 320 samples and answers at the first loud one, so false means that the
// full 200 ms exist and are quiet.
bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t position) const {
    constexpr std::int64_t probeWindow = 320;
    constexpr std::int64_t probeLength = 3200;
    std::vector<float> buffer(static_cast<std::size_t>(probeWindow));
    for (std::int64_t offset = 0; offset < probeLength; offset += probeWindow) {
        const std::int64_t begin = position + offset;
        if (begin >= totalSamples) return true;
        const std::int64_t count = std::min(probeWindow, totalSamples - begin);
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        sampleSource->copySamples(buffer.data(), begin, count);
        float sum = 0.0f;
        for (std::int64_t i = 0; i < count; ++i) sum += buffer[static_cast<std::size_t>(i)] * buffer[static_cast<std::size_t>(i)];
        const float rms = std::sqrt(sum / static_cast<float>(count));
        // NaN counts as loud here, because the comparison alone would take it for silence.
        if (std::isnan(rms) || rms >= 0.003f) return true;
    }
    return false;
}

// Tries a wide search that demands a very quiet spot, then a narrow one with a looser limit, and
// otherwise keeps the grid point. Grid points stay multiples of the stride however far earlier
// starts moved, so shifts do not add up; `previous` carries the last chosen start, which limits
// the next.
std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(std::int64_t chunkSamples,
                                                                                          std::int64_t stride,
                                                                                          bool canUseWarmupPrefix) const {
    std::vector<ChunkStartDecision> plan{{0, false}};
    if (stride <= 0) return plan;
    const std::int64_t total = totalSamples;
    std::int64_t previous = 0;  // f
    for (std::int64_t nominal = stride; nominal < total; nominal += stride) {
        // Leaves six frames of overlap with a previous chunk that reads its full length: for
        // 239360 samples the next start may lie at most 231680 (181 frames) further on.
        const std::int64_t latest = previous + chunkSamples - minimumOverlapMarginSamples;
        const std::int64_t earliest = previous + frameSamples;
        const std::int64_t nominalFrame = nominal / frameSamples;
        // `latest` is applied last, so it wins when the two limits conflict.
        const std::int64_t clamped = std::min(latest, std::max(earliest, nominalFrame * frameSamples));
        // The last frame boundary strictly inside the recording: for 2560 samples this is frame 1,
        // since a chunk at 2560 would have nothing to read.
        const std::int64_t lastFrame = (total - 1) / frameSamples;

        // The quietest admissible frame boundary within `radius` frames of the grid point;
        // among equal scores the earliest wins.
        const auto search = [&](std::int64_t radius) {
            std::int64_t best = clamped;
            float bestScore = std::numeric_limits<float>::max();
            std::vector<float> scores;
            for (std::int64_t k = std::max<std::int64_t>(1, nominalFrame - radius);
                 k <= std::min(nominalFrame + radius, lastFrame); ++k) {
                const std::int64_t candidate = k * frameSamples;
                // For the first grid point at frame 162 the wide search spans frames 112 to 212,
                // but this drops everything after 181.
                if (candidate <= previous || candidate > latest) continue;
                const float score = boundaryEnergyScore(candidate, scoreHalfWidth);
                scores.push_back(score);
                // A NaN score fails this test and so is never chosen, though it still counts
                // towards the median.
                if (score < bestScore) {
                    bestScore = score;
                    best = candidate;
                }
            }
            return std::tuple{best, bestScore, std::move(scores)};
        };

        std::int64_t start = clamped;
        bool useWarmup = false;
        bool decided = false;
        {
            auto [best, bestScore, scores] = search(broadSearchFrames);
            if (!scores.empty()) {
                const float median = upperMedian(scores);
                if (isQuiet(bestScore, median, broadQuietFactor)) {
                    start = best;
                    decided = true;
                    if (canUseWarmupPrefix) {
                        useWarmup = shouldUseWarmupPrefix(start);
                        const std::int64_t seamEnd = start + chunkSamples - minimumOverlapMarginSamples;
                        // An early quiet start also pulls the next chunk's latest start forward to
                        // seamEnd. When both the grid point and seamEnd are loud, the move is
                        // undone: with a median of 0.01 both must exceed 0.008. `decided` stays
                        // true, so the narrow search does not run afterwards.
                        if (median > 0.0f && useWarmup && start < clamped && seamEnd < total) {
                            const float atNominal = boundaryEnergyScore(clamped, scoreHalfWidth);
                            const float atSeam = boundaryEnergyScore(seamEnd, scoreHalfWidth);
                            if (atNominal > warmupLoudnessFactor * median && atSeam > warmupLoudnessFactor * median) {
                                start = clamped;
                                useWarmup = false;
                            }
                        }
                    }
                }
            }
        }
        if (!decided) {
            auto [best, bestScore, scores] = search(narrowSearchFrames);
            start = clamped;
            if (!scores.empty() && isQuiet(bestScore, upperMedian(scores), narrowQuietFactor)) start = best;
            useWarmup = false;
        }
        // With chunks of 7680 samples or fewer, `latest` is not past `previous`; stepping one
        // stride on keeps the plan from standing still.
        if (start <= previous) start = std::min(total, previous + stride);
        plan.push_back({start, useWarmup});
        previous = start;
    }
    return plan;
}

// Without a version the run gets the regular grid and no trimming, so speechEnd stays at the
// recording's end.
ChunkProcessor::RunPlan ChunkProcessor::runPlan(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const {
    RunPlan run;
    run.layout = chunkLayout(melChunkContext, modelVersion);
    run.speechEnd = totalSamples;
    if (!modelVersion) {
        run.plan = regularChunkStarts(run.layout.strideSamples);
        return run;
    }
    const bool v3Family = AsrModelVersions::isV3Family(*modelVersion);
    if ((v3Family && !melChunkContext) || run.layout.warmupPrefixSamples > 0) {
        run.plan = silenceAlignedChunkStarts(run.layout.chunkSamples, run.layout.strideSamples,
                                             run.layout.warmupPrefixSamples > 0);
    } else {
        run.plan = regularChunkStarts(run.layout.strideSamples);
    }
    run.trimming = v3Family || *modelVersion == AsrModelVersion::tdtJa;
    // Scans the audio from the back, so it runs only when the result will be used.
    if (run.trimming) run.speechEnd = speechEndSamples();
    return run;
}

std::optional<ChunkProcessor::ChunkWindow> ChunkProcessor::chunkWindow(std::int64_t index, ChunkStartDecision decision,
                                                                       const ChunkLayout& layout, std::int64_t speechEnd,
                                                                       bool trimming) const {
    const std::int64_t total = totalSamples;
    const std::int64_t start = decision.start;
    const std::int64_t a = layout.chunkSamples;
    // The first chunk has no audio before it; for later ones the prefix cannot reach back past
    // sample 0.
    std::int64_t prefix = (index > 0 && decision.useWarmupPrefix) ? std::min(start, layout.warmupPrefixSamples) : 0;
    if (trimming) {
        const std::int64_t remaining = std::min(total, speechEnd) - start;
        if (start >= 1 && start + std::max(a - prefix, frameSamples) >= total && remaining >= 1) {
            // Fills the spare room of the final chunk with earlier audio, in whole frames. With a
            // chunk of 239360 and 100000 samples of speech left, 139360 are spare, so k = 108 and
            // the prefix may grow to 138240, as far as `start` allows.
            const std::int64_t k = (a - remaining) / frameSamples;
            if (k >= 1) prefix = std::max(prefix, std::min(k * frameSamples, (start / frameSamples) * frameSamples));
        }
    }
    ChunkWindow window;
    window.start = start;
    window.prefix = prefix;
    // The prefix is paid for out of the chunk's own length, so both together stay within
    // chunkSamples unless the one-frame minimum applies. In the example above 101120 samples
    // remain, enough for the 100000 of speech.
    window.nominalEnd = start + std::max(a - prefix, frameSamples);
    const std::int64_t boundedEnd = std::min(window.nominalEnd, total);
    // A chunk whose read reaches the end of the speech is the last one even when trailing
    // silence keeps its nominal end short of the recording's end: it is decoded as the last
    // chunk (so the decoder flushes its final frames) and nothing after it is scheduled.
    window.isLastChunk = window.nominalEnd >= total || (trimming && window.nominalEnd >= std::min(speechEnd, total));
    if (start >= boundedEnd) return std::nullopt;
    window.readEnd = (trimming && window.isLastChunk) ? std::min(speechEnd, boundedEnd) : boundedEnd;
    // Trimming can leave a last chunk that starts at or after the speech end; only silence would
    // remain to decode.
    if (start >= window.readEnd) return std::nullopt;
    // The context serves only chunks without a prefix, which already supplies audio before
    // `start`; the larger of the two sets readStart.
    window.context = (prefix == 0 && index > 0) ? layout.melContextSamples : 0;
    window.readStart = start - std::max(prefix, window.context);
    return window;
}

}  // namespace sonwright
