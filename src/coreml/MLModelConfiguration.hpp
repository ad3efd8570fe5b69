#pragma once
// Load-time options of a model. A plain value: the model keeps the copy it was loaded with
// and reports it back through MLModel::configuration().

#include <optional>
#include <string>

#include "coreml/MLComputeUnits.hpp"

namespace coreml {

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    // Recorded only: there is no GPU path.
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The function of a multi-function model to run; none selects the model's default.
    std::optional<std::string> functionName;
    // A name for logs and messages; none uses the bundle's file name.
    std::optional<std::string> modelDisplayName;

    bool operator==(const MLModelConfiguration&) const = default;
};

}  // namespace coreml
