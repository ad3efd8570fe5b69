#pragma once
// Records every model prediction of the process while it lives (coreml::MLModel's prediction
// observer): the bundle name, the input arrays and the output backings, in call order. The
// arrays are the objects the caller passed, not copies, so a test can tell whether a given
// array was fed.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coreml/MLModel.hpp"

namespace testsupport {

class PredictionRecorder {
public:
    struct Call {
        std::string bundleName;
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs;
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> backings;
    };

    PredictionRecorder()
        : previous_(coreml::MLModel::exchangePredictionObserver([this](const coreml::MLModel& model,
                                                                       const coreml::MLFeatureProvider& inputs,
                                                                       const coreml::MLPredictionOptions& options) {
              Call call{model.bundleName(), {}, options.outputBackings};
              for (const auto& name : inputs.featureNames()) call.inputs.emplace(name, inputs.multiArray(name));
              std::lock_guard lock(mutex_);
              calls_.push_back(std::move(call));
          })) {}
    ~PredictionRecorder() { coreml::MLModel::exchangePredictionObserver(std::move(previous_)); }
    PredictionRecorder(const PredictionRecorder&) = delete;
    PredictionRecorder& operator=(const PredictionRecorder&) = delete;

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> bundleNames() const {
        std::vector<std::string> names;
        for (const auto& call : calls()) names.push_back(call.bundleName);
        return names;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    coreml::MLModel::PredictionObserver previous_;
};

}  // namespace testsupport
