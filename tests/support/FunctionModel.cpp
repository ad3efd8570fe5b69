/*
 * Lets a plain C++ callable answer predictions in place of a compiled model. The two model makers
 * put a description and a callable into a FunctionBackend behind an MLModel; a prediction passes
 * its inputs and state to the callable and wraps the dictionary that comes back. The other helpers
 * build the descriptions and arrays such a model needs, and read arrays back as doubles.
 */
#include "support/FunctionModel.hpp"

namespace testsupport {

// The options are ignored. No lock is taken here, so a callable that changes data of its own must
// guard it when predictions run in parallel.
std::shared_ptr<coreml::MLFeatureProvider> FunctionBackend::prediction(const coreml::MLFeatureProvider& inputs,
                                                                       const coreml::MLPredictionOptions& /*options*/,
                                                                       coreml::MLState* state) const {
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(function_(inputs, state));
}

std::shared_ptr<coreml::MLModel> makeFunctionModel(coreml::MLModelDescription description, FunctionBackend::Function function,
                                                   coreml::MLModelConfiguration configuration) {
    return std::make_shared<coreml::MLModel>(std::make_shared<FunctionBackend>(std::move(description), std::move(function)),
                                             std::move(configuration));
}

std::shared_ptr<coreml::MLModel> makeConstantModel(coreml::MLDictionaryFeatureProvider::Dictionary outputs) {
    coreml::MLModelDescription description;
    // Each output must hold a multi-array, since its shape is read here. The description gets
    // arrayFeature's default type, float32, whatever the array's own. This must come before
    // `outputs` is moved into the callable.
    for (const auto& [name, value] : outputs) {
        description.outputs.push_back(arrayFeature(name, value.multiArrayValue()->shape()));
    }
    return makeFunctionModel(std::move(description),
                             [outputs = std::move(outputs)](const coreml::MLFeatureProvider&, coreml::MLState*) {
                                 return outputs;
                             });
}

coreml::MLFeatureDescription arrayFeature(std::string name, coreml::MLMultiArray::Shape shape,
                                          coreml::MLMultiArrayDataType dataType,
                                          coreml::MLMultiArrayShapeConstraint constraint) {
    coreml::MLFeatureDescription feature;
    feature.name = std::move(name);
    feature.type = coreml::MLFeatureType::multiArray;
    feature.multiArrayConstraint = coreml::MLMultiArrayConstraint{std::move(shape), dataType, std::move(constraint)};
    return feature;
}

coreml::MLFeatureDescription stateFeature(std::string name, coreml::MLMultiArray::Shape shape,
                                          coreml::MLMultiArrayDataType dataType) {
    coreml::MLFeatureDescription feature = arrayFeature(std::move(name), std::move(shape), dataType);
    feature.type = coreml::MLFeatureType::state;
    return feature;
}

std::shared_ptr<coreml::MLMultiArray> arrayOf(coreml::MLMultiArray::Shape shape, std::vector<double> values,
                                              coreml::MLMultiArrayDataType dataType) {
    auto array = coreml::MLMultiArray::make(std::move(shape), dataType);
    // The index is linear and row-major: in a 2 by 3 array, values[4] lands in row 1, column 1.
    // The caller must give no more values than the shape has elements.
    for (std::size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<std::int64_t>(i), values[i]);
    return array;
}

std::vector<double> valuesOf(const coreml::MLMultiArray& array) {
    std::vector<double> values;
    for (std::int64_t i = 0; i < array.count(); ++i) values.push_back(array.value(i).doubleValue());
    return values;
}

}  // namespace testsupport
