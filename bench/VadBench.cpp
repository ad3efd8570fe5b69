// The voice activity detector against bare predictions of the same bundle in the same run.
//
//  BM_ProcessChunk/published   one VadManager::processChunk with a carried state (chunk copy
//                              into the pooled inputs, output lookup by name, state copies) on
//                              a bundle of the published shape, vs MLModel::prediction on
//                              prepared inputs.
//  BM_ProcessChunk/tiny        the same on the tiny test bundle: the fixed cost of a chunk.
//  BM_ProcessRealTime          VadManager::process of 60 s of audio on the published-shape
//                              bundle: seconds of audio per second of wall time, against the
//                              same number of bare predictions.
//
// Pin the process to one core (taskset -c N): the runtime's thread pool follows the CPU
// affinity.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <optional>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/vad/VadManager.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyVadBundles.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

struct Fixture {
    testsupport::TemporaryDirectory directory;
    std::shared_ptr<coreml::MLModel> published =
        coreml::MLModel::load(testsupport::TinyVadBundles::writePublishedShape(directory.path(), "Published"));
    std::shared_ptr<coreml::MLModel> tiny =
        coreml::MLModel::load(testsupport::TinyVadBundles::write(directory.path(), {}, "Tiny"));
    // 60 s of speech-like audio: tones under a slow envelope with a little noise.
    std::vector<float> audio = [] {
        std::vector<float> samples(60 * 16'000);
        std::uint32_t noise = 1;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double t = static_cast<double>(i) / 16'000;
            noise = noise * 1664525u + 1013904223u;
            const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.7 * t);
            samples[i] = static_cast<float>(envelope * 0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                            0.01 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0));
        }
        return samples;
    }();
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Inputs of a bare prediction, prepared once.
coreml::MLDictionaryFeatureProvider bareInputs(const std::vector<float>& chunk) {
    auto audio = MLMultiArray::make({1, 4'160}, MLMultiArrayDataType::float32);
    std::copy(chunk.begin(), chunk.end(), audio->dataAs<float>() + 64);
    return {{"audio_input", audio},
            {"hidden_state", MLMultiArray::make({1, 128}, MLMultiArrayDataType::float32)},
            {"cell_state", MLMultiArray::make({1, 128}, MLMultiArrayDataType::float32)}};
}

void BM_ProcessChunk(benchmark::State& state, bool published) {
    auto& f = fixture();
    const auto& model = published ? f.published : f.tiny;
    sonwright::VadManager manager(sonwright::VadConfig::defaultConfig, model);
    const std::vector<float> chunk(f.audio.begin() + 16'000, f.audio.begin() + 16'000 + 4'096);
    const auto inputs = bareInputs(chunk);
    auto carried = sonwright::VadState::initial();
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) {
        times.emplace(
            published ? 100 : 400, 10,
            [&](int) {
                auto result = manager.processChunk(chunk, carried);
                carried = std::move(result.outputState);
            },
            [&](int) { benchmark::DoNotOptimize(model->prediction(inputs)); });
    }
    state.counters["usPerChunk"] = times->measured * 1e6;
    state.counters["baselineUsPerChunk"] = times->baseline * 1e6;
    times->report(state);
}

void BM_ProcessRealTime(benchmark::State& state) {
    auto& f = fixture();
    sonwright::VadManager manager(sonwright::VadConfig::defaultConfig, f.published);
    const std::vector<float> chunk(f.audio.begin(), f.audio.begin() + 4'096);
    const auto inputs = bareInputs(chunk);
    const int chunks = static_cast<int>((f.audio.size() + 4'095) / 4'096);
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) {
        times.emplace(
            10, 1, [&](int) { benchmark::DoNotOptimize(manager.process(f.audio)); },
            [&](int) {
                for (int i = 0; i < chunks; ++i) benchmark::DoNotOptimize(f.published->prediction(inputs));
            });
    }
    const double seconds = static_cast<double>(f.audio.size()) / 16'000;
    state.counters["xRealTime"] = seconds / times->measured;
    state.counters["baselineXRealTime"] = seconds / times->baseline;
    times->report(state);
}

BENCHMARK_CAPTURE(BM_ProcessChunk, published, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ProcessChunk, tiny, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ProcessRealTime)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
