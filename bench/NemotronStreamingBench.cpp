// The English Nemotron streaming engine on the tiny compiled bundles of the test fixtures,
// given the real cache shapes ([1, 24, 70, 1024] = 6.9 MB, [1, 24, 1024, 8]), the real
// decoder state ([2, 1, 640]) and 1,025 logits; the encoder passes its caches through.
//
//  BM_ChunkOverhead/<ms>  per-chunk engine work outside the model calls (mel, mel stitching,
//                         input arrays, cache hand-over, encoder-step slicing, arg-max,
//                         timings): the engine's time for a run of chunks minus the same model
//                         calls made bare on prepared inputs in the same run, per chunk, as a
//                         fraction of the chunk's duration (aim: below 0.02).
//  BM_LogitsArgmax        the engine's arg-max over 1,025 logits against a plain scan of the
//                         same floats (aim: within 1.5 times).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "PairedTimes.hpp"
#include "PredictionCalls.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "sonwright/asr/parakeet/streaming/EncoderCacheManager.hpp"
#include "sonwright/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"
#include "support/AudioFixtures.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyNemotronBundles.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::ProgramProfile;
using testsupport::TinyNemotronBundleOptions;

// The real shapes at the geometry of `chunkMs`; stream frame k speaks token k mod 16, so every
// frame costs a token step and a blank step.
TinyNemotronBundleOptions realShapes(std::int64_t chunkMs) {
    auto options = TinyNemotronBundleOptions::geometry(chunkMs);
    options.script.clear();
    for (std::int64_t k = 0; k < 16; ++k) options.script.push_back({{k, 3.0}});
    options.vocabSize = 1024;
    options.cacheChannelShape = {1, 24, 70, 1024};
    options.cacheTimeShape = {1, 24, 1024, 8};
    options.decoderHidden = 640;
    return options;
}

const fs::path& bundles(std::int64_t chunkMs) {
    static testsupport::TemporaryDirectory directory;
    static std::map<std::int64_t, fs::path> folders;
    auto& folder = folders[chunkMs];
    if (folder.empty()) {
        folder = directory / std::to_string(chunkMs);
        testsupport::TinyNemotronBundles::write(folder, realShapes(chunkMs));
    }
    return folder;
}

using benchsupport::predictionCalls;
using benchsupport::seconds;

std::shared_ptr<MLMultiArray> zeros(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    return sonwright::EncoderCacheManager::createZeroArray(std::move(shape), type);
}

void BM_ChunkOverhead(benchmark::State& state) {
    const std::int64_t chunkMs = state.range(0);
    const auto& folder = bundles(chunkMs);
    const auto options = realShapes(chunkMs);
    constexpr std::int64_t chunks = 10;
    const std::int64_t chunkSamples = options.chunkMelFrames * 160;
    const auto audio = testsupport::monoBuffer(testsupport::sine(300, 16'000, chunks * chunkSamples));

    // The bare calls: the encoder on prepared inputs of the real shapes, the prediction network
    // and the joint on prepared steps, as many of each as the engine made.
    const auto encoder = MLModel::load(folder / "encoder" / "encoder_int8.mlmodelc");
    const auto decoder = MLModel::load(folder / "decoder.mlmodelc");
    const auto joint = MLModel::load(folder / "joint.mlmodelc");
    const auto caches = sonwright::EncoderCacheManager::createInitialCaches(
        {options.cacheChannelShape, options.cacheTimeShape, {1}});
    caches.len->setValue(0, 1);
    const MLDictionaryFeatureProvider encoderInputs{
        {"mel", zeros({1, 128, options.totalMelFrames}, MLMultiArrayDataType::float32)},
        {"mel_length", zeros({1}, MLMultiArrayDataType::int32)},
        {"cache_channel", caches.channel},
        {"cache_time", caches.time},
        {"cache_len", caches.len}};
    // The encoder writes its caches into prepared arrays, as the engine has it do.
    coreml::MLPredictionOptions encoderOptions;
    encoderOptions.outputBackings = {
        {"cache_channel_out", zeros(options.cacheChannelShape, MLMultiArrayDataType::float32)},
        {"cache_time_out", zeros(options.cacheTimeShape, MLMultiArrayDataType::float32)},
        {"cache_len_out", zeros({1}, MLMultiArrayDataType::int32)}};
    const MLDictionaryFeatureProvider decoderInputs{{"token", zeros({1, 1}, MLMultiArrayDataType::int32)},
                                                    {"token_length", zeros({1}, MLMultiArrayDataType::int32)},
                                                    {"h_in", zeros({2, 1, 640}, MLMultiArrayDataType::float32)},
                                                    {"c_in", zeros({2, 1, 640}, MLMultiArrayDataType::float32)}};
    const MLDictionaryFeatureProvider jointInputs{{"encoder", zeros({1, 1025, 1}, MLMultiArrayDataType::float32)},
                                                  {"decoder", zeros({1, 1025, 1}, MLMultiArrayDataType::float32)}};

    // The fastest run of each: the machine's other load only ever adds time.
    double measured = 1e9;
    double baseline = 1e9;
    for (auto _ : state) {
        sonwright::StreamingNemotronAsrManager engine;
        engine.loadModelsFrom(folder);
        engine.appendAudio(audio);
        ProgramProfile::setLevel(ProgramProfile::Level::predictions);
        ProgramProfile::reset();
        const auto start = Clock::now();
        engine.processBufferedAudio();
        measured = std::min(measured, seconds(Clock::now() - start));
        auto calls = predictionCalls();
        ProgramProfile::setLevel(ProgramProfile::Level::off);

        const auto bareStart = Clock::now();
        for (std::int64_t i = 0; i < calls["encoder_int8.mlmodelc"]; ++i) benchmark::DoNotOptimize(encoder->prediction(encoderInputs, encoderOptions));
        for (std::int64_t i = 0; i < calls["decoder.mlmodelc"]; ++i) benchmark::DoNotOptimize(decoder->prediction(decoderInputs));
        for (std::int64_t i = 0; i < calls["joint.mlmodelc"]; ++i) benchmark::DoNotOptimize(joint->prediction(jointInputs));
        baseline = std::min(baseline, seconds(Clock::now() - bareStart));
        benchmark::DoNotOptimize(engine.getPartialTranscript());
    }
    const double overheadPerChunk = std::max(measured - baseline, 0.0) / chunks;
    const double chunkAudio = static_cast<double>(chunkSamples) / 16'000;
    state.counters["overheadUsPerChunk"] = overheadPerChunk * 1e6;
    state.counters["overheadFractionOfChunk"] = overheadPerChunk / chunkAudio;
    state.counters["baselineUsPerChunk"] = baseline / chunks * 1e6;
    state.counters["timeVsBaseline"] = measured / baseline;
}

void BM_LogitsArgmax(benchmark::State& state) {
    constexpr std::int64_t count = 1'025;
    const auto logits = MLMultiArray::make({1, count, 1}, MLMultiArrayDataType::float32);
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 4.0f);
    float* values = logits->dataAs<float>();
    for (std::int64_t i = 0; i < count; ++i) values[i] = normal(random);

    // A plain scan: the first largest float, compared one by one.
    const auto plainScan = [values] {
        std::int64_t best = 0;
        for (std::int64_t i = 1; i < count; ++i) {
            if (values[i] > values[best]) best = i;
        }
        return best;
    };
    std::int64_t sink = 0;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            20, 20'000, [&](int) { benchmark::DoNotOptimize(sink += sonwright::LogitsArgmax::argmax(*logits)); },
            [&](int) { benchmark::DoNotOptimize(sink += plainScan()); });
        times.report(state);
    }
}

}  // namespace

BENCHMARK(BM_ChunkOverhead)->Arg(2240)->Arg(1120)->Arg(560)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogitsArgmax)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
