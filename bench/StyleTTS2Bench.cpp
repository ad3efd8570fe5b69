// The StyleTTS2 reference mel: frames per second of StyleTTS2MelExtractor::compute against a
// bare FFTW loop of the same work (window product, 2,048-point real transform and power of
// every frame), measured in alternating blocks of the same run. Everything runs on the
// calling thread.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "PairedTimes.hpp"
#include "sonwright/tts/styletts2/StyleTTS2MelExtractor.hpp"

namespace {

constexpr int sampleRate = 24000;
constexpr double seconds = 10;
constexpr int nFFT = 2048, hop = 300, bins = nFFT / 2 + 1;

std::vector<float> referenceRecording() {
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0, 0.05F);
    std::vector<float> audio(static_cast<std::size_t>(sampleRate * seconds));
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = 0.3F * static_cast<float>(std::sin(2 * std::numbers::pi * 180 * static_cast<double>(i) / sampleRate)) +
                   noise(random);
    }
    return audio;
}

void BM_StyleTTS2ReferenceMel10s(benchmark::State& state) {
    const auto audio = referenceRecording();
    const auto extractor = sonwright::StyleTTS2MelExtractor::standard();
    const auto& window = extractor.window();
    const auto frames = static_cast<std::int64_t>(audio.size()) / hop + 1;

    float* in = fftwf_alloc_real(nFFT);
    fftwf_complex* out = fftwf_alloc_complex(bins);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(nFFT, in, out, FFTW_ESTIMATE);
    std::vector<float> padded(audio.size() + nFFT, 0.0F), power(bins);
    std::copy(audio.begin(), audio.end(), padded.begin() + nFFT / 2);
    const auto bareLoop = [&](int) {
        for (std::int64_t t = 0; t < frames; ++t) {
            for (int i = 0; i < nFFT; ++i) in[i] = padded[t * hop + i] * window[i];
            fftwf_execute(plan);
            for (int k = 0; k < bins; ++k) power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
            benchmark::DoNotOptimize(power.data());
        }
    };
    const auto measured = [&](int) { benchmark::DoNotOptimize(extractor.compute(audio).mel.data()); };

    for (auto _ : state) {
        const benchsupport::PairedTimes times(5, 2, measured, bareLoop);
        times.report(state);
        state.counters["framesPerSecond"] = static_cast<double>(frames) / times.measured;
        state.counters["baselineFramesPerSecond"] = static_cast<double>(frames) / times.baseline;
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_StyleTTS2ReferenceMel10s)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
