/*
 * Exercises the behaviour MLModel adds around a backend: checking inputs, filling output backings,
 * keeping states, notifying an observer and running batches, futures and threads. Most tests use
 * models whose backend is a lambda, so that the arithmetic is known and a wrong result points at
 * the code around it. A prediction passes the observer, has its inputs, backings and state
 * checked, runs the lambda and copies its outputs into the backings. Only the last test goes to
 * the disk, to see how load() sorts its failures.
 */
#include "coreml/MLModel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "coreml/MLModelAsync.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLModelError;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLPredictionOptions;
using testsupport::arrayFeature;
using testsupport::arrayOf;
using testsupport::ThrowsKind;
using testsupport::valuesOf;

namespace {

// y = 2·x + bias over a [2, 3] float input; bias is an optional scalar input.
std::shared_ptr<MLModel> doublingModel(coreml::MLModelConfiguration configuration = {}) {
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("x", {2, 3})};
    coreml::MLFeatureDescription bias;
    bias.name = "bias";
    bias.type = coreml::MLFeatureType::double_;
    // Optional means that a prediction may leave bias out; the lambda then uses 0. A bias that is
    // given must still have the declared type.
    bias.isOptional = true;
    description.inputs.push_back(bias);
    description.outputs = {arrayFeature("y", {2, 3})};
    description.creatorDefinedMetadata = {{"com.example.version", "1"}};
    return testsupport::makeFunctionModel(
        description,
        [](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            auto x = inputs.multiArray("x");
            const double b = inputs.featureValue("bias").value_or(MLFeatureValue::fromDouble(0)).doubleValue();
            auto y = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
            // The lambda relies on the checks made before it runs: x is not tested for null and
            // six elements are assumed.
            for (std::int64_t i = 0; i < 6; ++i) y->setValue(i, 2 * x->value(i).doubleValue() + b);
            return MLDictionaryFeatureProvider::Dictionary{{"y", y}};
        },
        std::move(configuration));
}

TEST(MLModel, PredictsAndReportsItsDescriptionAndConfiguration) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    configuration.functionName = "main";
    auto model = doublingModel(configuration);
    EXPECT_EQ(model->configuration(), configuration);
    EXPECT_EQ(model->modelDescription().creatorDefinedMetadata.at("com.example.version"), "1");
    ASSERT_NE(model->modelDescription().input("x"), nullptr);
    EXPECT_EQ(model->modelDescription().output("missing"), nullptr);

    MLDictionaryFeatureProvider inputs{{"x", arrayOf({2, 3}, {1, 2, 3, 4, 5, 6})}, {"bias", MLFeatureValue::fromDouble(1)}};
    auto outputs = model->prediction(inputs);
    EXPECT_EQ(outputs->featureNames(), (std::set<std::string>{"y"}));
    // With a bias of 1, the first element gives 2 · 1 + 1 = 3 and the last 2 · 6 + 1 = 13.
    EXPECT_EQ(valuesOf(*outputs->multiArray("y")), (std::vector<double>{3, 5, 7, 9, 11, 13}));
}

TEST(MLModel, RefusesBadInputsByKind) {
    auto model = doublingModel();
    struct Case {
        const char* what;
        MLDictionaryFeatureProvider inputs;
        MLModelError::Kind kind;
    };
    // Each entry breaks one rule. The last one has six elements, as the model wants, but as {3, 2}
    // instead of {2, 3}, so comparing element counts alone would accept it.
    const std::vector<Case> cases = {
        {"no x", MLDictionaryFeatureProvider{{"bias", MLFeatureValue::fromDouble(1)}}, MLModelError::Kind::missingInput},
        {"x as a number", MLDictionaryFeatureProvider{{"x", MLFeatureValue::fromInt64(3)}}, MLModelError::Kind::mistypedInput},
        {"bias as an array", MLDictionaryFeatureProvider{{"x", arrayOf({2, 3}, {})}, {"bias", arrayOf({1}, {})}},
         MLModelError::Kind::mistypedInput},
        {"x of another shape", MLDictionaryFeatureProvider{{"x", arrayOf({3, 2}, {})}}, MLModelError::Kind::shapeMismatch},
    };
    for (const auto& c : cases) {
        EXPECT_THAT([&] { model->prediction(c.inputs); }, ThrowsKind<MLModelError>(c.kind)) << c.what;
    }
}

TEST(MLModel, OutputBackingsReceiveOutputsThroughTheirStridesAndType) {
    auto model = doublingModel();
    // The fill value -1 is not among the expected outputs, so an element that still holds it was
    // not written.
    std::vector<coreml::Float16> storage(32, coreml::Float16::fromFloat(-1.0f));
    // The backing uses the vector's memory directly, so storage must outlive it. With a row stride
    // of 16, row one occupies elements 0 to 2 and row two 16 to 18, well inside the 32 allocated.
    // The model's float32 output also has to be converted to float16 on the way.
    auto backing = MLMultiArray::wrap(storage.data(), {2, 3}, MLMultiArrayDataType::float16, {16, 1}, {});
    MLPredictionOptions options;
    options.outputBackings = {{"y", backing}};
    auto outputs = model->prediction(MLDictionaryFeatureProvider{{"x", arrayOf({2, 3}, {1, 2, 3, 4, 5, 6})}}, options);
    EXPECT_EQ(outputs->multiArray("y"), backing) << "the result hands back the backing itself";
    EXPECT_EQ(valuesOf(*backing), (std::vector<double>{2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(storage[3].toFloat(), -1.0f) << "padding untouched";
    // Element 16 is the start of the second row: x = 4 doubled is 8.
    EXPECT_EQ(storage[16].toFloat(), 8.0f);
}

TEST(MLModel, ABackingThatIsAlsoTheInputIsReadBeforeItIsOverwritten) {
    // y[i] = x[5 - i] + x[i]: wrong if the output were written into x while x is still read.
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("x", {6})};
    description.outputs = {arrayFeature("y", {6})};
    auto model = testsupport::makeFunctionModel(description, [](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
        auto x = inputs.multiArray("x");
        auto y = MLMultiArray::make({6}, MLMultiArrayDataType::float32);
        // The weight of ten shows which element went where: the first result is 6 + 10 · 1 = 16
        // and the last 1 + 10 · 6 = 61. Had 16 already been written over x[0], the last would read
        // it and give 16 + 60 = 76.
        for (std::int64_t i = 0; i < 6; ++i) y->setValue(i, x->value(5 - i).doubleValue() + x->value(i).doubleValue() * 10);
        return MLDictionaryFeatureProvider::Dictionary{{"y", y}};
    });
    auto x = arrayOf({6}, {1, 2, 3, 4, 5, 6});
    MLPredictionOptions options;
    // One array is both input and backing. The expected values hold only if the copy into it
    // starts after the lambda has finished reading.
    options.outputBackings = {{"y", x}};
    model->prediction(MLDictionaryFeatureProvider{{"x", x}}, options);
    EXPECT_EQ(valuesOf(*x), (std::vector<double>{16, 25, 34, 43, 52, 61}));
}

TEST(MLModel, RefusesBackingsThatNameNoOutputOrCannotHoldIt) {
    auto model = doublingModel();
    MLDictionaryFeatureProvider inputs{{"x", arrayOf({2, 3}, {})}};
    MLPredictionOptions unknown;
    // The array itself would fit y, so the unknown name is the sole reason for the refusal.
    unknown.outputBackings = {{"z", MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32)}};
    EXPECT_THAT([&] { model->prediction(inputs, unknown); },
                ThrowsKind<MLModelError>(MLModelError::Kind::badOutputBacking));
    MLPredictionOptions small;
    // Five elements cannot hold the six of y. The error is raised instead of a partial write.
    small.outputBackings = {{"y", MLMultiArray::make({5}, MLMultiArrayDataType::float32)}};
    EXPECT_THAT([&] { model->prediction(inputs, small); },
                ThrowsKind<MLModelError>(MLModelError::Kind::badOutputBacking));
}

// counter += x, returns the new counter: a model with one state buffer.
std::shared_ptr<MLModel> accumulatingModel() {
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("x", {2})};
    description.outputs = {arrayFeature("total", {2})};
    description.states = {testsupport::stateFeature("counter", {2})};
    return testsupport::makeFunctionModel(description, [](const coreml::MLFeatureProvider& inputs, coreml::MLState* state) {
        // This is the state's own buffer, not a copy, which is how the sum survives until the next
        // prediction. The pointer is used unchecked, so a call without a state must be refused
        // before the lambda runs.
        auto counter = state->multiArray("counter");
        auto x = inputs.multiArray("x");
        auto total = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < 2; ++i) {
            counter->setValue(i, counter->value(i).doubleValue() + x->value(i).doubleValue());
            // The total is read back from the counter, so it shows the value as stored, after any
            // rounding to the buffer's type.
            total->setValue(i, counter->value(i));
        }
        return MLDictionaryFeatureProvider::Dictionary{{"total", total}};
    });
}

TEST(MLModel, StatesStartAtZeroAndCarryBetweenPredictions) {
    auto model = accumulatingModel();
    auto first = model->makeState();
    // The second state is not passed to a prediction. It must still be zero at the end, which
    // shows that the buffers belong to the state and not to the model.
    auto second = model->makeState();
    EXPECT_EQ(first->stateNames(), (std::set<std::string>{"counter"}));
    EXPECT_EQ(valuesOf(*first->multiArray("counter")), (std::vector<double>{0, 0}));
    MLDictionaryFeatureProvider inputs{{"x", arrayOf({2}, {1, 2})}};
    model->prediction(inputs, *first);
    auto outputs = model->prediction(inputs, *first);
    // Two additions of (1, 2) give (2, 4).
    EXPECT_EQ(valuesOf(*outputs->multiArray("total")), (std::vector<double>{2, 4}));
    EXPECT_EQ(valuesOf(*second->multiArray("counter")), (std::vector<double>{0, 0})) << "states are independent";
    // The callback gets the buffer by reference and its return value is passed through, here the
    // second element, 4.
    EXPECT_EQ(first->withMultiArray("counter", [](coreml::MLMultiArray& buffer) { return buffer.value(1).doubleValue(); }), 4);
}

TEST(MLModel, StatefulModelsNeedTheirOwnKindOfState) {
    auto model = accumulatingModel();
    MLDictionaryFeatureProvider inputs{{"x", arrayOf({2}, {1, 2})}};
    EXPECT_THAT([&] { model->prediction(inputs); }, ThrowsKind<MLModelError>(MLModelError::Kind::invalidState));
    // A state made by hand can disagree with the model. This one lacks the buffer "counter", and
    // the next has it with three elements where the model declares two; both are refused with the
    // same kind.
    coreml::MLState foreign({{"other", MLMultiArray::make({2}, MLMultiArrayDataType::float16)}});
    EXPECT_THAT([&] { model->prediction(inputs, foreign); },
                ThrowsKind<MLModelError>(MLModelError::Kind::invalidState));
    coreml::MLState misshapen({{"counter", MLMultiArray::make({3}, MLMultiArrayDataType::float16)}});
    EXPECT_THAT([&] { model->prediction(inputs, misshapen); },
                ThrowsKind<MLModelError>(MLModelError::Kind::invalidState));
}

TEST(MLModel, TheObserverSeesEveryPredictionUntilItIsExchangedBack) {
    auto model = doublingModel();
    auto stateful = accumulatingModel();
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> seen;
    // The observer belongs to the class, not to one model, so it sees the predictions of both
    // models here. The lambda refers to the local vector, so it must be removed before the test
    // returns.
    const auto previous = MLModel::exchangePredictionObserver(
        [&](const MLModel& observed, const coreml::MLFeatureProvider& inputs, const MLPredictionOptions&) {
            seen.emplace_back(observed.bundleName(), inputs.multiArray("x"));
        });
    EXPECT_FALSE(previous) << "no observer is installed by default";
    const auto x = arrayOf({2, 3}, {1, 2, 3, 4, 5, 6});
    model->prediction(MLDictionaryFeatureProvider{{"x", x}});
    // Also a prediction that then fails.
    EXPECT_THAT([&] { stateful->prediction(MLDictionaryFeatureProvider{{"x", arrayOf({2}, {1, 2})}}); },
                ThrowsKind<MLModelError>(MLModelError::Kind::invalidState));
    // The exchange returns the observer that was installed until now, hence the true value. The
    // prediction after it must leave the count at two.
    EXPECT_TRUE(MLModel::exchangePredictionObserver(previous));
    model->prediction(MLDictionaryFeatureProvider{{"x", x}});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "") << "a model over a backend has no bundle";
    EXPECT_EQ(seen[0].second, x) << "the inputs as given, not copies";
}

TEST(MLModel, BatchAndAsynchronousPredictions) {
    auto model = doublingModel();
    // The two inputs differ in their first element only, 1 and 2, and only that element is
    // checked. Its doubled value tells which input a result came from and so confirms the order.
    std::vector<std::shared_ptr<const coreml::MLFeatureProvider>> batch = {
        std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider{{"x", arrayOf({2, 3}, {1})}}),
        std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider{{"x", arrayOf({2, 3}, {2})}}),
    };
    auto results = model->predictions(batch);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]->multiArray("y")->value(0).doubleValue(), 4);

    auto future = coreml::predictionAsync(model, batch[0]);
    // This drops the test's own reference while the prediction may still be running. The future
    // gives 2 · 1 = 2 only if the task holds the model itself.
    model.reset();  // the pending prediction keeps what it needs
    EXPECT_EQ(future.get()->multiArray("y")->value(0).doubleValue(), 2);

    auto failing = coreml::predictionAsync(doublingModel(), std::make_shared<MLDictionaryFeatureProvider>());
    // The missing input does not throw where the prediction is started; the exception is kept in
    // the future and thrown by get().
    EXPECT_THAT([&] { failing.get(); }, ThrowsKind<MLModelError>(MLModelError::Kind::missingInput));
}

TEST(MLModel, ConcurrentPredictionsOnOneModelStayApart) {
    auto model = doublingModel();
    constexpr int threads = 4;
    constexpr int rounds = 50;
    // Each thread counts its errors in its own element, so the counters need no lock. They are
    // read only after the threads have been joined.
    std::vector<int> wrong(threads, 0);
    {
        // The inner block matters: a std::jthread joins when it is destroyed, so all workers have
        // finished at the closing brace.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            // The number t is captured by value because the loop changes it while the workers run.
            workers.emplace_back([&, t] {
                auto backing = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
                MLPredictionOptions options;
                options.outputBackings = {{"y", backing}};
                for (int r = 0; r < rounds; ++r) {
                    // No two predictions share an input, since r stays below 1000: thread 2 in
                    // round 7 uses 2007 and expects 4014. A result from another thread, or one
                    // left in the reused backing by the previous round, is therefore noticed.
                    const double v = t * 1000 + r;
                    MLDictionaryFeatureProvider inputs{{"x", arrayOf({2, 3}, {v, v, v, v, v, v})}};
                    model->prediction(inputs, options);
                    if (backing->value(5).doubleValue() != 2 * v) ++wrong[t];
                }
            });
        }
    }
    EXPECT_EQ(wrong, std::vector<int>(threads, 0));
}

TEST(MLModel, ConcurrentPredictionsSharingAStateAreSerialised) {
    auto model = accumulatingModel();
    auto state = model->makeState();
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&] {
                MLDictionaryFeatureProvider inputs{{"x", arrayOf({2}, {1, 1})}};
                // The lambda reads the counter, adds to it and stores it without a lock of its
                // own. If two predictions overlapped on this state, an addition could be lost.
                for (int r = 0; r < 25; ++r) model->prediction(inputs, *state);
            });
        }
    }
    // Four threads with 25 additions of 1 give 100, and a lost update would leave less.
    EXPECT_EQ(valuesOf(*state->multiArray("counter")), (std::vector<double>{100, 100}));
}

TEST(MLModel, LoadTellsAMissingBundleFromOneThatCannotRun) {
    testsupport::TemporaryDirectory folder;
    EXPECT_THAT([&] { MLModel::load(folder / "Missing.mlmodelc"); },
                ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle));
    // A folder that exists but holds nothing is reported like one that is absent.
    std::filesystem::create_directories(folder / "Empty.mlmodelc");
    EXPECT_THAT([&] { MLModel::load(folder / "Empty.mlmodelc"); },
                ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle));
    // This metadata can be read but names a model type that cannot be run, so the kind differs
    // from that of a broken bundle. A caller can thus tell a damaged path from a model in an
    // unsupported format.
    folder.writeFile("Legacy.mlmodelc/metadata.json", R"([{"modelType": {"name": "MLModelType_neuralNetwork"}}])");
    EXPECT_THAT([&] { MLModel::load(folder / "Legacy.mlmodelc"); },
                ThrowsKind<MLModelError>(MLModelError::Kind::unsupportedOperation));
}

}  // namespace
