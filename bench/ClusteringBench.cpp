// How the offline clustering's exact solvers grow with their input, in the same run.
//
//  BM_CentroidLinkage   the centroid linkage of n = 1,000, 2,000 and 4,000 random points of
//                       256 dimensions: seconds per call, the growth of the time per doubling
//                       of n (a method whose time grows with n³ gives 8), and the peak bytes
//                       it allocates per point (a distance matrix would need 4·n bytes per
//                       point; the vector method keeps one centroid per point).
//  BM_Hungarian         HungarianAssignment::solve on random 250 × 250, 500 × 500 and
//                       1,000 × 1,000 integer costs: time growth per doubling (8 for n³).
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

#include "fastcluster/fastcluster.h"
#include "sonwright/diarizer/core/HungarianAssignment.hpp"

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

BENCHMARK(BM_CentroidLinkage)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Hungarian)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* memory) noexcept { released(memory); }
void operator delete[](void* memory) noexcept { released(memory); }
void operator delete(void* memory, std::size_t) noexcept { released(memory); }
void operator delete[](void* memory, std::size_t) noexcept { released(memory); }

BENCHMARK_MAIN();
