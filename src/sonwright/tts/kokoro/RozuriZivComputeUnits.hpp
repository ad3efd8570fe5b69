#pragma once
// Which processors each of the seven Kokoro stages may run on. The model store puts each
// field into the configuration it loads that stage with; here every choice is recorded and
// the runtime computes on the CPU. A plain value; any thread.
//
//     auto units = RozuriZivComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly);
//     units.tail = coreml::MLComputeUnits::cpuAndGPU;

#include <optional>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/tts/shared/TtsComputeUnitPreset.hpp"

namespace sonwright {

struct RozuriZivComputeUnits {
    using Units = coreml::MLComputeUnits;

    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::cpuAndNeuralEngine;
    Units noise = Units::cpuAndGPU;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::cpuAndGPU;

    bool operator==(const RozuriZivComputeUnits&) const = default;

    // The operating system's major version the default placement depends on. This platform
    // reports none, which places the default like an older system (aneTailGpu).
    static std::optional<int> operatingSystemMajorVersion();

    // Neural Engine for every stage but noise and tail, which take the GPU below major
    // version 27 (or with no version known) and the CPU alone from 27 on. Evaluated anew on
    // each call; tests pass a version.
    static RozuriZivComputeUnits defaultUnits(std::optional<int> osMajorVersion = operatingSystemMajorVersion());
    static RozuriZivComputeUnits cpuAndGpu();
    static RozuriZivComputeUnits allAne();
    static RozuriZivComputeUnits cpuOnly();
    static RozuriZivComputeUnits aneTailGpu();
    static RozuriZivComputeUnits aneTailCpu();

    // The shared synthesis preset's Kokoro placement: defaultPreset → defaultUnits(version),
    // and each other case to the preset of its name. No shared preset gives aneTailCpu.
    static RozuriZivComputeUnits fromPreset(TtsComputeUnitPreset preset,
                                            std::optional<int> osMajorVersion = operatingSystemMajorVersion());
};

}  // namespace sonwright
