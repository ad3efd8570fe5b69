#pragma once
// A loaded model: its description and configuration, and predictions.
//
//     auto model = coreml::MLModel::load(folder / "Encoder.mlmodelc", configuration);
//     coreml::MLDictionaryFeatureProvider inputs{{"audio_signal", audio}, {"audio_length", length}};
//     auto outputs = model->prediction(inputs);
//     auto encoded = outputs->multiArray("encoder");
//
// Models are shared objects (std::shared_ptr<MLModel>) and immutable once loaded: prediction,
// the state overloads, batch and asynchronous predictions (coreml/MLModelAsync.hpp) may all run
// concurrently on one model from many threads. A state serialises the predictions that share it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "coreml/MLFeatureProvider.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "coreml/MLModelDescription.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "coreml/MLState.hpp"
#include "coreml/ModelBackend.hpp"

namespace coreml {

class MLModel {
public:
    // Loads the compiled bundle (X.mlmodelc) at `bundlePath`. Throws MLModelError:
    // malformedBundle (missing or broken files: fetch it again), unsupportedOperation (the
    // bundle is whole but cannot run here: fetching it again will not help).
    static std::shared_ptr<MLModel> load(const std::filesystem::path& bundlePath,
                                         const MLModelConfiguration& configuration = {});

    // Compiles the model package ("X.mlpackage") at `packagePath` into the bundle "X.mlmodelc"
    // inside `destinationFolder` (created when missing; a bundle already there under that name
    // is replaced), or, without a destination, inside a new folder of its own below the
    // temporary folder ($TMPDIR or /tmp). Returns the bundle's path. The bundle appears whole
    // or not at all: it is written beside its final place and renamed at the end. Throws
    // MLModelError: malformedBundle (a corrupt package: manifest, model specification, program
    // or weights), unsupportedOperation (a model that is not an ML program, or a program using
    // an element type or opset this runtime does not know); std::filesystem::filesystem_error
    // when the bundle cannot be written. May run on any thread, concurrently with other
    // compilations.
    static std::filesystem::path compileModel(const std::filesystem::path& packagePath,
                                              const std::optional<std::filesystem::path>& destinationFolder = std::nullopt);

    // A model over an existing backend (in-process models). `backend` must not be null.
    explicit MLModel(std::shared_ptr<const ModelBackend> backend, MLModelConfiguration configuration = {});

    const MLModelDescription& modelDescription() const { return backend_->description(); }
    const MLModelConfiguration& configuration() const { return configuration_; }
    // The file name of the bundle the model was loaded from ("Encoder.mlmodelc"); empty for a
    // model made over a backend.
    const std::string& bundleName() const { return bundleName_; }

    // Sees every prediction of every model before it runs (also one that then fails): the
    // model, its inputs and its options. For tests and tools that check which models a
    // component runs and with what. The observer is called on the predicting thread and must
    // not predict itself. Returns the observer installed before (empty: none), so that a
    // scope can put it back. Without an observer a prediction pays one relaxed atomic load.
    using PredictionObserver =
        std::function<void(const MLModel& model, const MLFeatureProvider& inputs, const MLPredictionOptions& options)>;
    static PredictionObserver exchangePredictionObserver(PredictionObserver observer);

    // Runs the model on `inputs`. Throws MLModelError: missingInput (a required input is
    // absent), mistypedInput (wrong feature type or a non-numeric array), shapeMismatch (an
    // input's shape breaks its constraint), badOutputBacking (a backing names no output or
    // holds a different number of elements than the output), invalidState (the model has
    // states: use the overload with a state); the backend's own errors pass through. Returns
    // every output by name; outputs with a backing are the backing arrays, already filled.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs,
                                                  const MLPredictionOptions& options = {}) const;

    // The same for a stateful model, reading and updating `state` in place. Throws MLModelError
    // invalidState when the state lacks a buffer of the model or a buffer has another shape or
    // type.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;

    // A new state with zero-filled buffers for this model.
    std::shared_ptr<MLState> makeState() const;

    // One prediction per provider, in order; the first failure is thrown.
    std::vector<std::shared_ptr<MLFeatureProvider>> predictions(
        const std::vector<std::shared_ptr<const MLFeatureProvider>>& batch, const MLPredictionOptions& options = {}) const;

private:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& inputs, const MLPredictionOptions& options,
                                           MLState* state) const;

    void notifyObserver(const MLFeatureProvider& inputs, const MLPredictionOptions& options) const;

    std::shared_ptr<const ModelBackend> backend_;
    MLModelConfiguration configuration_;
    std::string bundleName_;
};

}  // namespace coreml
