/*
 * Pins the text forms of the compute unit presets. Each has a raw value, matched exactly, and a
 * command-line form, matched without regard to case and with some aliases. The first test goes
 * through one table in both directions, from preset to text and back; the others cover aliases and
 * text that must be refused with nullopt.
 */
#include "sonwright/tts/shared/TtsComputeUnitPreset.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using coreml::MLComputeUnits;
using sonwright::TtsComputeUnitPreset;

TEST(TtsComputeUnitPreset, NamesEachPresetByRawValueCommandLineFormAndUnits) {
    const struct {
        TtsComputeUnitPreset preset;
        const char* raw;
        const char* cli;
        // Empty where uniformUnits has no single answer, as for default and aneTailGpu.
        std::optional<MLComputeUnits> units;
    } cases[] = {
        {TtsComputeUnitPreset::defaultPreset, "default", "default", std::nullopt},
        {TtsComputeUnitPreset::allAne, "allAne", "all-ane", MLComputeUnits::cpuAndNeuralEngine},
        {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", MLComputeUnits::cpuAndGPU},
        {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only", MLComputeUnits::cpuOnly},
        {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    // The table must list the presets in the order of allTtsComputeUnitPresets, since one index
    // reads both. The assert ends the test before that index can run past the end.
    ASSERT_EQ(sonwright::allTtsComputeUnitPresets.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(sonwright::allTtsComputeUnitPresets[i], c.preset);
        EXPECT_EQ(sonwright::rawValue(c.preset), c.raw);
        EXPECT_EQ(sonwright::cliValue(c.preset), c.cli);
        EXPECT_EQ(sonwright::uniformUnits(c.preset), c.units);
        EXPECT_EQ(sonwright::ttsComputeUnitPresetFromRawValue(c.raw), c.preset);
        EXPECT_EQ(sonwright::ttsComputeUnitPresetFromCliValue(c.cli), c.preset);
    }
}

TEST(TtsComputeUnitPreset, ReadsWhatAUserTypesCaseInsensitivelyWithoutTrimming) {
    // Spellings without hyphens work for cpuonly, cpuandgpu and anetailgpu, but not for allane.
    // The last literal is split after \xFF because a c right behind it would be read as another
    // hex digit.
    const struct {
        std::string text;
        std::optional<TtsComputeUnitPreset> preset;
    } cases[] = {
        {"CPU", TtsComputeUnitPreset::cpuOnly},
        {"cpuonly", TtsComputeUnitPreset::cpuOnly},
        {"GPU", TtsComputeUnitPreset::cpuAndGpu},
        {"CpuAndGpu", TtsComputeUnitPreset::cpuAndGpu},
        {"M5", TtsComputeUnitPreset::aneTailGpu},
        {"AneTailGpu", TtsComputeUnitPreset::aneTailGpu},
        {"Neural-Engine", TtsComputeUnitPreset::allAne},
        {"ANE", TtsComputeUnitPreset::allAne},
        {"DEFAULT", TtsComputeUnitPreset::defaultPreset},
        {" cpu", std::nullopt},
        {"cpu\n", std::nullopt},
        {"allAne", std::nullopt},  // a raw value is not a command-line form
        {"", std::nullopt},
        {"\xFF" "cpu", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sonwright::ttsComputeUnitPresetFromCliValue(c.text), c.preset);
    }
}

TEST(TtsComputeUnitPreset, MatchesRawValuesExactly) {
    EXPECT_EQ(sonwright::ttsComputeUnitPresetFromRawValue("allAne"), TtsComputeUnitPreset::allAne);
    // all-ane is the command-line form; the next three differ from a raw value only in case or by
    // a trailing space.
    for (const char* text : {"all-ane", "allane", "AllAne", "default ", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(sonwright::ttsComputeUnitPresetFromRawValue(text), std::nullopt);
    }
}

}  // namespace
