// The FSMN decision, the CAM++ embedder and the option classifier against baselines measured
// in the same run.
//
//  BM_TessaroScore      TessaroFormsManager::score on the tiny classifier bundle (encoding,
//                       array creation, output checks, softmax) against a bare prediction of
//                       the same bundle on prepared inputs: p50 and p95 latency of each and
//                       their ratios.
//  BM_FsmnDecideHour    FsmnVadDecision::decide over one hour of frames (360,000), as a
//                       multiple of real time, against one plain pass that counts the
//                       speech-like frames.
//  BM_CampPlusEmbed     CampPlusEmbedder::embed of 2 s of audio on the tiny pair against its
//                       two bare predictions on prepared inputs.
//
// Pin the process to one core (taskset -c N): the runtime's thread pool follows the CPU
// affinity.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/decision/TessaroFormsManager.hpp"
#include "sonwright/speaker/CampPlusEmbedder.hpp"
#include "sonwright/vad/fsmn/FsmnVadDecision.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyAuxiliaryBundles.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

template <typename Body>
double secondsOf(Body body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Times of two bodies, one call of each in turn, so that load changes hit both alike.
struct Alternating {
    std::vector<double> measured, baseline;

    template <typename Measured, typename Baseline>
    Alternating(int calls, Measured measuredBody, Baseline baselineBody) {
        for (int i = 0; i < calls; ++i) {
            baseline.push_back(secondsOf(baselineBody));
            measured.push_back(secondsOf(measuredBody));
        }
    }

    void report(benchmark::State& state, const char* unit, double scale) const {
        const double m50 = percentile(measured, 0.5), m95 = percentile(measured, 0.95);
        const double b50 = percentile(baseline, 0.5), b95 = percentile(baseline, 0.95);
        state.counters[std::string("p50") + unit] = m50 * scale;
        state.counters[std::string("p95") + unit] = m95 * scale;
        state.counters[std::string("baselineP50") + unit] = b50 * scale;
        state.counters["p50VsBaseline"] = m50 / b50;
        state.counters["p95VsBaseline"] = m95 / b95;
    }
};

void BM_TessaroScore(benchmark::State& state) {
    const testsupport::TemporaryDirectory directory;
    const auto bundle = testsupport::TinyTessaroFormsBundles::write(directory.path());
    const auto manager = sonwright::TessaroFormsManager::loadFrom(bundle, coreml::MLComputeUnits::cpuOnly);
    const auto& model = manager->model();
    const std::string context = "Please find attached the quarterly report for your review before Friday's meeting.";
    const std::vector<std::string> options{"formal business email", "casual chat message", "technical documentation",
                                           "marketing copy", "legal notice", "personal letter"};
    const coreml::MLDictionaryFeatureProvider inputs{
        {"context_ids", MLMultiArray::make({1, 224}, MLMultiArrayDataType::int32)},
        {"option_ids", MLMultiArray::make({1, 32, 96}, MLMultiArrayDataType::int32)},
        {"option_mask", [] {
             auto mask = MLMultiArray::make({1, 32}, MLMultiArrayDataType::int32);
             std::fill_n(mask->dataAs<std::int32_t>(), 6, 1);
             return mask;
         }()}};
    std::optional<Alternating> times;
    for (auto _ : state) {
        times.emplace(
            2'000, [&] { benchmark::DoNotOptimize(manager->score(context, options)); },
            [&] { benchmark::DoNotOptimize(model->prediction(inputs)); });
    }
    times->report(state, "Us", 1e6);
}

void BM_FsmnDecideHour(benchmark::State& state) {
    // One hour of frames: speech of 2 to 12 s between pauses of 0.5 to 3 s, with noise.
    std::vector<float> silence(360'000);
    std::uint32_t noise = 7;
    const auto next = [&] { return (noise = noise * 1664525u + 1013904223u) >> 8; };
    for (std::size_t i = 0; i < silence.size();) {
        const auto speech = 200 + next() % 1'000, pause = 50 + next() % 250;
        for (std::size_t k = 0; k < speech && i < silence.size(); ++k, ++i) silence[i] = 0.05f + 0.3f * static_cast<float>(next() % 100) / 100;
        for (std::size_t k = 0; k < pause && i < silence.size(); ++k, ++i) silence[i] = 0.7f + 0.3f * static_cast<float>(next() % 100) / 100;
    }
    std::optional<Alternating> times;
    for (auto _ : state) {
        times.emplace(
            50, [&] { benchmark::DoNotOptimize(sonwright::FsmnVadDecision::decide(silence)); },
            [&] {
                std::size_t speechLike = 0;
                for (const float p : silence) speechLike += p <= 0.2f;
                benchmark::DoNotOptimize(speechLike);
            });
    }
    state.counters["xRealTime"] = 3'600 / percentile(times->measured, 0.5);
    times->report(state, "Ms", 1e3);
}

void BM_CampPlusEmbed(benchmark::State& state) {
    const testsupport::TemporaryDirectory directory;
    testsupport::TinyCampPlusBundles::writePreprocessor(directory.path());
    testsupport::TinyCampPlusBundles::writeNetwork(directory.path());
    sonwright::CampPlusEmbedder embedder(sonwright::CampPlusModels::load(directory.path()));
    const auto& models = embedder.models();
    std::vector<float> audio(32'000);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 180 * static_cast<double>(i) / 16'000));
    }
    auto waveform = MLMultiArray::make({1, 32'000}, MLMultiArrayDataType::float32);
    std::transform(audio.begin(), audio.end(), waveform->dataAs<float>(), [](float s) { return s * 32768.0f; });
    const coreml::MLDictionaryFeatureProvider waveformInputs{{"waveform", waveform}};
    const coreml::MLDictionaryFeatureProvider featureInputs{
        {"feats", models.preprocessor()->prediction(waveformInputs)->multiArray("features")}};
    std::optional<Alternating> times;
    for (auto _ : state) {
        times.emplace(
            500, [&] { benchmark::DoNotOptimize(embedder.embed(audio)); },
            [&] {
                benchmark::DoNotOptimize(models.preprocessor()->prediction(waveformInputs));
                benchmark::DoNotOptimize(models.model()->prediction(featureInputs));
            });
    }
    times->report(state, "Us", 1e6);
}

BENCHMARK(BM_TessaroScore)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FsmnDecideHour)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CampPlusEmbed)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
