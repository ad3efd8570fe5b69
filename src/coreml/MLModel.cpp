/*
 * Checks and runs predictions over a backend. Both prediction overloads notify the process-wide
 * observer, settle whether a state is needed or fits, and meet in run, which checks inputs and
 * backings, calls the backend and puts the caller's backings in place of the outputs. Batch and
 * asynchronous predictions go through the stateless overload. Threads share the observer, kept
 * behind one mutex, and possibly a state, which stays locked for the whole of its prediction.
 */
#include "coreml/MLModel.hpp"

#include <atomic>
#include <future>
#include <mutex>

#include "coreml/BundleLoader.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModelAsync.hpp"

namespace coreml {
namespace {

[[noreturn]] void fail(MLModelError::Kind kind, const std::string& message) { throw MLModelError(kind, message); }

// Walks the description rather than the provider, so features the model does not declare are
// ignored. An undefined value counts as absent, which an optional input may be.
void checkInputs(const MLModelDescription& description, const MLFeatureProvider& inputs) {
    for (const auto& input : description.inputs) {
        auto value = inputs.featureValue(input.name);
        if (!value || value->isUndefined()) {
            if (input.isOptional) continue;
            fail(MLModelError::Kind::missingInput, "required input '" + input.name + "' is missing");
        }
        if (input.isAllowedValue(*value)) continue;
        if (value->type() != input.type) {
            fail(MLModelError::Kind::mistypedInput, "input '" + input.name + "' must be " + featureTypeName(input.type) +
                                                         ", got " + featureTypeName(value->type()));
        }
        // With equal types, isAllowedValue refuses only a multi-array whose shape breaks its
        // constraint, so the array read for the message is not null.
        fail(MLModelError::Kind::shapeMismatch, "input '" + input.name + "' of shape " +
                                                    MLMultiArray::describeShape(value->multiArrayValue()->shape()) +
                                                    " is not a shape the model accepts");
    }
}

// Runs before the backend, so a misnamed or null backing costs no computation and applyBackings
// can dereference every backing.
void checkBackings(const MLModelDescription& description, const MLPredictionOptions& options) {
    for (const auto& [name, backing] : options.outputBackings) {
        if (description.output(name) == nullptr) fail(MLModelError::Kind::badOutputBacking, "no output named '" + name + "'");
        if (!backing) fail(MLModelError::Kind::badOutputBacking, "the backing of output '" + name + "' is null");
    }
}

void checkState(const MLModelDescription& description, const MLState& state) {
    for (const auto& expected : description.states) {
        const auto buffer = state.multiArray(expected.name);
        if (expected.multiArrayConstraint &&
            (buffer->shape() != expected.multiArrayConstraint->shape ||
             buffer->dataType() != expected.multiArrayConstraint->dataType)) {
            fail(MLModelError::Kind::invalidState, "state buffer '" + expected.name + "' is " + buffer->description() +
                                                       ", the model needs " +
                                                       std::string(dataTypeName(expected.multiArrayConstraint->dataType)) +
                                                       " " + MLMultiArray::describeShape(expected.multiArrayConstraint->shape));
        }
    }
}

// Copies the outputs that have backings into them (after the whole computation, so a backing
// that is also an input was read before it is overwritten) and substitutes the backings.
std::shared_ptr<MLFeatureProvider> applyBackings(std::shared_ptr<MLFeatureProvider> outputs,
                                                 const MLPredictionOptions& options) {
    bool substituted = false;
    for (const auto& [name, backing] : options.outputBackings) {
        auto produced = outputs->multiArray(name);
        if (!produced) fail(MLModelError::Kind::badOutputBacking, "output '" + name + "' is not an array");
        // The backend returned the backing itself as the output, so there is nothing to copy.
        if (produced == backing) continue;
        // Only element counts must agree: an output of shape [2, 3] fits a backing of shape [6],
        // and the caller then receives the array with the backing's shape.
        if (produced->count() != backing->count()) {
            fail(MLModelError::Kind::badOutputBacking, "backing " + backing->description() + " cannot hold output '" + name +
                                                           "' of " + produced->description());
        }
        MLMultiArray::copyElements(*produced, *backing);
        substituted = true;
    }
    // Without a copy the provider already holds the right arrays; otherwise a new one is built,
    // because providers offer no way to replace a value.
    if (!substituted) return outputs;
    MLDictionaryFeatureProvider::Dictionary values;
    for (const auto& name : outputs->featureNames()) {
        auto backing = options.outputBackings.find(name);
        if (backing != options.outputBackings.end()) {
            values.emplace(name, MLFeatureValue(backing->second));
        } else if (auto value = outputs->featureValue(name)) {
            values.emplace(name, std::move(*value));
        }
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(values));
}

struct Observation {
    std::atomic<bool> installed{false};
    std::mutex mutex;
    MLModel::PredictionObserver observer;
};

// A local static is built on first use, and the language makes that initialisation thread-safe.
Observation& observation() {
    static Observation instance;
    return instance;
}

}  // namespace

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& bundlePath, const MLModelConfiguration& configuration) {
    auto model = std::make_shared<MLModel>(loadCompiledBundle(bundlePath, configuration), configuration);
    // Set before the model is handed out, so no other thread sees the name change.
    model->bundleName_ = bundlePath.filename().string();
    return model;
}

MLModel::PredictionObserver MLModel::exchangePredictionObserver(PredictionObserver observer) {
    auto& shared = observation();
    std::lock_guard lock(shared.mutex);
    // The flag changes under the same lock as the observer, so the two agree whenever the mutex is
    // free. The swap below leaves the previous observer in the parameter, which is returned.
    shared.installed.store(static_cast<bool>(observer), std::memory_order_relaxed);
    std::swap(shared.observer, observer);
    return observer;
}

void MLModel::notifyObserver(const MLFeatureProvider& inputs, const MLPredictionOptions& options) const {
    auto& shared = observation();
    if (!shared.installed.load(std::memory_order_relaxed)) return;
    // The observer is copied under the lock and called after its release, so predictions on other
    // threads do not wait for it. One that has just been exchanged away may therefore still be
    // called or running. It may also have been removed since the flag was read, hence the second
    // test.
    PredictionObserver observer;
    {
        std::lock_guard lock(shared.mutex);
        observer = shared.observer;
    }
    if (observer) observer(*this, inputs, options);
}

MLModel::MLModel(std::shared_ptr<const ModelBackend> backend, MLModelConfiguration configuration)
    : backend_(std::move(backend)), configuration_(std::move(configuration)) {
    // Tests the member because the parameter has been moved from; modelDescription() and run
    // dereference it unchecked.
    if (!backend_) throw MLModelError(MLModelError::Kind::malformedBundle, "a model needs a backend");
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& inputs,
                                                       const MLPredictionOptions& options) const {
    // Comes before the checks so that the observer also sees predictions that then fail.
    notifyObserver(inputs, options);
    if (!modelDescription().states.empty()) {
        fail(MLModelError::Kind::invalidState, "the model keeps state: predict with a state from makeState()");
    }
    return run(inputs, options, nullptr);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& inputs, MLState& state,
                                                       const MLPredictionOptions& options) const {
    notifyObserver(inputs, options);
    // Held from the buffer check to the end of the run, so predictions sharing a state take turns
    // and each starts from the buffers the previous one left.
    std::lock_guard lock(state.mutex_);
    checkState(modelDescription(), state);
    return run(inputs, options, &state);
}

std::shared_ptr<MLFeatureProvider> MLModel::run(const MLFeatureProvider& inputs, const MLPredictionOptions& options,
                                                MLState* state) const {
    // Inputs and backings are both checked before the backend starts; backings are filled only
    // after it has returned.
    const auto& description = modelDescription();
    checkInputs(description, inputs);
    checkBackings(description, options);
    auto outputs = backend_->prediction(inputs, options, state);
    if (!outputs) fail(MLModelError::Kind::badOutputBacking, "the model produced no outputs");
    if (options.outputBackings.empty()) return outputs;
    return applyBackings(std::move(outputs), options);
}

std::shared_ptr<MLState> MLModel::makeState() const { return backend_->makeState(); }

std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(
    const std::vector<std::shared_ptr<const MLFeatureProvider>>& batch, const MLPredictionOptions& options) const {
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    results.reserve(batch.size());
    // Entries run one after another on the calling thread. A null entry is noticed only when
    // reached: if the third is null, the first two have run, and their results are dropped with
    // the exception. A model with states fails at the first entry.
    for (const auto& inputs : batch) {
        if (!inputs) fail(MLModelError::Kind::missingInput, "a batch entry is null");
        results.push_back(prediction(*inputs, options));
    }
    return results;
}

std::future<std::shared_ptr<MLFeatureProvider>> predictionAsync(std::shared_ptr<const MLModel> model,
                                                                std::shared_ptr<const MLFeatureProvider> inputs,
                                                                MLPredictionOptions options) {
    if (!inputs) fail(MLModelError::Kind::missingInput, "the inputs are null");
    // The task owns the model, inputs and options, so the caller may release its own references at
    // once. With the async launch policy, destroying the last reference to the returned future
    // waits for the prediction to finish.
    return std::async(std::launch::async, [model = std::move(model), inputs = std::move(inputs),
                                           options = std::move(options)] { return model->prediction(*inputs, options); });
}

}  // namespace coreml
