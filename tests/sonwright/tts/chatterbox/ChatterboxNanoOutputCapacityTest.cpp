/*
 * Pins the capacity arithmetic and the name lookup with plain values; no models or files are
 * involved.
 */
#include <gtest/gtest.h>

#include "sonwright/download/ChatterboxNanoOutputCapacity.hpp"
#include "sonwright/tts/chatterbox/ChatterboxNanoConstants.hpp"

namespace sonwright {
namespace {

using Capacity = ChatterboxNanoOutputCapacity;

TEST(ChatterboxNanoOutputCapacity, GenerationBudgetLeavesRoomForPromptAndSilence) {
    // The budget is the token bucket less the prompt and 3 more tokens, never below zero. For
    // standard, 500 - 150 - 3 = 347; a prompt of 497 leaves exactly 0, while 498 would give -1 and
    // is held at 0. Extended starts from 1000, so its limit is reached at 997.
    const struct {
        Capacity capacity;
        std::int64_t promptTokens;
        std::int64_t budget;
    } cases[] = {
        {Capacity::standard, 150, 347}, {Capacity::extended, 150, 847}, {Capacity::standard, 497, 0},
        {Capacity::standard, 498, 0},   {Capacity::standard, 500, 0},   {Capacity::standard, 600, 0},
        {Capacity::standard, 0, 497},   {Capacity::extended, 0, 997},   {Capacity::extended, 997, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(generationBudget(c.capacity, c.promptTokens), c.budget)
            << rawValue(c.capacity) << " with " << c.promptTokens << " prompt tokens";
    }
}

TEST(ChatterboxNanoOutputCapacity, BucketsRawValuesAndOrder) {
    // Both capacities have two mel frames for each flow token.
    EXPECT_EQ(flowTokenBucket(Capacity::standard), 500);
    EXPECT_EQ(melFrameBucket(Capacity::standard), 1000);
    EXPECT_EQ(flowTokenBucket(Capacity::extended), 1000);
    EXPECT_EQ(melFrameBucket(Capacity::extended), 2000);
    EXPECT_EQ(allChatterboxNanoOutputCapacities.front(), Capacity::standard);
    EXPECT_EQ(chatterboxNanoOutputCapacityFromRawValue("extended"), Capacity::extended);
    EXPECT_EQ(chatterboxNanoOutputCapacityFromRawValue("standard"), Capacity::standard);
    // Matching is exact and case-sensitive; an unknown name gives nullopt rather than falling back
    // to a default.
    EXPECT_EQ(chatterboxNanoOutputCapacityFromRawValue("Standard"), std::nullopt);
    EXPECT_EQ(chatterboxNanoOutputCapacityFromRawValue(""), std::nullopt);
    EXPECT_EQ(ChatterboxNanoConstants::layerStateElements, 1179648);
}

}  // namespace
}  // namespace sonwright
