// Loading of the multilingual recogniser: bundle location and compilation, compute-unit
// overrides, prediction options, the load itself and the warm-up that follows it.

#include <algorithm>
#include <system_error>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/Environment.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/parakeet/streaming/EncoderCacheManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/AsciiCase.hpp"
#include "sonwright/shared/PathExists.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLModelConfiguration;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Models = NemotronMultilingualModels;

namespace {

constexpr std::int64_t projectionWidth = Models::projectionWidth;

// Can throw when the array cannot be made. optionalArray() turns that into null, and the warm-up
// catches it around its own uses.
std::shared_ptr<MLMultiArray> zeros(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type) {
    return EncoderCacheManager::createZeroArray(shape, type);
}

// Writes the first element alone and leaves the rest zero, which suffices for the one-element
// shapes [1] and [1, 1] used here. The value is cut to 32 bits by the cast, without a range check.
std::shared_ptr<MLMultiArray> int32Value(const std::vector<std::int64_t>& shape, std::int64_t value) {
    auto array = zeros(shape, MLMultiArrayDataType::int32);
    array->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

// An array of `shape`, or null when it cannot be made (step buffers are optional).
std::shared_ptr<MLMultiArray> optionalArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type) {
    try {
        return zeros(shape, type);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// One warm-up prediction; its outputs and errors are of no interest.
void runIgnoringErrors(const MLModel& model, const MLDictionaryFeatureProvider::Dictionary& inputs,
                       const coreml::MLPredictionOptions& options = {}) {
    // The provider is built inside the try, so an input it refuses is dropped like a failed
    // prediction. Arrays made in the argument list are created before this function is entered, so
    // callers that make them there need a try of their own.
    try {
        (void)model.prediction(MLDictionaryFeatureProvider(inputs), options);
    } catch (...) {
    }
}

// The optional models of a folder, in the order they are tried.
struct OptionalModel {
    Models::OptionalFile file;
    // A pointer to member, so that one loop can fill whichever model set it is called on.
    Models::Model Models::*field;
    // Asked when the loop reaches the row, so it sees what the rows before it have loaded.
    bool (*wanted)(const Models&);
};

// The order of the rows is part of the logic, because `wanted` looks at fields that earlier rows
// fill. With decoder_joint_argmax and decoder_joint both in the folder, the first is loaded and
// the second is then refused; with the two rows swapped, both would be loaded.
constexpr OptionalModel optionalModels[] = {
    {{"decoder", "SONWRIGHT_DECODER_CU", ""}, &Models::decoder, [](const Models&) { return true; }},
    {{"joint", "SONWRIGHT_JOINT_CU", ""}, &Models::joint, [](const Models&) { return true; }},
    {{"decoder_joint_argmax", "SONWRIGHT_DECODERJOINT_CU",
      "Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path"},
     &Models::decoderJointArgmax,
     [](const Models&) { return true; }},
    // At most one of the three fused step models is loaded: B2, else B3, else B1.
    {{"decoder_joint_noencproj", "", "Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path"},
     &Models::decoderJointNoEncProj,
     [](const Models& m) { return !m.decoderJointArgmax; }},
    {{"decoder_joint", "", "Loaded decoder_joint \u2014 using merged inner-loop path"},
     &Models::decoderJoint,
     [](const Models& m) { return !m.decoderJointArgmax && !m.decoderJointNoEncProj; }},
    {{"joint_noencproj_batched", "SONWRIGHT_JOINT_BATCHED_CU",
      "Loaded joint_noencproj_batched \u2014 smart speculative-blank path available"},
     &Models::jointNoEncProjBatched,
     [](const Models&) { return true; }},
};

}  // namespace

// Both operations report failure by throwing. locateLocked() relies on that to fall back to the
// temporary bundle.
NemotronBundleFileOperations NemotronBundleFileOperations::standard() {
    return {[](const fs::path& path) { fs::remove_all(path); },
            [](const fs::path& from, const fs::path& to) {
                std::error_code error;
                // The overload with an error code lets the cross-device case be told apart from
                // real failures without catching an exception.
                fs::rename(from, to, error);
                if (!error) return;
                if (error != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, error);
                // The temporary folder lies on another file system: copy, then drop the original.
                try {
                    fs::copy(from, to, fs::copy_options::recursive);
                } catch (...) {
                    std::error_code ignored;
                    // A half-copied folder must not stay at `to`: the next load would find it
                    // there and take it for a finished bundle. The clean-up's own error is
                    // swallowed so that the `throw` below passes on the copy's error. `from` is
                    // still whole at this point.
                    fs::remove_all(to, ignored);
                    throw;
                }
                fs::remove_all(from);
            }};
}

// ---- The model set -------------------------------------------------------------------------

void Models::loadOptionalModels(const fs::path& folder, const std::function<Model(const OptionalFile&)>& load) {
    for (const auto& row : optionalModels) {
        const std::string stem(row.file.stem);
        // Either form is enough to go on. With neither, the field keeps its value, which is null
        // in the new set that loadModels() passes through here.
        if (!pathExists(folder / (stem + ".mlmodelc")) && !pathExists(folder / (stem + ".mlpackage"))) continue;
        // The test reads this set and not the folder, so a fused model already held before the
        // call also rules out the lower ones.
        if (!row.wanted(*this)) continue;
        // If `load` throws, the rows before this one are already stored. loadModels() can let that
        // happen because it fills a local set that is then discarded.
        this->*row.field = load(row.file);
    }
}

std::optional<std::int64_t> Models::speculativeWindow(const MLModel* batched) {
    if (batched == nullptr) return std::nullopt;
    const auto* input = batched->modelDescription().input("encoder_proj");
    if (input == nullptr || !input->multiArrayConstraint) return std::nullopt;
    const auto& shape = input->multiArrayConstraint->shape;
    // Refuses a dimension declared as 0 or negative, so a window taken from here is at least 1.
    // For example, [1, 4, 640] gives 4, while [1, -1, 640] gives nothing and the caller stays with
    // the default of 8.
    if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
    return shape[1];
}

void Models::preparePerStreamParts(const NemotronMultilingualStreamingConfig& config) {
    using Manager = StreamingNemotronMultilingualAsrManager;
    melExtractor = NemotronMelExtractor::make(config.melFeatures);
    prefetchMelExtractor = NemotronMelExtractor::make(config.melFeatures);

    // The options are derived from the descriptions of the loaded models, so the model fields must
    // be filled before this runs. A null model gives no options, which also clears any left from a
    // model held earlier.
    encoderPredictionOptions = Manager::makePredictionOptions(encoder.get());
    decoderPredictionOptions = Manager::makePredictionOptions(decoder.get());
    jointPredictionOptions = Manager::makePredictionOptions(joint.get());
    decoderJointPredictionOptions = Manager::makePredictionOptions(decoderJoint.get());
    decoderJointArgmaxPredictionOptions = Manager::makePredictionOptions(decoderJointArgmax.get());
    decoderJointNoEncProjPredictionOptions = Manager::makePredictionOptions(decoderJointNoEncProj.get());
    jointNoEncProjBatchedPredictionOptions = Manager::makePredictionOptions(jointNoEncProjBatched.get());

    // Assigned directly, so a failed allocation leaves null here, whereas the token buffers below
    // are replaced just when the new one exists. A frame buffer depends on the configuration's
    // encoderDim, and an old one could have the wrong width; the token shapes are fixed.
    encoderStepBuf = optionalArray({1, config.encoderDim, 1}, MLMultiArrayDataType::float32);
    encoderProjStepBuf = optionalArray({1, 1, projectionWidth}, MLMultiArrayDataType::float32);
    if (auto tokenInput = optionalArray({1, 1}, MLMultiArrayDataType::int32)) tokenInputBuf = std::move(tokenInput);
    if (auto tokenLength = optionalArray({1}, MLMultiArrayDataType::int32)) {
        // Set before the array is stored, since a step feeds one token and the length is expected
        // to be 1 already.
        tokenLength->dataAs<std::int32_t>()[0] = 1;
        tokenLenBuf = std::move(tokenLength);
    }
}

void NemotronMultilingualManagerAccess::installStepModel(StreamingNemotronMultilingualAsrManager& manager,
                                                         NemotronStepModel which, Models::Model model,
                                                         bool withOptions) {
    const auto held = manager.lock("installStepModel");
    Models& m = manager.fields_->models;
    // Must come before place(), which moves `model` away. Made from a null model, the options are
    // empty too, so removing a model also removes its options.
    auto options = withOptions ? StreamingNemotronMultilingualAsrManager::makePredictionOptions(model.get())
                               : std::optional<coreml::MLPredictionOptions>{};
    // Moves out of `model` and `options`, so it may run once per call; each case below calls it
    // once. Model and options change together, which keeps output buffers from being paired with a
    // model they were not shaped for.
    const auto place = [&](Models::Model& field, Models::Options& fieldOptions) {
        field = std::move(model);
        fieldOptions = std::move(options);
    };
    switch (which) {
        case NemotronStepModel::decoder: place(m.decoder, m.decoderPredictionOptions); break;
        case NemotronStepModel::joint: place(m.joint, m.jointPredictionOptions); break;
        case NemotronStepModel::decoderJoint: place(m.decoderJoint, m.decoderJointPredictionOptions); break;
        case NemotronStepModel::decoderJointArgmax:
            place(m.decoderJointArgmax, m.decoderJointArgmaxPredictionOptions);
            break;
        case NemotronStepModel::decoderJointNoEncProj:
            place(m.decoderJointNoEncProj, m.decoderJointNoEncProjPredictionOptions);
            break;
        case NemotronStepModel::jointNoEncProjBatched:
            place(m.jointNoEncProjBatched, m.jointNoEncProjBatchedPredictionOptions);
            // Removing the batched joint leaves K as it was. Installing one without a usable
            // window sets K back to 8 instead of keeping the previous model's value.
            if (m.jointNoEncProjBatched) {
                m.jointNoEncProjBatchedK = Models::speculativeWindow(m.jointNoEncProjBatched.get()).value_or(Models::defaultWindowFrames);
            }
            break;
    }
}

// ---- Bundle location -----------------------------------------------------------------------

fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& folder, std::string_view compiled,
                                                                    std::string_view uncompiled) {
    // Entry for callers that do not hold the lock. loadModels() holds it already and calls
    // locateLocked() directly.
    const auto held = lock("locateModelBundle");
    return locateLocked(folder, compiled, uncompiled);
}

std::optional<fs::path> StreamingNemotronMultilingualAsrManager::locateOptionalModelBundle(
    const fs::path& folder, std::string_view compiled, std::string_view uncompiled) {
    const auto held = lock("locateOptionalModelBundle");
    // Only the absence of both forms gives nothing. Once a package is there, an error from
    // compiling it still reaches the caller.
    if (!pathExists(folder / compiled) && !pathExists(folder / uncompiled)) return std::nullopt;
    return locateLocked(folder, compiled, uncompiled);
}

fs::path StreamingNemotronMultilingualAsrManager::locateLocked(const fs::path& folder, std::string_view compiled,
                                                               std::string_view uncompiled) {
    const fs::path compiledPath = folder / compiled;
    // A compiled bundle wins over the package, and their ages are not compared. After a package is
    // replaced, the compiled folder has to be deleted for the new one to be compiled.
    if (pathExists(compiledPath)) return compiledPath;
    const fs::path package = folder / uncompiled;
    if (!pathExists(package)) {
        throw ASRError::processingFailed("Could not find " + std::string(compiled) + " or " + std::string(uncompiled) +
                                         " in " + folder.string());
    }
    // For a name such as "encoder.mlmodelc" this is the same path as `compiledPath`, already found
    // absent. It differs when the caller passes another extension, and then the check below can
    // still find an earlier compilation.
    const fs::path target = folder / (fs::path(compiled).stem().string() + ".mlmodelc");
    if (pathExists(target)) return target;

    logger_.info("Compiling " + std::string(uncompiled) + " to .mlmodelc (first run only)...");
    // Outside the try on purpose: without a compiled model there is nothing to fall back to, so
    // this error passes on. Failures in placing the result are merely logged.
    const fs::path temporary = MLModel::compileModel(package);
    try {
        const auto& files = fields_->fileOperations;
        // Compiling takes time, and something may have appeared at the target since the check
        // above. It is cleared so that the move does not land on an existing folder.
        if (pathExists(target)) files.remove(target);
        files.move(temporary, target);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Could not cache compiled model next to .mlpackage (") + error.what() +
                        "); using temp path.");
        // The bundle can be loaded from where the compiler put it. As nothing was stored beside
        // the package, the next load compiles again.
        return temporary;
    }
    // The compiler made a folder of its own for the bundle; it is empty now.
    std::error_code ignored;
    // Plain remove() and not remove_all(): a folder that still holds something is left alone, and
    // the error is ignored.
    fs::remove(temporary.parent_path(), ignored);
    return target;
}

// ---- Compute units and prediction options --------------------------------------------------

MLModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(std::string_view name,
                                                                                  const MLModelConfiguration& base,
                                                                                  const AppLogger& logger) {
    // The variable's value is compared without regard to case, so "cpu_and_ne" selects
    // cpuAndNeuralEngine. Unset, it leaves the given configuration unchanged.
    const auto value = platform::Environment::get(name);
    if (!value) return base;
    const std::string upper = asciiUppercased(*value);
    std::optional<MLComputeUnits> units;
    if (upper == "CPU" || upper == "CPU_ONLY") units = MLComputeUnits::cpuOnly;
    if (upper == "CPU_AND_GPU") units = MLComputeUnits::cpuAndGPU;
    if (upper == "ALL") units = MLComputeUnits::all;
    if (upper == "CPU_AND_NE") units = MLComputeUnits::cpuAndNeuralEngine;
    // A value outside the four cases, such as "GPU", is reported and then treated as if the
    // variable were unset, so a typing error does not stop the load.
    if (!units) {
        logger.warning("Unknown value for " + std::string(name) + ": " + upper + "; ignoring");
        return base;
    }
    // Starts from a default configuration, not from a copy of `base`: anything else set in `base`
    // is not carried over when an override applies.
    MLModelConfiguration configuration;
    configuration.computeUnits = *units;
    logger.info(std::string(name) + "=" + upper + " \u2192 MLComputeUnits." + std::to_string(coreml::rawValue(*units)));
    return configuration;
}

std::optional<coreml::MLPredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const MLModel* model) {
    // Prepares one output array per fixed-shape output, which predictions write into instead of
    // allocating a new one.
    if (model == nullptr) return std::nullopt;
    coreml::MLPredictionOptions options;
    for (const auto& output : model->modelDescription().outputs) {
        // A backing is a single array that prediction after prediction overwrites. Decoder state
        // is kept by handle without a copy, so state held in a backing would change under its
        // holder at the next step; the loopback outputs are therefore left out.
        if (loopbackOutputNames().contains(output.name) || !output.multiArrayConstraint) continue;
        const auto& constraint = *output.multiArrayConstraint;
        // A flexible output may come out in another shape than the default one.
        const bool flexible =
            constraint.shape.empty() ||
            constraint.shapeConstraint.type != coreml::MLMultiArrayShapeConstraint::Type::unspecified ||
            std::ranges::any_of(constraint.shape, [](std::int64_t d) { return d < 1; });
        // An output declared [1, 640, 1] with an unspecified constraint gets a backing; one with
        // an empty shape, a dimension below 1 or an enumerated or ranged shape does not.
        if (flexible) continue;
        try {
            options.outputBackings.emplace(output.name, MLMultiArray::make(constraint.shape, constraint.dataType));
        } catch (const std::exception&) {
            // No backing: the output is then allocated per prediction.
        }
    }
    // No options at all, rather than empty ones, tells the caller that there is nothing to reuse.
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

// ---- Loading -------------------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& folder) {
    // Held for the whole load, including compilation and warm-up, so other calls that take this
    // lock wait until the new models are in place.
    const auto held = lock("loadModels");
    Fields& f = *fields_;
    logger_.info("Loading Nemotron multilingual CoreML models from " + folder.string() + "...");

    const fs::path metadata = folder / "metadata.json";
    // Checked before any model is touched, so that a folder without it is refused before a
    // possibly long compilation.
    if (!pathExists(metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    }
    auto config = NemotronMultilingualStreamingConfig::fromMetadataFile(metadata);
    // Everything below is sized from it: a configuration that would loop or overflow stops here.
    config.validate();
    logger_.info("Loaded multilingual config: " + std::to_string(config.chunkMs) +
                 "ms chunks, vocab=" + std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
                 " prompts, default=" + std::to_string(config.defaultPromptId));

    // Loaded aside and stored together at the end: a failed load leaves the recogniser as it
    // was. Every load starts from no models, so a folder gives exactly its own.
    Models models;
    models.modelDirectory = folder;
    // preparePerStreamParts() replaces the token buffers just when it can make new ones, so the
    // held ones are passed along as the fallback. The handles are shared, not moved, and the
    // recogniser still has them if this load fails.
    models.tokenInputBuf = f.models.tokenInputBuf;
    models.tokenLenBuf = f.models.tokenLenBuf;

    const auto load = [&](std::string_view stem, std::string_view variable) {
        const std::string name(stem);
        const fs::path bundle = locateLocked(folder, name + ".mlmodelc", name + ".mlpackage");
        // An empty variable name means that no override exists for the model, as for decoder_joint
        // and decoder_joint_noencproj; they get the recogniser's own configuration.
        const MLModelConfiguration configuration =
            variable.empty() ? f.mlConfiguration : computeUnitOverride(variable, f.mlConfiguration, logger_);
        return std::shared_ptr<const MLModel>(MLModel::load(bundle, configuration));
    };
    // The encoder is the one required model: locateLocked() throws when the folder has neither
    // form of it.
    models.encoder = load("encoder", "SONWRIGHT_ENCODER_CU");
    if (!models.encoder->modelDescription().states.empty()) {
        logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    }
    models.loadOptionalModels(folder, [&](const Models::OptionalFile& file) {
        auto model = load(file.stem, file.computeUnitVariable);
        // Logged after load() has returned, so a model that failed to load is not announced as
        // loaded.
        if (!file.loadedMessage.empty()) logger_.info(std::string(file.loadedMessage));
        return model;
    });

    // Without a declared window K stays at 8. It has to be settled before the warm-up, which sizes
    // the batched joint's input by it.
    if (const auto window = Models::speculativeWindow(models.jointNoEncProjBatched.get())) {
        models.jointNoEncProjBatchedK = *window;
        logger_.info("Smart-spec K = " + std::to_string(*window) +
                     " (from joint_noencproj_batched encoder_proj input shape)");
    }
    // Only a report: the chunk pipeline reads the switch for every chunk.
    const auto speculative = platform::Environment::get("SONWRIGHT_ENABLE_SMART_SPECULATIVE");
    // Only "0", "false" and "no", in any case, switch it off. Unset or any other text, "off"
    // included, counts as enabled.
    const bool disabled =
        speculative && (asciiLowercased(*speculative) == "0" || asciiLowercased(*speculative) == "false" ||
                        asciiLowercased(*speculative) == "no");
    if (disabled) {
        logger_.info("Smart-spec: explicitly disabled via SONWRIGHT_ENABLE_SMART_SPECULATIVE=" + *speculative);
    } else if (!models.jointNoEncProjBatched) {
        const std::string message =
            "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
        // With the variable set, somebody has made a choice about this path, so its absence is a
        // warning. Otherwise a folder without the batched joint is an ordinary one.
        if (speculative) {
            logger_.warning(message);
        } else {
            logger_.info(message);
        }
    } else {
        logger_.info("Smart-spec: enabled (default-on; assets present; K=" +
                     std::to_string(models.jointNoEncProjBatchedK) + ")");
    }

    models.tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", config.langTagTokenIds);
    // No earlier encoder state is passed on: a stateful encoder gets a new one, and for any other
    // the field stays null.
    auto stream = NemotronMultilingualStreamState::fresh(config, models.encoder.get(), nullptr);
    // Needs the models loaded above, and is the last preparation before the recogniser's own
    // fields are touched.
    models.preparePerStreamParts(config);

    // From here on `config` is moved from, so the lines below read `f.config`. The tokenizer, the
    // stream state and the step buffers had to be built from it first.
    f.config = std::move(config);
    f.models = std::move(models);
    f.stream = std::move(stream);
    // The tracking describes audio and frame positions of the previous stream, which mean nothing
    // to the new one.
    f.resetRescueState();
    // validate() keeps the default prompt within 32 bits.
    f.currentPromptId = static_cast<std::int32_t>(f.config.defaultPromptId);
    // The custom vocabulary given before loading takes effect with the new vocabulary; it may
    // load "decoder_joint" when only the fused arg-max step gives no logits.
    rebuildVocabularyBiasLocked();

    // Runs after the new set is stored because it reads models, state and prompt from the fields.
    // Its prediction errors are dropped, so a failed warm-up does not undo the load.
    warmupModelsLocked();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(f.config.chunkMs) +
                 "ms chunks).");
}

// ---- Warm-up -------------------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::warmupModelsLocked() {
    const Fields& f = *fields_;
    const Models& m = f.models;
    const auto& config = f.config;
    // The state arrays are read once and used as they are; nothing is stored back.
    const auto cacheChannel = f.stream.cacheChannel;
    const auto cacheTime = f.stream.cacheTime;
    const auto cacheLen = f.stream.cacheLen;
    const auto h = f.stream.hState;
    const auto c = f.stream.cState;
    // Without an encoder or a full set of state arrays the whole warm-up is skipped, the decoder
    // side included.
    if (!m.encoder || !cacheChannel || !cacheTime || !cacheLen || !h || !c) return;

    // Always the cache tensors, also for a stateful encoder (whose prediction then fails and
    // is dropped like any other).
    try {
        // The outer try is for zeros() and int32Value(), which run while the arguments are built,
        // before runIgnoringErrors() can catch anything.
        runIgnoringErrors(
            *m.encoder, {{"mel", zeros({1, config.melFeatures, config.totalMelFrames}, MLMultiArrayDataType::float32)},
                         {"mel_length", int32Value({1}, config.totalMelFrames)},
                         {"cache_channel", cacheChannel},
                         {"cache_time", cacheTime},
                         {"cache_len", cacheLen},
                         {"prompt_id", int32Value({1}, f.currentPromptId)}});
    } catch (...) {
        // An input that cannot be made skips the encoder.
    }

    std::shared_ptr<MLMultiArray> token, tokenLength, frame;
    try {
        // The blank is also the last token of a fresh stream, so this step has the same token
        // input as the first real one.
        token = int32Value({1, 1}, config.blankIdx);
        tokenLength = int32Value({1}, 1);
        frame = zeros({1, config.encoderDim, 1}, MLMultiArrayDataType::float32);
    } catch (...) {
        // The batched joint's warm-up and the closing log line are skipped too.
        return;
    }
    // Both fused models tried below take these five inputs. The bare decoder gets a list of its
    // own, without the encoder frame, which goes to the joint instead.
    const MLDictionaryFeatureProvider::Dictionary step{
        {"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}, {"encoder", frame}};
    // One decoder-side path, the one the chunk pipeline prefers; B3 is never run here.
    if (m.decoderJointArgmax) {
        runIgnoringErrors(*m.decoderJointArgmax, step);
    } else if (m.decoderJoint) {
        runIgnoringErrors(*m.decoderJoint, step);
    } else if (m.decoder && m.joint) {
        runIgnoringErrors(*m.decoder, {{"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}});
        try {
            // The joint gets zeros in place of the decoder's result, because runIgnoringErrors()
            // discards outputs. Its own try covers making that array, so a failure here still lets
            // the batched joint be warmed.
            runIgnoringErrors(*m.joint, {{"encoder", frame},
                                         {"decoder", zeros({1, projectionWidth, 1}, MLMultiArrayDataType::float32)}});
        } catch (...) {
        }
    }

    // Separate from the chain above, since the batched joint is loaded beside a step path and not
    // instead of one.
    if (m.jointNoEncProjBatched) {
        try {
            // Shaped by K, one row per frame: with K = 8 the window is [1, 8, 640], or 5,120
            // values. A K that differs from the model's declared input would make this prediction
            // fail unnoticed.
            const auto window = zeros({1, m.jointNoEncProjBatchedK, projectionWidth}, MLMultiArrayDataType::float32);
            const auto decoderStep = zeros({1, projectionWidth, 1}, MLMultiArrayDataType::float32);
            // Unlike the other warm-up runs, this one passes the stored options, so it also writes
            // into the prepared output arrays.
            runIgnoringErrors(*m.jointNoEncProjBatched, {{"encoder_proj", window}, {"decoder", decoderStep}},
                              m.jointNoEncProjBatchedPredictionOptions.value_or(coreml::MLPredictionOptions{}));
        } catch (...) {
        }
    }
    // Says that the attempts are over, not that they succeeded: failed predictions were dropped
    // without a message.
    logger_.info("Model warm-up complete");
}

}  // namespace sonwright
