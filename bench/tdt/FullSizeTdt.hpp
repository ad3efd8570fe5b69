#pragma once
// The shape of the full-size Parakeet TDT v3 network that tdt_fullsize_generator writes and
// tdt_speed_bench measures: one 15 s window (240000 samples at 16 kHz) per model call.

#include <cstdint>

namespace fullsizetdt {

inline constexpr std::int64_t windowSamples = 240000;
inline constexpr std::int64_t hop = 160;
inline constexpr std::int64_t fftSize = 512;
inline constexpr std::int64_t windowLength = 400;
inline constexpr std::int64_t mels = 128;
inline constexpr std::int64_t bins = fftSize / 2 + 1;                // 257
inline constexpr std::int64_t melFrames = windowSamples / hop + 1;  // 1501 (centred frames)

// Three stride-2 convolutions: 1501 → 751 → 376 → 188 frames, 128 → 64 → 32 → 16 mel bands.
inline constexpr std::int64_t subsamplingChannels = 256;
inline constexpr std::int64_t halve(std::int64_t n) { return (n - 1) / 2 + 1; }
inline constexpr std::int64_t encoderFrames = halve(halve(halve(melFrames)));  // 188
inline constexpr std::int64_t subsampledBands = halve(halve(halve(mels)));     // 16

inline constexpr std::int64_t width = 1024;
inline constexpr std::int64_t heads = 8;
inline constexpr std::int64_t headWidth = width / heads;
inline constexpr std::int64_t feedForward = 4096;
inline constexpr std::int64_t depthwiseKernel = 9;
inline constexpr std::int64_t defaultLayers = 24;
inline constexpr std::int64_t positions = 2 * encoderFrames - 1;  // relative offsets −187 … 187

inline constexpr std::int64_t predictionWidth = 640;
inline constexpr std::int64_t predictionLayers = 2;
inline constexpr std::int64_t blankId = 8192;
inline constexpr std::int64_t embeddingRows = blankId + 1;  // 8193: the blank is the last token
inline constexpr std::int64_t durations = 5;
inline constexpr std::int64_t jointOutputs = embeddingRows + durations;  // 8198

inline constexpr const char* editionFolder = "parakeet-tdt-0.6b-v3-coreml";

// Multiply-adds of the encoder's matrix products (linear, matmul, pointwise convolutions)
// for one window, by the layout above. The position projection is constant and folded at
// load, so it is not counted.
inline constexpr double encoderLayerMatrixMacs() {
    const double t = encoderFrames;
    const double linears = t * width * feedForward * 2 * 2      // two feed-forward modules
                           + t * width * width * 4               // q, k, v, out
                           + t * width * 2 * width + t * width * width;  // pointwise convolutions
    const double attention = heads * t * headWidth * (t + positions + t);  // q·kᵀ, q·pᵀ, attention·v
    return linears + attention;
}
inline constexpr double subsamplingMatrixMacs() {
    const double f1 = halve(melFrames) * halve(mels), f2 = halve(halve(melFrames)) * halve(halve(mels));
    const double f3 = double(encoderFrames) * subsampledBands;
    return f1 * subsamplingChannels * 9                                      // first 3×3 convolution
           + (f2 + f3) * subsamplingChannels * subsamplingChannels           // pointwise convolutions
           + double(encoderFrames) * subsamplingChannels * subsampledBands * width;  // output projection
}

}  // namespace fullsizetdt
