#include "platform/FFT.hpp"

#include <fftw3.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace platform {

namespace {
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
    std::lock_guard lock(plannerMutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    fftwf_free(input_);
    fftwf_free(output_);
}

std::span<const std::complex<float>> RealFFT::output() const {
    return {reinterpret_cast<const std::complex<float>*>(output_), binCount() * batch_};
}

void RealFFT::execute() { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

void RealFFT::powerSpectrum(float* destination, std::size_t rowStride, std::size_t frames) const {
    const std::size_t bins = binCount();
    const auto* bin = static_cast<const float*>(output_);
    for (std::size_t f = 0; f < frames && f < batch_; ++f) {
        const float* src = bin + 2 * bins * f;
        float* dst = destination + rowStride * f;
        for (std::size_t k = 0; k < bins; ++k) dst[k] = src[2 * k] * src[2 * k] + src[2 * k + 1] * src[2 * k + 1];
    }
}

}  // namespace platform
