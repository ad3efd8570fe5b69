/*
 * Checks the value types around a model without loading one: which shapes a constraint admits, how
 * features are looked up by name, and what feature values, providers and compute units answer when
 * asked for something they do not hold. The lookups share one convention, which callers rely on: a
 * miss gives a null pointer, an empty optional or a zero value instead of an exception.
 */
#include "coreml/MLModelDescription.hpp"

#include <gtest/gtest.h>

#include "support/FunctionModel.hpp"

using coreml::MLMultiArrayConstraint;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayShapeConstraint;
using Shape = coreml::MLMultiArray::Shape;

namespace {

TEST(MLMultiArrayConstraint, AllowsShapesByItsKindOfConstraint) {
    MLMultiArrayConstraint fixed{{1, 80}, MLMultiArrayDataType::float32, {}};
    MLMultiArrayShapeConstraint ranges;
    ranges.type = MLMultiArrayShapeConstraint::Type::range;
    // Each pair is an inclusive lower and upper bound for one dimension, and nullopt leaves the
    // last one without an upper bound.
    ranges.sizeRangeForDimension = {{1, 1}, {1, 448}, {2, std::nullopt}};
    MLMultiArrayConstraint ranged{{1, 1, 2}, MLMultiArrayDataType::int32, ranges};
    MLMultiArrayShapeConstraint listed;
    listed.type = MLMultiArrayShapeConstraint::Type::enumerated;
    listed.enumeratedShapes = {{1, 16}, {1, 32}};
    MLMultiArrayConstraint enumerated{{1, 16}, MLMultiArrayDataType::float16, listed};
    // With neither a shape nor a shape constraint, this one admits arrays of another rank too, as
    // the {7, 7, 7} case shows.
    MLMultiArrayConstraint dynamic{{}, MLMultiArrayDataType::float32, {}};

    struct Case {
        const MLMultiArrayConstraint* constraint;
        Shape shape;
        bool allowed;
    };
    // The cases sit on the edges: 448 passes and 449 fails, 0 is below the minimum of 1, and
    // 100000 passes where no maximum is set. The number of dimensions must match as well, so {80}
    // fails against {1, 80}. For listed shapes, 24 fails although it lies between 16 and 32.
    const std::vector<Case> cases = {
        {&fixed, {1, 80}, true},         {&fixed, {1, 81}, false},         {&fixed, {80}, false},
        {&ranged, {1, 448, 2}, true},    {&ranged, {1, 449, 2}, false},    {&ranged, {1, 0, 2}, false},
        {&ranged, {1, 5, 100000}, true}, {&ranged, {1, 5, 1}, false},      {&ranged, {1, 5}, false},
        {&enumerated, {1, 32}, true},    {&enumerated, {1, 24}, false},    {&dynamic, {7, 7, 7}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.constraint->allowsShape(c.shape), c.allowed) << coreml::MLMultiArray::describeShape(c.shape);
    }
}

TEST(MLModelDescription, FindsFeaturesByName) {
    coreml::MLModelDescription description;
    description.inputs = {testsupport::arrayFeature("audio", {1, 16000})};
    description.states = {testsupport::stateFeature("cache", {1, 4})};
    ASSERT_NE(description.input("audio"), nullptr);
    EXPECT_EQ(description.input("audio")->multiArrayConstraint->shape, (Shape{1, 16000}));
    EXPECT_EQ(description.state("cache")->type, coreml::MLFeatureType::state);
    // Inputs, outputs and states are searched separately, so the name of an input is not found
    // among the outputs.
    EXPECT_EQ(description.output("audio"), nullptr);
}

TEST(MLFeatureValue, HoldsOneKindOfValueAndDefaultsTheOthers) {
    auto array = coreml::MLMultiArray::make({2}, MLMultiArrayDataType::float32);
    coreml::MLFeatureValue wrapped(array);
    EXPECT_EQ(wrapped.type(), coreml::MLFeatureType::multiArray);
    // Pointer equality shows that the value shares the array, so a later write to the array is
    // visible through the value.
    EXPECT_EQ(wrapped.multiArrayValue(), array) << "wrapped, not copied";
    // Asking for the wrong kind does not throw. A caller that must tell a stored 0 from a missing
    // number has to look at type() first.
    EXPECT_EQ(wrapped.int64Value(), 0);
    auto number = coreml::MLFeatureValue::fromInt64(42);
    EXPECT_EQ(number.type(), coreml::MLFeatureType::int64);
    EXPECT_EQ(number.int64Value(), 42);
    EXPECT_EQ(number.multiArrayValue(), nullptr);
    EXPECT_EQ(coreml::MLFeatureValue::fromString("sv").stringValue(), "sv");
    // A null array yields an undefined value, not a multi-array value that holds null.
    EXPECT_TRUE(coreml::MLFeatureValue(nullptr).isUndefined());
    EXPECT_EQ(coreml::featureTypeFromRawValue(5), coreml::MLFeatureType::multiArray);
    EXPECT_EQ(coreml::featureTypeFromName("State"), coreml::MLFeatureType::state);
}

TEST(MLDictionaryFeatureProvider, ListsItsNamesAndAnswersNoneForOthers) {
    coreml::MLDictionaryFeatureProvider provider{{"b", coreml::MLFeatureValue::fromDouble(1)},
                                                 {"a", coreml::MLFeatureValue::fromInt64(2)}};
    // The names come back as a sorted set, whatever the order in which they were given.
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(provider.featureValue("a")->int64Value(), 2);
    EXPECT_FALSE(provider.featureValue("c").has_value());
    // "a" exists but holds an integer, so multiArray() gives null just as a caller would expect
    // for a missing name; featureValue() tells the two apart.
    EXPECT_EQ(provider.multiArray("a"), nullptr);
}

TEST(MLComputeUnits, RawValuesRoundTrip) {
    EXPECT_EQ(coreml::rawValue(coreml::MLComputeUnits::cpuAndNeuralEngine), 3);
    for (auto units : coreml::allComputeUnits) EXPECT_EQ(coreml::computeUnitsFromRawValue(coreml::rawValue(units)), units);
    // Raw values can come from outside the enum, so an unknown number gives an empty optional
    // instead of an invalid enumerator.
    EXPECT_EQ(coreml::computeUnitsFromRawValue(4), std::nullopt);
}

}  // namespace
