// The Canary recogniser's per-window copies outside the model calls, each against a plain copy
// or scan of the same bytes measured in the same run: the 188 × 1024 time-major decoder
// context from the channel-major encoder output, the per-step copy of one decoder hidden row,
// and the arg-max over a 16,384-entry logits row. The counter "vs_baseline" is the measured
// time divided by the baseline's (1.0 = as fast as memcpy or a plain max scan).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/canary/CanaryConfig.hpp"
#include "sonwright/asr/canary/CanaryManager.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::CanaryConfig;
using sonwright::CanaryManager;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t hidden = CanaryConfig::encoderHidden;
constexpr std::int64_t frames = CanaryConfig::encoderFrames;

std::shared_ptr<MLMultiArray> filled(MLMultiArray::Shape shape, MLMultiArrayDataType type) {
    auto array = MLMultiArray::make(std::move(shape), type);
    for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, static_cast<float>((i * 7919) % 1000) / 100.0F);
    return array;
}

template <typename Measured, typename Baseline>
void measure(benchmark::State& state, std::size_t bytes, Measured&& measured, Baseline&& baseline) {
    double measuredSeconds = 0;
    double baselineSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        baseline();
        const auto middle = Clock::now();
        measured();
        const auto end = Clock::now();
        benchmark::ClobberMemory();
        baselineSeconds += std::chrono::duration<double>(middle - start).count();
        const double seconds = std::chrono::duration<double>(end - middle).count();
        measuredSeconds += seconds;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["vs_baseline"] = baselineSeconds > 0 ? measuredSeconds / baselineSeconds : 0;
}

// Arg 0: a float32 encoder output, 1: float16.
void BM_DecoderContext(benchmark::State& state) {
    const auto type = state.range(0) == 0 ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::float16;
    const auto encoder = filled({1, hidden, frames}, type);
    auto copy = MLMultiArray::make({1, frames, hidden}, MLMultiArrayDataType::float32);
    const std::size_t bytes = static_cast<std::size_t>(hidden * frames) * sizeof(float);
    measure(
        state, bytes, [&] { benchmark::DoNotOptimize(CanaryManager::makeDecoderContext(*encoder, frames)); },
        [&] {
            // The same bytes into a fresh array, as the context is made fresh per window.
            auto fresh = MLMultiArray::make({1, frames, hidden}, MLMultiArrayDataType::float32);
            std::memcpy(fresh->dataPointer(), encoder->dataPointer(), encoder->storageByteCount());
            benchmark::DoNotOptimize(fresh->dataPointer());
        });
}

// Arg 0: float32 decoder states, 1: float16.
void BM_HiddenRow(benchmark::State& state) {
    const auto type = state.range(0) == 0 ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::float16;
    const auto states = filled({1, CanaryConfig::maxDecoderSteps, hidden}, type);
    auto row = MLMultiArray::make({1, hidden}, MLMultiArrayDataType::float32);
    const std::size_t bytes = static_cast<std::size_t>(hidden) * sizeof(float);
    std::int64_t position = 0;
    measure(
        state, bytes,
        [&] {
            CanaryManager::copyHiddenRow(*states, position, *row);
            position = (position + 1) % CanaryConfig::maxDecoderSteps;
        },
        [&] {
            std::memcpy(row->dataPointer(), static_cast<const char*>(states->dataPointer()) + position * hidden * states->elementSize(),
                        hidden * states->elementSize());
        });
}

void BM_LogitsArgmax(benchmark::State& state) {
    const auto type = state.range(0) == 0 ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::float16;
    const auto logits = filled({1, CanaryConfig::vocabSize}, type);
    const auto plain = filled({1, CanaryConfig::vocabSize}, MLMultiArrayDataType::float32);
    const float* values = plain->dataAs<float>();
    measure(
        state, static_cast<std::size_t>(CanaryConfig::vocabSize) * sizeof(float),
        [&] { benchmark::DoNotOptimize(sonwright::LogitsArgmax::argmax(*logits)); },
        [&] { benchmark::DoNotOptimize(std::max_element(values, values + CanaryConfig::vocabSize)); });
}

}  // namespace

BENCHMARK(BM_DecoderContext)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_HiddenRow)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_LogitsArgmax)->Arg(0)->Arg(1)->UseManualTime();

BENCHMARK_MAIN();
