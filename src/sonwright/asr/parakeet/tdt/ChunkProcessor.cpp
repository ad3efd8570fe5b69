// Chunk layout and chunk start planning for long audio.
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright {

namespace {

std::int64_t floorToFrame(std::int64_t samples) {
    return (samples / ChunkProcessor::frameSamples) * ChunkProcessor::frameSamples;
}

}  // namespace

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
    layout.chunkSamples =
        floorToFrame(std::max(modelWindowSamples - windowMarginSamples - context, frameSamples));
    layout.strideSamples = strideSamples(layout.chunkSamples);
    layout.melContextSamples = context;
    const bool warmupEdition = modelVersion && AsrModelVersions::isV3Family(*modelVersion);
    layout.warmupPrefixSamples = (!melChunkContext && warmupEdition) ? noMelWarmupPrefixFrames * frameSamples : 0;
    return layout;
}

std::int64_t ChunkProcessor::strideSamples(std::int64_t chunkSamples) const {
    const auto requested = static_cast<std::int64_t>(std::trunc(overlapSeconds * 16000.0));
    const std::int64_t overlap = floorToFrame(std::min(chunkSamples / 2, requested));
    return floorToFrame(std::max(chunkSamples - overlap, frameSamples));
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t stride) const {
    std::vector<ChunkStartDecision> plan{{0, false}};
    if (stride <= 0) return plan;
    for (std::int64_t start = stride; start < totalSamples; start += stride) plan.push_back({start, false});
    return plan;
}

std::int64_t ChunkProcessor::speechEndSamples() const {
    const std::int64_t total = totalSamples;
    if (total < 1) return total;
    std::vector<float> window(static_cast<std::size_t>(frameSamples));
    std::int64_t end = total;
    while (end > 0) {
        const std::int64_t begin = std::max<std::int64_t>(end - frameSamples, 0);
        const std::int64_t count = end - begin;
        std::fill(window.begin(), window.end(), 0.0f);
        sampleSource->copySamples(window.data(), begin, count);
        float sum = 0.0f;
        for (std::int64_t i = 0; i < count; ++i) sum += window[static_cast<std::size_t>(i)] * window[static_cast<std::size_t>(i)];
        const float rms = std::sqrt(sum / static_cast<float>(count));
        if (rms >= 0.0005f) return end;
        end = begin;
    }
    return total;
}

}  // namespace sonwright
