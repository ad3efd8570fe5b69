// The long-audio road on the tiny compiled TDT bundles: five minutes of coded speech through
// ChunkProcessor::process (pool of 4 engines, merge, seam clean-up), against the same chunk
// windows decoded one after the other on one engine without merging, in the same run.
//
//  BM_ChunkRoad5min   counters: xRealTime (seconds of audio per second), baselineXRealTime and
//                     timeVsBaseline (below 1 when the pool pays for itself).

#include <benchmark/benchmark.h>

#include <chrono>

#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyTdtBundles.hpp"
#include "support/TinyTdtModels.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 300.0;

// The directory is declared first, so it is destroyed last and the bundle files outlive the models
// loaded from them.
struct Fixture {
    testsupport::TemporaryDirectory directory;
    sonwright::AsrModels models;
    std::vector<float> samples;

    // The bundles and the vocabulary must be on disk before loadLocal reads the directory.
    Fixture() {
        testsupport::TinyTdtBundles::write(directory / "models");
        directory.writeFile("models/parakeet_vocab.json", testsupport::TinyTdtBundles::vocabularyJson(8192));
        models = sonwright::AsrModels::loadLocal(directory / "models", sonwright::AsrModelVersion::v3);
        // 300 s at 16,000 samples per second in frames of 1,280 samples gives 3,750 frames, or
        // 4,800,000 samples.
        const auto frames = static_cast<std::size_t>(kSeconds * 16000.0 / 1280.0);
        std::vector<std::optional<std::int64_t>> script(frames);
        // Even frames carry a token and odd frames stay empty. Ids run from 100 to 3099: frame 2
        // gets 174, and frame 82 wraps (3034 % 3000) to 134.
        for (std::size_t f = 0; f + 1 < frames; f += 2) script[f] = 100 + static_cast<std::int64_t>(f * 37 % 3000);
        samples = testsupport::TinyTdtCodec::encode(script, frames * 1280);
    }
};

// Every window of the run plan, decoded serially on `engine` from fresh states.
void decodeSerially(sonwright::AsrManager& engine, const sonwright::ChunkProcessor& processor) {
    const auto run = processor.runPlan(engine.melChunkContext(), engine.models()->version);
    // Needs a plan with at least one entry.
    sonwright::ChunkProcessor::ChunkStartDecision decision = run.plan.front();
    for (std::int64_t index = 0; decision.start < processor.totalSamples; ++index) {
        const auto window = processor.chunkWindow(index, decision, run.layout, run.speechEnd, run.trimming);
        if (!window) break;
        std::vector<float> chunk(static_cast<std::size_t>(window->readEnd - window->readStart), 0.0f);
        processor.sampleSource->copySamples(chunk.data(), window->readStart, window->readEnd - window->readStart);
        // The true length is taken before the padding below, so the request can tell speech from
        // the zeros that fill the chunk up to the model's input size.
        const auto count = static_cast<std::int64_t>(chunk.size());
        chunk.resize(static_cast<std::size_t>(sonwright::ASRConstants::maxModelSamples), 0.0f);
        // A new state per window keeps one window's decoding from reaching the next.
        auto state = sonwright::TdtDecoderState::make(2);
        sonwright::AsrManager::InferenceRequest request;
        request.originalLength = count;
        request.isLastChunk = window->isLastChunk;
        // Counted in whole frames from the window's start, not from readStart, where the copied
        // samples begin: a start of 128,000 gives frame 100.
        request.globalFrameOffset = window->start / 1280;
        benchmark::DoNotOptimize(engine.executeMLInferenceWithTimings(chunk, state, request));
        if (window->isLastChunk) break;
        // Starts come from the plan while it lasts; past its end, each one lies a stride after the
        // previous.
        const auto next = static_cast<std::size_t>(index + 1);
        decision = next < run.plan.size() ? run.plan[next]
                                          : sonwright::ChunkProcessor::ChunkStartDecision{
                                                decision.start + run.layout.strideSamples, false};
    }
}

void BM_ChunkRoad5min(benchmark::State& state) {
    // Built once, ahead of the loop, so writing and loading the bundles enters neither time.
    static Fixture fixture;
    // Both managers share the same models and differ only in the last argument, 4 against 1.
    sonwright::AsrManager pooled(sonwright::ASRConfig(16000, {}, 1024, 4), fixture.models);
    sonwright::AsrManager serial(sonwright::ASRConfig(16000, {}, 1024, 1), fixture.models);
    const auto source = std::make_shared<sonwright::ArrayAudioSampleSource>(fixture.samples);
    const auto processor = sonwright::ChunkProcessor::make(source, source->sampleCount());
    double measured = 0, baseline = 0;
    // Each pass overwrites both times, so the counters describe the last pass, while the
    // benchmark's own time spans both decodes.
    for (auto _ : state) {
        auto start = Clock::now();
        decodeSerially(serial, processor);
        baseline = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        benchmark::DoNotOptimize(processor.process(pooled, start));
        measured = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // With 6 s measured and 12 s for the baseline, the counters read 50, 25 and 0.5.
    state.counters["xRealTime"] = kSeconds / measured;
    state.counters["baselineXRealTime"] = kSeconds / baseline;
    state.counters["timeVsBaseline"] = measured / baseline;
}
BENCHMARK(BM_ChunkRoad5min)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
