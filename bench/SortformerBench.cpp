// Host cost of the Sortformer diarizers around their models, against baselines measured in the
// same run.
//
//  BM_StreamingChunk        a minute of two alternating voices streamed in 0.48 s pieces through
//                           a SortformerDiarizer (default preset) with the in-process test model:
//                           per piece the mel frames, one model step, the state update (a cache
//                           compression every fifth chunk or so once the cache is full) and the
//                           timeline hand-off. Baseline: the same model's step on prepared inputs
//                           with a full cache and FIFO. Counters: `hostFractionOfChunk` (host time
//                           per chunk, the model's step taken out, over the chunk's 0.48 s; aim
//                           under 0.01) and `vs_model` (time per piece over the model's step).
//  BM_FirstCompression      the state update whose pop makes the cache overflow at 217 frames and
//                           compresses it to 188, against copying that cache's embeddings.
//                           Counters: `vs_copy`, `fractionOfChunk` (over 0.48 s).
//  BM_OfflineWindowInput    OfflineSortformerModels::runOffline on a model that answers at once:
//                           the 3,072-frame window transposed into the band-major input, against
//                           memcpy of the same 1.5 MB. Counter `vs_memcpy` (aim within 3).
//
// Pin the process to one core (taskset -c N).

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/diarizer/sortformer/SortformerDiarizer.hpp"
#include "sonwright/diarizer/sortformer/SortformerStateUpdater.hpp"
#include "sonwright/diarizer/sortformer/offline/OfflineSortformerModels.hpp"
#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/TinySortformerModels.hpp"

namespace {

using coreml::MLMultiArrayDataType;
using sonwright::SortformerConfig;
using testsupport::TinySortformerModels;

constexpr double chunkSeconds = 0.48;
constexpr std::size_t pieceSamples = 7680;

std::vector<float> minuteOfTwoVoices() {
    std::vector<float> samples;
    for (int second = 0; second < 60; ++second) {
        const auto part = TinySortformerModels::voice(second % 3 == 0 ? 1 : 0, 1.0);
        samples.insert(samples.end(), part.begin(), part.end());
    }
    return samples;
}

void BM_StreamingChunk(benchmark::State& state) {
    const auto& config = SortformerConfig::defaultConfig();
    const auto model = TinySortformerModels::makeStreamingModel();
    sonwright::SortformerDiarizer diarizer(config, sonwright::DiarizerTimelineConfig::sortformerDefault());
    diarizer.initialize(sonwright::SortformerModels(config, model, 0));
    const auto audio = minuteOfTwoVoices();
    const auto pieces = audio.size() / pieceSamples;

    // The model's step on a full cache and FIFO.
    sonwright::ANEMemoryOptimizer optimizer;
    const auto array = [&](coreml::MLMultiArray::Shape shape, MLMultiArrayDataType type, float value) {
        auto a = optimizer.createAlignedArray(shape, type);
        a->fill(value);
        return coreml::MLFeatureValue::fromMultiArray(a);
    };
    const coreml::MLDictionaryFeatureProvider inputs{
        {"chunk", array({1, 112, 128}, MLMultiArrayDataType::float32, -3.0f)},
        {"chunk_lengths", array({1}, MLMultiArrayDataType::int32, 112)},
        {"spkcache", array({1, 188, 512}, MLMultiArrayDataType::float32, 0.1f)},
        {"spkcache_lengths", array({1}, MLMultiArrayDataType::int32, 188)},
        {"fifo", array({1, 40, 512}, MLMultiArrayDataType::float32, 0.1f)},
        {"fifo_lengths", array({1}, MLMultiArrayDataType::int32, 40)},
    };

    std::size_t piece = 0;
    const auto stream = [&](int) {
        if (piece == pieces) {
            diarizer.reset();
            piece = 0;
        }
        benchmark::DoNotOptimize(
            diarizer.process(std::span<const float>(audio).subspan(piece * pieceSamples, pieceSamples), std::nullopt));
        ++piece;
    };
    for (std::size_t i = 0; i < pieces; ++i) stream(0);  // warm: the cache is full from here on
    for (auto _ : state) {
        const benchsupport::PairedTimes times(5, static_cast<int>(pieces), stream,
                                              [&](int) { benchmark::DoNotOptimize(model->prediction(inputs)); });
        times.report(state);
        state.counters["hostFractionOfChunk"] = (times.measured - times.baseline) / chunkSeconds;
        state.counters["vs_model"] = times.measured / times.baseline;
    }
}
BENCHMARK(BM_StreamingChunk)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FirstCompression(benchmark::State& state) {
    const auto& config = SortformerConfig::defaultConfig();
    const sonwright::SortformerStateUpdater updater(config);
    // 186 cache frames and 36 FIFO frames of four speakers taking turns; the next chunk's 6
    // frames make the FIFO pop 31 and the cache overflow at 217.
    sonwright::SortformerStreamingState primed(config);
    std::vector<float> preds;
    const auto row = [](std::int64_t f) {
        std::vector<float> r(4, 0.03f);
        r[static_cast<std::size_t>((f / 9) % 4)] = 0.9f;
        return r;
    };
    for (std::int64_t f = 0; f < 186 + 36 + 14; ++f) {
        const auto r = row(f);
        preds.insert(preds.end(), r.begin(), r.end());
    }
    primed.spkcache.assign(186 * 512, 0.5f);
    primed.spkcacheLength = 186;
    primed.fifo.assign(36 * 512, 0.25f);
    primed.fifoLength = 36;
    primed.fifoPreds = std::vector<float>(preds.begin() + 186 * 4, preds.begin() + 222 * 4);
    const std::vector<float> chunk(14 * 512, 0.75f);
    std::vector<float> copy(217 * 512);

    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            5, 50,
            [&](int) {
                auto working = primed;
                benchmark::DoNotOptimize(updater.streamingUpdate(working, chunk, preds, 1, 7));
            },
            [&](int) {
                auto working = primed;
                std::memcpy(copy.data(), working.spkcache.data(), 186 * 512 * sizeof(float));
                benchmark::DoNotOptimize(copy.data());
            });
        times.report(state);
        state.counters["vs_copy"] = times.measured / times.baseline;
        state.counters["fractionOfChunk"] = times.measured / chunkSeconds;
    }
}
BENCHMARK(BM_FirstCompression)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OfflineWindowInput(benchmark::State& state) {
    // Answers with a ready array without reading its inputs.
    coreml::MLModelDescription description;
    description.inputs = {testsupport::arrayFeature("mel", {1, 128, 3072}),
                          testsupport::arrayFeature("mel_length", {1}, MLMultiArrayDataType::int32)};
    description.outputs = {testsupport::arrayFeature("speaker_preds", {1, 384, 4})};
    const coreml::MLDictionaryFeatureProvider::Dictionary answer{
        {"speaker_preds", coreml::MLFeatureValue::fromMultiArray(
                              coreml::MLMultiArray::make({1, 384, 4}, MLMultiArrayDataType::float32))}};
    const sonwright::OfflineSortformerModels models(
        {}, testsupport::makeFunctionModel(description, [&](const coreml::MLFeatureProvider&, coreml::MLState*) { return answer; }),
        0);
    std::vector<float> window(3072 * 128);
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = static_cast<float>(i % 97);
    std::vector<float> target(window.size());
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            5, 20, [&](int) { benchmark::DoNotOptimize(models.runOffline(window, state.range(0))); },
            [&](int) {
                std::memcpy(target.data(), window.data(), window.size() * sizeof(float));
                benchmark::DoNotOptimize(target.data());
            });
        times.report(state);
        state.counters["vs_memcpy"] = times.measured / times.baseline;
    }
}
BENCHMARK(BM_OfflineWindowInput)->Arg(3072)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
