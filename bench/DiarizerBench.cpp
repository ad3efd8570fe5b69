// The streaming diarizer against bare predictions of the same bundles in the same run.
//
//  BM_Chunk/tiny        one DiarizerManager::performCompleteDiarization of a 10 s chunk with
//                       three speakers on the tiny test bundles (chunk buffer, segmentation
//                       input, powerset conversion, masks, waveform fill, three embedding
//                       runs, speaker database, turns), vs one segmentation and three
//                       embedding predictions on prepared inputs: the fixed cost of a chunk.
//  BM_Chunk/realistic   the same on bundles of realistic size; also the time per chunk over
//                       its 10 s of audio.
//
// Every local speaker runs the embedding model (minActiveFramesCount 0), so both sides make
// the same four model calls whatever the random weights make of the audio. Pin the process
// to one core (taskset -c N): the runtime's thread pool follows the CPU affinity.

#include <benchmark/benchmark.h>

#include <optional>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/core/DiarizerManager.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyDiarizerBundles.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::TinyDiarizerBundles;

constexpr std::int64_t chunkSamples = 160'000;

struct Fixture {
    testsupport::TemporaryDirectory directory;
    sonwright::DiarizerModels tiny = sonwright::DiarizerModels::load(
        TinyDiarizerBundles::writeSegmentation(directory.path() / "tiny"),
        TinyDiarizerBundles::writeEmbedding(directory.path() / "tiny"));
    sonwright::DiarizerModels realistic = sonwright::DiarizerModels::load(
        TinyDiarizerBundles::writeRealisticSegmentation(directory.path() / "realistic"),
        TinyDiarizerBundles::writeRealisticEmbedding(directory.path() / "realistic"));
    // 10 s: three speakers (levels 0.2, 0.4 and 0.6) taking turns, 2 s each, with pauses.
    std::vector<float> audio = [] {
        std::vector<float> samples(chunkSamples, 0.0f);
        const float levels[] = {0.2f, 0.4f, 0.6f, 0.2f};
        for (std::int64_t turn = 0; turn < 4; ++turn) {
            const auto start = turn * 40'500 + 2'700;
            for (std::int64_t i = start; i < start + 32'400; ++i) {
                samples[static_cast<std::size_t>(i)] = (i % 2 == 0 ? 1.0f : -1.0f) * levels[turn];
            }
        }
        return samples;
    }();
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_Chunk(benchmark::State& state, bool realistic) {
    auto& f = fixture();
    const auto& models = realistic ? f.realistic : f.tiny;
    sonwright::DiarizerManager manager({.minActiveFramesCount = 0.0f});
    manager.initialize(models);

    auto audio = MLMultiArray::make({1, 1, chunkSamples}, MLMultiArrayDataType::float32);
    std::copy(f.audio.begin(), f.audio.end(), audio->dataAs<float>());
    auto waveform = MLMultiArray::make({3, chunkSamples}, MLMultiArrayDataType::float32);
    std::copy(f.audio.begin(), f.audio.end(), waveform->dataAs<float>());
    auto mask = MLMultiArray::make({3, 589}, MLMultiArrayDataType::float32);
    std::fill_n(mask->dataAs<float>(), 589, 1.0f);
    const coreml::MLDictionaryFeatureProvider segmentationInputs{{"audio", audio}};
    const coreml::MLDictionaryFeatureProvider embeddingInputs{{"waveform", waveform}, {"mask", mask}};

    const auto diarize = [&](int) { benchmark::DoNotOptimize(manager.performCompleteDiarization(f.audio)); };
    const auto predict = [&](int) {
        benchmark::DoNotOptimize(models.segmentationModel->prediction(segmentationInputs));
        for (int speaker = 0; speaker < 3; ++speaker) {
            benchmark::DoNotOptimize(models.embeddingModel->prediction(embeddingInputs));
        }
    };
    diarize(0);  // first calls set up the runtime's buffers and the speaker database
    predict(0);
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) times.emplace(realistic ? 4 : 50, realistic ? 1 : 5, diarize, predict);
    state.counters["msPerChunk"] = times->measured * 1e3;
    state.counters["baselineMsPerChunk"] = times->baseline * 1e3;
    state.counters["chunkVsAudio"] = times->measured / 10.0;
    times->report(state);
}

BENCHMARK_CAPTURE(BM_Chunk, tiny, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Chunk, realistic, true)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
