/*
 * Checks the state that a TDT decoder carries from one window to the next, and the empty
 * hypothesis built around it. The two recurrent arrays are held through shared pointers, so a
 * plain copy aliases them while copyOf duplicates them. update swaps in whichever arrays the model
 * output offers and leaves the others in place.
 */
#include "sonwright/asr/parakeet/tdt/decoder/TdtDecoderState.hpp"

#include <gtest/gtest.h>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtHypothesis.hpp"

using coreml::MLMultiArray;
using sonwright::TdtDecoderState;
using sonwright::TdtHypothesis;

namespace {

// Exact float comparison is enough because the tests fill with small whole numbers. An array
// without elements counts as equal.
bool allEqual(const MLMultiArray& array, float value) {
    for (std::int64_t i = 0; i < array.count(); ++i) {
        if (array.value(i).floatValue() != value) return false;
    }
    return true;
}

}  // namespace

TEST(TdtDecoderState, FreshStateHoldsZeroedArraysAndNothingElse) {
    const auto state = TdtDecoderState::make(2);
    // The argument of make is the first dimension; the constructor call with 1 below gives {1, 1,
    // 640}.
    EXPECT_EQ(state.hiddenState->shape(), (MLMultiArray::Shape{2, 1, 640}));
    EXPECT_EQ(state.cellState->shape(), (MLMultiArray::Shape{2, 1, 640}));
    EXPECT_TRUE(allEqual(*state.hiddenState, 0));
    EXPECT_TRUE(allEqual(*state.cellState, 0));
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    EXPECT_EQ(TdtDecoderState(1).hiddenState->shape(), (MLMultiArray::Shape{1, 1, 640}));
}

TEST(TdtDecoderState, PlainCopiesShareTheArrays) {
    auto state = TdtDecoderState::make(2);
    auto alias = state;
    // Writing through the alias must show in the original, since both hold the same array.
    alias.hiddenState->fill(3);
    EXPECT_TRUE(allEqual(*state.hiddenState, 3));
}

TEST(TdtDecoderState, CopyOfIsIndependentAndDropsTheCachedOutput) {
    auto state = TdtDecoderState::make(2);
    state.hiddenState->fill(1);
    state.lastToken = 42;
    state.timeJump = -3;
    // Set only so that the copy has a cached output to drop; without it the check below would pass
    // trivially.
    state.predictorOutput = MLMultiArray::make({1, 640, 1}, coreml::MLMultiArrayDataType::float32);
    auto copy = TdtDecoderState::copyOf(state);
    EXPECT_EQ(copy.lastToken, 42);
    EXPECT_EQ(copy.timeJump, -3);
    EXPECT_FALSE(copy.predictorOutput);
    EXPECT_TRUE(allEqual(*copy.hiddenState, 1));
    // Writing to the copy afterwards proves that the arrays were duplicated, not just equal.
    copy.hiddenState->fill(9);
    EXPECT_TRUE(allEqual(*state.hiddenState, 1));
}

TEST(TdtDecoderState, UpdateAdoptsOnlyThePresentOutputs) {
    auto state = TdtDecoderState::make(2);
    const auto cell = state.cellState;
    auto hidden = MLMultiArray::make({2, 1, 640}, coreml::MLMultiArrayDataType::float32);
    // Only h_out is offered, so the hidden array is replaced by that very object and the cell
    // pointer stays the same.
    state.update(coreml::MLDictionaryFeatureProvider{{"h_out", hidden}});
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.cellState, cell);
}

TEST(TdtHypothesis, StartsEmpty) {
    const TdtHypothesis hypothesis(TdtDecoderState::make(2));
    EXPECT_EQ(hypothesis.score, 0);
    EXPECT_TRUE(hypothesis.ySequence.empty() && hypothesis.timestamps.empty() && hypothesis.tokenDurations.empty() &&
                hypothesis.tokenConfidences.empty() && hypothesis.suppressedTokens.empty() &&
                hypothesis.suppressedTimestamps.empty());
    EXPECT_FALSE(hypothesis.lastToken);
    EXPECT_TRUE(hypothesis.decState.has_value());
}
