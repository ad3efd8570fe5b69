// Cost of the frame-probability timeline of the neural diarizers.
//
//  BM_TimelineIngestion   ten minutes of four-slot predictions at 12.5 frames per second,
//                         fed as a streaming diarizer does: chunks of 6 finalized frames
//                         followed by 7 tentative ones (the next chunk's frames), speakers
//                         taking turns of a few seconds with some overlap. Each iteration builds
//                         a fresh timeline and ingests every chunk. The baseline, in the same
//                         iteration, is a bare hysteresis loop over the same values (threshold
//                         tests and sums per slot, nothing emitted or stored). Counters:
//                         `xRealTime` (audio seconds per wall second), `nsPerFrameSlot` and
//                         `vs_baseline` (ingestion time over loop time).
//  BM_TakeSnapshot        takeSnapshot() of a timeline holding one hour of finalized frames (and
//                         the segments of its four speakers), against copying the same two
//                         prediction arrays in the same iteration. Counter `vs_copy`.

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "sonwright/diarizer/core/DiarizerTimeline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sonwright::DiarizerTimeline;
using sonwright::DiarizerTimelineConfig;

constexpr std::int64_t slots = 4;
constexpr double framesPerSecond = 12.5;
constexpr std::size_t finalizedPerChunk = 6;
constexpr std::size_t tentativePerChunk = 7;

// Frame-major predictions: one speaker at a time for 2 to 6 s, now and then a second one.
std::vector<float> conversation(std::size_t frames) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> turnLength(25, 75);
    std::uniform_int_distribution<int> speakerOf(0, slots - 1);
    std::uniform_real_distribution<float> noise(0.0f, 0.08f);
    std::vector<float> values(frames * slots);
    std::size_t frame = 0;
    while (frame < frames) {
        const int speaker = speakerOf(random);
        const int other = speakerOf(random);
        const auto length = static_cast<std::size_t>(turnLength(random));
        for (std::size_t i = 0; i < length && frame < frames; ++i, ++frame) {
            for (std::int64_t slot = 0; slot < slots; ++slot) {
                const bool speaking = slot == speaker || (slot == other && i > length - 8);
                values[frame * slots + static_cast<std::size_t>(slot)] = speaking ? 0.92f - noise(random) : noise(random);
            }
        }
    }
    return values;
}

// The least a segmentation pass must do: per slot, threshold tests and a running sum.
float bareHysteresis(const float* values, std::size_t frames) {
    float total = 0.0f;
    for (std::int64_t slot = 0; slot < slots; ++slot) {
        bool speaking = false;
        float sum = 0.0f;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const float v = values[frame * slots + static_cast<std::size_t>(slot)];
            if (speaking) {
                speaking = v >= 0.5f;
                sum += speaking ? v : 0.0f;
            } else if (v > 0.5f) {
                speaking = true;
                sum += v;
            }
        }
        total += sum;
    }
    return total;
}

void BM_TimelineIngestion(benchmark::State& state) {
    const std::size_t frames = static_cast<std::size_t>(600 * framesPerSecond);
    const auto values = conversation(frames + tentativePerChunk);
    const std::size_t chunkValues = finalizedPerChunk * slots;
    const std::size_t tentativeValues = tentativePerChunk * slots;
    double timelineSeconds = 0.0;
    double baselineSeconds = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::size_t offset = 0; offset + chunkValues <= frames * slots; offset += chunkValues) {
            benchmark::DoNotOptimize(bareHysteresis(values.data() + offset, finalizedPerChunk));
            benchmark::DoNotOptimize(bareHysteresis(values.data() + offset + chunkValues, tentativePerChunk));
        }
        const auto middle = Clock::now();
        DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
        for (std::size_t offset = 0; offset + chunkValues <= frames * slots; offset += chunkValues) {
            const auto finalizedEnd = values.begin() + static_cast<std::ptrdiff_t>(offset + chunkValues);
            auto update = timeline.addPredictions(
                std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(offset), finalizedEnd),
                std::vector<float>(finalizedEnd, finalizedEnd + static_cast<std::ptrdiff_t>(tentativeValues)));
            benchmark::DoNotOptimize(update);
        }
        const auto end = Clock::now();
        baselineSeconds += std::chrono::duration<double>(middle - start).count();
        timelineSeconds += std::chrono::duration<double>(end - middle).count();
    }
    const double iterations = static_cast<double>(state.iterations());
    const double audioSeconds = static_cast<double>(frames) / framesPerSecond;
    state.counters["xRealTime"] = audioSeconds * iterations / timelineSeconds;
    state.counters["nsPerFrameSlot"] = timelineSeconds / iterations / static_cast<double>(frames * slots) * 1e9;
    state.counters["vs_baseline"] = baselineSeconds > 0.0 ? timelineSeconds / baselineSeconds : 0.0;
}

void BM_TakeSnapshot(benchmark::State& state) {
    const std::size_t frames = static_cast<std::size_t>(3600 * framesPerSecond);
    const auto values = conversation(frames + tentativePerChunk);
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    const std::size_t split = frames * slots;
    timeline.addPredictions(std::vector<float>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(split)),
                            std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(split), values.end()));
    const auto finalized = timeline.finalizedPredictions();
    const auto tentative = timeline.tentativePredictions();
    std::size_t segments = 0;
    for (const auto& [slot, speaker] : timeline.speakers()) segments += static_cast<std::size_t>(speaker->segmentCount());

    double snapshotSeconds = 0.0;
    double copySeconds = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        {
            std::vector<float> finalizedCopy(finalized);
            std::vector<float> tentativeCopy(tentative);
            benchmark::DoNotOptimize(finalizedCopy.data());
            benchmark::DoNotOptimize(tentativeCopy.data());
        }
        const auto middle = Clock::now();
        {
            auto snapshot = timeline.takeSnapshot();
            benchmark::DoNotOptimize(snapshot);
        }
        const auto end = Clock::now();
        copySeconds += std::chrono::duration<double>(middle - start).count();
        snapshotSeconds += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["vs_copy"] = copySeconds > 0.0 ? snapshotSeconds / copySeconds : 0.0;
}

}  // namespace

BENCHMARK(BM_TimelineIngestion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeSnapshot)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
