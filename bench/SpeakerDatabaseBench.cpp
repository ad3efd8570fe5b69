// Cost of online speaker assignment.
//
//  BM_AssignSpeaker/speakers   one SpeakerManager::assignSpeaker call against a database of
//                      `speakers` random unit embeddings of 256 values. The embedding lies at
//                      a cosine distance of about 0.7 from one speaker (between the refining and
//                      the joining threshold), so each call compares it with every speaker and
//                      then only lengthens that speaker. In the same iteration the baseline runs
//                      a bare loop of one dot product and two sums of squares over the same
//                      number of contiguous 256-value vectors. Counters: `nsPerSpeaker` (call
//                      time per compared speaker) and `vs_baseline` (call time over loop time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "sonwright/diarizer/clustering/SpeakerManager.hpp"
#include "sonwright/diarizer/core/VDSPOperations.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sonwright::SpeakerManager;
using sonwright::VDSPOperations;

constexpr std::size_t dimension = SpeakerManager::embeddingSize;

std::vector<float> randomUnit(std::mt19937& random) {
    std::normal_distribution<float> normal;
    std::vector<float> values(dimension);
    for (auto& value : values) value = normal(random);
    return VDSPOperations::l2Normalize(values);
}

// The plain measure the database's comparison is held against.
float bareDistanceLoop(const std::vector<std::vector<float>>& speakers, const std::vector<float>& query) {
    float total = 0.0f;
    for (const auto& speaker : speakers) {
        float dot = 0.0f;
        float squaresA = 0.0f;
        float squaresB = 0.0f;
        for (std::size_t i = 0; i < dimension; ++i) {
            dot += query[i] * speaker[i];
            squaresA += query[i] * query[i];
            squaresB += speaker[i] * speaker[i];
        }
        total += dot / (std::sqrt(squaresA) * std::sqrt(squaresB));
    }
    return total;
}

void BM_AssignSpeaker(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::mt19937 random(2024);
    SpeakerManager database({.speakerThreshold = 0.84f,
                             .embeddingThreshold = 0.56f,
                             .minSpeechDuration = 1.0f,
                             .minEmbeddingUpdateDuration = 2.0f});
    std::vector<std::vector<float>> speakers;
    for (std::size_t i = 0; i < count; ++i) {
        speakers.push_back(randomUnit(random));
        database.upsertSpeaker({.id = std::to_string(i + 1), .currentEmbedding = speakers.back()});
    }
    // 0.3 along speaker 1 and the rest along a random direction: a distance of about 0.7.
    const auto direction = randomUnit(random);
    std::vector<float> query(dimension);
    for (std::size_t i = 0; i < dimension; ++i) query[i] = 0.3f * speakers[0][i] + 0.954f * direction[i];

    double assignSeconds = 0.0;
    double baselineSeconds = 0.0;
    bool joined = true;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(bareDistanceLoop(speakers, query));
        const auto middle = Clock::now();
        const auto speaker = database.assignSpeaker(query, 0.5f);
        const auto end = Clock::now();
        joined = joined && speaker && speaker->id() == "1";
        benchmark::DoNotOptimize(speaker);
        baselineSeconds += std::chrono::duration<double>(middle - start).count();
        assignSeconds += std::chrono::duration<double>(end - middle).count();
    }
    if (!joined) state.SkipWithError("the embedding did not join speaker 1");
    const double calls = static_cast<double>(state.iterations());
    state.counters["nsPerSpeaker"] = assignSeconds / calls / static_cast<double>(count) * 1e9;
    state.counters["vs_baseline"] = baselineSeconds > 0.0 ? assignSeconds / baselineSeconds : 0.0;
}

}  // namespace

BENCHMARK(BM_AssignSpeaker)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
