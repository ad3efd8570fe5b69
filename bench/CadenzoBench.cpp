// Cadenzo's host work, each figure against a baseline measured in alternating blocks of the
// same run, on the calling thread:
//  - the latent of a full 2,048-frame bucket (192 channels, micro) in nanoseconds per value,
//    against bare draws of the same number of Gaussian values from the same noise generator;
//  - one chunk's host work (input arrays, durations, latent, audio shaping) with instant
//    in-process encoder and synthesizer models as a share of the chunk's audio duration
//    (aim: below 2%), and against the bare calls of those models alone.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/tts/cadenzo/CadenzoModelStore.hpp"
#include "sonwright/tts/cadenzo/CadenzoSynthesizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using sonwright::CadenzoSynthesizer;

constexpr std::size_t channels = 192, width = 512, frames = 2048, positions = 512;

void BM_CadenzoLatent2048Frames(benchmark::State& state) {
    const std::vector<float> mP(channels * width, 0.1F), logsP(channels * width, -1.0F);
    const std::vector<std::int64_t> durations(positions, frames / positions);
    const auto values = static_cast<double>(channels * frames);
    const auto measured = [&](int) {
        benchmark::DoNotOptimize(
            CadenzoSynthesizer::sampleLatent(mP, logsP, durations, channels, frames, 0.667F, 7).data());
    };
    std::vector<float> draws(channels * frames);
    const auto bare = [&](int) {
        sonwright::CadenzoNoise noise(7);
        for (auto& value : draws) value = noise.nextGaussian();
        benchmark::DoNotOptimize(draws.data());
    };
    for (auto _ : state) {
        const benchsupport::PairedTimes times(10, 5, measured, bare);
        times.report(state);
        state.counters["nsPerValue"] = times.measured * 1e9 / values;
    }
}
BENCHMARK(BM_CadenzoLatent2048Frames)->Unit(benchmark::kMillisecond)->Iterations(1);


void BM_CadenzoChunkHostWork(benchmark::State& state) {
    // 480 ids of 4 frames: 1,920 frames in the 2,048 bucket, 20.5 s of audio.
    constexpr std::int64_t ids = 480, perId = 4, total = ids * perId;
    std::vector<double> logw(width, 0.0);
    for (std::int64_t j = 0; j < ids; ++j) logw[j] = std::log(static_cast<double>(perId)) - 1e-6;
    const auto prior = [](double value) {
        return testsupport::arrayOf({1, channels, width}, std::vector<double>(channels * width, value));
    };
    const auto encoder = testsupport::makeConstantModel(
        {{"m_p", prior(0.1)}, {"logs_p", prior(-1.0)}, {"logw", testsupport::arrayOf({1, 1, width}, logw)}});
    const auto renderer = testsupport::makeConstantModel(
        {{"audio", testsupport::arrayOf({1, static_cast<std::int64_t>(frames * 256)},
                                        std::vector<double>(frames * 256, 0.5))}});
    testsupport::TemporaryDirectory root;
    for (const auto& name : sonwright::ModelNames::Cadenzo::requiredModels()) {
        fs::create_directories(root.path() / "cadenzo-v2-coreml" / "micro" / name);
    }
    auto store = std::make_shared<sonwright::CadenzoModelStore>(
        sonwright::CadenzoVariant::micro, root.path(), coreml::MLComputeUnits::cpuOnly,
        [&](const fs::path& bundle, const coreml::MLModelConfiguration&) {
            return bundle.filename() == "encoder.mlmodelc" ? encoder : renderer;
        });
    store->loadIfNeeded();
    const CadenzoSynthesizer synthesizer(store, sonwright::CadenzoVariant::micro);
    const std::vector<std::int32_t> tokens(ids, 5);
    const coreml::MLDictionaryFeatureProvider none;
    const auto measured = [&](int) { benchmark::DoNotOptimize(synthesizer.synthesize(tokens, 0.667F, 1.0F, 3).data()); };
    const auto bare = [&](int) {
        benchmark::DoNotOptimize(encoder->prediction(none).get());
        benchmark::DoNotOptimize(renderer->prediction(none).get());
    };
    for (auto _ : state) {
        const benchsupport::PairedTimes times(10, 3, measured, bare);
        times.report(state);
        state.counters["shareOfAudio"] = times.measured / (static_cast<double>(total * 256) / 24000.0);
    }
}
BENCHMARK(BM_CadenzoChunkHostWork)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
