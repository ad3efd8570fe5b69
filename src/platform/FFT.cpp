/*
 * Owns an FFTW plan together with the input and output arrays it was made for, and runs it over a
 * batch of frames. Callers fill the input, call execute(), then read the bins or their power. The
 * three pointers move and die together, and a null plan marks an object that owns nothing.
 */
#include "platform/FFT.hpp"

#include <fftw3.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace platform {

namespace {
// A function-local static is initialised on first use, even when several threads arrive at once.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

RealFFT::RealFFT(std::size_t length, std::size_t batch) : length_(length), batch_(batch) {
    if (length == 0 || batch == 0) throw std::invalid_argument("FFT length and batch must be positive");
    const std::size_t bins = binCount();
    std::lock_guard lock(plannerMutex());
    input_ = fftwf_alloc_real(length * batch);
    auto* out = fftwf_alloc_complex(bins * batch);
    output_ = out;
    if (!input_ || !out) {
        // The destructor does not run for a constructor that throws, so the buffers are released
        // by hand here and after a failed plan.
        fftwf_free(input_);
        fftwf_free(out);
        throw std::runtime_error("FFT buffer allocation failed");
    }
    std::memset(input_, 0, sizeof(float) * length * batch);
    const int n = static_cast<int>(length);
    // Estimate rather than measure: construction stays fast and leaves the buffers alone.
    plan_ = fftwf_plan_many_dft_r2c(1, &n, static_cast<int>(batch), input_, nullptr, 1, n, out, nullptr, 1,
                                    static_cast<int>(bins), FFTW_ESTIMATE);
    if (!plan_) {
        fftwf_free(input_);
        fftwf_free(out);
        throw std::runtime_error("FFTW could not plan a transform of length " + std::to_string(length));
    }
}

RealFFT::~RealFFT() {
    if (!plan_) return;  // moved from
    std::lock_guard lock(plannerMutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    fftwf_free(input_);
    fftwf_free(output_);
}

RealFFT::RealFFT(RealFFT&& other) noexcept
    : length_(other.length_), batch_(other.batch_), input_(other.input_), output_(other.output_), plan_(other.plan_) {
    other.input_ = nullptr;
    other.output_ = nullptr;
    other.plan_ = nullptr;
}

RealFFT& RealFFT::operator=(RealFFT&& other) noexcept {
    if (this != &other) {
        // Takes over the old plan and buffers; its destructor releases them at the end of this
        // block, under the planner lock.
        RealFFT discarded(std::move(*this));
        length_ = other.length_;
        batch_ = other.batch_;
        input_ = std::exchange(other.input_, nullptr);
        output_ = std::exchange(other.output_, nullptr);
        plan_ = std::exchange(other.plan_, nullptr);
    }
    return *this;
}

std::span<const std::complex<float>> RealFFT::output() const {
    // FFTW stores a complex value as two adjacent floats, real then imaginary, which is also the
    // layout of std::complex<float>.
    return {reinterpret_cast<const std::complex<float>*>(output_), binCount() * batch_};
}

void RealFFT::execute() { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

void RealFFT::powerSpectrum(float* destination, std::size_t rowStride, std::size_t frames) const {
    const std::size_t bins = binCount();
    const auto* bin = static_cast<const float*>(output_);
    // Frames beyond the batch are not written. A length of 8 has 8 / 2 + 1 = 5 bins, so frame 1
    // starts at float 2 * 5 * 1 = 10; a bin of 3 + 4i yields 25.
    for (std::size_t f = 0; f < frames && f < batch_; ++f) {
        const float* src = bin + 2 * bins * f;
        float* dst = destination + rowStride * f;
        for (std::size_t k = 0; k < bins; ++k) dst[k] = src[2 * k] * src[2 * k] + src[2 * k + 1] * src[2 * k + 1];
    }
}

}  // namespace platform
