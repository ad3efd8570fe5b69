// Loading the multilingual recogniser from tiny model folders written by the test and run by
// the real runtime: bundle location and compilation, compute-unit overrides, prediction
// options, which step models a folder gives, refused folders, and the warm-up seen through
// the runtime's prediction observer.
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "MultilingualManagerInspection.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/FunctionModel.hpp"
#include "support/LogCapture.hpp"
#include "support/PredictionRecorder.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNemotronMultilingualBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLMultiArray;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::LogCapture;
using testsupport::PredictionRecorder;
using testsupport::ScopedEnvironment;
using testsupport::ThrowsKind;
using testsupport::TinyNemotronMultilingualBundles;
using testsupport::TinyNemotronMultilingualOptions;
using testsupport::WhatIs;
using Manager = StreamingNemotronMultilingualAsrManager;
using testing_inspection::fieldsOf;
using testing_inspection::floats;
using Level = platform::LogType;

// The names given here are the models written besides the encoder: an empty set still yields a
// folder with an encoder but no decoder, which the bundle-location tests rely on. Everything else
// keeps the options' defaults.
TinyNemotronMultilingualOptions withModels(std::set<std::string> stepModels) {
    TinyNemotronMultilingualOptions options;
    options.stepModels = std::move(stepModels);
    return options;
}

// Counts messages, not occurrences, so a message holding the text twice counts once. That makes
// the result usable as "how many packages were compiled".
std::size_t countContaining(const std::vector<std::string>& messages, std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(messages, [&](const std::string& m) { return m.find(text) != std::string::npos; }));
}

// Each test gets its own temporary directory and cleared variables. The managers are locals of the
// test bodies, so they are destroyed before the directory and the environment guard, which are
// fixture members.
class NemotronMultilingualModelLoadingTest : public ::testing::Test {
protected:
    // A test that writes several folders must pass distinct names, because the default name would
    // put the second set of files into the directory of the first.
    fs::path writeFolder(const TinyNemotronMultilingualOptions& options, const std::string& name = "model") {
        const fs::path folder = directory_.path() / name;
        TinyNemotronMultilingualBundles::write(folder, options);
        return folder;
    }

    ScopedEnvironment environment_;  // no compute-unit or speculative variables unless a test sets them
    testsupport::TemporaryDirectory directory_;
};

// Follows one package through both lookups. A name with neither bundle nor package throws from the
// required lookup and gives nullopt from the optional one. The encoder's package is compiled by
// the first lookup, and the second finds the compiled bundle beside it.
TEST_F(NemotronMultilingualModelLoadingTest, BundlesAreFoundOrCompiledOnceBesideTheirPackage) {
    auto options = withModels({});
    options.packages = true;
    const fs::path folder = writeFolder(options);
    Manager manager;
    LogCapture log;

    EXPECT_THAT([&] { manager.locateModelBundle(folder, "decoder.mlmodelc", "decoder.mlpackage"); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     WhatIs("ASR processing failed: Could not find decoder.mlmodelc or "
                                            "decoder.mlpackage in " +
                                            folder.string())));
    EXPECT_EQ(manager.locateOptionalModelBundle(folder, "decoder.mlmodelc", "decoder.mlpackage"), std::nullopt);

    const fs::path first = manager.locateModelBundle(folder, "encoder.mlmodelc", "encoder.mlpackage");
    EXPECT_EQ(first, folder / "encoder.mlmodelc");
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_TRUE(log.containsExactly("Compiling encoder.mlpackage to .mlmodelc (first run only)...", Level::info));

    // The compile message of the first lookup is still in the capture, so it has to be dropped
    // before a count of zero can show that the second lookup compiled nothing.
    log.clear();
    EXPECT_EQ(manager.locateOptionalModelBundle(folder, "encoder.mlmodelc", "encoder.mlpackage"), first);
    EXPECT_EQ(log.count(), 0u) << "a bundle beside its package is used as it is";
}

// Compilation ends with a move of the bundle to the package's side. When that move throws, the
// lookup still succeeds: it returns the compiled bundle where it lies, and the exception's text
// ends up in a warning.
TEST_F(NemotronMultilingualModelLoadingTest, ABundleThatCannotBeCachedIsUsedFromTheTemporaryFolder) {
    auto options = withModels({});
    options.packages = true;
    const fs::path folder = writeFolder(options);
    Manager manager;
    // The replacement throws without touching either path, as a folder without write permission
    // would, so the compiled bundle stays at its temporary location and nothing appears next to
    // the package.
    fieldsOf(manager).fileOperations.move = [](const fs::path&, const fs::path&) {
        throw std::runtime_error("read-only folder");
    };
    LogCapture log;

    const fs::path used = manager.locateModelBundle(folder, "encoder.mlmodelc", "encoder.mlpackage");
    EXPECT_NE(used.parent_path(), folder);
    EXPECT_EQ(used.filename(), "encoder.mlmodelc");
    EXPECT_TRUE(fs::is_directory(used));
    EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
    EXPECT_THAT(log.warnings(), ElementsAre("Could not cache compiled model next to .mlpackage (read-only folder); "
                                            "using temp path."));
    // The bundle lies outside the folder the fixture cleans up, so its temporary parent has to be
    // removed here or each run would leave one behind.
    fs::remove_all(used.parent_path());
}

// A recognised value yields a new configuration holding just the compute units, while an unknown
// or unset one hands back the base unchanged. The variable is upper-cased before it is matched and
// is reported in that form, but surrounding spaces are kept, so " ALL" is unknown although "all"
// is not.
TEST_F(NemotronMultilingualModelLoadingTest, ComputeUnitValuesAreMatchedUpperCasedAndUntrimmed) {
    const AppLogger logger("Test");
    coreml::MLModelConfiguration base;
    base.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    // This flag and the display name differ from a default configuration on purpose. They let the
    // comparisons below tell a fresh configuration from a copy of the base with other units.
    base.allowLowPrecisionAccumulationOnGPU = true;
    base.modelDisplayName = "kept only by base";
    struct Case {
        std::string value;
        std::string upperCased;
        std::optional<MLComputeUnits> units;
    };
    const std::vector<Case> cases{
        {"cpu_and_gpu", "CPU_AND_GPU", MLComputeUnits::cpuAndGPU},
        {"CPU", "CPU", MLComputeUnits::cpuOnly},
        {"Cpu_Only", "CPU_ONLY", MLComputeUnits::cpuOnly},
        {"all", "ALL", MLComputeUnits::all},
        {"cpu_and_ne", "CPU_AND_NE", MLComputeUnits::cpuAndNeuralEngine},
        {" ALL", " ALL", std::nullopt},
        {"gpu", "GPU", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& [value, upperCased, units] : cases) {
        // The guard lives for one iteration, so the variable is gone again after the loop and the
        // unset case at the end starts from a clean environment.
        ScopedEnvironment environment{{"SONWRIGHT_JOINT_CU", value}};
        LogCapture log;
        const auto chosen = Manager::computeUnitOverride("SONWRIGHT_JOINT_CU", base, logger);
        if (units) {
            // The expected value starts from defaults, not from the base: an override that copied
            // the base would carry over its low-precision flag and display name and fail here.
            coreml::MLModelConfiguration expected;
            expected.computeUnits = *units;
            EXPECT_EQ(chosen, expected) << value;
            // The log line names the units by their raw number, not by the enumerator, so the
            // expected text is built from the same conversion.
            EXPECT_THAT(log.messages(), ElementsAre("SONWRIGHT_JOINT_CU=" + upperCased + " \u2192 MLComputeUnits." +
                                                    std::to_string(coreml::rawValue(*units))))
                << value;
        } else {
            EXPECT_EQ(chosen, base) << value;
            EXPECT_THAT(log.warnings(),
                        ElementsAre("Unknown value for SONWRIGHT_JOINT_CU: " + upperCased + "; ignoring"))
                << value;
        }
    }
    LogCapture log;
    EXPECT_EQ(Manager::computeUnitOverride("SONWRIGHT_JOINT_CU", base, logger), base);
    EXPECT_EQ(log.count(), 0u) << "an unset variable is silent";
}

// An output backing is a buffer that the runtime writes its result into, and it is reused by each
// prediction made with the same options. An output that becomes the next step's input must not
// share such a buffer, or the next prediction would write over the state it is reading.
TEST_F(NemotronMultilingualModelLoadingTest, PredictionOptionsBackOnlyFixedOutputsThatAreNotFedBack) {
    using testsupport::arrayFeature;
    coreml::MLMultiArrayShapeConstraint ranged;
    ranged.type = coreml::MLMultiArrayShapeConstraint::Type::range;
    // The first dimension is fixed at 1 and the second may run from 1 to 8, so no single buffer
    // size suits "frames", even though its default shape of 1 by 4 looks complete.
    ranged.sizeRangeForDimension = {{1, 1}, {1, 8}};
    coreml::MLModelDescription description;
    // Of these six, "h_out" and "cache_len_out" are left out as state that is fed back, "frames"
    // for its range and "open" for having no shape. That leaves "logits" and "token_id", hence the
    // count of two below.
    description.outputs = {arrayFeature("h_out", {2, 1, 4}),
                           arrayFeature("cache_len_out", {1}),
                           arrayFeature("logits", {1, 1, 1, 9}),
                           arrayFeature("token_id", {1}, coreml::MLMultiArrayDataType::int32),
                           arrayFeature("frames", {1, 4}, coreml::MLMultiArrayDataType::float32, ranged),
                           arrayFeature("open", {})};
    // The function returns no outputs at all, so the backings checked below can come only from the
    // description.
    const auto model = testsupport::makeFunctionModel(
        description, [](const auto&, auto*) { return coreml::MLDictionaryFeatureProvider::Dictionary{}; });
    const auto options = Manager::makePredictionOptions(model.get());
    ASSERT_TRUE(options.has_value());
    ASSERT_EQ(options->outputBackings.size(), 2u);
    EXPECT_EQ(options->outputBackings.at("logits")->shape(), (MLMultiArray::Shape{1, 1, 1, 9}));
    EXPECT_EQ(options->outputBackings.at("token_id")->dataType(), coreml::MLMultiArrayDataType::int32);

    // With one flexible output and one fed-back output nothing is left to back. The result is then
    // nullopt rather than options with an empty map, and a null model is treated the same way.
    coreml::MLModelDescription onlyFlexible;
    onlyFlexible.outputs = {arrayFeature("frames", {1, 4}, coreml::MLMultiArrayDataType::float32, ranged),
                            arrayFeature("c_out", {2, 1, 4})};
    const auto flexible = testsupport::makeFunctionModel(
        onlyFlexible, [](const auto&, auto*) { return coreml::MLDictionaryFeatureProvider::Dictionary{}; });
    EXPECT_EQ(Manager::makePredictionOptions(flexible.get()), std::nullopt);
    EXPECT_EQ(Manager::makePredictionOptions(nullptr), std::nullopt);
}

// The three fused models are alternatives. The first one found in the order argmax,
// no-encoder-projection, plain is loaded, and the fields of the others stay null even when their
// bundles lie in the same folder.
TEST_F(NemotronMultilingualModelLoadingTest, AFolderGivesAtMostOneFusedStepModelInOrderB2B3B1) {
    struct Case {
        std::set<std::string> files;
        const char* loaded;
    };
    const std::vector<Case> cases{
        {{"decoder_joint_argmax", "decoder_joint_noencproj", "decoder_joint"}, "decoder_joint_argmax"},
        {{"decoder_joint_noencproj", "decoder_joint"}, "decoder_joint_noencproj"},
        {{"decoder_joint"}, "decoder_joint"},
    };
    // The expected model's name doubles as the folder name, which keeps the files of one case out
    // of the next one's folder.
    for (const auto& [files, loaded] : cases) {
        const fs::path folder = writeFolder(withModels(files), loaded);
        Manager manager;
        manager.loadModels(folder);
        const auto& models = fieldsOf(manager).models;
        const std::vector<std::pair<std::string, bool>> present{
            {"decoder_joint_argmax", models.decoderJointArgmax != nullptr},
            {"decoder_joint_noencproj", models.decoderJointNoEncProj != nullptr},
            {"decoder_joint", models.decoderJoint != nullptr}};
        // Checks all three fields for each folder, so a second model loaded alongside the right
        // one fails as surely as a missing one.
        for (const auto& [name, isLoaded] : present) EXPECT_EQ(isLoaded, name == loaded) << name << " in " << loaded;
        EXPECT_FALSE(models.decoder || models.joint);
        // Options exist for exactly the loaded models that have fixed, non-fed-back outputs.
        EXPECT_TRUE(models.encoderPredictionOptions.has_value());
        EXPECT_FALSE(models.encoderPredictionOptions->outputBackings.contains("cache_len_out"));
        EXPECT_FALSE(models.decoderPredictionOptions.has_value());
    }
}

// The batched joint's input shape decides K: its encoder_proj is [1, 4, 640] here, giving 4. A
// folder without that model keeps K at 8, whatever the variable says.
TEST_F(NemotronMultilingualModelLoadingTest, TheBatchedJointSetsTheWindowAndTheSpeculativeReportFollowsTheVariable) {
    const fs::path withBatched = writeFolder(withModels({"decoder", "joint", "joint_noencproj_batched"}), "batched");
    const fs::path without = writeFolder(withModels({"decoder_joint"}), "plain");
    {
        LogCapture log;
        Manager manager;
        manager.loadModels(withBatched);
        EXPECT_EQ(fieldsOf(manager).models.jointNoEncProjBatchedK, 4);
        EXPECT_TRUE(log.containsExactly("Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)",
                                        Level::info));
        EXPECT_TRUE(log.containsExactly("Smart-spec: enabled (default-on; assets present; K=4)", Level::info));
    }
    const std::string missing =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    // An absent batched joint is reported at info level while nobody asked for the feature, but as
    // a warning once the variable requests it with "1". "NO" and "False" disable it in any of
    // these spellings, and the message repeats the value as it was written, not upper-cased.
    struct Case {
        std::optional<std::string> value;
        std::string message;
        Level level;
    };
    const std::vector<Case> cases{
        {std::nullopt, missing, Level::info},
        {"1", missing, Level::error},  // warnings are logged with the error type
        {"NO", "Smart-spec: explicitly disabled via SONWRIGHT_ENABLE_SMART_SPECULATIVE=NO", Level::info},
        {"False", "Smart-spec: explicitly disabled via SONWRIGHT_ENABLE_SMART_SPECULATIVE=False", Level::info},
    };
    for (const auto& [value, message, level] : cases) {
        std::map<std::string, std::string> variables;
        // The unset case must leave the variable out of the map altogether, since a variable that
        // is present with some value would be a different case.
        if (value) variables["SONWRIGHT_ENABLE_SMART_SPECULATIVE"] = *value;
        ScopedEnvironment environment(variables);
        LogCapture log;
        Manager manager;
        manager.loadModels(without);
        EXPECT_TRUE(log.containsExactly(message, level)) << value.value_or("unset");
        EXPECT_EQ(fieldsOf(manager).models.jointNoEncProjBatchedK, 8);
    }
}

// Three variables are set, and one takes effect. The lower-case encoder value is accepted, the
// decoder-joint value has no matching model in this folder, and "gpu" is not a known value, so the
// joint stays on the recogniser's own configuration.
TEST_F(NemotronMultilingualModelLoadingTest, ComputeUnitVariablesReachOnlyTheirModels) {
    const fs::path folder = writeFolder(withModels({"decoder", "joint", "decoder_joint"}));
    ScopedEnvironment environment{{"SONWRIGHT_ENCODER_CU", "cpu_only"},
                                  {"SONWRIGHT_DECODERJOINT_CU", "CPU_AND_GPU"},
                                  {"SONWRIGHT_JOINT_CU", "gpu"}};
    LogCapture log;
    Manager manager;
    manager.loadModels(folder);
    const auto& models = fieldsOf(manager).models;
    const auto base = manager.mlConfiguration();
    EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
    // An override replaces the whole configuration, so the encoder loses the recogniser's other
    // settings along with its units and this flag is back at its default.
    EXPECT_FALSE(models.encoder->configuration().allowLowPrecisionAccumulationOnGPU);
    // "SONWRIGHT_DECODERJOINT_CU" governs the B2 model only; B1 keeps the recogniser's units.
    for (const auto* model : {models.decoder.get(), models.joint.get(), models.decoderJoint.get()}) {
        EXPECT_EQ(model->configuration(), base) << model->bundleName();
    }
    // Exactly one warning is allowed: the variable whose model is not in the folder must not
    // produce another.
    EXPECT_THAT(log.warnings(), ElementsAre("Unknown value for SONWRIGHT_JOINT_CU: GPU; ignoring"));
}

// The folder starts with packages alone. The first manager compiles encoder, decoder and joint,
// three in all, and leaves the bundles beside the packages; a second manager on the same folder
// must then compile none.
TEST_F(NemotronMultilingualModelLoadingTest, APackageOnlyFolderIsCompiledOnceAndAStatefulEncoderGetsItsState) {
    auto options = withModels({"decoder", "joint"});
    options.packages = true;
    options.statefulEncoder = true;
    const fs::path folder = writeFolder(options);
    {
        // The inner block ends this capture and its manager before the second load, so the count
        // of zero below belongs to the second manager alone.
        LogCapture log;
        Manager manager;
        manager.loadModels(folder);
        EXPECT_EQ(countContaining(log.messages(), "Compiling "), 3u);
        EXPECT_TRUE(log.containsExactly("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path",
                                        Level::info));
        for (const char* bundle : {"encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc"}) {
            EXPECT_TRUE(fs::is_directory(folder / bundle)) << bundle;
        }
        // A stateful encoder keeps its cache in a state object, which has to be created by the
        // time loading ends, before any audio arrives.
        EXPECT_NE(fieldsOf(manager).stream.encoderState, nullptr);
    }
    LogCapture log;
    Manager again;
    again.loadModels(folder);
    EXPECT_EQ(countContaining(log.messages(), "Compiling "), 0u);
    EXPECT_TRUE(log.contains("Nemotron multilingual models loaded successfully (40ms chunks)."));
}

// One manager goes through all the refusals in turn. Every failure must leave the encoder,
// configuration and model directory of the good folder in place, so loading may not store anything
// until the whole folder has been accepted.
TEST_F(NemotronMultilingualModelLoadingTest, AFolderThatCannotBeLoadedIsRefusedAndTheRecogniserKeepsWhatItHad) {
    const fs::path good = writeFolder(withModels({"decoder", "joint"}), "good");
    Manager manager;
    manager.loadModels(good);
    const auto encoder = fieldsOf(manager).models.encoder;
    const auto config = manager.config();

    // A folder without metadata whose encoder is broken: the metadata is missed first.
    const fs::path noMetadata = directory_.path() / "no-metadata";
    // The encoder bundle is an empty directory, so loading it would fail as well. The expected
    // message shows that the metadata is looked for before that.
    fs::create_directories(noMetadata / "encoder.mlmodelc");
    const fs::path noEncoder = directory_.path() / "no-encoder";
    fs::create_directories(noEncoder);
    // An empty object is enough as metadata: the load gets past it and is refused later, for the
    // missing encoder.
    std::ofstream(noEncoder / "metadata.json") << "{}";
    std::ofstream(noEncoder / "tokenizer.json") << R"({"0": "a"})";
    const fs::path list = directory_.path() / "list";
    fs::create_directories(list);
    std::ofstream(list / "metadata.json") << "[1, 2]";
    auto zeroChunk = withModels({"decoder", "joint"});
    zeroChunk.chunkMelFrames = 0;
    auto wideBlank = withModels({"decoder", "joint"});
    // The blank index follows the vocabulary size, here 2 to the power of 32, or 4294967296. That
    // is one more than 32 bits can hold and would become 0 if cut down to them.
    wideBlank.vocabSize = 1LL << 32;
    wideBlank.languageTags.clear();
    wideBlank.withTokenizer = false;

    const std::vector<std::pair<fs::path, std::string>> cases{
        {noMetadata, "metadata.json not found at " + (noMetadata / "metadata.json").string() +
                         ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids."},
        {noEncoder, "Could not find encoder.mlmodelc or encoder.mlpackage in " + noEncoder.string()},
        {list, "Invalid multilingual metadata.json format"},
        {writeFolder(zeroChunk, "zero-chunk"), "chunk_mel_frames 0"},
        {directory_.path() / "wide-blank", "blank_idx 4294967296"},
    };
    // This folder holds metadata and nothing else. A message about blank_idx, not about a missing
    // encoder, therefore shows that the range is checked before any bundle is looked up.
    fs::create_directories(directory_.path() / "wide-blank");
    std::ofstream(directory_.path() / "wide-blank" / "metadata.json")
        << TinyNemotronMultilingualBundles::metadataJson(wideBlank);
    for (const auto& [folder, message] : cases) {
        EXPECT_THAT([&] { manager.loadModels(folder); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr(message))))
            << folder;
        // Compares pointers, so an equal encoder loaded a second time would not pass: the very
        // model object from the good folder must still be there.
        EXPECT_EQ(fieldsOf(manager).models.encoder, encoder) << folder;
        EXPECT_EQ(manager.config(), config) << folder;
        EXPECT_EQ(fieldsOf(manager).models.modelDirectory, good) << folder;
    }
}

// Warm-up happens inside loadModels: the encoder runs first, then one step path, then the batched
// joint if there is one. The plan is read from the recorded bundle names, in order and without
// repeats.
TEST_F(NemotronMultilingualModelLoadingTest, WarmUpRunsTheEncoderThePreferredStepPathAndTheBatchedJointOnce) {
    struct Case {
        std::set<std::string> files;
        std::vector<std::string> expected;
    };
    // With argmax present, the separate decoder and joint are skipped. The no-encoder-projection
    // model is not warmed up itself: beside decoder and joint those two run instead, and alone it
    // leaves the encoder as the single call.
    const std::vector<Case> cases{
        {{"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"},
         {"encoder.mlmodelc", "decoder_joint_argmax.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {{"decoder", "joint", "decoder_joint_noencproj", "joint_noencproj_batched"},
         {"encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {{"decoder_joint_noencproj"}, {"encoder.mlmodelc"}},
        {{"decoder_joint"}, {"encoder.mlmodelc", "decoder_joint.mlmodelc"}},
    };
    int index = 0;
    for (const auto& [files, expected] : cases) {
        const fs::path folder = writeFolder(withModels(files), "warm-up-" + std::to_string(index++));
        Manager manager;
        // The recorder must exist before loadModels is called, because the predictions it is meant
        // to see are made during that call.
        PredictionRecorder recorder;
        LogCapture log;
        manager.loadModels(folder);
        EXPECT_EQ(recorder.bundleNames(), expected);
        EXPECT_TRUE(log.containsExactly("Model warm-up complete", Level::info));

        const auto calls = recorder.calls();
        const auto& f = fieldsOf(manager);
        const auto& encoderInputs = calls.front().inputs;
        // These are pointer comparisons made after loading. They show that the encoder was fed the
        // stream's own cache arrays and that the warm-up did not replace them with the encoder's
        // outputs.
        EXPECT_EQ(encoderInputs.at("cache_channel"), f.stream.cacheChannel);
        EXPECT_EQ(encoderInputs.at("cache_time"), f.stream.cacheTime);
        EXPECT_EQ(encoderInputs.at("cache_len"), f.stream.cacheLen);
        EXPECT_EQ(encoderInputs.at("prompt_id")->dataAs<std::int32_t>()[0], 3) << "the loaded default prompt";
        EXPECT_EQ(encoderInputs.at("mel")->shape(), (MLMultiArray::Shape{1, 8, 6}));
        EXPECT_TRUE(calls.front().backings.empty()) << "the warm-up does not use the encoder's stored options";
        if (files.contains("joint_noencproj_batched")) {
            const auto& batched = calls.back();
            EXPECT_EQ(batched.inputs.at("encoder_proj")->shape(), (MLMultiArray::Shape{1, 4, 640}));
            // Unlike the encoder's warm-up, this one does use the stored options: the recorded
            // backing is the same array that later predictions will write to.
            EXPECT_EQ(batched.backings.at("logits"),
                      f.models.jointNoEncProjBatchedPredictionOptions->outputBackings.at("logits"));
        }
        // Nothing of the warm-up is stored back: the state is that of a fresh stream.
        EXPECT_THAT(floats(*f.stream.hState), testing::Each(0.0f));
        EXPECT_THAT(floats(*f.stream.cState), testing::Each(0.0f));
        EXPECT_EQ(f.stream.cacheLen->dataAs<std::int32_t>()[0], 1);
        EXPECT_EQ(f.stream.lastToken, 8);
    }
}

// A failing warm-up step is swallowed, and the model stays loaded. The recorder still lists the
// joint, since it notes the attempt and not the success, and the closing messages are the same as
// after a good warm-up.
TEST_F(NemotronMultilingualModelLoadingTest, AModelThatFailsItsWarmUpDoesNotStopLoading) {
    auto options = withModels({"decoder", "joint"});
    options.jointDecoderWidth = 8;  // refuses the [1, 640, 1] step the warm-up feeds it
    const fs::path folder = writeFolder(options);
    PredictionRecorder recorder;
    LogCapture log;
    Manager manager;
    manager.loadModels(folder);
    EXPECT_THAT(recorder.bundleNames(), ElementsAre("encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc"));
    const auto messages = log.messages();
    // Stops the test here if there are fewer than two messages; otherwise the unsigned size() - 2
    // below would wrap round and index far outside the vector.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "Model warm-up complete");
    EXPECT_EQ(messages.back(), "Nemotron multilingual models loaded successfully (40ms chunks).");
}

}  // namespace
}  // namespace sonwright
