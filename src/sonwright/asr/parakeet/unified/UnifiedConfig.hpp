#pragma once
// The geometry of the unified Parakeet 0.6B models: left context, chunk and look-ahead of a
// streaming window in 80 ms encoder frames, and the model sizes every variant shares. The
// defaults are the 70/13/13 (2,080 ms) set-up.
//
//     UnifiedConfig config{.chunkFrames = 2, .rightFrames = 2};   // 320 ms
//     config.validate();
//     config.windowSamples();   // (70 + 2 + 2) × 1280 = 94720
//
// A plain value; any thread.

#include <cstdint>
#include <string>

namespace sonwright {

struct UnifiedConfig {
    std::int64_t leftFrames = 70;
    std::int64_t chunkFrames = 13;
    std::int64_t rightFrames = 13;
    std::int64_t sampleRate = 16'000;
    std::int64_t frameSamples = 1'280;
    std::int64_t melFeatures = 128;
    std::int64_t decoderLayers = 2;
    std::int64_t decoderHidden = 640;
    std::int64_t blankIdx = 1'024;
    std::int64_t maxSymbolsPerFrame = 10;

    // "70_13_13": left, chunk and right joined by "_".
    std::string contextSuffix() const;
    // (left + chunk + right) × frameSamples.
    std::int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
    std::int64_t chunkSamples() const { return chunkFrames * frameSamples; }
    std::int64_t rightSamples() const { return rightFrames * frameSamples; }
    // (chunk + right) × frameSamples × 1000 / sampleRate.
    std::int64_t latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1'000 / sampleRate; }

    // Throws ASRError processingFailed naming the first field out of range: left, right and
    // maxSymbolsPerFrame must be at least 0, chunk, sampleRate, frameSamples, melFeatures,
    // decoderLayers and decoderHidden at least 1 (frameSamples a multiple of the 160-sample
    // mel hop), blankIdx within 0 … 2^31 − 1.
    void validate() const;

    bool operator==(const UnifiedConfig&) const = default;
};

}  // namespace sonwright
