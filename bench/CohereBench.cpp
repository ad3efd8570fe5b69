// The Cohere recogniser's own work, each against a baseline measured in the same run.
//
//  BM_FrontEndRealTime   the normalised log-mel front end on 35 s of audio: seconds of audio
//                        per second of computation (aim: above 500), and its time against one
//                        pass of a plain 512-point power spectrum per frame (FFTW, no mel).
//  BM_DecoderStepWork    per-step work outside the decoder call (widening 16,384 half-precision
//                        scores, repetition penalty, n-gram ban, arg-max) against a bare
//                        16-to-32-bit conversion of the same scores with the library's fastest
//                        widening (aim: 2 times or less).

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "PairedTimes.hpp"
#include "coreml/Float16.hpp"
#include "coreml/MLMultiArray.hpp"
#include "platform/FFT.hpp"
#include "sonwright/asr/cohere/CohereMelSpectrogram.hpp"
#include "sonwright/asr/cohere/CoherePipeline.hpp"
#include "sonwright/asr/shared/FloatReader.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::CoherePipeline;

void BM_FrontEndRealTime(benchmark::State& state) {
    const sonwright::CohereMelSpectrogram mel({.sampleRate = 16'000, .winLength = 400, .hopLength = 160, .nMels = 128,
                                               .fMin = 0.0f, .fMax = 8'000.0f, .preemph = 0.97f, .magPower = 2.0f,
                                               .logZeroGuard = 0x1p-24f, .cmvnEpsilon = 1e-5f});
    std::vector<float> audio(560'000);
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f) + normal(random);
    }
    // The baseline: the frames' power spectra alone, in batches of 32 as the front end does.
    platform::RealFFT fft(512, 32);
    std::vector<float> power(32 * 257);
    const auto spectra = [&] {
        for (std::size_t start = 0; start < 3'501; start += 32) {
            auto input = fft.input();
            for (std::size_t b = 0; b < 32; ++b) {
                const std::size_t first = (start + b) * 160;
                for (std::size_t i = 0; i < 512; ++i) {
                    input[b * 512 + i] = first + i < audio.size() ? audio[first + i] : 0.0f;
                }
            }
            fft.execute();
            fft.powerSpectrum(power.data(), 257, 32);
            benchmark::DoNotOptimize(power.data());
        }
    };
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            5, 2, [&](int) { benchmark::DoNotOptimize(mel.compute(audio)); }, [&](int) { spectra(); });
        times.report(state);
        state.counters["realTimeFactor"] = 35.0 / times.fastestMeasured;
    }
}

void BM_DecoderStepWork(benchmark::State& state) {
    constexpr std::int64_t vocabulary = 16'384;
    const auto logits = MLMultiArray::make({1, 1, vocabulary}, MLMultiArrayDataType::float16);
    auto* half = logits->dataAs<coreml::Float16>();
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (std::int64_t i = 0; i < vocabulary; ++i) half[i] = coreml::Float16::fromFloat(normal(random));
    // A history of the prompt and 60 generated tokens with some repeats.
    std::vector<std::int64_t> history{13'764, 7, 4, 16, 62, 62, 5, 9, 11, 13};
    for (int i = 0; i < 60; ++i) history.push_back(100 + (i * 37) % 45);

    std::vector<float> widened(vocabulary);
    std::vector<float> scores;  // reused from step to step, as the decoding loop does
    std::int64_t sink = 0;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            20, 2'000,
            [&](int) {
                CoherePipeline::copyLogitsFloat32(*logits, scores);
                CoherePipeline::applyRepetitionPenalty(scores, history, 1.1f);
                CoherePipeline::applyNoRepeatNgram(scores, history, 3);
                sink += sonwright::LogitsArgmax::argmax(scores.data(), vocabulary);
            },
            [&](int) {
                sonwright::FloatReader::widenHalves(half, vocabulary, widened.data());
                benchmark::DoNotOptimize(widened.data());
            });
        times.report(state);
    }
    benchmark::DoNotOptimize(sink);
}

}  // namespace

BENCHMARK(BM_FrontEndRealTime)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderStepWork)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
