// The unified Parakeet streaming engine on the tiny compiled bundles of the test fixtures,
// which keep the real window shapes ("mel" [1, 128, 593 … 769]), the 1,025-wide encoder
// output and the [2, 1, 640] decoder state.
//
//  BM_WindowOverhead/<latency ms>  per-window engine work outside the model calls (the mel of
//                                  the whole window with its normalisation, the model inputs,
//                                  the decoding bookkeeping and timings): the engine's time for
//                                  a run of windows minus the same model calls made bare on
//                                  prepared inputs in the same run, per window, as a fraction
//                                  of the hop (the chunk's duration; aim below 0.05 at 320).
//  BM_NormalisedMel/<latency ms>   the extractor's normalised mel array of one window against
//                                  the plain log-mel of the same window (aim within 1.2 times).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "PairedTimes.hpp"
#include "PredictionCalls.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "sonwright/asr/parakeet/unified/StreamingUnifiedAsrManager.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedFeatureProviders.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedMelExtractor.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"
#include "support/AudioFixtures.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyUnifiedBundles.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::ProgramProfile;
using sonwright::UnifiedConfig;

const fs::path& bundles() {
    static testsupport::TemporaryDirectory directory;
    static const bool written = (testsupport::TinyUnifiedBundles::write(directory.path()), true);
    (void)written;
    return directory.path();
}

UnifiedConfig geometry(std::int64_t latencyMs) {
    switch (latencyMs) {
        case 2080: return UnifiedConfig{.chunkFrames = 13, .rightFrames = 13};
        case 1120: return UnifiedConfig{.chunkFrames = 7, .rightFrames = 7};
        case 640: return UnifiedConfig{.chunkFrames = 7, .rightFrames = 1};
        default: return UnifiedConfig{.chunkFrames = 2, .rightFrames = 2};
    }
}

using benchsupport::predictionCalls;
using benchsupport::seconds;

std::shared_ptr<MLMultiArray> zeros(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    return MLMultiArray::make(std::move(shape), type);
}

void BM_WindowOverhead(benchmark::State& state) {
    const auto config = geometry(state.range(0));
    const fs::path& folder = bundles();
    constexpr std::int64_t windows = 40;
    // Coded speech: about one token in every other frame, so decoding has work to do.
    const auto speech = testsupport::TinyUnifiedBundles::speech(
        static_cast<double>(config.windowSamples() + windows * config.chunkSamples()) / 16'000.0, 3);
    const std::int64_t warmup = config.windowSamples() - config.chunkSamples();
    const auto lead = testsupport::monoBuffer({speech.samples.begin(), speech.samples.begin() + warmup});
    const auto rest = testsupport::monoBuffer(
        {speech.samples.begin() + warmup, speech.samples.begin() + warmup + windows * config.chunkSamples()});

    const std::string encoderFile = "parakeet_unified_encoder_streaming_" + config.contextSuffix() + "_int8.mlmodelc";
    const auto encoder = MLModel::load(folder / encoderFile);
    const auto decoder = MLModel::load(folder / "parakeet_unified_decoder.mlmodelc");
    const auto joint = MLModel::load(folder / "parakeet_unified_joint_decision_single_step.mlmodelc");
    const std::int64_t melFrames = config.windowSamples() / 160 + 1;
    const sonwright::UnifiedEncoderFeatureProvider encoderInputs(zeros({1, 128, melFrames}, MLMultiArrayDataType::float32),
                                                                 zeros({1}, MLMultiArrayDataType::int32));
    const sonwright::UnifiedDecoderFeatureProvider decoderInputs(
        zeros({2, 1, 640}, MLMultiArrayDataType::float32), zeros({2, 1, 640}, MLMultiArrayDataType::float32),
        zeros({1, 1}, MLMultiArrayDataType::int32), zeros({1}, MLMultiArrayDataType::int32));
    const sonwright::UnifiedJointDecisionFeatureProvider jointInputs(zeros({1, 1025, 1}, MLMultiArrayDataType::float32),
                                                                     zeros({1, 1025, 1}, MLMultiArrayDataType::float32));

    // The fastest run of each: the machine's other load only ever adds time.
    double measured = 1e9;
    double baseline = 1e9;
    for (auto _ : state) {
        sonwright::StreamingUnifiedAsrManager engine(std::nullopt, config);
        engine.loadModelsFrom(folder);
        engine.appendAudio(lead);
        engine.processBufferedAudio();
        engine.appendAudio(rest);
        ProgramProfile::setLevel(ProgramProfile::Level::predictions);
        ProgramProfile::reset();
        const auto start = Clock::now();
        engine.processBufferedAudio();
        measured = std::min(measured, seconds(Clock::now() - start));
        auto calls = predictionCalls();
        ProgramProfile::setLevel(ProgramProfile::Level::off);

        const auto bareStart = Clock::now();
        for (std::int64_t i = 0; i < calls[encoderFile]; ++i) benchmark::DoNotOptimize(encoder->prediction(encoderInputs));
        for (std::int64_t i = 0; i < calls["parakeet_unified_decoder.mlmodelc"]; ++i) {
            benchmark::DoNotOptimize(decoder->prediction(decoderInputs));
        }
        for (std::int64_t i = 0; i < calls["parakeet_unified_joint_decision_single_step.mlmodelc"]; ++i) {
            benchmark::DoNotOptimize(joint->prediction(jointInputs));
        }
        baseline = std::min(baseline, seconds(Clock::now() - bareStart));
        benchmark::DoNotOptimize(engine.getPartialTranscript());
    }
    const double overheadPerWindow = std::max(measured - baseline, 0.0) / windows;
    const double hop = static_cast<double>(config.chunkSamples()) / 16'000;
    state.counters["overheadUsPerWindow"] = overheadPerWindow * 1e6;
    state.counters["overheadFractionOfHop"] = overheadPerWindow / hop;
    state.counters["timeVsBaseline"] = measured / baseline;
}

void BM_NormalisedMel(benchmark::State& state) {
    const auto config = geometry(state.range(0));
    const auto extractor = sonwright::UnifiedMelExtractor::make(128, config.windowSamples());
    sonwright::AudioMelSpectrogram plain(16'000, 128, 512, 160, 400, sonwright::AudioMelSpectrogram::defaultPreemph, 1,
                                        sonwright::AudioMelSpectrogram::defaultLogFloor,
                                        sonwright::AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto window = testsupport::TinyUnifiedBundles::speech(static_cast<double>(config.windowSamples()) / 16'000, 2);
    const std::span<const float> samples(window.samples.data(), static_cast<std::size_t>(config.windowSamples()));
    const std::int64_t frames = extractor.totalFrames;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            10, 20, [&](int) { benchmark::DoNotOptimize(extractor.features(samples, config.windowSamples())); },
            [&](int) {
                benchmark::DoNotOptimize(
                    plain.computeFlatTransposed(samples, 0, sonwright::AudioMelSpectrogram::PaddingMode::center, frames));
            });
        times.report(state);
    }
}

}  // namespace

BENCHMARK(BM_WindowOverhead)->Arg(2080)->Arg(1120)->Arg(320)->Arg(640)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalisedMel)->Arg(2080)->Arg(320)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
