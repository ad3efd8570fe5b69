#pragma once
// A model's prediction on a thread of its own, for callers that want a std::future.
//
//     auto pending = coreml::predictionAsync(model, inputs);
//     auto outputs = pending.get();
//
// Kept apart from MLModel.hpp so that only its callers pay for <future>. Any thread.

#include <future>
#include <memory>

#include "coreml/MLModel.hpp"

namespace coreml {

// model->prediction(*inputs, options) on another thread. The future holds the outputs or the
// error MLModel::prediction throws; the model and the inputs are kept alive until it completes.
// `model` must not be null; null `inputs` throw MLModelError missingInput here, before any
// thread starts.
std::future<std::shared_ptr<MLFeatureProvider>> predictionAsync(std::shared_ptr<const MLModel> model,
                                                                std::shared_ptr<const MLFeatureProvider> inputs,
                                                                MLPredictionOptions options = {});

}  // namespace coreml
