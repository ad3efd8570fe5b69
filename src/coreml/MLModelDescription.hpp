#pragma once
// What a model takes and gives: its inputs, outputs and states by name, with type, element
// type, shape and shape constraints, plus the creator's metadata. Plain values, immutable once
// a model holds them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "coreml/MLFeatureValue.hpp"
#include "coreml/MLMultiArray.hpp"

namespace coreml {

// The shapes an array feature accepts beyond its default shape.
struct MLMultiArrayShapeConstraint {
    // Raw values as the original runtime numbers them.
    enum class Type : std::int32_t { unspecified = 1, enumerated = 2, range = 3 };

    struct SizeRange {
        std::int64_t lowerBound = 0;
        std::optional<std::int64_t> upperBound;  // none: unbounded
        bool operator==(const SizeRange&) const = default;
    };

    Type type = Type::unspecified;
    std::vector<MLMultiArray::Shape> enumeratedShapes;   // for enumerated
    std::vector<SizeRange> sizeRangeForDimension;        // for range, one per dimension

    bool operator==(const MLMultiArrayShapeConstraint&) const = default;
};

struct MLMultiArrayConstraint {
    MLMultiArray::Shape shape;  // the default (for states: the buffer) shape; may be empty when dynamic
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;

    // Whether an array of `candidate` shape is accepted: unspecified → equal to `shape`
    // (any shape when `shape` is empty); range → same rank, each dimension within its range;
    // enumerated → equal to one listed shape.
    bool allowsShape(const MLMultiArray::Shape& candidate) const;

    bool operator==(const MLMultiArrayConstraint&) const = default;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    bool isOptional = false;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;  // multi-array and state features
    std::string shortDescription;

    // Whether `value` may be given for this feature: the same feature type, and for arrays an
    // element type the runtime converts from (any numeric type) and an allowed shape.
    bool isAllowedValue(const MLFeatureValue& value) const;

    bool operator==(const MLFeatureDescription&) const = default;
};

struct MLModelDescription {
    std::vector<MLFeatureDescription> inputs;   // declaration order
    std::vector<MLFeatureDescription> outputs;  // declaration order
    std::vector<MLFeatureDescription> states;   // declaration order; type MLFeatureType::state

    std::map<std::string, std::string> creatorDefinedMetadata;
    std::optional<std::string> author;
    std::optional<std::string> license;
    std::optional<std::string> versionString;
    std::optional<std::string> modelDescription;

    // The functions of a multi-function model and the one chosen without a configured name.
    std::vector<std::string> functionNames;
    std::optional<std::string> defaultFunctionName;

    // The description named `name`, or null.
    const MLFeatureDescription* input(const std::string& name) const;
    const MLFeatureDescription* output(const std::string& name) const;
    const MLFeatureDescription* state(const std::string& name) const;

    bool operator==(const MLModelDescription&) const = default;
};

}  // namespace coreml
