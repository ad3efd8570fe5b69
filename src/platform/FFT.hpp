#pragma once
// Forward real-to-complex DFTs of one length over a batch of frames, on FFTW (single
// precision). The plan is made once per object; plan creation and destruction go through one
// process-wide lock because FFTW's planner is not thread safe, while executing a plan is.
//
// Unscaled: bin k of a frame x is sum_n x[n] e^{-2πikn/N}. One object per thread of use: the
// input and output arrays belong to the object.

#include <complex>
#include <cstddef>
#include <span>

namespace platform {

class RealFFT {
public:
    // `length` ≥ 1 points per frame, `batch` ≥ 1 frames per execute(). Throws
    // std::invalid_argument for a zero size and std::runtime_error when FFTW cannot plan.
    explicit RealFFT(std::size_t length, std::size_t batch = 1);
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;
    RealFFT(RealFFT&& other) noexcept;
    RealFFT& operator=(RealFFT&& other) noexcept;

    std::size_t length() const { return length_; }
    std::size_t batch() const { return batch_; }
    std::size_t binCount() const { return length_ / 2 + 1; }

    // batch × length floats, frame after frame; fill before execute(). execute() keeps it.
    std::span<float> input() { return {input_, length_ * batch_}; }
    // batch × binCount() bins, frame after frame.
    std::span<const std::complex<float>> output() const;

    void execute();
    // |X_k|² of every bin of the first `frames` frames, written frame after frame with
    // `rowStride` floats between frames.
    void powerSpectrum(float* destination, std::size_t rowStride, std::size_t frames) const;

private:
    std::size_t length_;
    std::size_t batch_;
    float* input_ = nullptr;
    void* output_ = nullptr;
    void* plan_ = nullptr;
};

}  // namespace platform
