#pragma once
// Per-call times of a measured body against a baseline body, measured in alternating blocks
// so that load changes on the machine hit both alike: the mean over all blocks and the
// fastest block of each side.
//
//     PairedTimes times(100, 10, [&](int) { manager.process(chunk); }, [&](int) { model->prediction(inputs); });
//     times.report(state);   // timeVsBaseline, fastestVsBaseline

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace benchsupport {

template <typename Body>
double secondsPer(int calls, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) body(i);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

struct PairedTimes {
    double measured = 0, baseline = 0, fastestMeasured = 1e9, fastestBaseline = 1e9;

    template <typename Measured, typename Baseline>
    PairedTimes(int blocks, int callsPerBlock, Measured measuredBody, Baseline baselineBody) {
        for (int block = 0; block < blocks; ++block) {
            const double b = secondsPer(callsPerBlock, baselineBody);
            const double m = secondsPer(callsPerBlock, measuredBody);
            baseline += b / blocks;
            measured += m / blocks;
            fastestBaseline = std::min(fastestBaseline, b);
            fastestMeasured = std::min(fastestMeasured, m);
        }
    }

    void report(benchmark::State& state) const {
        state.counters["timeVsBaseline"] = measured / baseline;
        state.counters["fastestVsBaseline"] = fastestMeasured / fastestBaseline;
    }
};

}  // namespace benchsupport
