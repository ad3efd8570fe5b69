// One preloaded set of the multilingual models shared by several recognisers: what the
// preload takes from tiny model folders written by the test and run by the real runtime,
// the folders it refuses, and what each adopting recogniser holds of its own.
#include "sonwright/asr/nemotron/SharedNemotronMultilingualModels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "MultilingualManagerInspection.hpp"
#include "MultilingualScriptedModels.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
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
using coreml::MLMultiArrayDataType;
using testing::HasSubstr;
using testsupport::LogCapture;
using testsupport::ScopedEnvironment;
using testsupport::ThrowsKind;
using testsupport::TinyNemotronMultilingualBundles;
using testsupport::TinyNemotronMultilingualOptions;
using testsupport::WhatIs;
using Manager = StreamingNemotronMultilingualAsrManager;
using Shared = SharedNemotronMultilingualModels;
using testing_inspection::fieldsOf;
using testing_inspection::floats;
using Level = platform::LogType;

const std::vector<std::string> fusedAndBare{"decoder", "joint", "decoder_joint_argmax", "decoder_joint_noencproj",
                                            "decoder_joint", "joint_noencproj_batched"};

// The stems of the step models a set holds.
std::set<std::string> stepModelsOf(const Shared& set) {
    // Pointers to the set's members are stored, so no model handle is copied just to see whether
    // it is there.
    const std::vector<std::pair<std::string, const Shared::Model*>> fields{
        {"decoder", &set.decoder},
        {"joint", &set.joint},
        {"decoder_joint_argmax", &set.decoderJointArgmax},
        {"decoder_joint_noencproj", &set.decoderJointNoEncProj},
        {"decoder_joint", &set.decoderJoint},
        {"joint_noencproj_batched", &set.jointNoEncProjBatched}};
    std::set<std::string> present;
    for (const auto& [stem, model] : fields) {
        // The first star reaches the member and the test is on the model handle, which is null
        // when the preload did not load that stem.
        if (*model) present.insert(stem);
    }
    return present;
}

// Model folders are written under one temporary directory, each under a name chosen by the test,
// so a test can build several side by side.
class SharedNemotronMultilingualModelsTest : public ::testing::Test {
protected:
    // A folder with the given step models as compiled bundles and `packaged` ones as packages.
    fs::path writeFolder(const std::string& name, std::set<std::string> bundles, std::set<std::string> packaged = {},
                         TinyNemotronMultilingualOptions options = {}) {
        const fs::path folder = directory_.path() / name;
        options.stepModels = std::move(bundles);
        TinyNemotronMultilingualBundles::write(folder, options);
        // The writer makes either bundles or packages for a whole folder. A mixed folder therefore
        // takes a second one written with the package switch on, from which the wanted packages
        // are moved across.
        if (!packaged.empty()) {
            const fs::path staging = directory_.path() / (name + "-packages");
            // The options were passed by value, so these changes do not reach the caller's copy.
            options.stepModels = packaged;
            options.packages = true;
            TinyNemotronMultilingualBundles::write(staging, options);
            // A package is a directory and is moved whole. The staging folder lies beside the
            // target in the same temporary directory, so a plain rename is enough.
            for (const auto& stem : packaged) fs::rename(staging / (stem + ".mlpackage"), folder / (stem + ".mlpackage"));
            // Whatever else the writer put there is removed, which leaves the target with its own
            // bundles for the other models.
            fs::remove_all(staging);
        }
        return folder;
    }

    ScopedEnvironment environment_;  // no compute-unit variables unless a test sets them
    testsupport::TemporaryDirectory directory_;
};

TEST_F(SharedNemotronMultilingualModelsTest, APreloadTakesTheFirstFusedModelAndRefusesFoldersWithoutADecodePath) {
    struct Case {
        std::string name;
        std::set<std::string> bundles;
        std::set<std::string> packaged;
        std::set<std::string> expected;  // the step models of the set; empty: refused
        std::string messageOrLine;       // the refusal, or a line the preload must log
        bool lean = false;               // logs the fused-only line
    };
    // The fused models are tried in the order arg-max, the one without an encoder projection, then
    // the plain one, and the search stops at the first found. A package counts as much as a
    // bundle: in the second case it wins over the compiled model of lower rank. A decoder without
    // its joint is no decode path by itself, but may accompany a fused model.
    const std::vector<Case> cases{
        {"argmax-and-b1", {"decoder_joint_argmax", "decoder_joint"}, {}, {"decoder_joint_argmax"},
         "Loaded shared decoder_joint_argmax.mlmodelc", true},
        {"b3-package-and-b1", {"decoder_joint"}, {"decoder_joint_noencproj"}, {"decoder_joint_noencproj"},
         "Compiled + loaded shared decoder_joint_noencproj.mlpackage", true},
        {"lean-b1", {"decoder_joint"}, {}, {"decoder_joint"}, "Loaded shared decoder_joint.mlmodelc", true},
        {"b1-and-decoder", {"decoder_joint", "decoder"}, {}, {"decoder_joint", "decoder"},
         "Loaded shared decoder.mlmodelc"},
        {"bare-and-batched", {"decoder", "joint", "joint_noencproj_batched"}, {},
         {"decoder", "joint", "joint_noencproj_batched"}, "Loaded shared joint_noencproj_batched.mlmodelc"},
        {"lone-decoder", {"decoder"}, {}, {},
         "No decode path in {folder}: provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
         "joint.mlmodelc."},
        {"batched-without-decoder", {"decoder_joint", "joint", "joint_noencproj_batched"}, {}, {},
         "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
         "Either add them or remove the smart-spec asset."},
    };
    for (const auto& c : cases) {
        const fs::path folder = writeFolder(c.name, c.bundles, c.packaged);
        // The folder is written before the capture starts, and each case has a capture of its own,
        // so a line logged for one folder cannot satisfy the next.
        LogCapture log;
        // An empty set of expected models marks a folder that must be refused, and then the text
        // is the whole error message.
        if (c.expected.empty()) {
            std::string message = c.messageOrLine;
            // The folder's path is known only at run time, so the eight characters of the
            // placeholder are replaced by it here.
            if (const auto at = message.find("{folder}"); at != std::string::npos) {
                message.replace(at, 8, folder.string());
            }
            // The complete message is compared, with the prefix the error adds, and not just a
            // part of it.
            EXPECT_THAT([&] { Manager::preloadShared(folder); },
                        ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs("ASR processing failed: " + message)))
                << c.name;
            continue;
        }
        const Shared set = Manager::preloadShared(folder);
        // The sets must be equal, so a second fused model loaded beside the chosen one would fail
        // as surely as a missing one.
        EXPECT_EQ(stepModelsOf(set), c.expected) << c.name;
        EXPECT_TRUE(log.containsExactly(c.messageOrLine, Level::info)) << c.name;
        // The comparison works both ways: the line must appear when the decoder and the joint are
        // both absent and must not appear otherwise. In "b1-and-decoder" the lone decoder is
        // enough to suppress it.
        EXPECT_EQ(log.contains("Lean B1 ship: bare decoder/joint omitted; using fused decode path only."), c.lean)
            << c.name;
        EXPECT_TRUE(log.containsExactly("Shared models preload complete \u2014 ready for N consumers", Level::info));
        EXPECT_FALSE(fs::exists(folder / "decoder_joint_noencproj.mlmodelc")) << "nothing is compiled beside a package";
    }
}

TEST_F(SharedNemotronMultilingualModelsTest, AFolderWithoutMetadataOrEncoderLoadsNothing) {
    // A broken encoder that a load would refuse with its own error: the metadata is missed first.
    const fs::path noMetadata = writeFolder("no-metadata", {"decoder_joint"}, {}, {.withMetadata = false});
    // The bundle directory stays but its program is gone, so the encoder is found and fails only
    // if something tries to load it. The expected metadata message thus shows that nothing was
    // loaded before that check.
    fs::remove_all(noMetadata / "encoder.mlmodelc" / "model.mil");
    const fs::path noEncoder = writeFolder("no-encoder", {"decoder_joint"});
    // The whole encoder is removed here and the metadata is left in place, so the second check is
    // the one reached.
    fs::remove_all(noEncoder / "encoder.mlmodelc");

    const std::vector<std::pair<fs::path, std::string>> cases{
        {noMetadata, "metadata.json not found at " + (noMetadata / "metadata.json").string() + "."},
        {noEncoder, "Neither encoder.mlmodelc nor encoder.mlpackage found in " + noEncoder.string()},
    };
    // Both messages carry the path, so they are put together from the folder written above.
    for (const auto& [folder, message] : cases) {
        EXPECT_THAT([&] { Manager::preloadShared(folder); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs("ASR processing failed: " + message)));
    }
}

TEST_F(SharedNemotronMultilingualModelsTest, OnlyTheBatchedJointTakesOtherComputeUnitsAndTheSetKeepsItsConfiguration) {
    const fs::path folder = writeFolder("batched", {"decoder", "joint", "joint_noencproj_batched"});
    // The variables have to be in place before the preload. The decoder's one asks for units other
    // than those given below, so if it were obeyed the comparison of configurations would fail.
    ScopedEnvironment environment{{"SONWRIGHT_JOINT_BATCHED_CU", "cpu_only"},
                                  {"SONWRIGHT_ENCODER_CU", "CPU_AND_GPU"},
                                  {"SONWRIGHT_DECODER_CU", "ALL"}};
    coreml::MLModelConfiguration given;
    given.computeUnits = MLComputeUnits::cpuAndGPU;
    // The name makes this configuration recognisable as the caller's when whole configurations are
    // compared.
    given.modelDisplayName = "given";
    const Shared set = Manager::preloadShared(folder, given);
    // The lower-case value is accepted, and it replaces the given CPU and GPU for this one model.
    EXPECT_EQ(set.jointNoEncProjBatched->configuration().computeUnits, MLComputeUnits::cpuOnly);
    for (const auto* model : {set.encoder.get(), set.decoder.get(), set.joint.get()}) {
        EXPECT_EQ(model->configuration(), given) << model->bundleName();
    }
    // The set records the configuration as it was given, not the altered one used for the batched
    // joint.
    EXPECT_EQ(set.mlConfiguration, given);

    // Without a configuration: CPU and Neural Engine, low-precision accumulation allowed.
    const Shared byDefault = Manager::preloadShared(folder);
    EXPECT_EQ(byDefault.mlConfiguration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(byDefault.mlConfiguration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_NE(byDefault.encoder, set.encoder) << "two preloads are two independent sets";
}

TEST_F(SharedNemotronMultilingualModelsTest, TwoAdoptersShareModelsAndVocabularyButNotTheirStreams) {
    TinyNemotronMultilingualOptions options;
    // With a stateful encoder the caches live in a state object that the runtime updates in place,
    // which is the part two streams must not share.
    options.statefulEncoder = true;
    const fs::path folder = writeFolder("stateful", {"decoder", "joint", "joint_noencproj_batched"}, {}, options);
    LogCapture log;
    const Shared set = Manager::preloadShared(folder);
    EXPECT_TRUE(set.encoderIsStateful);
    EXPECT_TRUE(log.containsExactly("Encoder has MLState \u2014 per-stream state will be allocated on consumer init",
                                    Level::info));

    Manager first, second;
    // Chosen before the adoption, to show below that adopting puts the set's default in its place.
    first.setPromptId(9);
    // Clearing drops the lines of the preload, so that the exact list below covers the two
    // adoptions alone.
    log.clear();
    // The recorder starts after the preload and before the first adoption, so any prediction it
    // holds would come from an adoption.
    testsupport::PredictionRecorder recorder;
    first.loadFromShared(set);
    second.loadFromShared(set);
    EXPECT_TRUE(recorder.calls().empty()) << "adoption runs no model: no warm-up";
    EXPECT_FALSE(log.contains("Model warm-up complete"));
    // One line for each adopter and nothing else: the list is compared whole.
    EXPECT_EQ(log.messages(), std::vector<std::string>(
                                  2, "Nemotron multilingual manager initialized from shared models (40ms chunks)."));

    auto& a = fieldsOf(first);
    auto& b = fieldsOf(second);
    // The handles are compared, not the contents: both recognisers must point to the very objects
    // of the set, or the memory for models and vocabulary would be spent once per stream.
    EXPECT_EQ(a.models.tokenizer, set.tokenizer);
    EXPECT_EQ(b.models.tokenizer, set.tokenizer);
    EXPECT_EQ(a.models.encoder, b.models.encoder);
    // The set holds a batched joint and the count is 4 here. After adopting a set without one, as
    // a later test does, it is 8.
    EXPECT_EQ(a.models.jointNoEncProjBatchedK, 4);
    EXPECT_EQ(first.promptId(), 3) << "the default prompt replaces the one chosen before";
    EXPECT_EQ(first.config(), set.config);
    // The models came from a set and not from a folder this recogniser loaded, so there is no
    // folder to remember.
    EXPECT_EQ(a.models.modelDirectory, std::nullopt);
    // Both states must exist before it makes sense to ask whether they differ. A common one would
    // let the chunks of one stream change the caches of the other.
    ASSERT_TRUE(a.stream.encoderState && b.stream.encoderState);
    EXPECT_NE(a.stream.encoderState, b.stream.encoderState);
    // The runtime writes its results straight into an output backing. If two recognisers shared
    // this array, a prediction for one could overwrite logits the other was still reading.
    EXPECT_NE(a.models.jointNoEncProjBatchedPredictionOptions->outputBackings.at("logits"),
              b.models.jointNoEncProjBatchedPredictionOptions->outputBackings.at("logits"));
    // The step buffer is filled anew for each frame, so it too has to belong to one stream.
    EXPECT_NE(a.models.encoderStepBuf, b.models.encoderStepBuf);
    // The token length is already 1 although nothing has been decoded, so adoption itself prepares
    // the constant inputs.
    EXPECT_EQ(a.models.tokenLenBuf->dataAs<std::int32_t>()[0], 1);

    // Seed the second stream, then reset and clean up the first: the second keeps its state.
    second.setLanguage("de");
    second.setForcedPrefix(true);
    // Both the handle and a copy of the numbers are kept: the first shows whether the state was
    // replaced, the second whether it was changed in place.
    const auto seeded = b.stream.hState;
    const auto seededValues = floats(*seeded);
    first.reset();
    // The cleanup lets go of the first recogniser's references. The models live on through those
    // of the set and of the second one.
    first.cleanup();
    EXPECT_EQ(b.stream.hState, seeded);
    EXPECT_EQ(floats(*b.stream.hState), seededValues);
    EXPECT_EQ(second.detectedLanguage(), "de");
    EXPECT_EQ(b.models.encoder, set.encoder);
    EXPECT_EQ(b.models.tokenizer, set.tokenizer);
}

TEST_F(SharedNemotronMultilingualModelsTest, AdoptingReplacesOwnModelsButKeepsTheModelFolder) {
    // This folder has three step models that the lean one lacks, so anything left over from the
    // first load would be noticed below.
    const fs::path own = writeFolder("own", {"decoder", "joint", "decoder_joint"});
    const fs::path lean = writeFolder("lean", {"decoder_joint_argmax"});
    Manager manager;
    manager.loadModels(own);
    const Shared set = Manager::preloadShared(lean);
    // Adoption overwrites the full set of model fields, including those for which the set holds
    // nothing.
    manager.loadFromShared(set);
    const auto& models = fieldsOf(manager).models;
    // Null handles matter here: a decoder left from the earlier load would be paired with an
    // encoder from another folder.
    EXPECT_EQ(models.decoder, nullptr);
    EXPECT_EQ(models.joint, nullptr);
    EXPECT_EQ(models.decoderJoint, nullptr);
    EXPECT_EQ(models.decoderJointArgmax, set.decoderJointArgmax);
    // The set brings no folder of its own, and the one remembered from loadModels() is left alone.
    EXPECT_EQ(models.modelDirectory, own);
    // The lean set has no batched joint, so the count differs from the 4 seen when one is present.
    EXPECT_EQ(models.jointNoEncProjBatchedK, 8);

    // A set put together by hand without an encoder is refused and changes nothing.
    const Shared broken{.tokenizer = set.tokenizer};
    // The check comes before any field is assigned. That is why the encoder from the earlier
    // adoption is still in place afterwards.
    EXPECT_THAT([&] { manager.loadFromShared(broken); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("hold no encoder"))));
    EXPECT_EQ(fieldsOf(manager).models.encoder, set.encoder);
}

TEST_F(SharedNemotronMultilingualModelsTest, PackagesAreCompiledIntoTemporariesThatDoNotOutliveTheLoad) {
    TinyNemotronMultilingualOptions options;
    options.packages = true;
    options.stepModels = {"decoder_joint"};
    const fs::path folder = directory_.path() / "packages";
    TinyNemotronMultilingualBundles::write(folder, options);
    // A separate directory from the one with the packages, so that it is empty unless the
    // compilation writes to it.
    const testsupport::TemporaryDirectory temporary;
    // Set before the preload so that the compiled bundles land in the directory being watched. It
    // is declared after that directory and is therefore undone before the directory is removed.
    ScopedEnvironment environment{{"TMPDIR", temporary.path().string()}};
    // Declared outside the block, so the recogniser keeps the adopted models after the set itself
    // is destroyed.
    Manager manager;
    {
        LogCapture log;
        const Shared set = Manager::preloadShared(folder);
        EXPECT_TRUE(log.containsExactly("Compiled + loaded shared decoder_joint.mlpackage", Level::info));
        manager.loadFromShared(set);
    }
    // The recogniser still holds the models at this point, so the temporaries are gone while the
    // models are in use and not just after their release.
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    // Compiling must not leave a bundle beside the package either, because a later load would find
    // it there.
    EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
    // The models run although their compiled bundles are gone.
    auto& f = fieldsOf(manager);
    const auto mel = MLMultiArray::make({1, 8, 6}, MLMultiArrayDataType::float32);
    const auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    const auto prompt = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // This encoder has no state of its own, so its caches go in as ordinary inputs. They are taken
    // from the stream the adoption prepared.
    const auto out = f.models.encoder->prediction(coreml::MLDictionaryFeatureProvider({{"mel", mel},
                                                                                       {"mel_length", length},
                                                                                       {"cache_channel", f.stream.cacheChannel},
                                                                                       {"cache_time", f.stream.cacheTime},
                                                                                       {"cache_len", f.stream.cacheLen},
                                                                                       {"prompt_id", prompt}}));
    // The value is computed by the program, so reading it shows that a prediction ran to its end
    // and not merely that the model handle is valid.
    EXPECT_EQ(out->multiArray("cache_len_out")->dataAs<std::int32_t>()[0], 3);
}

// ---- Two recognisers on one set, on two threads ---------------------------------------------

// What one stream made of its chunks: each chunk's first encoded value and tokens, and the
// stream's state at the end.
struct StreamResult {
    std::vector<float> encoded;
    std::vector<std::int64_t> tokens;
    std::vector<float> hState;
    std::vector<float> encoderChannelState;

    // The comparison goes member by member and takes floats exactly, without a tolerance: the same
    // models on the same input must give the same bits in either order of work.
    bool operator==(const StreamResult&) const = default;
};

// Runs chunks of the given levels through the adopter's own encoder state and the shared
// models: the stateful encoder, then the greedy loop over its frames.
StreamResult runStream(Manager& manager, const std::vector<float>& levels) {
    auto& f = fieldsOf(manager);
    StreamResult result;
    for (const float level : levels) {
        const auto mel = MLMultiArray::make({1, 8, 6}, MLMultiArrayDataType::float32);
        // The mel of a chunk is one constant, so chunks with different levels can be told apart by
        // their encoded values.
        for (std::int64_t i = 0; i < mel->count(); ++i) mel->dataAs<float>()[i] = level;
        const auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        // The length equals the six frames of the mel, so the whole chunk counts as valid.
        length->dataAs<std::int32_t>()[0] = 6;
        const auto prompt = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        // The channel and time caches are not among the inputs here, because they live in the
        // state passed as the second argument and the encoder updates them there. Only the cache
        // length travels as an array.
        const auto out = f.models.encoder->prediction(
            coreml::MLDictionaryFeatureProvider(
                {{"mel", mel}, {"mel_length", length}, {"cache_len", f.stream.cacheLen}, {"prompt_id", prompt}}),
            *f.stream.encoderState);
        // The new length must be stored before the next chunk. Otherwise each chunk would be
        // encoded as if it were the first, whatever the state holds.
        f.stream.cacheLen = out->multiArray("cache_len_out");
        const auto encoded = out->multiArray("encoded");
        result.encoded.push_back(encoded->dataAs<float>()[0]);
        // The greedy loop works on a copy of the stream's decoder state and collects the chunk's
        // tokens in it.
        auto working = NemotronDecodeWorkingState::from(f.stream);
        NemotronMultilingualManagerAccess::runGreedyDecode(manager, *encoded, out->multiArray("encoder_proj").get(),
                                                           working);
        // The loop leaves the stream untouched, so the decoder state and the last token are
        // written back here, and the next chunk goes on from them.
        f.stream.hState = working.currentH;
        f.stream.cState = working.currentC;
        f.stream.lastToken = working.currentToken;
        result.tokens.insert(result.tokens.end(), working.newTokens.begin(), working.newTokens.end());
    }
    // The state is copied out as numbers, so later work on the recogniser cannot change a result
    // already taken.
    result.hState = floats(*f.stream.hState);
    result.encoderChannelState = floats(*f.stream.encoderState->multiArray("cache_channel"));
    return result;
}

TEST_F(SharedNemotronMultilingualModelsTest, TwoAdoptersDecodeOnTwoThreadsAsTheyDoOneAfterTheOther) {
    TinyNemotronMultilingualOptions options;
    options.statefulEncoder = true;
    const fs::path folder = writeFolder("threads", {"decoder", "joint"}, {}, options);
    const Shared set = Manager::preloadShared(folder);
    // The two lists differ from the first chunk on, so a value that strayed from one stream into
    // the other would change a result.
    const std::vector<float> low{0.25f, 0.5f, 0.0f, 1.0f}, high{2.0f, -1.0f, 3.0f, 0.5f};

    // Each call makes a new recogniser on the same set. It is kept on the heap, so it stays at one
    // address when the handle is moved out.
    const auto adopter = [&set] {
        auto manager = std::make_unique<Manager>();
        manager->loadFromShared(set);
        return manager;
    };
    auto first = adopter(), second = adopter();
    // The two runs one after the other give the results against which the threads are judged.
    const StreamResult lowAlone = runStream(*first, low);
    const StreamResult highAlone = runStream(*second, high);
    // If the streams gave equal results, a mix-up between them could not be seen, and with no
    // tokens the decoder loop would hardly be tested.
    ASSERT_NE(lowAlone.encoded, highAlone.encoded);
    ASSERT_FALSE(lowAlone.tokens.empty());

    // The first two recognisers have already advanced their streams, so the threaded runs need
    // fresh ones to start from the same state.
    auto third = adopter(), fourth = adopter();
    StreamResult lowThreaded, highThreaded;
    {
        // A jthread joins when it is destroyed, so both runs are over at the end of this block and
        // the results can be read without a lock. Each thread writes to its own result and uses
        // its own recogniser, and the models are the only thing they share.
        std::jthread a([&] { lowThreaded = runStream(*third, low); });
        std::jthread b([&] { highThreaded = runStream(*fourth, high); });
    }
    EXPECT_EQ(lowThreaded, lowAlone);
    EXPECT_EQ(highThreaded, highAlone);
}

// ---- Two recognisers on one set through the whole chunk pipeline ----------------------------

// The scripted folder preloaded once, its encoder swapped for the stateful scripted one: the
// tokens follow each stream's own "cache_len", so a stream that mixed in another's caches
// would decode other words at other times.
struct ScriptedSet {
    // The members with initialisers further down are set before this body runs, so the call log
    // already exists when the scripted encoder takes it.
    explicit ScriptedSet(const fs::path& folder) {
        testing_scripted::ScriptedRecogniser::writeFolder(folder);
        // The preload supplies the configuration, the tokenizer and the step models. Its own
        // encoder is used for nothing and goes away with this local set.
        const Shared preloaded = Manager::preloadShared(folder);
        const testing_scripted::EncoderScript script{
            .tokens = {{1, 1}, {3, 2}, {16, 3}, {20, 0}, {30, 1}, {41, 2}, {44, 3}}, .stateful = true};
        // The set is built in one go because its members are const and cannot be exchanged later.
        // Each field is therefore carried over by name; one left out would silently take its
        // default.
        set.emplace(Shared{.encoder = testing_scripted::makeScriptedEncoder(script, encoderCalls, preloaded.config),
                            .decoder = preloaded.decoder,
                            .joint = preloaded.joint,
                            .decoderJoint = preloaded.decoderJoint,
                            .decoderJointArgmax = preloaded.decoderJointArgmax,
                            .decoderJointNoEncProj = preloaded.decoderJointNoEncProj,
                            .jointNoEncProjBatched = preloaded.jointNoEncProjBatched,
                            .encoderIsStateful = true,
                            .config = preloaded.config,
                            .tokenizer = preloaded.tokenizer,
                            .mlConfiguration = preloaded.mlConfiguration});
    }

    // The set itself stays unchanged, so any number of recognisers can be made from it.
    std::unique_ptr<Manager> adopter() const {
        auto manager = std::make_unique<Manager>();
        manager->loadFromShared(*set);
        // The level gate on, so that quiet chunks are skipped and the two audios differ.
        auto& f = fieldsOf(*manager);
        // The gate is set on the recogniser's own fields after the adoption. The quiet stretch in
        // the first audio is two chunks long, longer than the hangover of one, so there is
        // something to skip.
        f.vadRmsThreshold = 0.01f;
        f.vadHangoverChunks = 1;
        return manager;
    }

    // What a stream gave: its partials, its text and token times, and the encoder state it ended with.
    struct Transcript {
        std::vector<std::string> partials;
        std::string text;
        std::vector<testing_scripted::Timed> timings;
        std::vector<float> encoderChannel;
        bool operator==(const Transcript&) const = default;
    };

    static Transcript transcribe(Manager& manager, std::span<const float> audio) {
        Transcript result;
        // The callback keeps a reference to the local result. It is taken off again before the
        // return, as a later partial would otherwise write to an object that no longer exists.
        manager.setPartialCallback([&](const std::string& text) { result.partials.push_back(text); });
        // Two calls, the first ending mid-chunk.
        const std::size_t split = std::min<std::size_t>(audio.size(), testing_scripted::chunk + 300);
        // The split is capped at the length of the audio, so a short recording goes in whole and
        // the second call gets an empty rest. Ending inside a chunk makes the recogniser carry
        // samples from one call to the next.
        manager.process(audio.first(split));
        manager.process(audio.subspan(split));
        // Read before the finish, so the numbers show the caches as the two process() calls left
        // them.
        result.encoderChannel = floats(*fieldsOf(manager).stream.encoderState->multiArray("cache_channel"));
        const auto finished = manager.finishWithTokenTimings();
        result.text = finished.text;
        result.timings = testing_scripted::timed(finished.timings);
        manager.setPartialCallback(nullptr);
        return result;
    }

    // Four chunks with a run of quiet ones, and three loud chunks and a padded rest.
    const std::vector<float> gapped = testing_scripted::windows([] {
        std::vector<bool> loud(4 * testing_scripted::framesPerChunk, true);
        // The flags are per frame. Those from one chunk's worth up to three are cleared, so the
        // first and the fourth chunk are loud and the two between them quiet.
        std::fill(loud.begin() + testing_scripted::framesPerChunk, loud.begin() + 3 * testing_scripted::framesPerChunk,
                  false);
        return loud;
    }());
    const std::vector<float> steady = [] {
        auto samples = testing_scripted::loudChunks(3);
        // The 700 extra samples do not fill a chunk and remain for the finish. Their level of 0.05
        // lies above the gate's threshold of 0.01.
        samples.resize(samples.size() + 700, 0.05f);
        return samples;
    }();
    std::shared_ptr<testing_scripted::CallLog> encoderCalls = std::make_shared<testing_scripted::CallLog>();
    // The set is optional because it can be made only after the preload has been read, inside the
    // constructor.
    std::optional<Shared> set;  // const members: made once the preload is read
};

TEST_F(SharedNemotronMultilingualModelsTest, TwoAdoptersTranscribeOnTwoThreadsAsTheyDoOneAfterTheOther) {
    const ScriptedSet scripted(directory_.path() / "scripted");
    using Transcript = ScriptedSet::Transcript;
    auto first = scripted.adopter(), second = scripted.adopter();
    // Run alone and in turn, these two give the reference for the threaded runs.
    const Transcript gappedAlone = ScriptedSet::transcribe(*first, scripted.gapped);
    const Transcript steadyAlone = ScriptedSet::transcribe(*second, scripted.steady);
    // The two audios must give different times and some text each, or an exchange between the
    // streams would go unnoticed.
    ASSERT_NE(gappedAlone.timings, steadyAlone.timings);
    ASSERT_FALSE(gappedAlone.text.empty());
    ASSERT_FALSE(steadyAlone.text.empty());
    EXPECT_GT(first->statistics().vadSkipCount, 0) << "the quiet chunks were skipped";

    // Fresh adopters on two threads; the first goes on after its finish and a reset.
    auto third = scripted.adopter(), fourth = scripted.adopter();
    // Declared outside the block so that they outlive the threads, which are joined at its end.
    Transcript gappedThreaded, gappedAgain, steadyThreaded;
    {
        std::jthread a([&] {
            gappedThreaded = ScriptedSet::transcribe(*third, scripted.gapped);
            // The same recogniser is used again, so the second pass depends on the reset clearing
            // what the first left behind, while the other thread may still be decoding on the
            // shared models.
            third->reset();
            gappedAgain = ScriptedSet::transcribe(*third, scripted.gapped);
        });
        std::jthread b([&] { steadyThreaded = ScriptedSet::transcribe(*fourth, scripted.steady); });
    }
    EXPECT_EQ(gappedThreaded, gappedAlone);
    EXPECT_EQ(steadyThreaded, steadyAlone);
    // A reset starts the stream anew, encoder caches included.
    EXPECT_EQ(gappedAgain.text, gappedAlone.text);
    EXPECT_EQ(gappedAgain.timings, gappedAlone.timings);
}

TEST_F(SharedNemotronMultilingualModelsTest, TwoAdoptersKeepTheirStreamsWhenTheOtherFinishesOrResets) {
    const ScriptedSet scripted(directory_.path() / "scripted");
    using Transcript = ScriptedSet::Transcript;
    // A third recogniser transcribes the steady audio undisturbed, and its result is what the
    // disturbed stream must match.
    auto reference = scripted.adopter();
    const Transcript expected = ScriptedSet::transcribe(*reference, scripted.steady);

    auto first = scripted.adopter(), second = scripted.adopter();
    // The first stream takes in all its audio before the second begins, so it has state and text
    // of its own to finish and clear.
    first->process(scripted.gapped);
    // Stopping after two whole chunks leaves the second stream in mid-transcription, with caches
    // and tokens that could be damaged.
    const auto half = std::span(scripted.steady).first(2 * testing_scripted::chunk);
    second->process(half);
    auto& b = fieldsOf(*second);
    // These are copies. The reference to the fields would follow any change and so could not
    // reveal one.
    const auto tokens = b.accumulatedTokenIds;
    const auto h = floats(*b.stream.hState);
    const auto channel = floats(*b.stream.encoderState->multiArray("cache_channel"));
    const auto frameBase = b.absoluteFrameBase;

    // The text must not be empty, as a finish with nothing to do would hardly put the other stream
    // to the test.
    EXPECT_FALSE(first->finish().empty());
    first->reset();
    EXPECT_EQ(b.accumulatedTokenIds, tokens);
    EXPECT_EQ(floats(*b.stream.hState), h);
    // The encoder's caches are updated in place by the runtime, so their contents are compared and
    // not just the state's handle.
    EXPECT_EQ(floats(*b.stream.encoderState->multiArray("cache_channel")), channel);
    EXPECT_EQ(b.absoluteFrameBase, frameBase);

    // The second stream ends as it would have alone.
    second->process(std::span(scripted.steady).subspan(half.size()));
    const auto finished = second->finishWithTokenTimings();
    // The reference was fed in pieces split at another point, in mid-chunk, so the match also
    // means that the result does not depend on how the audio was cut up.
    EXPECT_EQ(finished.text, expected.text);
    EXPECT_EQ(testing_scripted::timed(finished.timings), expected.timings);
}

}  // namespace
}  // namespace sonwright
