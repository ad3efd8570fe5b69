// Audio front-end throughput: the log-mel spectrogram and file conversion, each reported as
// a real-time factor and as a ratio against a baseline measured in the same run (raw FFTW
// over the same frames; raw libsndfile decoding of the same file). Everything measured runs
// on the calling thread.

#include "platform/TemporaryFile.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"
#include "sonwright/shared/AudioSourceFactory.hpp"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Sets both the length of the generated audio and the numerator of the real-time factors, so the
// two can't drift apart.
constexpr double seconds = 60;

// Interleaved samples of a 0.3 amplitude tone plus noise, with channel c at 220 × (1 + c) Hz, so
// stereo carries 220 and 440 Hz. The fixed seed gives the same signal on every call, which keeps
// the benchmark and its baseline on equal input.
std::vector<float> speechLikeSignal(int rate, double duration, int channels = 1) {
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0, 0.05f);
    // Frames, not samples: 44,100 Hz for 60 s is 2,646,000 frames, or 5,292,000 floats in stereo.
    const auto frames = static_cast<std::size_t>(rate * duration);
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220 * (1 + c) * static_cast<double>(i) / rate)) +
                noise(random);
    return out;
}

// The bare work of a spectrogram's transform: window, real FFT and power of every frame.
double rawFFTWSeconds(const std::vector<float>& audio, int iterations) {
    const int nFFT = 512, hop = 160, win = 400;
    float* in = fftwf_alloc_real(nFFT);
    fftwf_complex* out = fftwf_alloc_complex(nFFT / 2 + 1);
    // The plan is tied to these two buffers, so they must stay allocated until it is destroyed.
    // Planning happens before the clock starts and isn't part of the baseline.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(nFFT, in, out, FFTW_ESTIMATE);
    std::vector<float> window(win), power(nFFT / 2 + 1);
    // A symmetric Hann window: dividing by win - 1 makes both end points zero.
    for (int i = 0; i < win; ++i) window[i] = 0.5f - 0.5f * std::cos(2 * std::numbers::pi_v<float> * i / (win - 1));
    // 60 s at 16 kHz is 960,000 samples, which gives 6,001 frames.
    const auto frames = static_cast<int>(audio.size() / hop) + 1;
    const auto started = Clock::now();
    for (int it = 0; it < iterations; ++it) {
        for (int t = 0; t < frames; ++t) {
            // The window fills only 400 of the 512 inputs, and fewer near the end of the audio, so
            // samples of the previous frame must be cleared first.
            std::fill(in, in + nFFT, 0.0f);
            // The offset 56 is (512 - 400) / 2, which centres the window in the transform. The
            // bound on audio.size() cuts the last frames short; frame 6,000 starts exactly at the
            // end and transforms only zeros.
            for (int i = 0; i < win && t * hop + i < static_cast<int>(audio.size()); ++i)
                in[56 + i] = audio[static_cast<std::size_t>(t * hop + i)] * window[i];
            fftwf_execute(plan);
            for (int k = 0; k <= nFFT / 2; ++k) power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
            // Nothing reads `power` afterwards, so without this the compiler could drop the loop
            // that fills it.
            benchmark::DoNotOptimize(power.data());
        }
    }
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    return elapsed.count() / iterations;
}

// All times are in seconds. For 60 s of audio, 0.03 s per iteration against a baseline of 0.01 s
// gives 2,000 and 6,000 times real time and a timeVsBaseline of 3.
void reportAgainst(benchmark::State& state, double perIteration, double baseline, double audioSeconds) {
    state.counters["xRealTime"] = audioSeconds / perIteration;
    state.counters["baselineXRealTime"] = audioSeconds / baseline;
    state.counters["timeVsBaseline"] = perIteration / baseline;
}

// The signal and the spectrogram object are made once, before the clock, and the object is reused
// by every iteration. The baseline runs after the loop, three passes over the same audio.
template <typename Compute>
void melBenchmark(benchmark::State& state, Compute compute) {
    const auto audio = speechLikeSignal(16000, seconds);
    sonwright::AudioMelSpectrogram mel;
    const auto started = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(compute(mel, audio));
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    // The iteration count is read after the loop, once the library has finished running it.
    const double perIteration = elapsed.count() / static_cast<double>(state.iterations());
    reportAgainst(state, perIteration, rawFFTWSeconds(audio, 3), seconds);
}

void BM_MelFrameMajor60s(benchmark::State& state) {
    melBenchmark(state, [](auto& mel, const auto& audio) { return mel.computeFlatTransposed(audio, 0.0f).mel.size(); });
}
BENCHMARK(BM_MelFrameMajor60s)->Unit(benchmark::kMillisecond);

void BM_MelMelMajor60s(benchmark::State& state) {
    melBenchmark(state, [](auto& mel, const auto& audio) { return mel.computeFlat(audio, 0.0f).mel.size(); });
}
BENCHMARK(BM_MelMelMajor60s)->Unit(benchmark::kMillisecond);

// Writes the signal as 16-bit WAV under a fixed name in the temporary directory and returns the
// path; the caller removes the file.
std::filesystem::path writeBenchFile(const char* name, int rate, int channels) {
    const auto path = platform::TemporaryFile::temporaryDirectory() / name;
    const auto samples = speechLikeSignal(rate, seconds, channels);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // sf_writef_float counts frames, hence the division of the interleaved sample count by the
    // channels.
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
    sf_close(file);
    return path;
}

// Decoding alone: the floor under any conversion of the file.
double rawDecodeSeconds(const std::filesystem::path& path, int iterations) {
    // Room for 44,100 frames of two channels, matching the frame count asked for below; a file
    // with more channels would overrun it.
    std::vector<float> block(44100 * 2);
    const auto started = Clock::now();
    for (int it = 0; it < iterations; ++it) {
        // libsndfile expects the format field to be zero when opening a file for reading, so the
        // struct is cleared for each open.
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        while (sf_readf_float(file, block.data(), 44100) > 0) benchmark::DoNotOptimize(block.data());
        sf_close(file);
    }
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    return elapsed.count() / iterations;
}

// The file is written before the clock starts and removed only after rawDecodeSeconds has read it
// again for the baseline. Both sides include opening the file on every pass.
template <typename Convert>
void conversionBenchmark(benchmark::State& state, Convert convert) {
    const auto path = writeBenchFile("sonwright-bench-44k-stereo.wav", 44100, 2);
    const auto started = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(convert(path));
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    reportAgainst(state, elapsed.count() / static_cast<double>(state.iterations()), rawDecodeSeconds(path, 3), seconds);
    std::filesystem::remove(path);
}

void BM_ConvertFile44kStereoTo16k(benchmark::State& state) {
    const sonwright::AudioConverter converter;
    conversionBenchmark(state, [&](const auto& path) { return converter.resampleAudioFile(path).size(); });
}
BENCHMARK(BM_ConvertFile44kStereoTo16k)->Unit(benchmark::kMillisecond);

// The factory is built once, but each iteration makes a new source from the file, and only its
// sample count leaves the lambda.
void BM_DiskBackedSource44kStereoTo16k(benchmark::State& state) {
    const sonwright::AudioSourceFactory factory;
    conversionBenchmark(state, [&](const auto& path) { return factory.makeDiskBackedSource(path, 16000).source.sampleCount(); });
}
BENCHMARK(BM_DiskBackedSource44kStereoTo16k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
