#pragma once
// The executor behind an MLModel: the program interpreter for compiled bundles, or an
// in-process model in tests.
//
// MLModel checks inputs against description() before calling prediction (presence, feature
// type, shape constraints) and handles output backings the backend did not fill itself, so a
// backend may assume checked inputs and may ignore options.outputBackings. A backend that
// writes an output straight into its backing returns that same array under the output's name;
// it must not do so while it still reads an input that could be the same memory.
//
// Thread safety: prediction and makeState are called concurrently from many threads on one
// backend; they must not mutate shared state without their own synchronisation.

#include <memory>

#include "coreml/MLFeatureProvider.hpp"
#include "coreml/MLModelDescription.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "coreml/MLState.hpp"

namespace coreml {

class ModelBackend {
public:
    virtual ~ModelBackend() = default;

    // The inputs, outputs and states the backend runs with; the same object for its lifetime.
    virtual const MLModelDescription& description() const = 0;

    // Runs one prediction. `state` is non-null exactly when the model has states, and MLModel
    // holds it exclusively for the call. Returns every output under its name; throws
    // MLModelError for a failure.
    virtual std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs,
                                                          const MLPredictionOptions& options, MLState* state) const = 0;

    // A fresh state: by default one zero-filled buffer per state description, with its shape
    // and type.
    virtual std::shared_ptr<MLState> makeState() const;
};

}  // namespace coreml
