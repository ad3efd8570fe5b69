#pragma once
// The interface through which models take inputs and hand back outputs: a set of named
// feature values.
//
// Implementations used as model inputs must allow concurrent const calls (predictions may run
// in parallel on one provider); the providers of this runtime are immutable.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "coreml/MLFeatureValue.hpp"

namespace coreml {

class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;

    // The names of the features the provider holds, sorted.
    virtual std::set<std::string> featureNames() const = 0;
    // The value named `name`, or nullopt when there is none.
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;

    // The multi-array named `name`, or null when there is none or it is not an array.
    std::shared_ptr<MLMultiArray> multiArray(const std::string& name) const {
        auto value = featureValue(name);
        return value ? value->multiArrayValue() : nullptr;
    }
};

}  // namespace coreml
