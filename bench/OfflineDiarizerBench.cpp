// The offline pipeline's model stages against their bare predictions in the same run.
//
//  BM_Segmentation/tiny       OfflineSegmentationProcessor::process over 70 s of audio (35
//                             windows: one warm-up, batches of 32 and 3) on the tiny test
//                             bundle, vs the same three predictions on prepared inputs: the
//                             processor's own work (window sliding, input fill, log-softmax,
//                             powerset weights, diagnostics).
//  BM_Segmentation/realistic  the same on a segmentation bundle of realistic size; also the
//                             time over the 70 s of audio.
//  BM_PLDA/tiny, /realistic   PLDATransform::transform of 70 embeddings (warm-up, 32, 32, 6)
//                             vs the same four predictions on prepared inputs.
//
// Pin the process to one core (taskset -c N): the runtime's thread pool follows the CPU
// affinity.

#include <benchmark/benchmark.h>

#include <optional>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerConfig.hpp"
#include "sonwright/diarizer/offline/OfflineSegmentationProcessor.hpp"
#include "sonwright/diarizer/offline/PLDATransform.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyOfflineDiarizerBundles.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::TinyOfflineDiarizerBundles;

constexpr std::int64_t window = 160'000;
constexpr std::int64_t audioSeconds = 70;

struct Fixture {
    testsupport::TemporaryDirectory directory;
    std::shared_ptr<coreml::MLModel> tinySegmentation =
        coreml::MLModel::load(TinyOfflineDiarizerBundles::writeSegmentation(directory.path() / "tiny"));
    std::shared_ptr<coreml::MLModel> realisticSegmentation =
        coreml::MLModel::load(TinyOfflineDiarizerBundles::writeRealisticSegmentation(directory.path() / "realistic"));
    std::shared_ptr<coreml::MLModel> tinyProjection =
        coreml::MLModel::load(TinyOfflineDiarizerBundles::writePldaRho(directory.path() / "tiny"));
    std::shared_ptr<coreml::MLModel> realisticProjection =
        coreml::MLModel::load(TinyOfflineDiarizerBundles::writeRealisticPldaRho(directory.path() / "realistic"));
    // Speakers of levels 0.2, 0.4 and 0.6 taking turns of 3 s with pauses of 0.5 s.
    sonwright::ArrayAudioSampleSource audio{[] {
        std::vector<float> samples(audioSeconds * 16'000, 0.0f);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto turn = i / 56'000;
            if (i % 56'000 < 48'000) samples[i] = (i % 2 == 0 ? 1.0f : -1.0f) * 0.2f * static_cast<float>(turn % 3 + 1);
        }
        return samples;
    }()};
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_Segmentation(benchmark::State& state, bool realistic) {
    auto& f = fixture();
    const auto& model = realistic ? f.realisticSegmentation : f.tinySegmentation;
    const auto& config = sonwright::OfflineDiarizerConfig::defaultConfig();
    const sonwright::OfflineSegmentationProcessor processor;

    // The baseline: the warm-up and the two batches, on inputs filled once.
    std::vector<coreml::MLDictionaryFeatureProvider> batches;
    for (std::int64_t n : {1, 32, 3}) {
        auto input = MLMultiArray::make({n, 1, window}, MLMultiArrayDataType::float32);
        f.audio.copySamples(input->dataAs<float>(), 0, n * window);
        batches.push_back(coreml::MLDictionaryFeatureProvider{{"audio", input}});
    }
    const auto segment = [&](int) { benchmark::DoNotOptimize(processor.process(f.audio, *model, config)); };
    const auto predict = [&](int) {
        for (const auto& inputs : batches) benchmark::DoNotOptimize(model->prediction(inputs));
    };
    segment(0);
    predict(0);
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) times.emplace(realistic ? 4 : 10, 1, segment, predict);
    state.counters["msPerRun"] = times->measured * 1e3;
    state.counters["baselineMsPerRun"] = times->baseline * 1e3;
    state.counters["runVsAudio"] = times->measured / static_cast<double>(audioSeconds);
    times->report(state);
}

void BM_PLDA(benchmark::State& state, bool realistic) {
    auto& f = fixture();
    const auto& model = realistic ? f.realisticProjection : f.tinyProjection;
    const sonwright::PLDATransform plda(model, {});
    std::vector<std::vector<float>> embeddings(70, std::vector<float>(256));
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        for (std::size_t j = 0; j < 256; ++j) embeddings[i][j] = static_cast<float>((i * 31 + j * 7) % 97) / 97.0f;
    }
    std::vector<coreml::MLDictionaryFeatureProvider> batches;
    std::size_t first = 0;
    for (std::int64_t n : {1, 32, 32, 6}) {
        auto input = MLMultiArray::make({n, 256}, MLMultiArrayDataType::float32);
        for (std::int64_t r = 0; r < n; ++r) {
            std::copy(embeddings[(first + r) % 70].begin(), embeddings[(first + r) % 70].end(), input->dataAs<float>() + r * 256);
        }
        first += n > 1 ? n : 0;
        batches.push_back(coreml::MLDictionaryFeatureProvider{{"embedding", input}});
    }
    const auto transform = [&](int) { benchmark::DoNotOptimize(plda.transform(embeddings)); };
    const auto predict = [&](int) {
        for (const auto& inputs : batches) benchmark::DoNotOptimize(model->prediction(inputs));
    };
    transform(0);
    predict(0);
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) times.emplace(20, realistic ? 5 : 20, transform, predict);
    state.counters["msPerTransform"] = times->measured * 1e3;
    state.counters["baselineMsPerTransform"] = times->baseline * 1e3;
    times->report(state);
}

BENCHMARK_CAPTURE(BM_Segmentation, tiny, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Segmentation, realistic, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_PLDA, tiny, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_PLDA, realistic, true)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
