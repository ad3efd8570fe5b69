/*
 * Checks how PocketTtsComputeUnits turns optional settings per model into concrete units. A field
 * left unset takes the default of the placement passed to resolved(), and a field that is set
 * keeps its value under every placement. Equality and hashing must tell the fields apart so that a
 * configuration can serve as a key in an unordered set, and the labels must cope with values
 * outside the enumeration.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "sonwright/tts/pockettts/PocketTtsComputeUnits.hpp"

namespace sonwright {
namespace {

using coreml::MLComputeUnits;
using Resolved = PocketTtsComputeUnits::Resolved;

TEST(PocketTtsComputeUnits, DefaultsFollowThePlacement) {
    // Only the ane placement moves a model, the second one, to the neural engine. The gpu and
    // aneState rows are equal on purpose, and the last model stays on the CPU in all three.
    const struct {
        PocketTtsModelPlacement placement;
        Resolved expected;
    } cases[] = {
        {PocketTtsModelPlacement::gpu,
         {MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::cpuOnly}},
        {PocketTtsModelPlacement::ane,
         {MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::all, MLComputeUnits::cpuOnly}},
        {PocketTtsModelPlacement::aneState,
         {MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::cpuOnly}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PocketTtsComputeUnits::defaultUnits().resolved(c.placement), c.expected) << rawValue(c.placement);
    }
}

TEST(PocketTtsComputeUnits, AUnitSetExplicitlyWinsOverThePlacement) {
    const Resolved cpuOnly{MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly,
                           MLComputeUnits::cpuOnly};
    const Resolved avoiding{MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
                            MLComputeUnits::cpuOnly};
    for (auto placement : allPocketTtsModelPlacements) {
        EXPECT_EQ(PocketTtsComputeUnits::uniform(MLComputeUnits::cpuOnly).resolved(placement), cpuOnly);
        EXPECT_EQ(PocketTtsComputeUnits::avoidNeuralEngine().resolved(placement), avoiding);
    }
    // Under ane the second model would default to the neural engine, so this shows one field
    // overridden while the others still follow the placement.
    const auto oneSet = PocketTtsComputeUnits{.flowLM = MLComputeUnits::cpuAndGPU}.resolved(PocketTtsModelPlacement::ane);
    EXPECT_EQ(oneSet.flowLM, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(oneSet.mimiDecoder, MLComputeUnits::cpuOnly);
    // Read from the settings themselves, as resolved() is not involved in this check.
    EXPECT_EQ(PocketTtsComputeUnits::avoidNeuralEngine().mimiEncoder, MLComputeUnits::cpuAndGPU);
}

TEST(PocketTtsComputeUnits, EqualityAndHashingGoFieldByField) {
    const PocketTtsComputeUnits encoderOnCpu{.mimiEncoder = MLComputeUnits::cpuOnly};
    // Same value as above in another field, so a comparison or hash that ignored the position of a
    // field would confuse the two.
    const PocketTtsComputeUnits conditionerOnCpu{.conditioner = MLComputeUnits::cpuOnly};
    EXPECT_NE(encoderOnCpu, conditionerOnCpu);
    EXPECT_NE(encoderOnCpu, PocketTtsComputeUnits::defaultUnits());
    EXPECT_EQ(encoderOnCpu, PocketTtsComputeUnits{.mimiEncoder = MLComputeUnits::cpuOnly});
    const std::unordered_set<PocketTtsComputeUnits> set{encoderOnCpu, conditionerOnCpu,
                                                        PocketTtsComputeUnits::defaultUnits(),
                                                        PocketTtsComputeUnits{.mimiEncoder = MLComputeUnits::cpuOnly}};
    // Four values go in and the last equals the first, so three remain.
    EXPECT_EQ(set.size(), 3U);
}

TEST(PocketTtsComputeUnits, LabelsNameEveryRawValue) {
    EXPECT_EQ(pocketTtsLabel(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(pocketTtsLabel(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
    EXPECT_EQ(pocketTtsLabel(MLComputeUnits::all), "all");
    EXPECT_EQ(pocketTtsLabel(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // A value outside the enumeration keeps its number in the label, sign included.
    EXPECT_EQ(pocketTtsLabel(static_cast<MLComputeUnits>(7)), "unknown(7)");
    EXPECT_EQ(pocketTtsLabel(static_cast<MLComputeUnits>(-1)), "unknown(-1)");
}

}  // namespace
}  // namespace sonwright
