// The multilingual Nemotron recogniser's decode operations on the tiny step bundles of the test
// fixtures (TinyNemotronStepModels: every path decodes a chunk alike).
//
//  BM_SpeculativeCalls    model calls per encoder frame of the speculative path (K = 4, B1
//                         drains) on blank-heavy output, 120 frames with three words, against
//                         the greedy loop on B1 over the same chunk in the same run:
//                         `callsPerFrame` (aim at most 0.6), `baselineCallsPerFrame` (at least
//                         1), `callsVsBaseline`, and the time of both as `timeVsBaseline`.
//  BM_StepAllocations     heap allocations per decoder step of the greedy loop (64 frames that
//                         decode to the blank at once, one B1 step each) beyond those of the
//                         same B1 predictions made bare with their feature providers:
//                         `extraAllocationsPerStep` (aim 0). Counted by the replacement of the
//                         global operator new below.

// The allocation counter below replaces the global operator new with malloc; GCC cannot see
// that the matching operator delete frees with free, and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "support/PredictionRecorder.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyNemotronMultilingualBundles.hpp"
#include "support/TinyNemotronStepModels.hpp"

namespace {
std::atomic<bool> countingAllocations{false};
std::atomic<std::int64_t> countedAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (countingAllocations.load(std::memory_order_relaxed)) ++countedAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::NemotronDecodeWorkingState;
using sonwright::NemotronStepModel;
using Access = sonwright::NemotronMultilingualManagerAccess;
using Manager = sonwright::StreamingNemotronMultilingualAsrManager;
using Models = testsupport::TinyNemotronStepModels;

// The tiny model folder with the step bundles of the decoding rule.
class StepFolder {
public:
    StepFolder() {
        testsupport::TinyNemotronMultilingualOptions options;
        options.stepModels = {};
        options.encoderDim = testsupport::TinyNemotronStepOptions{}.encoderDim;
        testsupport::TinyNemotronMultilingualBundles::write(directory_.path(), options);
        Models::write(directory_.path());
    }

    // A recogniser with only `models` of the folder's step models.
    std::unique_ptr<Manager> recogniser(const std::vector<std::pair<NemotronStepModel, const char*>>& models) const {
        auto manager = std::make_unique<Manager>();
        manager->loadModels(directory_.path());
        for (const auto which : {NemotronStepModel::decoder, NemotronStepModel::joint, NemotronStepModel::decoderJoint,
                                 NemotronStepModel::decoderJointArgmax, NemotronStepModel::decoderJointNoEncProj,
                                 NemotronStepModel::jointNoEncProjBatched}) {
            Access::installStepModel(*manager, which, nullptr);
        }
        for (const auto& [which, stem] : models) Access::installStepModel(*manager, which, model(stem));
        return manager;
    }

    std::shared_ptr<const coreml::MLModel> model(const std::string& stem) const {
        return coreml::MLModel::load(directory_.path() / (stem + ".mlmodelc"));
    }

private:
    testsupport::TemporaryDirectory directory_;
};

struct Chunk {
    std::shared_ptr<MLMultiArray> encoded, projection;
    std::int64_t frames = 0;

    explicit Chunk(const std::vector<Models::Frame>& content)
        : encoded(Models::encoded(content, MLMultiArrayDataType::float32)),
          projection(Models::projection(content, MLMultiArrayDataType::float32)),
          frames(static_cast<std::int64_t>(content.size())) {}
};

// Each decode starts from the stream's fresh state.
void greedy(Manager& manager, const Chunk& chunk) {
    auto state = NemotronDecodeWorkingState::from(Access::fields(manager).stream);
    Access::runGreedyDecode(manager, *chunk.encoded, chunk.projection.get(), state);
}

void speculative(Manager& manager, const Chunk& chunk) {
    auto state = NemotronDecodeWorkingState::from(Access::fields(manager).stream);
    Access::runSpeculativeDecode(manager, *chunk.encoded, *chunk.projection, chunk.frames, state);
}

template <typename Decode>
double callsPerFrame(Manager& manager, const Chunk& chunk, Decode decode) {
    const testsupport::PredictionRecorder recorder;
    decode(manager, chunk);
    return static_cast<double>(recorder.calls().size()) / static_cast<double>(chunk.frames);
}

void BM_SpeculativeCalls(benchmark::State& state) {
    const StepFolder folder;
    std::vector<Models::Frame> content(120, Models::silence());
    for (const std::size_t frame : {20u, 60u, 100u}) content[frame] = Models::word(2 + static_cast<std::int64_t>(frame) % 3);
    const Chunk chunk(content);
    const auto windows = folder.recogniser({{NemotronStepModel::decoder, "decoder"},
                                            {NemotronStepModel::jointNoEncProjBatched, "joint_noencproj_batched"},
                                            {NemotronStepModel::decoderJoint, "decoder_joint"}});
    const auto frames = folder.recogniser({{NemotronStepModel::decoderJoint, "decoder_joint"}});

    for (auto _ : state) {
        const double measured = callsPerFrame(*windows, chunk, speculative);
        const double baseline = callsPerFrame(*frames, chunk, greedy);
        state.counters["callsPerFrame"] = measured;
        state.counters["baselineCallsPerFrame"] = baseline;
        state.counters["callsVsBaseline"] = measured / baseline;
        const benchsupport::PairedTimes times(
            10, 5, [&](int) { speculative(*windows, chunk); }, [&](int) { greedy(*frames, chunk); });
        times.report(state);
    }
}

void BM_StepAllocations(benchmark::State& state) {
    const StepFolder folder;
    const Chunk chunk(std::vector<Models::Frame>(64, Models::silence()));
    const auto manager = folder.recogniser({{NemotronStepModel::decoderJoint, "decoder_joint"}});
    const auto& m = Access::fields(*manager).models;
    const auto stream = Access::fields(*manager).stream;
    const auto& b1 = *m.decoderJoint;
    const auto options = m.decoderJointPredictionOptions.value_or(coreml::MLPredictionOptions{});
    // The bare steps: the same predictions, each with a feature provider made for it.
    const auto bare = [&] {
        for (std::int64_t t = 0; t < chunk.frames; ++t) {
            const coreml::MLDictionaryFeatureProvider inputs{{"token", m.tokenInputBuf},
                                                             {"token_length", m.tokenLenBuf},
                                                             {"h_in", stream.hState},
                                                             {"c_in", stream.cState},
                                                             {"encoder", m.encoderStepBuf}};
            benchmark::DoNotOptimize(b1.prediction(inputs, options));
        }
    };
    const auto counted = [](const auto& body) {
        countedAllocations = 0;
        countingAllocations = true;
        body();
        countingAllocations = false;
        return countedAllocations.load();
    };
    greedy(*manager, chunk);  // first calls settle what the runtime keeps
    bare();

    for (auto _ : state) {
        const auto measured = counted([&] { greedy(*manager, chunk); });
        const auto baseline = counted(bare);
        state.counters["allocationsPerStep"] = static_cast<double>(measured) / static_cast<double>(chunk.frames);
        state.counters["baselineAllocationsPerStep"] = static_cast<double>(baseline) / static_cast<double>(chunk.frames);
        state.counters["extraAllocationsPerStep"] =
            static_cast<double>(measured - baseline) / static_cast<double>(chunk.frames);
    }
}

}  // namespace

BENCHMARK(BM_SpeculativeCalls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
