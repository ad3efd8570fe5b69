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
//
// Counters: `throughputVsMemcpy` (memcpy time over conversion time; aim at least 0.5) and
// `timeVsBaseline` (aim for the scan: within 1.5), `fastestVsBaseline` of the fastest blocks.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "PairedTimes.hpp"
#include "coreml/Float16.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelCacheMigration.hpp"
#include "support/TemporaryDirectory.hpp"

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

}  // namespace

BENCHMARK_MAIN();
