// Several multilingual recognisers on one preloaded model set, from a folder of compiled
// bundles with the real cache shapes [1, 24, 56, 1024] and [1, 24, 1024, 8] and an encoder
// carrying 32 MB of weights.
//
//  BM_AdoptVsOwnLoad     a recogniser adopting the preloaded set against one loading the
//                        same folder itself, in alternating blocks: `timeVsBaseline`
//                        (aim: at most 0.05).
//  BM_FourAdoptersMemory the resident memory that a preload and four adopters add, each
//                        having run its encoder once as a stream's first chunk does, against
//                        a preload and one adopter: `fourVsOne` (aim: below 1.2); for scale,
//                        four recognisers with loads of their own against one:
//                        `fourOwnLoadsVsOne`. The encoder reads all of its weights on every
//                        run, as a real one does, so that they are resident.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <vector>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/SystemInfo.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyNemotronMultilingualBundles.hpp"

namespace {

namespace fs = std::filesystem;
using Manager = sonwright::StreamingNemotronMultilingualAsrManager;

fs::path writeFolder(const testsupport::TemporaryDirectory& directory) {
    testsupport::TinyNemotronMultilingualOptions options;
    options.stepModels = {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"};
    options.cacheChannelShape = {1, 24, 56, 1'024};
    options.cacheTimeShape = {1, 24, 1'024, 8};
    options.decoderHidden = 640;
    options.encoderBallast = 16 << 20;  // 32 MB of fp16 weights, as a real encoder has far more
    options.encoderReadsBallast = true;
    const fs::path folder = directory.path() / "variant";
    testsupport::TinyNemotronMultilingualBundles::write(folder, options);
    return folder;
}

void BM_AdoptVsOwnLoad(benchmark::State& state) {
    sonwright::AppLogger::setMinimumLevel(sonwright::AppLogger::Level::error);
    const testsupport::TemporaryDirectory directory;
    const fs::path folder = writeFolder(directory);
    const auto shared = Manager::preloadShared(folder);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            3, 2,
            [&](int) {
                Manager manager;
                manager.loadFromShared(shared);
            },
            [&](int) {
                Manager manager;
                manager.loadModels(folder);
            });
        times.report(state);
    }
}

std::int64_t residentBytes() {
    ::malloc_trim(0);  // what earlier rounds freed is not counted against the next
    return static_cast<std::int64_t>(sonwright::SystemInfo::currentResidentMemoryBytes().value_or(0));
}

// One encoder run on the recogniser's own caches, as its first chunk makes.
void runEncoderOnce(Manager& manager) {
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    const auto& f = sonwright::NemotronMultilingualManagerAccess::fields(manager);
    const auto& config = f.config;
    const auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(config.totalMelFrames);
    (void)f.models.encoder->prediction(coreml::MLDictionaryFeatureProvider(
        {{"mel", MLMultiArray::make({1, config.melFeatures, config.totalMelFrames}, MLMultiArrayDataType::float32)},
         {"mel_length", length},
         {"cache_channel", f.stream.cacheChannel},
         {"cache_time", f.stream.cacheTime},
         {"cache_len", f.stream.cacheLen},
         {"prompt_id", MLMultiArray::make({1}, MLMultiArrayDataType::int32)}}));
}

// The resident memory that `recognisers` recognisers add, adopting one preload or loading
// the folder each.
double addedBytes(const fs::path& folder, int recognisers, bool adopt) {
    const std::int64_t before = residentBytes();
    std::vector<std::unique_ptr<Manager>> managers;
    {
        const auto shared = adopt ? std::optional(Manager::preloadShared(folder)) : std::nullopt;
        for (int i = 0; i < recognisers; ++i) {
            managers.push_back(std::make_unique<Manager>());
            if (adopt) {
                managers.back()->loadFromShared(*shared);
            } else {
                managers.back()->loadModels(folder);
            }
            runEncoderOnce(*managers.back());
        }
    }
    const std::int64_t after = residentBytes();
    return static_cast<double>(after - before);
}

void BM_FourAdoptersMemory(benchmark::State& state) {
    sonwright::AppLogger::setMinimumLevel(sonwright::AppLogger::Level::error);
    const testsupport::TemporaryDirectory directory;
    const fs::path folder = writeFolder(directory);
    (void)addedBytes(folder, 1, true);  // the runtime's own first-use allocations
    for (auto _ : state) {
        const double one = addedBytes(folder, 1, true);
        const double four = addedBytes(folder, 4, true);
        const double ownOne = addedBytes(folder, 1, false);
        const double ownFour = addedBytes(folder, 4, false);
        state.counters["oneAdopterMB"] = one / 1e6;
        state.counters["fourVsOne"] = four / one;
        state.counters["fourOwnLoadsVsOne"] = ownFour / ownOne;
    }
}

}  // namespace

BENCHMARK(BM_AdoptVsOwnLoad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourAdoptersMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
