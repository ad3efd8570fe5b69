/*
 * Compares RealFFT with a transform summed directly from the definition, for two signals per plan,
 * then checks that a plan survives being moved.
 */
#include "platform/FFT.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using platform::RealFFT;

TEST(RealFFT, BatchedPowerSpectraMatchADirectDFT) {
    // Even, odd and larger composite lengths, giving 5, 5 and 201 bins.
    for (std::size_t n : {8u, 9u, 400u}) {
        RealFFT fft(n, 2);
        ASSERT_EQ(fft.binCount(), n / 2 + 1);
        // Both signals lie back to back: sample j of signal f is at f * n + j. The power rows are
        // laid out likewise, binCount apart.
        auto input = fft.input();
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.37 * i) + 0.1 * (i % 3));
        fft.execute();
        std::vector<float> power(2 * fft.binCount());
        fft.powerSpectrum(power.data(), fft.binCount(), 2);
        for (std::size_t f = 0; f < 2; ++f)
            for (std::size_t k = 0; k < fft.binCount(); ++k) {
                double re = 0, im = 0;
                for (std::size_t j = 0; j < n; ++j) {
                    const double angle = -2 * std::numbers::pi * static_cast<double>(k * j) / static_cast<double>(n);
                    re += input[f * n + j] * std::cos(angle);
                    im += input[f * n + j] * std::sin(angle);
                }
                const double expected = re * re + im * im;
                // The tolerance is relative above a power of 1 and absolute below it, as float
                // error grows with the value.
                ASSERT_NEAR(power[f * fft.binCount() + k], expected, 1e-3 * std::max(1.0, expected)) << n << " " << f << " " << k;
            }
    }
}

TEST(RealFFT, MovedPlansKeepWorking) {
    RealFFT first(16);
    // Set before the move, so the samples must travel with the plan.
    first.input()[1] = 1;
    RealFFT moved(std::move(first));
    moved.execute();
    EXPECT_NEAR(std::abs(moved.output()[3]), 1.0f, 1e-6f);  // a unit impulse has a flat spectrum
    EXPECT_THROW(RealFFT(0), std::invalid_argument);
}
