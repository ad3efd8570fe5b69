/*
 * Translates compute-unit presets between enum values, two spellings and the units a model runs
 * on. rawValue and cliValue turn a preset into text, one camel-cased and one hyphenated. The way
 * back differs: raw text is compared with what rawValue gives, while command-line text is
 * lower-cased and looked up in a table that also holds aliases.
 */
#include "sonwright/tts/shared/TtsComputeUnitPreset.hpp"

#include <string>

#include "sonwright/shared/UnicodeCharacter.hpp"

namespace sonwright {

namespace {

// Spellings have to be lower-case, since the lookup compares them with lowered input. Empty places
// are padding.
struct CliForms {
    TtsComputeUnitPreset preset;
    std::array<std::string_view, 3> forms;
};

// Checked in this order; the first match wins.
constexpr std::array<CliForms, 5> cliForms{{
    {TtsComputeUnitPreset::defaultPreset, {"default", "", ""}},
    {TtsComputeUnitPreset::allAne, {"all-ane", "ane", "neural-engine"}},
    {TtsComputeUnitPreset::cpuAndGpu, {"cpu-and-gpu", "cpuandgpu", "gpu"}},
    {TtsComputeUnitPreset::cpuOnly, {"cpu-only", "cpu", "cpuonly"}},
    {TtsComputeUnitPreset::aneTailGpu, {"ane-tail-gpu", "anetailgpu", "m5"}},
}};

}  // namespace

std::string_view rawValue(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::defaultPreset: return "default";
        case TtsComputeUnitPreset::allAne: return "allAne";
        case TtsComputeUnitPreset::cpuAndGpu: return "cpuAndGpu";
        case TtsComputeUnitPreset::cpuOnly: return "cpuOnly";
        case TtsComputeUnitPreset::aneTailGpu: return "aneTailGpu";
    }
    // Reached when the value is none of the enumerators, such as a cast integer.
    return "default";
}

// Each result is also a spelling in cliForms, so it reads back to the same preset; change the two
// together.
std::string_view cliValue(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::defaultPreset: return "default";
        case TtsComputeUnitPreset::allAne: return "all-ane";
        case TtsComputeUnitPreset::cpuAndGpu: return "cpu-and-gpu";
        case TtsComputeUnitPreset::cpuOnly: return "cpu-only";
        case TtsComputeUnitPreset::aneTailGpu: return "ane-tail-gpu";
    }
    return "default";
}

std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::allAne: return coreml::MLComputeUnits::cpuAndNeuralEngine;
        case TtsComputeUnitPreset::cpuAndGpu: return coreml::MLComputeUnits::cpuAndGPU;
        case TtsComputeUnitPreset::cpuOnly: return coreml::MLComputeUnits::cpuOnly;
        case TtsComputeUnitPreset::defaultPreset:
        case TtsComputeUnitPreset::aneTailGpu: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view text) {
    for (auto preset : allTtsComputeUnitPresets) {
        // Comparing through rawValue keeps both directions in step. Case counts here: "allane"
        // gives nullopt.
        if (rawValue(preset) == text) return preset;
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text) {
    const std::string lowered = UnicodeCharacter::lowercased(text);
    for (const auto& entry : cliForms) {
        for (auto form : entry.forms) {
            // Padding is skipped so that empty text cannot match it. "M5" is lowered to "m5" and
            // gives aneTailGpu.
            if (!form.empty() && form == lowered) return entry.preset;
        }
    }
    return std::nullopt;
}

}  // namespace sonwright
