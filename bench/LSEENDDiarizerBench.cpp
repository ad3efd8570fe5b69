// Host cost of the LS-EEND diarizer per chunk, with an in-process model that returns fixed
// outputs (so only the library's own work and the runtime's output copies are timed), in a
// published-size geometry: 8 kHz, 23 mel bands, hop 80, window 200, context 7, subsampling
// 10, one 100 ms frame per chunk, a 256-unit state of 4 encoder and 2 decoder layers.
//
//  BM_LSEENDFrontEndChunk  per chunk: audio intake, mel frames, log10 scaling and the running
//                          mean, the window and mask copied into the input, and the strided
//                          readback of the probabilities. Baseline: the bare mel spectrogram
//                          of one chunk's window of audio.
//  BM_LSEENDDiarizerChunk  per chunk: LSEENDDiarizer::process with the chunk's audio: the
//                          front end above, the model call and the timeline hand-off.
//                          Baseline: the model call alone on the same input.
//
// Counters: `fractionOfAudio` (host time over the chunk's 100 ms of audio; aim below 0.01),
// `timeVsBaseline` and `fastestVsBaseline` (paired blocks), `allocationsPerChunk` (heap
// allocations per chunk in steady streaming, every thread).

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "PairedTimes.hpp"
#include "sonwright/diarizer/lseend/LSEENDDiarizer.hpp"
#include "sonwright/diarizer/lseend/LSEENDFeatureProvider.hpp"
#include "sonwright/diarizer/lseend/LSEENDModel.hpp"
#include "support/FunctionModel.hpp"
#include "support/TinyLSEENDBundles.hpp"

namespace {
std::atomic<std::int64_t> allocationCount{0};
}  // namespace

void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using coreml::MLMultiArray;
using sonwright::LSEENDMetadata;

// A model of the geometry's interface whose outputs are fixed arrays.
std::shared_ptr<sonwright::LSEENDModel> fixedOutputModel(const LSEENDMetadata& m) {
    using testsupport::arrayFeature;
    const auto d = m.headDim();
    const std::vector<std::pair<std::string, MLMultiArray::Shape>> states = {
        {"enc_kv", {m.encNLayers, 1, m.nHeads, d, d}},
        {"enc_scale", {m.encNLayers, 1}},
        {"enc_conv_cache", {m.encNLayers, 1, m.convKernelSize, m.nUnits}},
        {"cnn_window", {1, m.nUnits, 2 * m.convDelay}},
        {"dec_kv", {m.decNLayers, m.maxNspks, m.nHeads, d, d}},
        {"dec_scale", {m.decNLayers, 1}}};
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("features", {1, m.melFrames(), m.nMels}), arrayFeature("valid_mask", {m.chunkSize})};
    description.outputs = {arrayFeature("probs", {1, m.chunkSize, m.maxSpeakers})};
    coreml::MLDictionaryFeatureProvider::Dictionary outputs;
    auto probs = MLMultiArray::make({1, m.chunkSize, m.maxSpeakers}, coreml::MLMultiArrayDataType::float32);
    probs->fill(0.7);
    outputs.emplace("probs", probs);
    for (const auto& [name, shape] : states) {
        description.inputs.push_back(arrayFeature(name, shape));
        description.outputs.push_back(arrayFeature(name + "_new", shape));
        auto value = MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);
        value->fill(0.25);
        outputs.emplace(name + "_new", value);
    }
    description.creatorDefinedMetadata["config"] = testsupport::TinyLSEENDBundles::configText(m);
    auto model = testsupport::makeFunctionModel(
        description, [outputs](const coreml::MLFeatureProvider&, coreml::MLState*) { return outputs; });
    return std::make_shared<sonwright::LSEENDModel>(std::move(model));
}

std::vector<float> speechLike(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * 3.14159265 * 220 * t) * (0.6 + 0.4 * std::sin(2 * 3.14159265 * 3 * t)) +
                                        0.01 * std::sin(static_cast<double>(i * i % 1013)));
    }
    return samples;
}

constexpr int blocks = 20;
constexpr int callsPerBlock = 200;
constexpr double chunkSeconds = 0.1;

void report(benchmark::State& state, const benchsupport::PairedTimes& times, double allocationsPerChunk) {
    times.report(state);
    state.counters["fractionOfAudio"] = times.measured / chunkSeconds;
    state.counters["allocationsPerChunk"] = allocationsPerChunk;
}

// Allocations per call of `body` over `calls` calls.
template <typename Body>
double allocationsPer(int calls, Body body) {
    const auto before = allocationCount.load();
    for (int i = 0; i < calls; ++i) body(i);
    return static_cast<double>(allocationCount.load() - before) / calls;
}

void BM_LSEENDFrontEndChunk(benchmark::State& state) {
    const auto m = testsupport::TinyLSEENDBundles::publishedSize();
    const auto audio = speechLike(8000 * 60);
    const std::size_t chunk = static_cast<std::size_t>(m.chunkSize * m.subsampling * m.hopLength);
    sonwright::LSEENDFeatureProvider provider(m);
    sonwright::AudioMelSpectrogram bareMel(m.sampleRate, m.nMels, m.nFFT(), m.hopLength, m.winLength, 0.0f, 1, 1e-10f,
                                           sonwright::AudioMelSpectrogram::LogFloorMode::clamped, true);
    const std::size_t window = static_cast<std::size_t>(m.nFFT()) + chunk - static_cast<std::size_t>(m.hopLength);
    std::vector<float> probabilities;
    probabilities.reserve(static_cast<std::size_t>(m.chunkSize * m.maxSpeakers));
    std::size_t at = 0;
    auto step = [&](int) {
        provider.enqueueAudio(std::span(audio).subspan(at, chunk), std::nullopt, true);
        at = (at + chunk) % (audio.size() - chunk);
        while (sonwright::LSEENDInput* input = provider.emitNextChunk()) {
            probabilities.clear();
            sonwright::LSEENDModel::readProbabilities(*input->outputProbs(), input->warmupFrames(), m.chunkSize,
                                                      m.maxSpeakers, probabilities);
        }
        benchmark::DoNotOptimize(probabilities.data());
    };
    auto bare = [&](int i) {
        const auto start = static_cast<std::size_t>(i) * chunk % (audio.size() - window);
        benchmark::DoNotOptimize(bareMel.computeFlatTransposed(std::span(audio).subspan(start, window), 0.0f,
                                                               sonwright::AudioMelSpectrogram::PaddingMode::prePadded));
    };
    for (int i = 0; i < 100; ++i) step(i);  // past the first chunks: steady streaming
    for (auto _ : state) {
        const benchsupport::PairedTimes times(blocks, callsPerBlock, step, bare);
        report(state, times, allocationsPer(1000, step));
    }
}

void BM_LSEENDDiarizerChunk(benchmark::State& state) {
    const auto m = testsupport::TinyLSEENDBundles::publishedSize();
    const auto model = fixedOutputModel(m);
    auto config = sonwright::DiarizerTimelineConfig::defaultConfig(1, 0.1f);
    config.maxStoredFrames = 3000;  // a long session keeps the last five minutes
    sonwright::LSEENDDiarizer diarizer(model, config);
    const auto audio = speechLike(8000 * 60);
    const std::size_t chunk = static_cast<std::size_t>(m.chunkSize * m.subsampling * m.hopLength);
    sonwright::LSEENDInput bareInput(m);
    std::size_t at = 0;
    auto step = [&](int) {
        benchmark::DoNotOptimize(diarizer.process(std::span(audio).subspan(at, chunk), std::nullopt));
        at = (at + chunk) % (audio.size() - chunk);
    };
    auto bare = [&](int) { benchmark::DoNotOptimize(model->model()->prediction(bareInput, bareInput.predictionOptions())); };
    for (int i = 0; i < 100; ++i) step(i);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(blocks, callsPerBlock, step, bare);
        report(state, times, allocationsPer(1000, step));
        state.counters["modelCallAllocations"] = allocationsPer(1000, bare);
    }
}

}  // namespace

BENCHMARK(BM_LSEENDFrontEndChunk)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LSEENDDiarizerChunk)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
