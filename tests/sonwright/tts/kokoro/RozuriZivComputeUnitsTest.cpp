/*
 * Checks which compute units each model stage is assigned, both by the platform version and by the
 * shared presets. The version is passed in as a number, so both sides of the switch at 27 can be
 * tested on any machine. The named placements serve as expected values, and a few of their fields
 * are checked directly so that the comparisons rest on something concrete.
 */
#include <gtest/gtest.h>

#include "sonwright/tts/kokoro/RozuriZivComputeUnits.hpp"

namespace sonwright {
namespace {

using Units = coreml::MLComputeUnits;

TEST(RozuriZivComputeUnits, DefaultMovesNoiseAndTailToTheCpuFromVersion27) {
    EXPECT_EQ(RozuriZivComputeUnits::defaultUnits(26), RozuriZivComputeUnits::aneTailGpu());
    EXPECT_EQ(RozuriZivComputeUnits::defaultUnits(27), RozuriZivComputeUnits::aneTailCpu());
    EXPECT_EQ(RozuriZivComputeUnits::defaultUnits(28), RozuriZivComputeUnits::aneTailCpu());
    // This platform reports no version: the older placement.
    EXPECT_EQ(RozuriZivComputeUnits::operatingSystemMajorVersion(), std::nullopt);
    EXPECT_EQ(RozuriZivComputeUnits::defaultUnits(), RozuriZivComputeUnits::aneTailGpu());
    EXPECT_EQ(RozuriZivComputeUnits{}, RozuriZivComputeUnits::aneTailGpu());

    const auto tailCpu = RozuriZivComputeUnits::aneTailCpu();
    EXPECT_EQ(tailCpu.noise, Units::cpuOnly);
    EXPECT_EQ(tailCpu.tail, Units::cpuOnly);
    // The other five stages stay on the neural engine; only noise and tail move.
    for (const auto units : {tailCpu.albert, tailCpu.postAlbert, tailCpu.alignment, tailCpu.prosody, tailCpu.vocoder}) {
        EXPECT_EQ(units, Units::cpuAndNeuralEngine);
    }
}

TEST(RozuriZivComputeUnits, SharedPresetsMapToTheirKokoroPlacement) {
    const RozuriZivComputeUnits uniformGpu{Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU,
                                           Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU};
    EXPECT_EQ(RozuriZivComputeUnits::cpuAndGpu(), uniformGpu);
    // The version matters for the default preset alone. A placement asked for by name is kept, so
    // aneTailGpu still means the GPU tail at 28, where the default would have moved it to the CPU.
    const struct {
        TtsComputeUnitPreset preset;
        std::optional<int> version;
        RozuriZivComputeUnits expected;
    } cases[] = {
        {TtsComputeUnitPreset::defaultPreset, 26, RozuriZivComputeUnits::aneTailGpu()},
        {TtsComputeUnitPreset::defaultPreset, 27, RozuriZivComputeUnits::aneTailCpu()},
        {TtsComputeUnitPreset::allAne, 27, RozuriZivComputeUnits::allAne()},
        {TtsComputeUnitPreset::cpuAndGpu, 27, RozuriZivComputeUnits::cpuAndGpu()},
        {TtsComputeUnitPreset::cpuOnly, 26, RozuriZivComputeUnits::cpuOnly()},
        {TtsComputeUnitPreset::aneTailGpu, 26, RozuriZivComputeUnits::aneTailGpu()},
        {TtsComputeUnitPreset::aneTailGpu, 28, RozuriZivComputeUnits::aneTailGpu()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RozuriZivComputeUnits::fromPreset(c.preset, c.version), c.expected) << rawValue(c.preset);
    }
    // Without a version argument the platform's own is used, which is absent here.
    EXPECT_EQ(RozuriZivComputeUnits::fromPreset(TtsComputeUnitPreset::defaultPreset), RozuriZivComputeUnits::aneTailGpu());
    EXPECT_EQ(RozuriZivComputeUnits::cpuOnly().albert, Units::cpuOnly);
}

TEST(RozuriZivComputeUnits, ChangingOneFieldBreaksEquality) {
    auto changed = RozuriZivComputeUnits::allAne();
    changed.vocoder = Units::cpuOnly;
    EXPECT_NE(changed, RozuriZivComputeUnits::allAne());
    // Putting the old value back must restore equality, which also shows that allAne runs the
    // vocoder on cpuAndNeuralEngine.
    changed.vocoder = Units::cpuAndNeuralEngine;
    EXPECT_EQ(changed, RozuriZivComputeUnits::allAne());
    changed.tail = Units::all;
    EXPECT_NE(changed, RozuriZivComputeUnits::allAne());
}

}  // namespace
}  // namespace sonwright
