// Bandwidth of the array fill and copy helpers against memset/memcpy of the same bytes,
// measured in the same run. Each benchmark times the helper (reported time) and the plain
// library call on the same buffers in alternation; the counter "vs_baseline" is helper time
// divided by baseline time (1.0 = as fast as memset/memcpy).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "sonwright/shared/ANEMemoryUtils.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::ANEMemoryUtils;
using Clock = std::chrono::steady_clock;

// Shapes: a mel input of 80 × 3001 (innermost not a tile multiple) and an 8 MB encoder output.
const std::vector<MLMultiArray::Shape> shapes = {{1, 80, 3001}, {1, 512, 4000}};

// Each pass runs the baseline and then the helper once, with separate clocks for the two. Only the
// helper's time goes to the library, so a benchmark built on this must be registered with
// UseManualTime. `bytes` feeds the throughput figure alone and does not limit what either callable
// touches.
template <typename Helper, typename Baseline>
void measure(benchmark::State& state, std::size_t bytes, Helper&& helper, Baseline&& baseline) {
    double helperSeconds = 0;
    double baselineSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        baseline();
        // One reading both ends the baseline and starts the helper, so no untimed work sits
        // between the two.
        auto middle = Clock::now();
        helper();
        auto end = Clock::now();
        // Makes the compiler assume all memory is read here, so the stores of both callables can't
        // be dropped as dead. It comes after `end`, outside both timings.
        benchmark::ClobberMemory();
        baselineSeconds += std::chrono::duration<double>(middle - start).count();
        const double seconds = std::chrono::duration<double>(end - middle).count();
        helperSeconds += seconds;
        // The library picks its iteration count from these manual times, so the baseline's share
        // of the loop doesn't count towards it.
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // A ratio of sums over all iterations, not a mean of ratios: 0.6 s of helper over 0.5 s of
    // baseline gives 1.2. A baseline too short to register yields 0 instead of a division by zero.
    state.counters["vs_baseline"] = baselineSeconds > 0 ? helperSeconds / baselineSeconds : 0;
}

// The benchmark argument is an index into `shapes`: 0 gives 240,080 floats (960,320 bytes), 1
// gives 2,048,000 floats (8,192,000 bytes).
void BM_ResetDataZero(benchmark::State& state) {
    auto array = MLMultiArray::make(shapes[state.range(0)], MLMultiArrayDataType::float32);
    const std::size_t bytes = static_cast<std::size_t>(array->count()) * sizeof(float);
    measure(state, bytes, [&] { sonwright::resetData(*array, 0); },
            [&] { std::memset(array->dataPointer(), 0, bytes); });
}

// 1.5f is 0x3FC00000, whose bytes differ, so this fill can't be done by repeating one byte as a
// zero fill can. The memset writes as many bytes but not the same values.
void BM_ResetDataValue(benchmark::State& state) {
    auto array = MLMultiArray::make(shapes[state.range(0)], MLMultiArrayDataType::float32);
    const std::size_t bytes = static_cast<std::size_t>(array->count()) * sizeof(float);
    measure(state, bytes, [&] { sonwright::resetData(*array, 1.5f); },
            [&] { std::memset(array->dataPointer(), 0x3f, bytes); });
}

void BM_ResetDataPadded(benchmark::State& state) {
    auto array = ANEMemoryUtils::createAlignedArray(shapes[state.range(0)], MLMultiArrayDataType::float32, true);
    const std::size_t bytes = static_cast<std::size_t>(array->count()) * sizeof(float);
    measure(state, bytes, [&] { sonwright::resetData(*array, 1.5f); },
            [&] { std::memset(array->dataPointer(), 0x3f, bytes); });
}

// copyData takes the destination first, while strideAwareCopy below takes the source first.
void BM_CopyData(benchmark::State& state) {
    auto source = MLMultiArray::make(shapes[state.range(0)], MLMultiArrayDataType::float32);
    auto destination = MLMultiArray::make(shapes[state.range(0)], MLMultiArrayDataType::float32);
    const std::size_t bytes = static_cast<std::size_t>(source->count()) * sizeof(float);
    measure(state, bytes, [&] { sonwright::copyData(*destination, *source); },
            [&] { std::memcpy(destination->dataPointer(), source->dataPointer(), bytes); });
}

void BM_CopyDataIntoPadded(benchmark::State& state) {
    auto source = MLMultiArray::make(shapes[state.range(0)], MLMultiArrayDataType::float32);
    auto destination = ANEMemoryUtils::createAlignedArray(shapes[state.range(0)], MLMultiArrayDataType::float32, true);
    const std::size_t bytes = static_cast<std::size_t>(source->count()) * sizeof(float);
    measure(state, bytes, [&] { sonwright::copyData(*destination, *source); },
            [&] { std::memcpy(destination->dataPointer(), source->dataPointer(), bytes); });
}

void BM_StrideAwareCopySameLayout(benchmark::State& state) {
    auto source = ANEMemoryUtils::createAlignedArray(shapes[state.range(0)], MLMultiArrayDataType::float32, true);
    auto destination = ANEMemoryUtils::createAlignedArray(shapes[state.range(0)], MLMultiArrayDataType::float32, true);
    // Outermost stride times outermost extent spans the whole buffer, padding included, where
    // count() would leave the padding out. If rows of 3001 were padded to 3008, shape 0 would span
    // 240,640 floats, not 240,080.
    const std::size_t bytes = static_cast<std::size_t>(source->strides()[0] * source->shape()[0]) * sizeof(float);
    measure(state, bytes, [&] { ANEMemoryUtils::strideAwareCopy(*source, *destination); },
            [&] { std::memcpy(destination->dataPointer(), source->dataPointer(), bytes); });
}

// Source and destination may differ in row stride here, so the size comes from the dense source
// and the baseline moves it as one block.
void BM_StrideAwareCopyDenseToPadded(benchmark::State& state) {
    auto source = MLMultiArray::make(shapes[state.range(0)], MLMultiArrayDataType::float32);
    auto destination = ANEMemoryUtils::createAlignedArray(shapes[state.range(0)], MLMultiArrayDataType::float32, true);
    const std::size_t bytes = static_cast<std::size_t>(source->count()) * sizeof(float);
    measure(state, bytes, [&] { ANEMemoryUtils::strideAwareCopy(*source, *destination); },
            [&] { std::memcpy(destination->dataPointer(), source->dataPointer(), bytes); });
}

}  // namespace

// UseManualTime is needed on each registration: without it the reported time would cover the whole
// loop body, baseline included.
BENCHMARK(BM_ResetDataZero)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_ResetDataValue)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_ResetDataPadded)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_CopyData)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_CopyDataIntoPadded)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_StrideAwareCopySameLayout)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_StrideAwareCopyDenseToPadded)->Arg(0)->Arg(1)->UseManualTime();

BENCHMARK_MAIN();
