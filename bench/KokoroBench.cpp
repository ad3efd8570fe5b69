// Kokoro hot paths against plain memory work measured in the same run.
//
//  BM_HalfToFloat      coreml::convertHalfToFloat of 1 Mi half values (the road of every
//                      float16 stage output read back) vs memcpy of the 4 MiB of floats it
//                      writes.
//  BM_FloatToHalf      coreml::convertFloatToHalf of 1 Mi floats vs memcpy of the 4 MiB of
//                      floats it reads.
//  BM_RepairScan       RozuriZivModelCompatibility::existingBundlesRequiringMigration over
//                      seven bundles whose 1 MB "model.mil" (lines of program text) carries
//                      the attribute only at its end (a full scan, as for a legacy bundle) vs read() of the same seven
//                      files once into a buffer.
//  BM_StageTensors/<phonemes>/<step>
//                      the tensor work between two stages of a synthesis over the tiny
//                      stage bundles (TinyKokoroStages): building the inputs of stage <step>
//                      from the outputs before it (the constructor for albert, the duration
//                      read with the alignment's inputs, the tail's samples read as step 7)
//                      vs memcpy of the bytes those arrays and vectors hold, and vs making
//                      the same arrays empty (RozuriZivArrays::makeArray: aligned storage
//                      with its 16 KiB zero-filled slack), the floor of any fresh tensor.
//
// Counters: `throughputVsMemcpy` (memcpy time over conversion time; aim at least 0.5) and
// `timeVsBaseline` (aim for the scan: within 1.5; for the stage tensors: within 2),
// `fastestVsBaseline` of the fastest blocks, `timeVsEmptyArrays`, `fastestVsEmptyArrays` and
// `bytes` of a stage step.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <vector>

#include "PairedTimes.hpp"
#include "coreml/Float16.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/tts/kokoro/RozuriZivArrays.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelCacheMigration.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelStore.hpp"
#include "sonwright/tts/kokoro/RozuriZivResourceDownloader.hpp"
#include "sonwright/tts/kokoro/RozuriZivStageTensors.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyKokoroRepository.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kValues = 1u << 20;

std::vector<float> sweep() {
    std::vector<float> values(kValues);
    for (std::size_t i = 0; i < kValues; ++i) values[i] = static_cast<float>(i % 5003) * 0.37f - 900.0f;
    return values;
}

void reportThroughput(benchmark::State& state, const benchsupport::PairedTimes& times) {
    times.report(state);
    state.counters["throughputVsMemcpy"] = times.baseline / times.measured;
}

void BM_HalfToFloat(benchmark::State& state) {
    const auto floats = sweep();
    std::vector<std::uint16_t> halves(kValues);
    coreml::convertFloatToHalf(floats.data(), halves.data(), kValues);
    std::vector<float> destination(kValues);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            20, 10, [&](int) { coreml::convertHalfToFloat(halves.data(), destination.data(), kValues); },
            [&](int) { std::memcpy(destination.data(), floats.data(), kValues * sizeof(float)); });
        benchmark::DoNotOptimize(destination.data());
        reportThroughput(state, times);
    }
}
BENCHMARK(BM_HalfToFloat)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FloatToHalf(benchmark::State& state) {
    const auto floats = sweep();
    std::vector<std::uint16_t> halves(kValues);
    std::vector<float> copy(kValues);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            20, 10, [&](int) { coreml::convertFloatToHalf(floats.data(), halves.data(), kValues); },
            [&](int) { std::memcpy(copy.data(), floats.data(), kValues * sizeof(float)); });
        benchmark::DoNotOptimize(halves.data());
        reportThroughput(state, times);
    }
}
BENCHMARK(BM_FloatToHalf)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RepairScan(benchmark::State& state) {
    testsupport::TemporaryDirectory folder;
    const auto names = sonwright::ModelNames::RozuriZiv::requiredCoreMLModels();
    // Program text as the converter writes it, with the attribute only at the end.
    const std::string line =
        "            tensor<fp16, [1, 512, 80]> x_12 = add(x = a_3, y = b_7)[name = string(\"x_12\")];\n";
    std::string program;
    while (program.size() < 1'000'000) program += line;
    program += std::string(sonwright::RozuriZivModelCompatibility::flexibleShapeAttribute) + " tuple<>(()))] {\n";
    for (const auto& name : names) {
        fs::create_directories(folder.path() / name);
        std::ofstream(folder.path() / name / "model.mil", std::ios::binary) << program;
    }
    std::vector<char> buffer(program.size());
    const auto readAll = [&](int) {
        for (const auto& name : names) {
            const int fd = ::open((folder.path() / name / "model.mil").c_str(), O_RDONLY | O_CLOEXEC);
            std::size_t done = 0;
            while (done < buffer.size()) {
                const auto got = ::read(fd, buffer.data() + done, buffer.size() - done);
                if (got <= 0) break;
                done += static_cast<std::size_t>(got);
            }
            ::close(fd);
            benchmark::DoNotOptimize(buffer.data());
        }
    };
    std::size_t legacy = 0;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            20, 5,
            [&](int) {
                legacy += sonwright::RozuriZivModelCompatibility::existingBundlesRequiringMigration(folder.path(), names)
                              .size();
            },
            readAll);
        times.report(state);
    }
    if (legacy != 0) state.SkipWithError("a current bundle was taken for a legacy one");
}
BENCHMARK(BM_RepairScan)->Iterations(1)->Unit(benchmark::kMillisecond);

using sonwright::RozuriZivStage;
using sonwright::RozuriZivStageTensors;

// The tiny stages loaded once, from a cache folder the bench writes.
sonwright::RozuriZivModelStore& tinyStore() {
    static testsupport::TemporaryDirectory models;
    static sonwright::RozuriZivModelStore store = [] {
        testsupport::TinyKokoroRepository::writeCacheFolder(
            sonwright::RozuriZivResourceDownloader::repositoryDirectory(sonwright::RozuriZivVariant::english,
                                                                        models.path()),
            "ANE");
        return sonwright::RozuriZivModelStore(models.path(), sonwright::RozuriZivComputeUnits::cpuOnly(),
                                              sonwright::RozuriZivVariant::english);
    }();
    store.loadIfNeeded();
    return store;
}

std::size_t bytesOf(const coreml::MLFeatureValue& value) {
    const auto array = value.multiArrayValue();
    return static_cast<std::size_t>(array->count()) * array->elementSize();
}

bool sameArray(const coreml::MLFeatureValue& a, const coreml::MLFeatureValue& b) {
    return a.multiArrayValue() == b.multiArrayValue();
}

// Bytes of the arrays `inputs` made afresh: those the constructor made once are shared.
std::size_t freshBytes(const RozuriZivStageTensors::Inputs& inputs, const RozuriZivStageTensors::Inputs& shared) {
    std::size_t bytes = 0;
    for (const auto& [name, array] : inputs) {
        bool reused = false;
        for (const auto& [sharedName, sharedArray] : shared) reused = reused || sameArray(sharedArray, array);
        if (!reused) bytes += bytesOf(array);
    }
    return bytes;
}

void BM_StageTensors(benchmark::State& state) {
    const auto phonemes = state.range(0);
    const auto step = static_cast<std::size_t>(state.range(1));
    auto& store = tinyStore();

    std::vector<std::int32_t> ids{0};
    for (std::int64_t i = 0; i < phonemes; ++i) ids.push_back(static_cast<std::int32_t>(1 + i % 5));
    ids.push_back(0);
    const std::vector<float> styleS(128, 3.0f);
    const std::vector<float> styleTimbre(128, 5.0f);

    // One real pass keeps every stage's outputs.
    RozuriZivStageTensors tensors(ids, styleS, styleTimbre, 1.0f);
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> outputs;
    for (const auto stage : sonwright::allRozuriZivStages) {
        outputs.push_back(store.model(stage)->prediction(coreml::MLDictionaryFeatureProvider(tensors.inputs(stage))));
        tensors.take(stage, *outputs.back());
    }

    std::size_t bytes = 0;
    std::function<void()> measured;
    const auto sharedInputs = [&] {
        auto shared = tensors.inputs(RozuriZivStage::postAlbert);
        shared.erase("bert_dur");
        shared.merge(tensors.inputs(RozuriZivStage::noise));
        shared.erase("F0_curve");
        shared.merge(tensors.inputs(RozuriZivStage::vocoder));
        return shared;
    }();
    if (step == 0) {
        // ids and mask, style s and the two timbres, speed
        bytes = ids.size() * 2 * sizeof(std::int32_t) + 128 * (2 + 4 + 2) + 2;
        measured = [&] { benchmark::DoNotOptimize(RozuriZivStageTensors(ids, styleS, styleTimbre, 1.0f)); };
    } else if (step < sonwright::allRozuriZivStages.size()) {
        const auto stage = sonwright::allRozuriZivStages[step];
        bytes = freshBytes(tensors.inputs(stage), sharedInputs);
        if (stage == RozuriZivStage::alignment) {
            bytes += ids.size() * (sizeof(float) + sizeof(std::int32_t));  // durations read and rounded
            measured = [&] {
                tensors.take(RozuriZivStage::postAlbert, *outputs[1]);
                benchmark::DoNotOptimize(tensors.inputs(RozuriZivStage::alignment));
            };
        } else {
            measured = [&, stage] { benchmark::DoNotOptimize(tensors.inputs(stage)); };
        }
    } else {
        bytes = tensors.samples().size() * sizeof(float);
        measured = [&] { tensors.take(RozuriZivStage::tail, *outputs.back()); };
    }

    // The floor every fresh array pays: zero-filled aligned storage with its slack.
    std::vector<std::pair<coreml::MLMultiArray::Shape, coreml::MLMultiArrayDataType>> fresh;
    const auto keepFresh = [&](const RozuriZivStageTensors::Inputs& inputs, bool all) {
        for (const auto& [name, array] : inputs) {
            if (all || !sharedInputs.contains(name) || !sameArray(sharedInputs.at(name), array)) {
                fresh.emplace_back(array.multiArrayValue()->shape(), array.multiArrayValue()->dataType());
            }
        }
    };
    if (step == 0) {
        keepFresh(sharedInputs, true);
    } else if (step < sonwright::allRozuriZivStages.size()) {
        keepFresh(tensors.inputs(sonwright::allRozuriZivStages[step]), false);
    }

    std::vector<char> from(bytes, 1);
    std::vector<char> to(bytes);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            20, 200, [&](int) { measured(); },
            [&](int) {
                std::memcpy(to.data(), from.data(), bytes);
                benchmark::DoNotOptimize(to.data());
            });
        times.report(state);
        if (!fresh.empty()) {
            const benchsupport::PairedTimes floor(
                20, 200, [&](int) { measured(); },
                [&](int) {
                    for (const auto& [shape, type] : fresh) {
                        benchmark::DoNotOptimize(sonwright::RozuriZivArrays::makeArray(shape, type));
                    }
                });
            state.counters["timeVsEmptyArrays"] = floor.measured / floor.baseline;
            state.counters["fastestVsEmptyArrays"] = floor.fastestMeasured / floor.fastestBaseline;
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetLabel(step < sonwright::allRozuriZivStages.size()
                       ? std::string(sonwright::rawValue(sonwright::allRozuriZivStages[step]))
                       : std::string("samples"));
}
BENCHMARK(BM_StageTensors)
    ->ArgsProduct({{50, 200, 510}, {0, 1, 2, 3, 4, 5, 6, 7}})
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
