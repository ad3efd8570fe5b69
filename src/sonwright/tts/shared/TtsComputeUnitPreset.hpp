#pragma once
// Named choices of compute units a caller can give by name, on a command line or in a setting.
//
// Three presets put every model of a synthesis family on the same units (uniformUnits); the
// other two leave the choice per model to the family that reads the preset. Plain constant
// data; any thread.
//
//     auto preset = sonwright::ttsComputeUnitPresetFromCliValue(argument);  // "cpu", "M5", …
//     if (!preset) usage("unknown compute-unit preset");

#include <array>
#include <optional>
#include <string_view>

#include "coreml/MLComputeUnits.hpp"

namespace sonwright {

enum class TtsComputeUnitPreset {
    defaultPreset,  // each family's own default per model
    allAne,
    cpuAndGpu,
    cpuOnly,
    aneTailGpu,     // Neural Engine for the main models, GPU for the tail models, as the family decides
};

// Every case in declaration order.
inline constexpr std::array<TtsComputeUnitPreset, 5> allTtsComputeUnitPresets{
    TtsComputeUnitPreset::defaultPreset, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu,
};

// "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu".
std::string_view rawValue(TtsComputeUnitPreset preset);
// The command-line form: "default", "all-ane", "cpu-and-gpu", "cpu-only", "ane-tail-gpu".
std::string_view cliValue(TtsComputeUnitPreset preset);
// The units every model runs on: cpuAndNeuralEngine, cpuAndGPU or cpuOnly for the three
// uniform presets; nullopt for defaultPreset and aneTailGpu, which the family resolves per model.
std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

// The preset whose raw value is exactly `text`; nullopt for any other text.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view text);
// The preset a user named: `text` is lower-cased (full Unicode lower-casing, nothing trimmed)
// and matched against the command-line forms and their aliases ("cpu", "gpu", "ane",
// "neural-engine", "m5", …); nullopt when none matches.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text);

}  // namespace sonwright
