#pragma once
// Which processors a model may run on. This runtime computes everything on the CPU; the
// choice sets the precision: where the Neural Engine or the GPU is allowed (every value but
// cpuOnly), operations the program declares float16 run their matrix products in bfloat16
// with float32 accumulation, as that hardware computes them in 16 bits. cpuOnly computes
// everything in float32.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace coreml {

enum class MLComputeUnits : std::int32_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

inline constexpr std::array<MLComputeUnits, 4> allComputeUnits = {
    MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU, MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine};

constexpr std::int32_t rawValue(MLComputeUnits units) { return static_cast<std::int32_t>(units); }

constexpr std::optional<MLComputeUnits> computeUnitsFromRawValue(std::int32_t raw) {
    for (auto units : allComputeUnits) {
        if (rawValue(units) == raw) return units;
    }
    return std::nullopt;
}

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
constexpr std::string_view computeUnitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "all";
}

}  // namespace coreml
