#pragma once
// The compute units of each PocketTTS model. An unset member takes the default of the
// placement when resolved:
//
//     auto units = PocketTtsComputeUnits{.mimiDecoder = coreml::MLComputeUnits::cpuAndGPU};
//     auto settled = units.resolved(PocketTtsModelPlacement::ane);  // flowLM: cpuAndNeuralEngine
//
// A plain value; safe to copy between threads.

#include <cstddef>
#include <optional>
#include <string>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/download/PocketTtsModelPlacement.hpp"

namespace sonwright {

struct PocketTtsComputeUnits {
    // The four settled units the model store loads with; the Mimi encoder is settled when the
    // store loads it.
    struct Resolved {
        coreml::MLComputeUnits conditioner;
        coreml::MLComputeUnits flowLM;
        coreml::MLComputeUnits flowDecoder;
        coreml::MLComputeUnits mimiDecoder;
        bool operator==(const Resolved&) const = default;
    };

    std::optional<coreml::MLComputeUnits> conditioner;
    std::optional<coreml::MLComputeUnits> flowLM;
    std::optional<coreml::MLComputeUnits> flowDecoder;
    std::optional<coreml::MLComputeUnits> mimiDecoder;
    std::optional<coreml::MLComputeUnits> mimiEncoder;

    // Every member unset: each model takes the placement's default.
    static PocketTtsComputeUnits defaultUnits() { return {}; }
    // CPU and GPU for every model but the Mimi decoder, which runs on the CPU only.
    static PocketTtsComputeUnits avoidNeuralEngine();
    // `units` for all five models.
    static PocketTtsComputeUnits uniform(coreml::MLComputeUnits units);

    // Each set member as it is; an unset one defaults to all units, except the flow language
    // model under `ane` (CPU and Neural Engine) and the Mimi decoder (CPU only).
    Resolved resolved(PocketTtsModelPlacement placement) const;

    bool operator==(const PocketTtsComputeUnits&) const = default;
};

// The label of `units` in the family's log lines: "cpuOnly", "cpuAndGPU", "all",
// "cpuAndNeuralEngine", or "unknown(<raw value>)" for any other raw value.
std::string pocketTtsLabel(coreml::MLComputeUnits units);

}  // namespace sonwright

template <>
struct std::hash<sonwright::PocketTtsComputeUnits> {
    std::size_t operator()(const sonwright::PocketTtsComputeUnits& units) const noexcept;
};
