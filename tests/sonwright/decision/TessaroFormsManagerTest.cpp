// The option classifier over the tiny classifier (a real bundle on the real runtime), and
// over in-process models with a wrong interface or outputs that cannot be believed.
#include "sonwright/decision/TessaroFormsManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelError.hpp"
#include "sonwright/decision/TessaroFormsError.hpp"
#include "sonwright/shared/Error.hpp"
#include "support/FunctionModel.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyAuxiliaryBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArrayDataType;
using testsupport::ModelForm;
using testsupport::ThrowsKind;
using testsupport::TinyTessaroFormsBundles;
using testsupport::WhatIs;
using Kind = TessaroFormsError::Kind;

TEST(TessaroFormsManager, PicksTheOptionTheModelScoresHighest) {
    const testsupport::TemporaryDirectory folder;
    const auto manager = TessaroFormsManager::loadFrom(TinyTessaroFormsBundles::write(folder.path()));
    // Logits are byte sums (each byte plus 1): "no" 223, "yes" 340, "ok" 220.
    const std::vector<std::string> options{"no", "yes", "ok"};
    // The context of 300 bytes exceeds the 224 that fit, so it is flagged as cut, while the three
    // short options leave the index list empty.
    const auto result = manager->score(std::string(300, 'x'), options);
    EXPECT_EQ(result.selectedIndex, 1);
    EXPECT_EQ(result.selectedOption, "yes");
    EXPECT_EQ(result.logits, (std::vector<float>{223, 340, 220}));
    EXPECT_EQ(result.rawProbabilities.size(), 3U);
    EXPECT_EQ(result.probabilities.size(), 3U);
    // The best logit leads the next by 340 - 223 = 117. In a softmax the others weigh about
    // e^-117, far below what a float near 1 can resolve, so the winner gets 1.
    EXPECT_FLOAT_EQ(result.probabilities[1], 1.0f);
    EXPECT_TRUE(result.contextWasTruncated);
    EXPECT_TRUE(result.truncatedOptionIndices.empty());

    // A cut option is still returned whole.
    const std::vector<std::string> long_{"a", std::string(120, 'z')};
    // Of the 120 bytes, 96 reach the model, giving 96 * 123 = 11808 against 98 for "a". The
    // returned text is nevertheless the caller's full string, so the selected option must come
    // from the caller's list and not from the encoded ids.
    const auto cut = manager->score("c", long_);
    EXPECT_EQ(cut.selectedOption, std::string(120, 'z'));
    EXPECT_EQ(cut.truncatedOptionIndices, (std::vector<std::int64_t>{1}));
}

TEST(TessaroFormsManager, SeveralThreadsOnOneManagerEachGetTheirOwnAnswer) {
    const testsupport::TemporaryDirectory folder;
    const auto manager = TessaroFormsManager::loadFrom(TinyTessaroFormsBundles::write(folder.path()));
    // Shared by the four threads, hence atomic. Each wrong answer adds 1, and the total is read
    // after the joins.
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index t is captured by value because the loop changes it while threads run; the
        // manager and the counter are captured by reference and outlive the threads, which are
        // joined below.
        threads.emplace_back([&, t] {
            // Thread t's longest option is at index t; its byte sum wins.
            std::vector<std::string> options(4, "a");
            options[static_cast<std::size_t>(t)] = std::string(10 + t, 'z');
            // The comparison binds tighter than +=, so a mismatch adds 1 and a match adds 0. For t
            // = 0 the sum is 10 * 123 = 1230 against 98 for each "a", so an answer mixed up
            // between threads would show as another index.
            for (int i = 0; i < 50; ++i) wrong += manager->score("context " + std::to_string(t), options).selectedIndex != t;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(TessaroFormsManager, AStopRequestedBeforeScoringCancelsWithoutWork) {
    // Counts calls into the model, to tell a cancellation before the prediction from one noticed
    // after it.
    std::atomic<int> predictions = 0;
    const auto model = testsupport::makeFunctionModel(
        {.inputs = {testsupport::arrayFeature("context_ids", {1, 224}, MLMultiArrayDataType::int32),
                    testsupport::arrayFeature("option_ids", {1, 32, 96}, MLMultiArrayDataType::int32),
                    testsupport::arrayFeature("option_mask", {1, 32}, MLMultiArrayDataType::int32)},
         .outputs = {testsupport::arrayFeature("logits", {1, 32}), testsupport::arrayFeature("probabilities", {1, 32})}},
        [&](const coreml::MLFeatureProvider&, coreml::MLState*) {
            ++predictions;
            // An empty result has no logits, so a prediction that did run would also end in a
            // different error than the expected cancellation.
            return coreml::MLDictionaryFeatureProvider::Dictionary{};
        });
    TessaroFormsManager manager(model);
    std::stop_source stop;
    // Requested before score is called, so the test doesn't depend on timing.
    stop.request_stop();
    const std::vector<std::string> options{"a", "b"};
    EXPECT_THROW(manager.score("c", options, stop.get_token()), CancellationError);
    EXPECT_EQ(predictions, 0);
}

// ---- The model's interface --------------------------------------------------------------

using Description = coreml::MLModelDescription;

// The interface the manager accepts: 224 context ids, 32 slots of 96 option ids and a mask of 32,
// all int32, then two output rows of 32. The outputs leave their type to the helper's default,
// which passes the check where an explicit float16 is refused. Tests start from this description
// and change one thing, so a new requirement in the manager has to be added here too.
Description classifierDescription() {
    return {.inputs = {testsupport::arrayFeature("context_ids", {1, 224}, MLMultiArrayDataType::int32),
                       testsupport::arrayFeature("option_ids", {1, 32, 96}, MLMultiArrayDataType::int32),
                       testsupport::arrayFeature("option_mask", {1, 32}, MLMultiArrayDataType::int32)},
            .outputs = {testsupport::arrayFeature("logits", {1, 32}), testsupport::arrayFeature("probabilities", {1, 32})}};
}

// A model of `description` whose outputs are `outputs`.
std::shared_ptr<coreml::MLModel> modelOf(Description description,
                                         coreml::MLDictionaryFeatureProvider::Dictionary outputs = {}) {
    // The outputs are captured by value, so the model keeps them after this function returns. The
    // inputs are ignored: whatever is scored, the same arrays come back.
    return testsupport::makeFunctionModel(std::move(description), [outputs](const coreml::MLFeatureProvider&, coreml::MLState*) {
        return outputs;
    });
}

TEST(TessaroFormsManager, RefusesAModelWithoutTheClassifiersInterface) {
    // Applies one change to a fresh description, so cases can't affect each other and a refusal
    // can be traced to that single change.
    const auto changed = [](auto change) {
        auto description = classifierDescription();
        change(description);
        return description;
    };
    // Inputs and outputs are held to different rules. The input names must match exactly, so a
    // fourth input is refused, while an extra output is accepted as long as logits and
    // probabilities have the right shape and type.
    const struct {
        const char* name;
        Description description;
        const char* message;  // none: accepted
    } cases[] = {
        {"a fourth input", changed([](Description& d) { d.inputs.push_back(testsupport::arrayFeature("extra", {1})); }),
         "Unexpected input names"},
        {"a missing input", changed([](Description& d) { d.inputs.pop_back(); }), "Unexpected input names"},
        {"a float mask", changed([](Description& d) { d.inputs[2] = testsupport::arrayFeature("option_mask", {1, 32}); }),
         "Unexpected shape or type for option_mask"},
        {"16 option slots",
         changed([](Description& d) { d.inputs[1] = testsupport::arrayFeature("option_ids", {1, 16, 96}, MLMultiArrayDataType::int32); }),
         "Unexpected shape or type for option_ids"},
        {"no probabilities", changed([](Description& d) { d.outputs.pop_back(); }), "Unexpected shape or type for probabilities"},
        {"float16 logits",
         changed([](Description& d) { d.outputs[0] = testsupport::arrayFeature("logits", {1, 32}, MLMultiArrayDataType::float16); }),
         "Unexpected shape or type for logits"},
        {"an additional output", changed([](Description& d) { d.outputs.push_back(testsupport::arrayFeature("hidden", {1, 8})); }),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is scored: the interface is checked in the constructor, so an unsuitable model
        // fails before its first use.
        const auto make = [&] { TessaroFormsManager manager(modelOf(c.description)); };
        if (c.message) {
            EXPECT_THAT(make, ThrowsKind<TessaroFormsError>(Kind::invalidModel,
                                                            WhatIs(std::string("Invalid TESSARO-FORMS model: ") + c.message)));
        } else {
            EXPECT_NO_THROW(make());
        }
    }
}

TEST(TessaroFormsManager, RefusesOutputsOfTheWrongShapeOrTypeOrThatCannotBeBelieved) {
    // Builds an output row from its leading values; the resize fills the rest with zeros up to 32.
    // So {0.5, 0.5} puts all the mass on slots 0 and 1. With shape {32} the element count is
    // unchanged and only the rank differs from {1, 32}, which is enough to be refused.
    const auto row = [](std::vector<double> leading, MLMultiArrayDataType type = MLMultiArrayDataType::float32,
                        coreml::MLMultiArray::Shape shape = {1, 32}) {
        leading.resize(32, 0.0);
        return testsupport::arrayOf(std::move(shape), std::move(leading), type);
    };
    // These models declare the right interface and then return something else, so a correct
    // description alone is not relied on. In the last case the row sums to 1, but with three
    // options slots 3 to 31 are padding, and the 0.1 on slot 5 belongs to no option.
    const struct {
        const char* name;
        coreml::MLDictionaryFeatureProvider::Dictionary outputs;
        const char* message;
    } cases[] = {
        {"no logits", {{"probabilities", row({0.5, 0.5})}}, "logits must be float32 [1, 32]"},
        {"float16 probabilities", {{"logits", row({})}, {"probabilities", row({0.5, 0.5}, MLMultiArrayDataType::float16)}},
         "probabilities must be float32 [1, 32]"},
        {"logits [32]", {{"logits", row({}, MLMultiArrayDataType::float32, {32})}, {"probabilities", row({0.5, 0.5})}},
         "logits must be float32 [1, 32]"},
        {"NaN", {{"logits", row({std::nan("")})}, {"probabilities", row({0.5, 0.5})}},
         "Model outputs contain a nonfinite value"},
        {"probability on slot 5", {{"logits", row({})}, {"probabilities", row({0.4, 0.4, 0.1, 0, 0, 0.1})}},
         "Padded options received probability mass"},
    };
    const std::vector<std::string> options{"a", "b", "c"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction succeeds because the description is valid; the error comes from score, when
        // the returned arrays are examined.
        TessaroFormsManager manager(modelOf(classifierDescription(), c.outputs));
        EXPECT_THAT([&] { manager.score("context", options); },
                    ThrowsKind<TessaroFormsError>(Kind::invalidOutput,
                                                  WhatIs(std::string("Invalid TESSARO-FORMS output: ") + c.message)));
    }
}

TEST(TessaroFormsManager, NormalizesRawProbabilitiesThatDoNotSumToOne) {
    // The raw values sum to 0.6 and tie at 0.3, while the logits 2 and 1 do not tie. The raw
    // values are returned unchanged and trimmed to the two options, the probabilities sum to 1,
    // and index 0 has the higher logit.
    auto logits = std::vector<double>(32, 0.0);
    logits[0] = 2;
    logits[1] = 1;
    auto raw = std::vector<double>(32, 0.0);
    raw[0] = 0.3;
    raw[1] = 0.3;
    TessaroFormsManager manager(modelOf(classifierDescription(), {{"logits", testsupport::arrayOf({1, 32}, logits)},
                                                                  {"probabilities", testsupport::arrayOf({1, 32}, raw)}}));
    const std::vector<std::string> options{"a", "b"};
    const auto result = manager.score("context", options);
    EXPECT_EQ(result.rawProbabilities, (std::vector<float>{0.3f, 0.3f}));
    EXPECT_NEAR(result.probabilities[0] + result.probabilities[1], 1.0f, 1e-6f);
    EXPECT_EQ(result.selectedIndex, 0);
}

// ---- Loading from disk ------------------------------------------------------------------

class TessaroFormsManagerLoadTest : public ::testing::Test {
protected:
    // The path of temporary_ is needed to build environment_, so it must be declared first. With
    // TMPDIR pointing there, a test can see what loading leaves behind.
    testsupport::TemporaryDirectory folder_;
    testsupport::TemporaryDirectory temporary_;
    testsupport::ScopedEnvironment environment_{{{"TMPDIR", temporary_.path().string()}}};
};

TEST_F(TessaroFormsManagerLoadTest, LoadsABundleOrAPackageWithTheCallersComputeUnits) {
    const auto bundle = TinyTessaroFormsBundles::write(folder_ / "bundle");
    const auto package = TinyTessaroFormsBundles::write(folder_ / "package", ModelForm::package);
    // The third location is the same package as a file URL, with a trailing slash and its first
    // underscore written as %5F. It loads only if the escape is decoded and the slash doesn't hide
    // the extension.
    for (const auto& location : {bundle, package, fs::path("file://" + package.parent_path().string() + "/tessaro%5Fforms_fp16_options32.mlpackage/")}) {
        SCOPED_TRACE(location);
        const auto manager = TessaroFormsManager::loadFrom(location, coreml::MLComputeUnits::cpuOnly);
        EXPECT_EQ(manager->model()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
        const std::vector<std::string> options{"a", "b"};
        EXPECT_EQ(manager->score("c", options).selectedOption, "b");
        // Checked while the manager is still alive and after it has scored, so temporary files
        // from the load must be gone by then, not just at destruction.
        EXPECT_TRUE(fs::is_empty(temporary_.path()));
    }
    // The package is still the sole entry in its folder: loading it wrote nothing beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "package"), fs::directory_iterator()), 1);
}

TEST_F(TessaroFormsManagerLoadTest, RefusesLocationsThatAreNotALocalModel) {
    const auto bundle = TinyTessaroFormsBundles::write(folder_.path());
    const auto upper = folder_ / "Model.MLMODELC";
    // Renaming keeps the contents loadable, so the refusal can come only from the name: the
    // extension is compared with regard to case.
    fs::rename(bundle, upper);
    // The last two locations end in an accepted extension and are refused for not being local. A
    // file URL counts as local only if it doesn't name another host.
    const struct {
        const char* name;
        fs::path location;
        const char* message;
    } cases[] = {
        {"an upper-case extension", upper, "Expected a .mlpackage or .mlmodelc URL"},
        {"no extension", folder_.path(), "Expected a .mlpackage or .mlmodelc URL"},
        {"a remote address", "https://example.com/Model.mlmodelc", "A local file URL is required"},
        {"a file URL of another host", "file://example.com/Model.mlmodelc", "A local file URL is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { TessaroFormsManager::loadFrom(c.location); },
                    ThrowsKind<TessaroFormsError>(Kind::invalidModel,
                                                  WhatIs(std::string("Invalid TESSARO-FORMS model: ") + c.message)));
    }
    // A local path with a valid extension passes the location checks, so a missing model surfaces
    // as a filesystem error and not as an invalid model.
    EXPECT_THROW(TessaroFormsManager::loadFrom(folder_ / "missing.mlpackage"), fs::filesystem_error);
}

TEST_F(TessaroFormsManagerLoadTest, AModelUsingAnOperationTheRuntimeLacksFailsWithTheRuntimesError) {
    // The final argument adds the unsupported operation. Loading already fails, without waiting
    // for a score, and the runtime's own error type reaches the caller unwrapped.
    const auto bundle = TinyTessaroFormsBundles::write(folder_.path(), ModelForm::bundle,
                                                       TinyTessaroFormsBundles::modelName, true);
    EXPECT_THAT([&] { TessaroFormsManager::loadFrom(bundle); },
                ThrowsKind<coreml::MLModelError>(coreml::MLModelError::Kind::unsupportedOperation));
}

}  // namespace
}  // namespace sonwright
