/*
 * Builds stage placements from two patterns, one unit for all seven stages or the Neural Engine
 * with a separate unit for noise and tail, and lets defaultUnits and fromPreset choose among the
 * named results.
 */
#include "sonwright/tts/kokoro/RozuriZivComputeUnits.hpp"

namespace sonwright {
namespace {

using Units = coreml::MLComputeUnits;

// Fills the seven fields by position. An eighth field added to the struct without an eighth value
// here would still compile and keep its default member initializer instead of taking units.
RozuriZivComputeUnits uniform(Units units) { return {units, units, units, units, units, units, units}; }

// Neural Engine everywhere except the noise and tail stages.
RozuriZivComputeUnits aneWithTail(Units tailUnits) {
    auto units = uniform(Units::cpuAndNeuralEngine);
    units.noise = tailUnits;
    units.tail = tailUnits;
    return units;
}

}  // namespace

std::optional<int> RozuriZivComputeUnits::operatingSystemMajorVersion() { return std::nullopt; }

RozuriZivComputeUnits RozuriZivComputeUnits::defaultUnits(std::optional<int> osMajorVersion) {
    // The empty check comes first so that a missing version is never dereferenced: 26 or none
    // gives aneTailGpu, 27 gives aneTailCpu.
    return osMajorVersion && *osMajorVersion >= 27 ? aneTailCpu() : aneTailGpu();
}

RozuriZivComputeUnits RozuriZivComputeUnits::cpuAndGpu() { return uniform(Units::cpuAndGPU); }
RozuriZivComputeUnits RozuriZivComputeUnits::allAne() { return uniform(Units::cpuAndNeuralEngine); }
RozuriZivComputeUnits RozuriZivComputeUnits::cpuOnly() { return uniform(Units::cpuOnly); }
RozuriZivComputeUnits RozuriZivComputeUnits::aneTailGpu() { return aneWithTail(Units::cpuAndGPU); }
RozuriZivComputeUnits RozuriZivComputeUnits::aneTailCpu() { return aneWithTail(Units::cpuOnly); }

RozuriZivComputeUnits RozuriZivComputeUnits::fromPreset(TtsComputeUnitPreset preset,
                                                        std::optional<int> osMajorVersion) {
    switch (preset) {
        case TtsComputeUnitPreset::defaultPreset: return defaultUnits(osMajorVersion);
        case TtsComputeUnitPreset::allAne: return allAne();
        case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
        case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
        case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
    }
    // Reached only for a value that matches no case above.
    return defaultUnits(osMajorVersion);
}

}  // namespace sonwright
