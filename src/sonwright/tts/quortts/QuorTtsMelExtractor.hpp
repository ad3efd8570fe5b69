#pragma once
// The prompt features of QuorTts: 24 kHz audio in, natural-log mel magnitudes of 100 bands
// out, one frame every 256 samples.
//
//     QuorTtsMelExtractor extractor;
//     auto frames = extractor.extract(prompt);   // frames × 100
//
// Fixed front end: reflection-centred 1,024-sample frames under a periodic Hann window, the
// unnormalised magnitude spectrum (not the power), an HTK mel filterbank with triangles
// peaking at 1 (no area normalisation) over 0 … 12 kHz, a floor of 1e-7 and the natural
// logarithm. No pre-emphasis, dithering or normalisation.
//
// The window and filterbank are built once per process (thread-safe) and shared; each
// extractor owns its transform and scratch buffers and runs one extraction at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform {
class RealFFT;
}

namespace sonwright {

class QuorTtsMelExtractor {
public:
    static constexpr std::int64_t nFFT = 1'024;
    static constexpr std::int64_t hop = 256;
    static constexpr std::int64_t nMels = 100;
    static constexpr std::int64_t sampleRate = 24'000;
    static constexpr std::int64_t bins = nFFT / 2 + 1;

    QuorTtsMelExtractor();
    ~QuorTtsMelExtractor();
    QuorTtsMelExtractor(const QuorTtsMelExtractor&) = delete;
    QuorTtsMelExtractor& operator=(const QuorTtsMelExtractor&) = delete;

    // (sampleCount + 128) / 256.
    static std::int64_t frameCount(std::int64_t sampleCount) { return (sampleCount + 128) / hop; }

    // frameCount(n) frames of 100 values; none for fewer than 128 samples. Never throws but
    // for memory.
    std::vector<std::vector<float>> extract(std::span<const float> audio);

    // The shared periodic Hann window (1,024 values) and filterbank (100 × 513, by band).
    static const std::vector<float>& hannWindow();
    static const std::vector<float>& melFilterbankFlat();

private:
    std::unique_ptr<platform::RealFFT> fft_;  // null when the transform could not be made
    std::vector<float> magnitude_;
};

}  // namespace sonwright
