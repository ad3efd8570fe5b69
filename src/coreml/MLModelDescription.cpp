/*
 * Decides whether a value fits a declared feature and finds features by name. isAllowedValue
 * compares types first and passes arrays on to allowsShape, which applies the kind of shape
 * constraint in force.
 */
#include "coreml/MLModelDescription.hpp"

#include <algorithm>

namespace coreml {
namespace {

// The first match wins. The pointer refers into the vector, so it holds only while the description
// lives and its list is unchanged.
const MLFeatureDescription* findByName(const std::vector<MLFeatureDescription>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.name == name; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

bool MLMultiArrayConstraint::allowsShape(const MLMultiArray::Shape& candidate) const {
    switch (shapeConstraint.type) {
        case MLMultiArrayShapeConstraint::Type::enumerated: {
            const auto& shapes = shapeConstraint.enumeratedShapes;
            // An empty list falls back to the unspecified rule: the default shape, or any shape if
            // that is empty too.
            if (shapes.empty()) return shape.empty() || candidate == shape;
            return std::find(shapes.begin(), shapes.end(), candidate) != shapes.end();
        }
        case MLMultiArrayShapeConstraint::Type::range: {
            const auto& ranges = shapeConstraint.sizeRangeForDimension;
            if (ranges.size() != candidate.size()) return false;
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                // Both bounds are inclusive: with ranges 1 to 1 and 1 to 512, [1, 512] passes and
                // [1, 600] fails.
                if (candidate[i] < ranges[i].lowerBound) return false;
                if (ranges[i].upperBound && candidate[i] > *ranges[i].upperBound) return false;
            }
            return true;
        }
        case MLMultiArrayShapeConstraint::Type::unspecified: return shape.empty() || candidate == shape;
    }
    return false;
}

bool MLFeatureDescription::isAllowedValue(const MLFeatureValue& value) const {
    if (value.type() != type) {
        // Scalars may come as either number type; arrays must be arrays.
        const bool numbers = (type == MLFeatureType::int64 || type == MLFeatureType::double_) &&
                             (value.type() == MLFeatureType::int64 || value.type() == MLFeatureType::double_);
        return numbers;
    }
    // An array feature without a constraint takes any shape.
    if (type != MLFeatureType::multiArray || !multiArrayConstraint) return true;
    return multiArrayConstraint->allowsShape(value.multiArrayValue()->shape());
}

const MLFeatureDescription* MLModelDescription::input(const std::string& name) const { return findByName(inputs, name); }
const MLFeatureDescription* MLModelDescription::output(const std::string& name) const { return findByName(outputs, name); }
const MLFeatureDescription* MLModelDescription::state(const std::string& name) const { return findByName(states, name); }

}  // namespace coreml
