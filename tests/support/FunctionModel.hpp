#pragma once
// In-process models for tests: a description plus a plain C++ function that computes the
// outputs, behind the same MLModel the library uses for compiled bundles.

#include <functional>
#include <memory>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"

namespace testsupport {

class FunctionBackend : public coreml::ModelBackend {
public:
    // Called concurrently when predictions run in parallel; `state` is null for stateless models.
    using Function = std::function<coreml::MLDictionaryFeatureProvider::Dictionary(const coreml::MLFeatureProvider& inputs,
                                                                                   coreml::MLState* state)>;

    FunctionBackend(coreml::MLModelDescription description, Function function)
        : description_(std::move(description)), function_(std::move(function)) {}

    const coreml::MLModelDescription& description() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs,
                                                          const coreml::MLPredictionOptions& options,
                                                          coreml::MLState* state) const override;

private:
    coreml::MLModelDescription description_;
    Function function_;
};

std::shared_ptr<coreml::MLModel> makeFunctionModel(coreml::MLModelDescription description, FunctionBackend::Function function,
                                                   coreml::MLModelConfiguration configuration = {});

// A model that answers every prediction, whatever its inputs, with the same prepared arrays
// (described with their own shapes): stage models that cost next to nothing.
std::shared_ptr<coreml::MLModel> makeConstantModel(coreml::MLDictionaryFeatureProvider::Dictionary outputs);

// A multi-array feature of a fixed shape (or with the given constraint).
coreml::MLFeatureDescription arrayFeature(std::string name, coreml::MLMultiArray::Shape shape,
                                          coreml::MLMultiArrayDataType dataType = coreml::MLMultiArrayDataType::float32,
                                          coreml::MLMultiArrayShapeConstraint constraint = {});
// A state feature with a buffer of the shape and type.
coreml::MLFeatureDescription stateFeature(std::string name, coreml::MLMultiArray::Shape shape,
                                          coreml::MLMultiArrayDataType dataType = coreml::MLMultiArrayDataType::float16);

// A new array of the shape and type holding `values` in row-major order.
std::shared_ptr<coreml::MLMultiArray> arrayOf(coreml::MLMultiArray::Shape shape, std::vector<double> values,
                                              coreml::MLMultiArrayDataType dataType = coreml::MLMultiArrayDataType::float32);
// The logical elements of an array as doubles, row-major.
std::vector<double> valuesOf(const coreml::MLMultiArray& array);

}  // namespace testsupport
