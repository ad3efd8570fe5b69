/*
 * Chooses the hardware each PocketTTS model may run on. Callers take a preset or set single
 * members, and resolved() fills the gaps from the placement, with a member the caller set winning
 * over the default. The hash reads the same five members that equality compares, so equal values
 * hash alike and can serve as keys.
 */
#include "sonwright/tts/pockettts/PocketTtsComputeUnits.hpp"

#include <functional>

namespace sonwright {

using coreml::MLComputeUnits;

PocketTtsComputeUnits PocketTtsComputeUnits::avoidNeuralEngine() {
    return {.conditioner = MLComputeUnits::cpuAndGPU,
            .flowLM = MLComputeUnits::cpuAndGPU,
            .flowDecoder = MLComputeUnits::cpuAndGPU,
            .mimiDecoder = MLComputeUnits::cpuOnly,
            .mimiEncoder = MLComputeUnits::cpuAndGPU};
}

PocketTtsComputeUnits PocketTtsComputeUnits::uniform(MLComputeUnits units) {
    return {.conditioner = units, .flowLM = units, .flowDecoder = units, .mimiDecoder = units, .mimiEncoder = units};
}

PocketTtsComputeUnits::Resolved PocketTtsComputeUnits::resolved(PocketTtsModelPlacement placement) const {
    const MLComputeUnits flowLMDefault =
        placement == PocketTtsModelPlacement::ane ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return {.conditioner = conditioner.value_or(MLComputeUnits::all),
            .flowLM = flowLM.value_or(flowLMDefault),
            .flowDecoder = flowDecoder.value_or(MLComputeUnits::all),
            .mimiDecoder = mimiDecoder.value_or(MLComputeUnits::cpuOnly)};
}

std::string pocketTtsLabel(MLComputeUnits units) {
    // An enum can hold a raw value that has no enumerator, so the value is looked up before its
    // name is asked for; 99 would give "unknown(99)".
    if (coreml::computeUnitsFromRawValue(coreml::rawValue(units))) return std::string(coreml::computeUnitsName(units));
    return "unknown(" + std::to_string(coreml::rawValue(units)) + ")";
}

}  // namespace sonwright

std::size_t std::hash<sonwright::PocketTtsComputeUnits>::operator()(
    const sonwright::PocketTtsComputeUnits& units) const noexcept {
    std::size_t seed = 0;
    // The running seed is mixed in at each step, so the member's place counts too, not just the
    // set of units.
    for (const auto& member :
         {units.conditioner, units.flowLM, units.flowDecoder, units.mimiDecoder, units.mimiEncoder}) {
        // An unset member hashes apart from every raw value.
        const std::size_t value = member ? static_cast<std::size_t>(coreml::rawValue(*member)) + 1 : 0;
        seed ^= std::hash<std::size_t>()(value) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
