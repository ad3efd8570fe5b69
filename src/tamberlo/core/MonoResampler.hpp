#pragma once
// Streaming conversion of interleaved float frames to mono at another rate.
//
// Channels are averaged, then resampled with libsoxr at its high-quality setting, whose short
// blocks give output for every input buffer (platform::Resampler's very-high-quality filter
// releases it in bursts of about 1,100 samples, which would leave most buffers without a level).
// The converter keeps its filter state from one buffer to the next, so a run of buffers is
// converted as one continuous signal; its filter holds back some 20 ms of output until flush().
// One instance serves one stream on one thread at a time.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

struct soxr;

namespace tamberlo {

class MonoResampler {
public:
    // nullptr when the rates or channel count are unusable or libsoxr refuses them.
    static std::unique_ptr<MonoResampler> create(double inputRate, unsigned inputChannels, double outputRate);
    ~MonoResampler();
    MonoResampler(const MonoResampler&) = delete;
    MonoResampler& operator=(const MonoResampler&) = delete;

    // Room the output of `frameCount` input frames needs: outputRate ÷ inputRate × frameCount,
    // truncated, plus 32 frames of headroom.
    static std::size_t outputCapacity(double inputRate, double outputRate, std::size_t frameCount);

    // Converts the next `frameCount` interleaved frames; returns the mono samples that came out
    // (the resampler holds back a few while its filter fills); nullopt when conversion fails.
    std::optional<std::vector<float>> process(const float* interleaved, std::size_t frameCount);

    // Ends the stream: returns the samples still held back, so that the whole input comes out.
    // Nothing may be processed afterwards.
    std::optional<std::vector<float>> flush();

private:
    MonoResampler(soxr* converter, double inputRate, unsigned inputChannels, double outputRate);

    soxr* converter_;
    double inputRate_;
    unsigned inputChannels_;
    double outputRate_;
    std::vector<float> mono_;
};

}  // namespace tamberlo
