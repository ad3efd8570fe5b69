// How the offline clustering's exact solvers grow with their input, in the same run.
//
//  BM_CentroidLinkage   the centroid linkage of n = 1,000, 2,000 and 4,000 random points of
//                       256 dimensions: seconds per call, the growth of the time per doubling
//                       of n (a method whose time grows with n³ gives 8), and the peak bytes
//                       it allocates per point (a distance matrix would need 4·n bytes per
//                       point; the vector method keeps one centroid per point).
//  BM_Hungarian         HungarianAssignment::solve on random 250 × 250, 500 × 500 and
//                       1,000 × 1,000 integer costs: time growth per doubling (8 for n³).
//  BM_VBxIteration      one VBx iteration on T = 2,000 rows of D = 128 features with S = 20
//                       speakers, against its two products (4·T·S·D operations) as bare
//                       cblas_dgemm calls of the same sizes in the same run (1 = the iteration
//                       costs no more than its products); fastest of five runs each.
//  BM_Reconstruction    OfflineReconstruction::buildSegments over one hour of 10-second windows
//                       every 2 s (589 frames each, about 17 ms per frame) with 10 speakers:
//                       the wall time as a multiple of real time.
//
// Pin the process to one core (taskset -c N).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include <cblas.h>

#include "fastcluster/fastcluster.h"
#include "sonwright/diarizer/core/HungarianAssignment.hpp"
#include "sonwright/diarizer/offline/OfflineReconstruction.hpp"
#include "sonwright/diarizer/offline/VBxClustering.hpp"
#include "support/FunctionModel.hpp"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* counted(std::size_t size) {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    const auto now = liveBytes.fetch_add(malloc_usable_size(memory)) + malloc_usable_size(memory);
    auto peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return memory;
}

void released(void* memory) {
    if (memory == nullptr) return;
    liveBytes.fetch_sub(malloc_usable_size(memory));
    std::free(memory);
}

double secondsOf(const auto& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<double> randomPoints(std::size_t n, std::size_t dim) {
    std::mt19937_64 random(n);
    std::normal_distribution<double> normal;
    std::vector<double> points(n * dim);
    for (auto& value : points) value = normal(random);
    return points;
}

void BM_CentroidLinkage(benchmark::State& state) {
    constexpr std::size_t dim = 256;
    std::vector<double> seconds;
    std::vector<double> bytesPerPoint;
    for (auto _ : state) {
        for (std::size_t n : {1000, 2000, 4000}) {
            const auto points = randomPoints(n, dim);
            std::vector<double> linkage(4 * (n - 1));
            const auto before = liveBytes.load();
            peakBytes = before;
            seconds.push_back(secondsOf([&] {
                benchmark::DoNotOptimize(fastcluster_compute_centroid_linkage(points.data(), n, dim, linkage.data(), linkage.size()));
            }));
            bytesPerPoint.push_back(static_cast<double>(peakBytes.load() - before) / static_cast<double>(n));
        }
    }
    state.counters["s1000"] = seconds[0];
    state.counters["s2000"] = seconds[1];
    state.counters["s4000"] = seconds[2];
    state.counters["growthPerDoubling"] = std::sqrt(seconds[2] / seconds[0]);
    state.counters["bytesPerPoint4000"] = bytesPerPoint[2];
    state.counters["bytesPerPoint1000"] = bytesPerPoint[0];
}

void BM_Hungarian(benchmark::State& state) {
    std::vector<double> seconds;
    for (auto _ : state) {
        for (std::int64_t n : {250, 500, 1000}) {
            std::mt19937_64 random(static_cast<std::uint64_t>(n));
            std::uniform_int_distribution<std::int64_t> value(0, 1'000'000);
            std::vector<std::int64_t> costs(static_cast<std::size_t>(n * n));
            for (auto& cost : costs) cost = value(random);
            seconds.push_back(secondsOf([&] { benchmark::DoNotOptimize(sonwright::HungarianAssignment::solve(costs, n)); }));
        }
    }
    state.counters["s250"] = seconds[0];
    state.counters["s500"] = seconds[1];
    state.counters["s1000"] = seconds[2];
    state.counters["growthPerDoubling"] = std::sqrt(seconds[2] / seconds[0]);
}

void BM_VBxIteration(benchmark::State& state) {
    constexpr std::int64_t T = 2000, D = 128, S = 20;
    std::mt19937_64 random(5);
    std::normal_distribution<double> normal;
    std::vector<double> features(T * D);
    for (auto& value : features) value = normal(random);
    std::vector<double> gamma(T * S, 0.0);
    for (std::int64_t t = 0; t < T; ++t) gamma[static_cast<std::size_t>(t * S + t % S)] = 1.0;
    const sonwright::VBxClustering vbx{sonwright::OfflineDiarizerConfig::defaultConfig(),
                                       sonwright::PLDATransform(testsupport::makeFunctionModel({}, {}), {})};
    std::vector<double> phi(D, 1.0);
    // The bare rate: the two products of an iteration with plain cblas_dgemm.
    std::vector<double> alpha(S * D), logp(T * S);
    const auto products = [&] {
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, S, D, T, 1.0, gamma.data(), S, features.data(), D, 0.0, alpha.data(), D);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, S, D, 1.0, features.data(), D, alpha.data(), D, 0.0, logp.data(), S);
    };
    products();
    double iteration = 0.0;
    double bare = 0.0;
    for (auto _ : state) {
        constexpr int repeats = 20;
        bare = 1e9;
        for (int block = 0; block < 5; ++block) {
            bare = std::min(bare, secondsOf([&] { for (int i = 0; i < repeats; ++i) products(); }) / repeats);
        }
        // Twenty-one iterations less one, the fastest of five runs each: the set-up of a run
        // is left out (a tolerance of 0 runs every iteration).
        const auto fastest = [&](std::int64_t iterations) {
            double best = 1e9;
            for (int i = 0; i < 5; ++i) {
                best = std::min(best, secondsOf([&] {
                    benchmark::DoNotOptimize(vbx.runVBx(features, T, D, phi, gamma, S, iterations, 0.0, 0.07, 0.8, 7.0));
                }));
            }
            return best;
        };
        const double one = fastest(1);
        const double two = one + (fastest(21) - one) / 20.0;
        iteration = std::max(two - one, 1e-9);
    }
    state.counters["msPerIteration"] = iteration * 1e3;
    state.counters["bareProductsMs"] = bare * 1e3;
    state.counters["iterationVsProducts"] = iteration / bare;
}

void BM_Reconstruction(benchmark::State& state) {
    constexpr std::int64_t windows = 1800, frames = 589, speakers = 10;
    sonwright::SegmentationOutput segmentation;
    segmentation.numChunks = windows;
    segmentation.numFrames = frames;
    segmentation.numSpeakers = 3;
    segmentation.frameDuration = 10.0 / frames;
    std::vector<std::vector<std::int64_t>> clusters;
    std::mt19937_64 random(9);
    for (std::int64_t w = 0; w < windows; ++w) {
        segmentation.chunkOffsets.push_back(2.0 * static_cast<double>(w));
        std::vector<std::vector<float>> weights(frames, std::vector<float>(3, 0.0f));
        for (std::int64_t f = 0; f < frames; ++f) weights[static_cast<std::size_t>(f)][static_cast<std::size_t>((f / 150) % 3)] = 1.0f;
        segmentation.speakerWeights.push_back(std::move(weights));
        clusters.push_back({static_cast<std::int64_t>(random() % speakers), static_cast<std::int64_t>(random() % speakers),
                            static_cast<std::int64_t>(random() % speakers)});
    }
    const std::vector<std::vector<double>> centroids(speakers, std::vector<double>(256, 0.5));
    const sonwright::OfflineReconstruction reconstruction{sonwright::OfflineDiarizerConfig::defaultConfig()};
    double seconds = 0.0;
    std::size_t segments = 0;
    for (auto _ : state) {
        seconds = secondsOf([&] { segments = reconstruction.buildSegments(segmentation, clusters, centroids).size(); });
    }
    state.counters["seconds"] = seconds;
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["xRealTime"] = 3600.0 / seconds;
}

BENCHMARK(BM_CentroidLinkage)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Hungarian)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_VBxIteration)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Reconstruction)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* memory) noexcept { released(memory); }
void operator delete[](void* memory) noexcept { released(memory); }
void operator delete(void* memory, std::size_t) noexcept { released(memory); }
void operator delete[](void* memory, std::size_t) noexcept { released(memory); }

BENCHMARK_MAIN();
