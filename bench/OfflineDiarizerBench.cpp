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
//  BM_Preparation             OfflineDiarizerManager::prepare over the 70 s on the realistic
//                             bundles (the segmentation's output coded, so that the speakers
//                             are found and embedded) vs its two stages run one after the
//                             other on this thread: 1.0 is no overlap, 0.5 one stage hidden
//                             entirely behind the other of equal length.
//  BM_WholeRun                OfflineDiarizerManager::process over the 70 s vs its three
//                             stages one after the other; each stage's time over the audio's.
//
// Pin the process to one core (taskset -c N) for the single-core figures, and run it
// unpinned for the all-core ones: the runtime's thread pool follows the CPU affinity.

#include <benchmark/benchmark.h>

#include <optional>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerConfig.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerManager.hpp"
#include "sonwright/diarizer/offline/OfflineEmbeddingExtractor.hpp"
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
    std::shared_ptr<coreml::MLModel> realisticCodedSegmentation =
        coreml::MLModel::load(TinyOfflineDiarizerBundles::writeRealisticCodedSegmentation(directory.path() / "coded"));
    std::shared_ptr<coreml::MLModel> realisticFBank =
        coreml::MLModel::load(TinyOfflineDiarizerBundles::writeRealisticFBank(directory.path() / "realistic"));
    std::shared_ptr<coreml::MLModel> realisticEmbedding =
        coreml::MLModel::load(TinyOfflineDiarizerBundles::writeRealisticEmbedding(directory.path() / "realistic"));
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

sonwright::OfflineDiarizerModels realisticModels() {
    auto& f = fixture();
    sonwright::OfflineDiarizerModels models;
    models.segmentationModel = f.realisticCodedSegmentation;
    models.fbankModel = f.realisticFBank;
    models.embeddingModel = f.realisticEmbedding;
    models.pldaRhoModel = f.realisticProjection;
    models.pldaPsi.assign(128, 1.0);
    return models;
}

std::shared_ptr<const sonwright::AudioSampleSource> benchAudio() {
    return std::shared_ptr<const sonwright::AudioSampleSource>(&fixture().audio, [](const sonwright::AudioSampleSource*) {});
}

// The two model stages of a preparation run one after the other on this thread, each timed.
struct SequentialStages {
    sonwright::OfflineDiarizerModels models = realisticModels();
    sonwright::OfflineDiarizerConfig config = sonwright::OfflineDiarizerConfig::defaultConfig();
    sonwright::OfflineSegmentationProcessor processor;
    sonwright::OfflineEmbeddingExtractor extractor{models.fbankModel, models.embeddingModel,
                                                   sonwright::PLDATransform(models.pldaRhoModel, models.pldaPsi), config};
    double segmentationSeconds = 0, embeddingSeconds = 0;
    int runs = 0;

    sonwright::PreparedDiarization run(std::shared_ptr<const sonwright::AudioSampleSource> audio) {
        sonwright::PreparedDiarization prepared;
        prepared.audioSource = audio;
        segmentationSeconds += benchsupport::secondsPer(1, [&](int) {
            prepared.segmentation = processor.process(*audio, *models.segmentationModel, config);
        });
        embeddingSeconds += benchsupport::secondsPer(1, [&](int) {
            prepared.timedEmbeddings = extractor.extractEmbeddings(*audio, prepared.segmentation);
        });
        ++runs;
        return prepared;
    }
    void report(benchmark::State& state) const {
        const double seconds = static_cast<double>(audioSeconds);
        state.counters["segmentationVsAudio"] = segmentationSeconds / runs / seconds;
        state.counters["embeddingVsAudio"] = embeddingSeconds / runs / seconds;
        state.counters["stageBalance"] = embeddingSeconds / segmentationSeconds;
    }
};

void BM_Preparation(benchmark::State& state) {
    sonwright::OfflineDiarizerManager manager;
    manager.initialize(realisticModels());
    const auto audio = benchAudio();
    SequentialStages sequential;
    std::size_t embeddings = 0;
    const auto prepare = [&](int) { embeddings = manager.prepare(audio, 0.0).timedEmbeddings.size(); };
    const auto oneAfterTheOther = [&](int) { benchmark::DoNotOptimize(sequential.run(audio)); };
    prepare(0);
    oneAfterTheOther(0);
    sequential = SequentialStages{};
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) times.emplace(3, 1, prepare, oneAfterTheOther);
    state.counters["prepareMs"] = times->measured * 1e3;
    state.counters["sequentialMs"] = times->baseline * 1e3;
    state.counters["embeddings"] = static_cast<double>(embeddings);
    sequential.report(state);
    times->report(state);
}

void BM_WholeRun(benchmark::State& state) {
    sonwright::OfflineDiarizerManager manager;
    manager.initialize(realisticModels());
    const auto audio = benchAudio();
    SequentialStages sequential;
    double clusteringSeconds = 0;
    std::size_t speakers = 0;
    const auto run = [&](int) { speakers = manager.process(audio, 0.0).speakerDatabase->size(); };
    const auto oneAfterTheOther = [&](int) {
        const auto prepared = sequential.run(audio);
        clusteringSeconds += benchsupport::secondsPer(1, [&](int) { benchmark::DoNotOptimize(manager.cluster(prepared)); });
    };
    run(0);
    oneAfterTheOther(0);
    sequential = SequentialStages{};
    clusteringSeconds = 0;
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) times.emplace(3, 1, run, oneAfterTheOther);
    const double seconds = static_cast<double>(audioSeconds);
    state.counters["clusteringVsAudio"] = clusteringSeconds / sequential.runs / seconds;
    state.counters["runVsAudio"] = times->measured / seconds;
    state.counters["speakers"] = static_cast<double>(speakers);
    sequential.report(state);
    times->report(state);
}

BENCHMARK_CAPTURE(BM_Segmentation, tiny, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Segmentation, realistic, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_PLDA, tiny, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_PLDA, realistic, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Preparation)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
