/*
 * Checks the recurrent state that LS-EEND carries between chunks: six arrays sized from the
 * metadata, aligned and zeroed at creation. Copies own separate arrays, while copyTo and reset
 * write into the existing ones, so whoever holds those arrays sees the change. The helpers read
 * and fill all arrays at once.
 */
#include <gtest/gtest.h>

#include "sonwright/diarizer/lseend/LSEENDError.hpp"
#include "sonwright/diarizer/lseend/LSEENDMetadata.hpp"
#include "sonwright/diarizer/lseend/LSEENDState.hpp"
#include "support/FunctionModel.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyLSEENDBundles.hpp"

namespace sonwright {
namespace {

using testsupport::valuesOf;

bool allEqual(const LSEENDState& state, double value) {
    for (const auto& array : state.arrays()) {
        for (const double element : valuesOf(*array)) {
            if (element != value) return false;
        }
    }
    return true;
}

// Takes a const state and still writes: the constness covers the array handles, not the elements
// behind them.
void fillAll(const LSEENDState& state, double value) {
    for (const auto& array : state.arrays()) array->fill(value);
}

TEST(LSEENDStateTest, HasTheShapesOfTheMetadataAlignedAndZeroed) {
    auto m = testsupport::TinyLSEENDBundles::metadata();
    // 256 units over 4 heads give a head width of 64, hence the 64 × 64 blocks below.
    m.nUnits = 256;
    m.nHeads = 4;
    m.encNLayers = 2;
    const LSEENDState state(m);
    using Shape = coreml::MLMultiArray::Shape;
    EXPECT_EQ(state.encRetKv()->shape(), (Shape{2, 1, 4, 64, 64}));
    EXPECT_EQ(state.encRetKv()->count(), 2 * 1 * 4 * 64 * 64);
    EXPECT_EQ(state.encRetScale()->shape(), (Shape{2, 1}));
    EXPECT_EQ(state.encConvCache()->shape(), (Shape{2, 1, 3, 256}));
    EXPECT_EQ(state.cnnWindow()->shape(), (Shape{1, 256, 2}));
    EXPECT_EQ(state.decRetKv()->shape(), (Shape{1, 2, 4, 64, 64}));
    EXPECT_EQ(state.decRetScale()->shape(), (Shape{1, 1}));
    for (const auto& array : state.arrays()) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        EXPECT_EQ(array->strides().back(), 1);
    }
    // Each row holds one value but takes up 16 elements, so the second layer's scale sits at
    // offset 16.
    EXPECT_EQ(state.encRetScale()->strides(), (Shape{16, 1})) << "rows padded to whole tiles";
    EXPECT_TRUE(allEqual(state, 0.0));

    // With no heads there is no head width to size the arrays by, so construction has to fail.
    m.nHeads = 0;
    EXPECT_THAT([&] { LSEENDState{m}; },
                testsupport::ThrowsKind<LSEENDError>(LSEENDError::Kind::initializationFailed));
}

TEST(LSEENDStateTest, ACopyIsIndependentAndResetZeroesInPlace) {
    LSEENDState state(testsupport::TinyLSEENDBundles::metadata());
    fillAll(state, 2.0);
    auto copy = state.copy();
    EXPECT_TRUE(allEqual(copy, 2.0));
    for (std::size_t i = 0; i < LSEENDState::arrayCount; ++i) EXPECT_NE(copy.arrays()[i], state.arrays()[i]);

    fillAll(copy, 5.0);
    EXPECT_TRUE(allEqual(state, 2.0)) << "writing into the copy leaves the source alone";

    // Copies values and shares nothing: the reset below zeroes the state while the copy keeps its
    // fives.
    copy.copyTo(state);
    EXPECT_TRUE(allEqual(state, 5.0));

    const auto arrays = state.arrays();
    state.reset();
    EXPECT_TRUE(allEqual(state, 0.0));
    EXPECT_EQ(state.arrays(), arrays) << "reset keeps the arrays";
    EXPECT_TRUE(allEqual(copy, 5.0));
}

}  // namespace
}  // namespace sonwright
