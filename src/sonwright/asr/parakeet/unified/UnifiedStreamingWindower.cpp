/*
 * Plans which stretch of samples each encoder pass covers, for live streams and for whole
 * recordings. The streaming side moves consumedSamples to the end of each planned window, so calls
 * must follow the stream with a growing total until the final window sets a flag that blocks
 * further plans. The offline side keeps no state and works out its starts from the total alone.
 */
#include "sonwright/asr/parakeet/unified/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace sonwright {

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples,
                                                                                          bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    // The first window holds the first chunk and its look-ahead.
    const std::int64_t need = config.chunkSamples() + (consumedSamples == 0 ? config.rightSamples() : 0);
    std::int64_t end = consumedSamples + need;
    if (totalSamples < end) {
        // Equality counts too: all samples have been in a window by then, but the last one
        // withheld its look-ahead frames, so a window with the same end releases them.
        const bool flushes = consumedSamples < totalSamples || (totalSamples > 0 && totalSamples == consumedSamples);
        if (!isFinal || !flushes) return std::nullopt;
        end = totalSamples;
    }
    const bool final = isFinal && end >= totalSamples;
    if (final) finalFlushEmitted = true;
    const std::int64_t frame = config.frameSamples;
    std::int64_t start = std::max<std::int64_t>(0, end - config.windowSamples());
    // Rounding up keeps the window within windowSamples: with frames of 100, a raw start of 250
    // becomes 300.
    start = (start + frame - 1) / frame * frame;
    consumedSamples = end;
    return WindowPlan{start, end, start / frame, final ? 0 : config.rightFrames};
}

void UnifiedStreamingWindower::reset() {
    consumedSamples = 0;
    decodedFrames = 0;
    finalFlushEmitted = false;
}

std::int64_t UnifiedBatchLayout::windowSamples() const {
    return config.sampleRate * 15 / config.frameSamples * config.frameSamples;
}

std::int64_t UnifiedBatchLayout::overlapSamples() const {
    return std::min(windowSamples() / 2, 2 * config.sampleRate) / config.frameSamples * config.frameSamples;
}

std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    const std::int64_t overlap = overlapSamples();
    const std::int64_t stride = windowSamples() - overlap;
    std::vector<std::int64_t> starts{0};
    for (std::int64_t start = stride; start < totalSamples; start += stride) {
        // start + overlap is where the previous window ends, so a start is kept only if samples
        // remain beyond it: with a stride of 207,360, a total of 230,000 needs only the window at
        // 0.
        if (start + overlap < totalSamples) starts.push_back(start);
    }
    return starts;
}

}  // namespace sonwright
