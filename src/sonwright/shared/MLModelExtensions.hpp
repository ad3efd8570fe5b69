#pragma once
// The prediction call the model families use, so that they have one place to adapt should
// the runtime's own call change.

#include <memory>

#include "coreml/MLModel.hpp"

namespace sonwright {

// model.prediction(inputs, options), its result and errors unchanged. Blocking; run it on
// another thread (or use coreml::predictionAsync) to overlap work.
inline std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model,
                                                                   const coreml::MLFeatureProvider& inputs,
                                                                   const coreml::MLPredictionOptions& options = {}) {
    return model.prediction(inputs, options);
}

}  // namespace sonwright
