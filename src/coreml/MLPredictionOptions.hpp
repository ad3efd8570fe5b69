#pragma once
// Per-call options of a prediction.
//
// outputBackings maps an output name to a caller-owned array that receives that output in
// place: after the prediction the array holds the output's elements (written through its own
// strides, converted to its type) and the prediction's result hands back that same array
// under the name. A backing must hold exactly as many elements as the output. A backing may
// also be one of the inputs: outputs are computed first and copied out afterwards.
// Not thread safe: give each concurrent caller its own options.

#include <map>
#include <memory>
#include <string>

#include "coreml/MLMultiArray.hpp"

namespace coreml {

struct MLPredictionOptions {
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

}  // namespace coreml
