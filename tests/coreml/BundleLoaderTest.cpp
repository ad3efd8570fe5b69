/*
 * Small bundles are written to a temporary directory, loaded with MLModel::load and checked
 * through their predictions, descriptions, errors and log line. A BundleWriter gathers weights,
 * features and program text, and write() puts them on disk and returns the path that load() reads.
 * A test that wants a damaged bundle therefore rewrites model.mil or metadata.json after write()
 * and before the load that should fail. Expected outputs are worked out by hand, except in the
 * precision test, which compares two runs of one bundle and swaps the shared log sink while it
 * does so.
 */
#include "coreml/BundleLoader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/mil/ops/MatrixProduct.hpp"
#include "platform/LogSink.hpp"
#include "support/BundleWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using coreml::MLModel;
using coreml::MLModelError;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// y = x · W + shift (fp16 program), z = argmax over the last axis (int32).
testsupport::BundleWriter scaledBundle() {
    testsupport::BundleWriter w;
    // Three rows of two, row by row: (1, 0), (0, 1), (1, 1). Column 0 of the product is thus x0 +
    // x2 and column 1 is x1 + x2.
    w.addWeight("W", "fp16", {3, 2}, {1, 0, 0, 1, 1, 1});
    // The pairs are the allowed sizes per dimension: one to four rows, but exactly three columns.
    // A two-row batch passes although the default shape has one row, and an array four wide is
    // refused.
    w.input(testsupport::BundleWriter::Feature{"x", "Float16", {1, 3}, {{1, 4}, {3, 3}}, {}, false});
    w.output("y", "Float16", {1, 2}).output("z", "Int32", {1});
    // The name in ${W} has to match the one given to addWeight. The shift 0x1p-1 is a hexadecimal
    // float, 0.5, and the open first dimension lets the batch size follow the input.
    w.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [?, 3]> x) {
            tensor<fp16, [3, 2]> W = const()[name = string("W"), val = ${W}];
            tensor<fp16, [?, 2]> m = matmul(transpose_x = bool(false), transpose_y = bool(false), x = x, y = W)[name = string("m")];
            tensor<fp16, [?, 2]> y = add(x = m, y = fp16(0x1p-1))[name = string("y")];
            tensor<int32, [?]> z = reduce_argmax(axis = int32(-1), keep_dims = bool(false), x = y)[name = string("z")];
    } -> (y, z);
}
)");
    return w;
}

TEST(BundleLoader, RunsABundleThroughTheModelInterface) {
    testsupport::TemporaryDirectory dir;
    const auto model = MLModel::load(scaledBundle().write(dir.path(), "Scaled"));
    EXPECT_EQ(model->bundleName(), "Scaled.mlmodelc");
    const auto& description = model->modelDescription();
    ASSERT_EQ(description.inputs.size(), 1u);
    EXPECT_EQ(description.inputs[0].multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(description.inputs[0].multiArrayConstraint->shapeConstraint.type,
              coreml::MLMultiArrayShapeConstraint::Type::range);
    // Outputs keep the order in which they were added to the writer, so index 1 is z.
    EXPECT_EQ(description.outputs[1].multiArrayConstraint->dataType, MLMultiArrayDataType::int32);
    EXPECT_EQ(description.creatorDefinedMetadata.at("com.github.apple.coremltools.version"), "8.0");

    // Two rows of float32 input into an fp16 program; y into a padded float32 backing.
    auto x = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    // Row one gives (1 + 3, 2 + 3) + 0.5 = (4.5, 5.5) and row two gives (-1 + 0, 5 + 0) + 0.5 =
    // (-0.5, 5.5). The larger value sits in column 1 both times, hence z = (1, 1).
    const float values[] = {1, 2, 3, -1, 5, 0};
    for (int k = 0; k < 6; ++k) x->setValue(k, coreml::Number(values[k]));
    // A row stride of 4 for two columns leaves two unused floats after the first row, so the
    // second row starts at element 4. Writing the output as one packed block would put it in the
    // wrong place.
    auto backing = MLMultiArray::make({2, 2}, MLMultiArrayDataType::float32, {4, 1});
    coreml::MLPredictionOptions options;
    options.outputBackings["y"] = backing;
    const auto outputs = model->prediction(coreml::MLDictionaryFeatureProvider{{"x", coreml::MLFeatureValue(x)}}, options);
    // This compares pointers: the result holds the caller's own array, not an equal one.
    EXPECT_EQ(outputs->multiArray("y"), backing);
    const float expected[] = {4.5f, 5.5f, -0.5f, 5.5f};
    // value(k) counts logical elements and skips the padding, so k = 2 is the first value of the
    // second row.
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(backing->value(k).floatValue(), expected[k]);
    const auto z = outputs->multiArray("z");
    EXPECT_EQ(z->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(z->value(0).int32Value(), 1);
    EXPECT_EQ(z->value(1).int32Value(), 1);
}

TEST(BundleLoader, ErrorsArriveAsModelErrorsOfTheRightKind) {
    testsupport::TemporaryDirectory dir;
    auto writer = scaledBundle();
    const auto bundle = writer.write(dir.path(), "Scaled");
    const auto model = MLModel::load(bundle);
    // The size 4 lies outside the fixed range 3 to 3 of the last dimension, while the single row
    // is allowed.
    auto wide = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32);
    EXPECT_THAT(
        [&] {
            model->prediction(coreml::MLDictionaryFeatureProvider{{"x", coreml::MLFeatureValue(wide)}});
        },
        ThrowsKind<MLModelError>(MLModelError::Kind::shapeMismatch));
    std::string text = writer.programText();
    // The misspelt name has the same 13 characters as the one it replaces, so the rest of the
    // program text stays as it was and the unknown operation is the only difference.
    text.replace(text.find("reduce_argmax"), 13, "reduce_argmux");
    // The path must name the bundle written above, because load() is called again with that same
    // path. The model loaded earlier has already done its part by now.
    dir.writeFile("Scaled.mlmodelc/model.mil", text);
    EXPECT_THAT([&] { MLModel::load(bundle); },
                ThrowsKind<MLModelError>(MLModelError::Kind::unsupportedOperation, WhatIs(HasSubstr("reduce_argmux"))));
}

}  // namespace

namespace {

TEST(BundleLoader, StatesPersistAcrossPredictionsWithTheSameStateObject) {
    testsupport::BundleWriter w;
    w.input("x", "Float16", {1, 4}).output("y", "Float16", {1, 4});
    // The state is read, increased by x, written back and read again, so y = 2 · (total + x)
    // depends on the write taking effect before the second read. If that read returned the old
    // buffer, the first prediction would give 0.
    w.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [1, 4]>> total) {
            tensor<fp16, [1, 4]> before = read_state(input = total)[name = string("read")];
            tensor<fp16, [1, 4]> sum = add(x = before, y = x)[name = string("add")];
            write_state(data = sum, input = total)[name = string("write")];
            tensor<fp16, [1, 4]> after = read_state(input = total)[name = string("read_again")];
            tensor<fp16, [1, 4]> y = mul(x = after, y = fp16(0x1p+1))[name = string("y")];
    } -> (y);
}
)");
    testsupport::TemporaryDirectory dir;
    const auto model = MLModel::load(w.write(dir.path(), "Accumulator"));
    ASSERT_EQ(model->modelDescription().states.size(), 1u);
    EXPECT_EQ(model->modelDescription().states[0].multiArrayConstraint->shape, (MLMultiArray::Shape{1, 4}));
    auto state = model->makeState();
    auto x = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float16);
    for (int k = 0; k < 4; ++k) x->setValue(k, coreml::Number(k + 1));
    const coreml::MLDictionaryFeatureProvider inputs{{"x", coreml::MLFeatureValue(x)}};
    // The result is dropped on purpose: this call is here for its effect on the state, which goes
    // from 0 to x.
    model->prediction(inputs, *state);
    const auto second = model->prediction(inputs, *state);
    for (int k = 0; k < 4; ++k) {
        // The second call raises the total from x to 2x and doubles it for y. For k = 3, x is 4,
        // the total 8 and y 16.
        EXPECT_FLOAT_EQ(second->multiArray("y")->value(k).floatValue(), 4.0f * (k + 1));
        EXPECT_FLOAT_EQ(state->multiArray("total")->value(k).floatValue(), 2.0f * (k + 1));
    }
    // A new state starts from zero, so the same model gives 2 · 4 = 8 for the last element, not
    // the 24 that a third step on the old state would give.
    auto fresh = model->makeState();
    EXPECT_FLOAT_EQ(model->prediction(inputs, *fresh)->multiArray("y")->value(3).floatValue(), 8.0f);
}

TEST(BundleLoader, AStateLargerThanAnyModelNeedsIsRefusedAtLoad) {
    // Builds a bundle whose program declares the state with the given shape but does not read or
    // write it. The refusal must therefore come from the declaration itself, at load.
    const auto accumulator = [](const std::string& shape) {
        testsupport::BundleWriter w;
        w.input("x", "Float16", {1, 4}).output("y", "Float16", {1, 4});
        w.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, )" + shape + R"(>> total) {
            tensor<fp16, [1, 4]> y = mul(x = x, y = fp16(0x1p+1))[name = string("y")];
    } -> (y);
}
)");
        return w;
    };
    // The limit is 268435456 = 2^28 elements, and the fourth case exceeds it by one. In the second
    // case the product is 2^32 · 2^32 · 2 = 2^65, which wraps to 0 in 64 bits, so a check made
    // after a plain multiplication would let it through. An open size written as ? appears as -1
    // in the message.
    const struct {
        const char* name;
        std::string programShape;
        std::string metadataShape;  // empty: the metadata describes no state
        std::string message;
    } cases[] = {
        {"2^31 elements in the program", "[1, 2147483648]", "", "[1, 2147483648], more than the 268435456 elements"},
        {"a product past 64 bits in the program", "[4294967296, 4294967296, 2]", "", "[4294967296, 4294967296, 2], more than the 268435456 elements"},
        {"2^31 elements in the metadata", "[1, 4]", "[2147483648]", "[2147483648], more than the 268435456 elements"},
        {"one element past the limit", "[1, 268435457]", "", "[1, 268435457], more than the 268435456 elements"},
        {"a size left open in the program", "[?, 4]", "", "[-1, 4], whose sizes are not all fixed"},
        {"a negative size in the metadata", "[1, 4]", "[-1, 4]", "[-1, 4], whose sizes are not all fixed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryDirectory dir;
        const auto bundle = accumulator(c.programShape).write(dir.path(), "Accumulator");
        // The metadata cases keep the valid program shape [1, 4], so the only shape that can be
        // refused is the one put into the metadata here.
        if (!c.metadataShape.empty()) {
            auto metadata = nlohmann::json::parse(testsupport::readFile(bundle / "metadata.json"));
            // nlohmann::json reads a list of pairs that start with strings as an object, so this
            // is an array holding one object. The shape is stored as a string such as "[-1, 4]",
            // not as a JSON array.
            metadata[0]["stateSchema"] = nlohmann::json::array(
                {{{"name", "total"}, {"type", "State"}, {"dataType", "Float16"}, {"shape", c.metadataShape}}});
            dir.writeFile("Accumulator.mlmodelc/metadata.json", metadata.dump());
        }
        EXPECT_THAT([&] { MLModel::load(bundle); },
                    ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle,
                                             WhatIs(HasSubstr("state 'total' declares the shape " + c.message))));
    }
}

// Operations declared float16 compute their products in bfloat16 where the compute units
// allow 16-bit hardware, in float32 under cpuOnly; the load's log line says which.
TEST(BundleLoader, ComputeUnitsChooseThePrecisionOfHalfDeclaredProducts) {
    testsupport::BundleWriter w;
    // Sines and cosines need more digits than bfloat16 keeps, so a run at reduced precision must
    // show in the results. Small whole numbers would fit exactly and could hide it.
    std::vector<double> weights(64 * 96), input(8 * 96);
    for (std::size_t k = 0; k < weights.size(); ++k) weights[k] = std::sin(0.37 * static_cast<double>(k)) * 0.1;
    for (std::size_t k = 0; k < input.size(); ++k) input[k] = std::cos(0.11 * static_cast<double>(k));
    w.addWeight("W", "fp16", {64, 96}, weights);
    w.input("x", "Float32", {8, 96}).output("y", "Float32", {8, 64});
    w.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [8, 96]> x) {
            tensor<fp16, [8, 96]> xh = cast(dtype = string("fp16"), x = x)[name = string("xh")];
            tensor<fp16, [64, 96]> W = const()[name = string("W"), val = ${W}];
            tensor<fp16, [8, 64]> h = linear(weight = W, x = xh)[name = string("h")];
            tensor<fp32, [8, 64]> y = cast(dtype = string("fp32"), x = h)[name = string("y")];
    } -> (y);
}
)");
    testsupport::TemporaryDirectory dir;
    const auto bundle = w.write(dir.path());
    const auto sink = std::make_shared<platform::MemoryLogSink>();
    // The sink is shared by the whole process. The old one is kept so that it can be put back once
    // both loads have been observed.
    const auto previous = platform::LogSink::exchange(sink);
    auto x = MLMultiArray::make({8, 96}, MLMultiArrayDataType::float32);
    for (std::size_t k = 0; k < input.size(); ++k) static_cast<float*>(x->dataPointer())[k] = static_cast<float>(input[k]);
    std::map<coreml::MLComputeUnits, std::vector<float>> results;
    for (const auto units : {coreml::MLComputeUnits::cpuOnly, coreml::MLComputeUnits::cpuAndNeuralEngine}) {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = units;
        // Clearing before the load makes the count below cover this configuration alone, without
        // the line left by the previous round.
        sink->clear();
        const auto model = MLModel::load(bundle, configuration);
        const auto entries = sink->entries();
        ASSERT_EQ(entries.size(), 1u);
        // A processor without bfloat16 products computes them in float32 instead of failing.
        const bool reduced = units != coreml::MLComputeUnits::cpuOnly && coreml::ProcessorFeatures::current().multipliesBfloat16();
        EXPECT_EQ(entries[0].message.find(reduced ? "bfloat16" : "computes in float32") != std::string::npos, true) << entries[0].message;
        const auto y = model->prediction(coreml::MLDictionaryFeatureProvider({{"x", coreml::MLFeatureValue(x)}}))->multiArray("y");
        const float* p = static_cast<const float*>(y->dataPointer());
        // The values are copied out because y and the model end with this round, while the
        // comparison needs both results after the loop.
        results[units].assign(p, p + y->count());
    }
    platform::LogSink::exchange(previous);
    // The float32 result is the exact product of the half-rounded values; bfloat16 inputs and
    // weights keep about three significant digits.
    double worst = 0;
    for (std::size_t k = 0; k < results[coreml::MLComputeUnits::cpuOnly].size(); ++k) {
        const double exact = results[coreml::MLComputeUnits::cpuOnly][k], reduced = results[coreml::MLComputeUnits::cpuAndNeuralEngine][k];
        // Adding 1 to the divisor keeps results near zero from inflating the error: for an exact
        // value of 0 the measure is the plain difference, and for large values it approaches the
        // relative one.
        worst = std::max(worst, std::abs(exact - reduced) / (1.0 + std::abs(exact)));
    }
    if (!coreml::ProcessorFeatures::current().multipliesBfloat16()) {
        // Both runs computed in float32 here, so they must agree exactly, not just within a
        // tolerance.
        EXPECT_EQ(worst, 0.0);
        return;
    }
    // A difference of zero would mean that the reduced path was not taken, although the log line
    // announced it. The upper bound then limits how much accuracy it may cost.
    EXPECT_GT(worst, 0.0);
    EXPECT_LT(worst, 2e-2);
}

}  // namespace
