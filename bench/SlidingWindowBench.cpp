// The sliding-window recogniser's own cost: ten minutes of coded speech pushed in 100 ms
// buffers through SlidingWindowAsrManager on the tiny compiled TDT bundles (real model
// runtime, real AsrManager), against the batch decodes it makes, timed inside the same run.
//
//  BM_SlidingWindow10min   counters: windows; decodeMsPerWindow (the baseline: wall time of
//                          the batch recogniser's window decodes); managerMsPerWindow (the
//                          recognition thread's CPU time outside them: conversion, buffering,
//                          scheduling, seams, transcripts, updates; CPU time, so that a busy
//                          machine's preemption is not counted); managerVsDecode (their
//                          ratio, the figure to keep small). The time from startStreaming to
//                          the end of finish is the benchmark's own (real) time.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrManager.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowBatchRecognizer.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "support/AudioFixtures.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyTdtBundles.hpp"
#include "support/TinyTdtModels.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 600.0;

// CPU time of the calling thread so far, in nanoseconds.
std::int64_t threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The production recogniser, with the wall time of its window decodes added up, and the CPU
// time its calling thread (the recognition thread) spent between them.
class TimedRecognizer final : public sonwright::SlidingWindowBatchRecognizer {
public:
    explicit TimedRecognizer(std::shared_ptr<sonwright::AsrManager> engine) : inner_(std::move(engine)) {}
    std::int64_t decoderLayerCount() const override { return inner_.decoderLayerCount(); }
    std::shared_ptr<const sonwright::AsrVocabulary> vocabulary() const override { return inner_.vocabulary(); }
    sonwright::AsrManager::ChunkTranscription transcribeChunk(std::span<const float> samples,
                                                              sonwright::TdtDecoderState& decoderState,
                                                              const std::vector<std::int64_t>& previousTokens,
                                                              const std::vector<std::int64_t>& previousTokenTimestamps,
                                                              std::int64_t globalFrameOffset, bool isLastChunk,
                                                              std::optional<sonwright::Language> language,
                                                              std::stop_token stop) override {
        managerCpuNanoseconds += threadCpuNanoseconds() - cpuAfterLastDecode_;
        const auto start = Clock::now();
        auto result = inner_.transcribeChunk(samples, decoderState, previousTokens, previousTokenTimestamps,
                                             globalFrameOffset, isLastChunk, language, std::move(stop));
        decodeNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        ++windows;
        cpuAfterLastDecode_ = threadCpuNanoseconds();
        return result;
    }
    void cleanup() override { inner_.cleanup(); }

    std::atomic<std::int64_t> decodeNanoseconds{0};
    std::atomic<std::int64_t> managerCpuNanoseconds{0};
    std::atomic<std::int64_t> windows{0};

private:
    sonwright::AsrManagerBatchRecognizer inner_;
    // Of the recognition thread; 0 before its first decode, as the thread's clock starts at 0.
    std::int64_t cpuAfterLastDecode_ = 0;
};

struct Fixture {
    testsupport::TemporaryDirectory directory;
    sonwright::AsrModels models;
    std::vector<platform::PCMBuffer> buffers;

    Fixture() {
        sonwright::AppLogger::setMinimumLevel(sonwright::AppLogger::Level::warning);
        testsupport::TinyTdtBundles::write(directory / "models");
        directory.writeFile("models/parakeet_vocab.json", testsupport::TinyTdtBundles::vocabularyJson(8192));
        models = sonwright::AsrModels::loadLocal(directory / "models", sonwright::AsrModelVersion::v3);
        const auto samples = testsupport::TinyTdtCodec::speech(kSeconds, 5).samples;
        for (std::size_t at = 0; at < samples.size(); at += 1600) {
            const auto end = std::min(samples.size(), at + 1600);
            buffers.push_back(testsupport::monoBuffer(
                std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.begin() + static_cast<std::ptrdiff_t>(end))));
        }
    }
};

void BM_SlidingWindow10min(benchmark::State& state) {
    static Fixture fixture;
    double decode = 0, managerCpu = 0, windows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sonwright::SlidingWindowAsrManager manager;
        auto engine = std::make_shared<sonwright::AsrManager>(manager.config().asrConfig());
        engine->loadModels(fixture.models);
        const auto recognizer = std::make_shared<TimedRecognizer>(engine);
        manager.loadBatchRecognizer(recognizer);
        const auto updates = manager.transcriptionUpdates();
        // Queued first, so that the recognition never waits for the producer.
        for (const auto& buffer : fixture.buffers) manager.streamAudio(buffer);
        state.ResumeTiming();
        manager.startStreaming();
        benchmark::DoNotOptimize(manager.finish());
        decode += static_cast<double>(recognizer->decodeNanoseconds.load()) * 1e-9;
        managerCpu += static_cast<double>(recognizer->managerCpuNanoseconds.load()) * 1e-9;
        windows += static_cast<double>(recognizer->windows.load());
    }
    state.counters["windows"] = windows / static_cast<double>(state.iterations());
    state.counters["decodeMsPerWindow"] = decode * 1e3 / windows;
    state.counters["managerMsPerWindow"] = managerCpu * 1e3 / windows;
    state.counters["managerVsDecode"] = managerCpu / decode;
}
BENCHMARK(BM_SlidingWindow10min)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
