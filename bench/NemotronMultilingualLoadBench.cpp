// Loading the multilingual Nemotron recogniser from a folder that holds only model packages
// (encoder, bare decoder and joint, B2 and the batched joint of the test fixtures, with the
// real cache shapes [1, 24, 56, 1024] and [1, 24, 1024, 8], and an encoder carrying 32 MB of
// weights).
//
//  BM_SecondLoad  the second load of the folder (bundles cached beside the packages) against
//                 the first (every package compiled) in the same run: `secondVsFirst`
//                 (aim: at most 0.2).

#include <benchmark/benchmark.h>

#include <chrono>

#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyNemotronMultilingualBundles.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsToLoad(const fs::path& folder) {
    const auto start = Clock::now();
    sonwright::StreamingNemotronMultilingualAsrManager manager;
    manager.loadModels(folder);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SecondLoad(benchmark::State& state) {
    sonwright::AppLogger::setMinimumLevel(sonwright::AppLogger::Level::error);
    testsupport::TinyNemotronMultilingualOptions options;
    options.packages = true;
    options.stepModels = {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"};
    options.cacheChannelShape = {1, 24, 56, 1'024};
    options.cacheTimeShape = {1, 24, 1'024, 8};
    options.decoderHidden = 640;
    options.encoderBallast = 16 << 20;  // 32 MB of fp16 weights, as a real encoder has far more
    double first = 0, second = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testsupport::TemporaryDirectory directory;
        const fs::path folder = directory.path() / std::to_string(round++);
        testsupport::TinyNemotronMultilingualBundles::write(folder, options);
        state.ResumeTiming();
        first += secondsToLoad(folder);
        second += secondsToLoad(folder);
    }
    state.counters["firstLoadMs"] = 1e3 * first / static_cast<double>(state.iterations());
    state.counters["secondLoadMs"] = 1e3 * second / static_cast<double>(state.iterations());
    state.counters["secondVsFirst"] = second / first;
}

}  // namespace

BENCHMARK(BM_SecondLoad)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
