// The end-of-utterance engine on the tiny compiled bundles of the test fixtures, which take and
// give caches of the real shapes ([17, 1, 70, 512], [17, 1, 512, 8]).
//
//  BM_ChunkOverhead/<size>  per-chunk engine work outside the model calls (mel features,
//                           input arrays, cache hand-over, decoding bookkeeping): the engine's
//                           time for a run of chunks minus the same model calls made bare on
//                           prepared inputs in the same run, per chunk, as a fraction of the
//                           audio a chunk advances (aim: below 0.02).
//  BM_DecodeSteps           RnntDecoder steps per second with the fused model against the
//                           reference prediction network + joint, on one encoder output
//                           (aim: fused at least 1.8 times as many).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "PredictionCalls.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "platform/PCMBuffer.hpp"
#include "sonwright/asr/parakeet/streaming/EncoderCacheManager.hpp"
#include "sonwright/asr/parakeet/streaming/RnntDecoder.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingEouAsrManager.hpp"
#include "support/AudioFixtures.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyEouBundles.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::ProgramProfile;
using sonwright::StreamingChunkSize;
using sonwright::StreamingChunkSizes;

// Frame k speaks token k mod 14: every frame costs a token and a blank step.
testsupport::TinyEouBundleOptions counting() {
    testsupport::TinyEouBundleOptions options;
    options.script.clear();
    for (std::int64_t k = 0; k < 14; ++k) options.script.push_back({k});
    return options;
}

const fs::path& bundles(StreamingChunkSize size) {
    static testsupport::TemporaryDirectory directory;
    static std::map<StreamingChunkSize, fs::path> folders;
    auto& folder = folders[size];
    if (folder.empty()) {
        folder = directory / std::string(StreamingChunkSizes::modelSubdirectory(size));
        testsupport::TinyEouBundles::write(folder, size, counting());
    }
    return folder;
}

using benchsupport::predictionCalls;
using benchsupport::seconds;

void BM_ChunkOverhead(benchmark::State& state) {
    const auto size = static_cast<StreamingChunkSize>(state.range(0));
    const auto& folder = bundles(size);
    constexpr std::int64_t chunks = 40;
    const std::int64_t samples = StreamingChunkSizes::chunkSamples(size) + (chunks - 1) * StreamingChunkSizes::shiftSamples(size);
    const auto audio = testsupport::monoBuffer(testsupport::sine(300, 16'000, samples));

    // The bare calls: the encoder on prepared inputs of the real shapes, the decoder and the
    // joint on prepared steps, as many of each as the engine made.
    const auto encoder = MLModel::load(folder / "streaming_encoder.mlmodelc");
    const auto decoder = MLModel::load(folder / "decoder.mlmodelc");
    const auto joint = MLModel::load(folder / "joint_decision.mlmodelc");
    const auto caches = sonwright::EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    const auto zeros = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
        return sonwright::EncoderCacheManager::createZeroArray(std::move(shape), type);
    };
    const MLDictionaryFeatureProvider encoderInputs{
        {"audio_signal", zeros({1, 128, StreamingChunkSizes::melFrames(size)}, MLMultiArrayDataType::float32)},
        {"audio_length", zeros({1}, MLMultiArrayDataType::int32)},
        {"pre_cache", zeros({1, 128, StreamingChunkSizes::preCacheSize(size)}, MLMultiArrayDataType::float32)},
        {"cache_last_channel", caches.channel},
        {"cache_last_time", caches.time},
        {"cache_last_channel_len", caches.len}};
    // The encoder writes its caches into prepared arrays, as the engine has it do.
    coreml::MLPredictionOptions encoderOptions;
    encoderOptions.outputBackings = {
        {"new_pre_cache", zeros({1, 128, StreamingChunkSizes::preCacheSize(size)}, MLMultiArrayDataType::float32)},
        {"new_cache_last_channel", zeros({17, 1, 70, 512}, MLMultiArrayDataType::float32)},
        {"new_cache_last_time", zeros({17, 1, 512, 8}, MLMultiArrayDataType::float32)},
        {"new_cache_last_channel_len", zeros({1}, MLMultiArrayDataType::int32)}};
    const MLDictionaryFeatureProvider decoderInputs{{"targets", zeros({1, 1}, MLMultiArrayDataType::int32)},
                                                    {"target_length", zeros({1}, MLMultiArrayDataType::int32)},
                                                    {"h_in", zeros({1, 1, 640}, MLMultiArrayDataType::float32)},
                                                    {"c_in", zeros({1, 1, 640}, MLMultiArrayDataType::float32)}};
    const MLDictionaryFeatureProvider jointInputs{{"encoder_step", zeros({1, 16, 1}, MLMultiArrayDataType::float32)},
                                                  {"decoder_step", zeros({1, 16, 1}, MLMultiArrayDataType::float32)}};

    // The fastest run of each: the machine's other load only ever adds time.
    double measured = 1e9;
    double baseline = 1e9;
    for (auto _ : state) {
        sonwright::StreamingEouAsrManager engine(std::nullopt, size);
        engine.loadModelsFrom(folder);
        ProgramProfile::setLevel(ProgramProfile::Level::predictions);
        ProgramProfile::reset();
        engine.appendAudio(audio);
        const auto start = Clock::now();
        engine.processBufferedAudio();
        measured = std::min(measured, seconds(Clock::now() - start));
        auto calls = predictionCalls();
        ProgramProfile::setLevel(ProgramProfile::Level::off);

        const auto bareStart = Clock::now();
        for (std::int64_t i = 0; i < calls["streaming_encoder.mlmodelc"]; ++i) benchmark::DoNotOptimize(encoder->prediction(encoderInputs, encoderOptions));
        for (std::int64_t i = 0; i < calls["decoder.mlmodelc"]; ++i) benchmark::DoNotOptimize(decoder->prediction(decoderInputs));
        for (std::int64_t i = 0; i < calls["joint_decision.mlmodelc"]; ++i) benchmark::DoNotOptimize(joint->prediction(jointInputs));
        baseline = std::min(baseline, seconds(Clock::now() - bareStart));
        benchmark::DoNotOptimize(engine.getPartialTranscript());
    }
    const double overheadPerChunk = std::max(measured - baseline, 0.0) / chunks;
    const double chunkAudio = static_cast<double>(StreamingChunkSizes::shiftSamples(size)) / 16'000;
    state.counters["overheadUsPerChunk"] = overheadPerChunk * 1e6;
    state.counters["overheadFractionOfChunk"] = overheadPerChunk / chunkAudio;
    state.counters["baselineUsPerChunk"] = baseline / chunks * 1e6;
    state.counters["timeVsBaseline"] = measured / baseline;
}

void BM_DecodeSteps(benchmark::State& state) {
    const auto& folder = bundles(StreamingChunkSize::ms160);
    const std::shared_ptr<const MLModel> decoder = MLModel::load(folder / "decoder.mlmodelc");
    const std::shared_ptr<const MLModel> joint = MLModel::load(folder / "joint_decision.mlmodelc");
    const std::shared_ptr<const MLModel> fused = MLModel::load(folder / "decoder_joint_decision_fused.mlmodelc");
    constexpr std::int64_t frames = 256;
    const auto encoderOutput = MLMultiArray::make({1, 16, frames}, MLMultiArrayDataType::float32);
    for (std::int64_t f = 0; f < frames; ++f) encoderOutput->setValue({0, 2 + f % 14, f}, 3.0);

    // Each pass alternates the two paths, so load changes on the machine hit both alike.
    const auto stepsPerSecond = [&](const std::shared_ptr<const MLModel>& fusedModel, const std::string& countedBundle) {
        sonwright::RnntDecoder rnnt(decoder, joint, fusedModel);
        ProgramProfile::setLevel(ProgramProfile::Level::predictions);
        ProgramProfile::reset();
        const auto start = Clock::now();
        benchmark::DoNotOptimize(rnnt.decodeWithEOU(encoderOutput, 0, 0, std::nullopt));
        const double elapsed = seconds(Clock::now() - start);
        const auto steps = predictionCalls()[countedBundle];
        ProgramProfile::setLevel(ProgramProfile::Level::off);
        return static_cast<double>(steps) / elapsed;
    };
    // The best rate of each: the machine's other load only ever slows a pass down.
    double reference = 0;
    double fusedRate = 0;
    for (auto _ : state) {
        reference = std::max(reference, stepsPerSecond(nullptr, "joint_decision.mlmodelc"));
        fusedRate = std::max(fusedRate, stepsPerSecond(fused, "decoder_joint_decision_fused.mlmodelc"));
    }
    state.counters["fusedStepsPerSecond"] = fusedRate;
    state.counters["referenceStepsPerSecond"] = reference;
    state.counters["fusedVsReference"] = fusedRate / reference;
}

}  // namespace

BENCHMARK(BM_ChunkOverhead)
    ->Arg(static_cast<int>(StreamingChunkSize::ms160))
    ->Arg(static_cast<int>(StreamingChunkSize::ms320))
    ->Arg(static_cast<int>(StreamingChunkSize::ms1280))
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSteps)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
