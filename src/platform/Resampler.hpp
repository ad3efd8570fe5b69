#pragma once
// Sample-rate conversion of mono 32-bit float audio through libsoxr at its very high quality
// setting (steep linear-phase filter, 175 dB stop band).
//
// Streaming use: process() blocks as they come, then finish() once for the filter's tail;
// the output is the whole input's conversion, about input × outputRate / inputRate samples.
// resample() does the same for one whole array. One object per stream; not thread safe.

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace platform {

class ResamplerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Resampler {
public:
    // Throws ResamplerError when either rate is not a finite positive number or soxr refuses.
    Resampler(double inputRate, double outputRate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    double inputRate() const { return inputRate_; }
    double outputRate() const { return outputRate_; }

    // Converts `input` and appends the output that is ready to `output`.
    void process(std::span<const float> input, std::vector<float>& output);
    // Appends the output still held back by the filter; call once after the last process().
    void finish(std::vector<float>& output);

    static std::vector<float> resample(std::span<const float> input, double inputRate, double outputRate);

private:
    struct State;
    void run(const float* input, std::size_t count, std::vector<float>& output);

    double inputRate_;
    double outputRate_;
    std::unique_ptr<State> state_;
};

}  // namespace platform
