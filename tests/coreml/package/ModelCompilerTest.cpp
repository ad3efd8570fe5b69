/*
 * Compiles model packages written on the fly into bundles and checks that the bundles behave,
 * describe themselves and fail as they should. Many tests write the same model twice, as a package
 * to compile and as a bundle made directly, then compare predictions, so a difference points at
 * the compilation step. Others inspect the compiled files, or damage a package first and expect an
 * error with no new bundle left behind. Each test works in temporary directories of its own, so
 * packages and output folders do not meet between tests.
 */
#include "coreml/package/ModelCompiler.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelError.hpp"
#include "coreml/mil/BundleMetadata.hpp"
#include "coreml/mil/ProgramModel.hpp"
#include "coreml/mil/ProgramParser.hpp"
#include "coreml/mil/WeightBlobFile.hpp"
#include "support/FunctionModel.hpp"
#include "support/PackageWriter.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using testing::AllOf;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace {

namespace fs = std::filesystem;
using coreml::MLModel;
using coreml::MLModelError;
using coreml::ProgramModel;
using coreml::Tensor;
using testsupport::PackageWriter;

// y = softmax-free two-layer net: relu(x · W1ᵀ + b1) · W2ᵀ, fp16 and fp32 weights in blobs,
// inline constants of several element types.
PackageWriter twoLayerPackage() {
    // Weights are registered by name, and the program text refers to them as ${W1} and ${W2},
    // which expand to blob literals. A name in the text therefore has to match one given to
    // addWeight.
    PackageWriter w;
    // These values are all exact in fp16, so storing them at half precision and casting to fp32 in
    // the program loses nothing.
    w.addWeight("W1", "fp16", {4, 3}, {0.5, -1, 2, 0.25, 1.5, -0.75, -2, 0.125, 1, 3, -0.5, 0.0625});
    w.addWeight("W2", "fp32", {2, 4}, {1, -1, 0.5, 2, -0.25, 0.75, 1.25, -3});
    // The hidden layer `h` is an output beside `y`, so a fault in the first layer shows up before
    // the second layer mixes it.
    w.input("x", "Float32", {2, 3}).output("y", "Float32", {2, 2}).output("h", "Float32", {2, 4});
    w.userDefined("com.github.apple.coremltools.version", "8.0");
    w.program(R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremltools-version", "8.0"}})]
{
    func main<ios17>(tensor<fp32, [2, 3]> x) {
            tensor<fp16, [4, 3]> W1 = const()[name = tensor<string, []>("W1"), val = ${W1}];
            tensor<string, []> to32 = const()[name = tensor<string, []>("to32"), val = tensor<string, []>("fp32")];
            tensor<fp32, [4, 3]> W1f = cast(dtype = to32, x = W1)[name = tensor<string, []>("W1f")];
            tensor<fp32, [4]> b1 = const()[name = tensor<string, []>("b1"), val = tensor<fp32, [4]>([0x1p-1, -0x1.8p+0, 0x0p+0, 0x1.99999ap-4])];
            tensor<fp32, [2, 4]> z = linear(bias = b1, weight = W1f, x = x)[name = tensor<string, []>("linear_0")];
            tensor<fp32, [2, 4]> h = relu(x = z)[name = tensor<string, []>("relu_0")];
            tensor<fp32, [2, 4]> W2 = const()[name = tensor<string, []>("W2"), val = ${W2}];
            tensor<bool, []> tx = const()[name = tensor<string, []>("tx"), val = tensor<bool, []>(false)];
            tensor<bool, []> ty = const()[name = tensor<string, []>("ty"), val = tensor<bool, []>(true)];
            tensor<fp32, [2, 2]> m = matmul(transpose_x = tx, transpose_y = ty, x = h, y = W2)[name = tensor<string, []>("matmul_0")];
            fp32 s = const()[name = string("s"), val = fp32(-0x1.8p+1)];
            tensor<fp32, [2, 2]> y = mul(x = m, y = s)[name = string("mul_0")];
    } -> (y, h);
}
)");
    return w;
}

// Compressed weights: ios18 decompression ops taking sub-byte blobs as inline arguments, and
// an ios16-style op taking its blob as an attribute.
PackageWriter quantizedPackage() {
    // The three weights use different encodings but share the shape {4, 8}, because the program
    // decompresses them and adds them into the one matrix that `linear` uses.
    PackageWriter w;
    std::vector<double> q4(32), idx(32), q8(32);
    for (std::size_t k = 0; k < 32; ++k) {
        // The remainder is cast to int before the subtraction, since k is unsigned and would wrap
        // below zero. Values cover the int4 range -8 to 7: k = 1 gives 7 - 8 = -1.
        q4[k] = static_cast<double>(static_cast<int>(k * 7 % 16) - 8);
        // Indices stay within 0 to 3, the four entries of the lookup table: k = 5 gives 25 % 4 =
        // 1.
        idx[k] = static_cast<double>(k * 5 % 4);
        // Values stay within -127 to 127: k = 7 gives 259 % 255 - 127 = -123.
        q8[k] = static_cast<double>(static_cast<int>(k * 37 % 255) - 127);
    }
    w.addWeight("q4", "int4", {4, 8}, q4);
    w.addWeight("idx", "uint2", {4, 8}, idx);
    w.addWeight("q8", "int8", {4, 8}, q8);
    w.input("x", "Float32", {2, 8}).output("y", "Float32", {2, 4});
    // The scale and offset of `wa` have shape {4, 2} against data of {4, 8}, so one pair serves
    // four neighbours in a row. Element [0, 1] stores -1 with offset 1 and scale of about 0.05,
    // which makes about -0.1. In `wb`, index 0 picks -0.5 and index 3 picks 0.75. `wc` has one
    // scale and zero point per row, as its axis is 0.
    w.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 8]> x) {
            tensor<fp16, [4, 8]> wa = constexpr_blockwise_shift_scale(data = ${q4}, offset = tensor<int4, [4, 2]>([1, -2, 0, 3, -1, 2, 0, -3]), scale = tensor<fp16, [4, 2]>([0x1.998p-5, 0x1p-4, 0x1.3p-4, 0x1.8p-5, 0x1.2p-4, 0x1.4p-4, 0x1.1p-4, 0x1p-3]))[name = string("wa")];
            tensor<fp16, [4, 8]> wb = constexpr_lut_to_dense(indices = ${idx}, lut = tensor<fp16, [1, 1, 4, 1]>([-0x1p-1, -0x1.998p-4, 0x1.998p-3, 0x1.8p-1]))[name = string("wb")];
            tensor<fp16, [4, 8]> wc = constexpr_affine_dequantize()[axis = int32(0), name = string("wc"), quantized_data = ${q8}, scale = tensor<fp16, [4]>([0x1.48p-7, 0x1.48p-6, 0x1.ecp-7, 0x1.ecp-6]), zero_point = tensor<int8, [4]>([0, 3, -2, 1])];
            tensor<fp16, [4, 8]> wab = add(x = wa, y = wb)[name = string("wab")];
            tensor<fp16, [4, 8]> w = add(x = wab, y = wc)[name = string("w")];
            tensor<fp16, [2, 8]> xh = cast(dtype = string("fp16"), x = x)[name = string("xh")];
            tensor<fp16, [2, 4]> yh = linear(weight = w, x = xh)[name = string("l")];
            tensor<fp32, [2, 4]> y = cast(dtype = string("fp32"), x = yh)[name = string("y")];
    } -> (y);
}
)");
    return w;
}

// Loads the bundle afresh on each call, so no prediction can lean on what an earlier one left in
// the model.
std::map<std::string, Tensor> predict(const fs::path& bundle, const std::map<std::string, Tensor>& inputs) {
    return ProgramModel::load(bundle)->predict(inputs);
}

// Whether `folder` holds nothing but the entries named.
std::vector<std::string> entries(const fs::path& folder) {
    // Returns the names sorted, because directory iteration has no fixed order and callers compare
    // whole lists. Iterating throws when the folder does not exist, so a caller expecting an empty
    // list also requires the folder to be there.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs both models below the MLModel layer and compares tensors bit for value, without a
// tolerance: the two bundles should hold the same program and weights, so any difference counts.
TEST(ModelCompiler, CompiledPackagePredictsWhatTheDirectBundlePredicts) {
    // One package is paired with several input sets, and each set is predicted by both bundles.
    struct Case {
        const char* name;
        PackageWriter writer;
        std::vector<std::map<std::string, Tensor>> inputs;
    };
    // In the first input set, row (1, -2, 0.5) times W1's first row (0.5, -1, 2) is 3.5, and the
    // bias 0.5 makes h[0][0] = 4. The second unit reaches -4.625, which relu turns into 0, so both
    // sides of the relu are exercised.
    const std::vector<Case> cases = {
        {"two layers",
         twoLayerPackage(),
         {{{"x", Tensor::fromFloats({2, 3}, std::vector<float>{1, -2, 0.5, 3, 0.25, -1})}},
          {{"x", Tensor::fromFloats({2, 3}, std::vector<float>{-4, 8, 1e-3f, 7, -7, 2})}}}},
        {"compressed weights",
         quantizedPackage(),
         {{{"x", Tensor::fromFloats({2, 8}, std::vector<float>{1, -2, 0.5, 3, 0.25, -1, 2, 0, 0.75, 1.5, -0.125, 6, -2, 0, 1, -1})}},
          {{"x", Tensor::fromFloats({2, 8}, std::vector<float>{-0.5, 0.125, 4, -3, 1, 1, -1, 2, 3, -0.25, 0.5, 0, 2, -4, 1.25, 0.5})}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryDirectory dir;
        // Package, direct bundle and compiled bundle go to separate subfolders, so the listing of
        // `compiled` below shows just what the compiler put there.
        const fs::path package = c.writer.write(dir / "packages");
        const fs::path direct = c.writer.bundleWriter().write(dir / "direct");
        const fs::path compiled = MLModel::compileModel(package, dir / "compiled");
        EXPECT_EQ(compiled, dir / "compiled" / "Model.mlmodelc");
        EXPECT_EQ(entries(dir / "compiled"), std::vector<std::string>{"Model.mlmodelc"});
        // These are the files a compiled bundle with blob weights must contain, and they are
        // checked before loading so that a missing one is named.
        for (const char* file : {"model.mil", "metadata.json", "coremldata.bin", "weights/weight.bin"}) {
            EXPECT_TRUE(fs::is_regular_file(compiled / file)) << file;
        }
        for (const auto& inputs : c.inputs) {
            const auto expected = predict(direct, inputs);
            const auto actual = predict(compiled, inputs);
            // With equal sizes and `at` throwing on an unknown name, the loop over the expected
            // outputs also rules out extra ones in the actual result.
            ASSERT_EQ(actual.size(), expected.size());
            for (const auto& [name, e] : expected) {
                const Tensor& a = actual.at(name);
                ASSERT_EQ(a.shape(), e.shape()) << name;
                // Reading through f() relies on float32 tensors, which holds because the outputs
                // of both programs are declared fp32.
                for (std::int64_t k = 0; k < e.count(); ++k) EXPECT_EQ(a.f()[k], e.f()[k]) << name << "[" << k << "]";
                // Guards against a hollow match, where both bundles produce nothing but zeros and
                // still agree.
                EXPECT_TRUE(std::any_of(a.f(), a.f() + a.count(), [](float v) { return v != 0; })) << name;
            }
        }
    }
}

// Repeats the comparison through the public MLModel interface, which adds the model description
// and feature providers to what is covered.
TEST(ModelCompiler, CompiledPackageLoadsThroughMLModelLikeTheDirectBundle) {
    testsupport::TemporaryDirectory dir;
    const PackageWriter writer = twoLayerPackage();
    const auto direct = MLModel::load(writer.bundleWriter().write(dir / "direct"));
    const auto compiled = MLModel::load(MLModel::compileModel(writer.write(dir.path()), dir / "compiled"));
    EXPECT_EQ(compiled->modelDescription().inputs, direct->modelDescription().inputs);
    ASSERT_EQ(compiled->modelDescription().outputs.size(), 2u);
    const coreml::MLDictionaryFeatureProvider inputs{{"x", testsupport::arrayOf({2, 3}, {0.5, -1, 2, 4, -0.25, 1})}};
    const auto expected = direct->prediction(inputs);
    const auto actual = compiled->prediction(inputs);
    for (const char* name : {"y", "h"}) {
        EXPECT_EQ(testsupport::valuesOf(*actual->multiArray(name)), testsupport::valuesOf(*expected->multiArray(name))) << name;
    }
}

TEST(ModelCompiler, EachFunctionOfACompiledMultiFunctionPackageRunsByName) {
    testsupport::TemporaryDirectory dir;
    PackageWriter w;
    // The fields are name, element type, default shape, per-dimension ranges, enumerated shapes
    // and the optional flag. With both shape lists empty the shape is fixed.
    const PackageWriter::Feature x{"x", "Float32", {3}, {}, {}, false};
    const PackageWriter::Feature y{"y", "Float32", {3}, {}, {}, false};
    // A function is given as its name, inputs, outputs and states. Both functions share the same
    // feature names, so just the values of `y` can tell which one ran.
    w.function({"double", {x}, {y}, {}}).function({"negate", {x}, {y}, {}}).defaultFunction("double");
    w.specificationVersion(9);
    w.program(R"(program(1.3)
{
    func double<ios18>(tensor<fp32, [3]> x) {
            tensor<fp32, [3]> y = mul(x = x, y = fp32(0x1p+1))[name = string("mul_0")];
    } -> (y);
    func negate<ios18>(tensor<fp32, [3]> x) {
            tensor<fp32, [3]> y = mul(x = x, y = fp32(-0x1p+0))[name = string("mul_1")];
    } -> (y);
}
)");
    const fs::path compiled = MLModel::compileModel(w.write(dir.path()), dir / "out");
    const coreml::MLDictionaryFeatureProvider inputs{{"x", testsupport::arrayOf({3}, {1, -2, 3})}};
    // Leaving the function name unset must select the default, so the first two cases expect the
    // same doubled values.
    const std::vector<std::pair<std::optional<std::string>, std::vector<double>>> cases = {
        {std::nullopt, {2, -4, 6}}, {"double", {2, -4, 6}}, {"negate", {-1, 2, -3}}};
    for (const auto& [function, expected] : cases) {
        coreml::MLModelConfiguration configuration;
        configuration.functionName = function;
        const auto model = MLModel::load(compiled, configuration);
        EXPECT_EQ(testsupport::valuesOf(*model->prediction(inputs)->multiArray("y")), expected) << function.value_or("default");
        // The list of functions describes the whole bundle, whichever function was loaded.
        EXPECT_EQ(model->modelDescription().functionNames, (std::vector<std::string>{"double", "negate"}));
        EXPECT_EQ(model->modelDescription().defaultFunctionName, "double");
    }
    // Asking for a function the bundle lacks is the caller's mistake, not a damaged bundle.
    coreml::MLModelConfiguration configuration;
    configuration.functionName = "square";
    EXPECT_THAT([&] { MLModel::load(compiled, configuration); },
                ThrowsKind<MLModelError>(MLModelError::Kind::unsupportedOperation,
                                         WhatIs(HasSubstr("no function 'square'; its functions: double, negate"))));
}

TEST(ModelCompiler, ACompiledStatefulPackageKeepsEachStateAcrossPredictions) {
    testsupport::TemporaryDirectory dir;
    PackageWriter w;
    // Two states in one function: a running total of x and a count of calls.
    w.input("x", "Float16", {1, 4}).output("y", "Float16", {1, 4}).output("n", "Float16", {1});
    // The states are declared in the same order as the function's parameters, and the description
    // is expected to keep that order.
    w.state("total", "Float16", {1, 4}).state("calls", "Float16", {1});
    w.specificationVersion(9);
    // The two states are updated by different operations: `total` through coreml_update_state,
    // whose result is returned as `y`, and `calls` through write_state. Reading `calls` again
    // after the write makes `n` include the current call, so the first prediction returns 1 and
    // not 0.
    w.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [1, 4]>> total, state<tensor<fp16, [1]>> calls) {
            tensor<fp16, [1, 4]> before = read_state(input = total)[name = string("read_0")];
            tensor<fp16, [1, 4]> sum = add(x = before, y = x)[name = string("add_0")];
            tensor<fp16, [1, 4]> y = coreml_update_state(state = total, value = sum)[name = string("update_0")];
            tensor<fp16, [1]> earlier = read_state(input = calls)[name = string("read_1")];
            tensor<fp16, [1]> more = add(x = earlier, y = fp16(0x1p+0))[name = string("add_1")];
            write_state(data = more, input = calls)[name = string("write_1")];
            tensor<fp16, [1]> n = read_state(input = calls)[name = string("read_2")];
    } -> (y, n);
}
)");
    const auto model = MLModel::load(MLModel::compileModel(w.write(dir.path()), dir / "out"));
    ASSERT_EQ(model->modelDescription().states.size(), 2u);
    EXPECT_EQ(model->modelDescription().states[0].name, "total");
    EXPECT_EQ(model->modelDescription().states[1].name, "calls");
    // Two state objects from one model must not share storage, so they are advanced by different
    // numbers of calls.
    auto first = model->makeState();
    auto second = model->makeState();
    const coreml::MLDictionaryFeatureProvider inputs{
        {"x", testsupport::arrayOf({1, 4}, {1, 2, 3, 4}, coreml::MLMultiArrayDataType::float16)}};
    model->prediction(inputs, *first);
    model->prediction(inputs, *first);
    // This is the third call on the first state, so the total is 3 · (1, 2, 3, 4) and the count is
    // 3. The call on the second state follows it and must still start from zero.
    const auto thrice = model->prediction(inputs, *first);
    const auto once = model->prediction(inputs, *second);
    EXPECT_EQ(testsupport::valuesOf(*thrice->multiArray("y")), (std::vector<double>{3, 6, 9, 12}));
    EXPECT_EQ(testsupport::valuesOf(*thrice->multiArray("n")), (std::vector<double>{3}));
    EXPECT_EQ(testsupport::valuesOf(*once->multiArray("y")), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(testsupport::valuesOf(*once->multiArray("n")), (std::vector<double>{1}));
    // The state objects themselves are read too, which shows that the updates landed in them and
    // not just in the outputs.
    EXPECT_EQ(testsupport::valuesOf(*first->multiArray("calls")), (std::vector<double>{3}));
    EXPECT_EQ(testsupport::valuesOf(*second->multiArray("total")), (std::vector<double>{1, 2, 3, 4}));
}

TEST(ModelCompiler, ControlFlowBlocksCompileAndRunLikeTheDirectBundle) {
    testsupport::TemporaryDirectory dir;
    PackageWriter w;
    w.input("x", "Float32", {2}).output("y", "Float32", {2}).output("n", "Int32", {});
    // The loop's first block is its condition and the second its body. The false branch of `cond`
    // holds no operation and returns `v` from the enclosing function, so an empty block and a
    // reference to an outer value both have to survive compilation.
    w.program(R"(program(1.3)
{
    func main<ios17>(tensor<fp32, [2]> x) {
            int32 n0 = const()[name = string("n0"), val = int32(0)];
            int32 n, tensor<fp32, [2]> v = while_loop(loop_vars = (n0, x))[name = string("loop_0")] (int32 i, tensor<fp32, [2]> a) {
                bool more = less(x = i, y = int32(3))[name = string("less_0")];
            } -> (more) (int32 j, tensor<fp32, [2]> b) {
                int32 next = add(x = j, y = int32(1))[name = string("add_0")];
                tensor<fp32, [2]> doubled = mul(x = b, y = fp32(0x1p+1))[name = string("mul_0")];
            } -> (next, doubled);
            bool big = greater(x = n, y = int32(2))[name = string("greater_0")];
            tensor<fp32, [2]> y = cond(pred = big)[name = string("cond_0")] {
                tensor<fp32, [2]> r = relu(x = v)[name = string("relu_0")];
            } -> (r) {
            } -> (v);
    } -> (y, n);
}
)");
    const auto direct = MLModel::load(w.bundleWriter().write(dir / "direct"));
    const auto compiled = MLModel::load(MLModel::compileModel(w.write(dir.path()), dir / "out"));
    const coreml::MLDictionaryFeatureProvider inputs{{"x", testsupport::arrayOf({2}, {1.5, -2})}};
    const auto expected = direct->prediction(inputs);
    const auto actual = compiled->prediction(inputs);
    // The body runs for i = 0, 1 and 2, doubling (1.5, -2) to (12, -16). Then n = 3 exceeds 2, and
    // the relu branch turns -16 into 0. Fixed numbers are checked as well as the direct bundle, so
    // a fault common to both would show.
    EXPECT_EQ(testsupport::valuesOf(*actual->multiArray("y")), (std::vector<double>{12, 0}));
    EXPECT_EQ(testsupport::valuesOf(*actual->multiArray("y")), testsupport::valuesOf(*expected->multiArray("y")));
    EXPECT_EQ(testsupport::valuesOf(*actual->multiArray("n")), (std::vector<double>{3}));
}

TEST(ModelCompiler, ListsCarriedThroughALoopCompileAndRunLikeTheDirectBundle) {
    testsupport::TemporaryDirectory dir;
    PackageWriter w;
    w.input("x", "Float32", {2}).output("y", "Float32", {3, 2}).output("n", "Int32", {});
    // The list starts with length 0 and is written at index 0, 1, 2 in turn, so each write goes
    // one past the end and relies on dynamic_length to grow it.
    w.program(R"(program(1.3)
{
    func main<ios17>(tensor<fp32, [2]> x) {
            int32 i0 = const()[name = string("i0"), val = int32(0)];
            list<tensor<fp32, [2]>, ?> empty = make_list(dtype = string("fp32"), dynamic_length = bool(true), elem_shape = (int32(2)), init_length = int32(0))[name = string("make_0")];
            int32 k, list<tensor<fp32, [2]>, ?> filled = while_loop(loop_vars = (i0, empty))[name = string("loop_0")] (int32 i, list<tensor<fp32, [2]>, ?> a) {
                bool more = less(x = i, y = int32(3))[name = string("less_0")];
            } -> (more) (int32 j, list<tensor<fp32, [2]>, ?> b) {
                fp32 jf = cast(dtype = string("fp32"), x = j)[name = string("cast_0")];
                tensor<fp32, [2]> v = add(x = x, y = jf)[name = string("add_0")];
                list<tensor<fp32, [2]>, ?> c = list_write(index = j, ls = b, value = v)[name = string("write_0")];
                int32 next = add(x = j, y = int32(1))[name = string("add_1")];
            } -> (next, c);
            int32 n = list_length(ls = filled)[name = string("length_0")];
            tensor<fp32, [3, 2]> y = list_gather(indices = tensor<int32, [3]>([2, 0, 1]), ls = filled)[name = string("gather_0")];
    } -> (y, n);
}
)");
    const auto direct = MLModel::load(w.bundleWriter().write(dir / "direct"));
    const auto compiled = MLModel::load(MLModel::compileModel(w.write(dir.path()), dir / "out"));
    const coreml::MLDictionaryFeatureProvider inputs{{"x", testsupport::arrayOf({2}, {0.5, -1})}};
    const auto expected = direct->prediction(inputs);
    const auto actual = compiled->prediction(inputs);
    // Entry j holds x + j: (0.5, -1), (1.5, 0) and (2.5, 1). Gathering them in the order 2, 0, 1
    // differs from the order of writing, so ignored indices would be noticed.
    EXPECT_EQ(testsupport::valuesOf(*actual->multiArray("y")), (std::vector<double>{2.5, 1, 0.5, -1, 1.5, 0}));
    EXPECT_EQ(testsupport::valuesOf(*actual->multiArray("y")), testsupport::valuesOf(*expected->multiArray("y")));
    EXPECT_EQ(testsupport::valuesOf(*actual->multiArray("n")), (std::vector<double>{3}));
}

TEST(ModelCompiler, FlexibleInputShapesReachTheLoadedDescription) {
    testsupport::TemporaryDirectory dir;
    PackageWriter w;
    // `tokens` is flexible by range and `mel` by a list of shapes, so that both kinds of
    // constraint are covered by one model.
    w.input(PackageWriter::Feature{"tokens", "Int32", {1, 1}, {{1, 1}, {1, 448}}, {}, false});
    w.input(PackageWriter::Feature{"mel", "Float32", {1, 80, 100}, {}, {{1, 80, 100}, {1, 80, 200}}, false});
    w.output("t", "Int32", {}).output("m", "Float32", {});
    // The function's attribute gives ranges for `tokens` but says nothing of `mel`, whose two
    // shapes are stated just in the feature description.
    w.program(R"(program(1.3)
{
    func main<ios17>(tensor<int32, [1, ?]> tokens, tensor<fp32, [1, 80, ?]> mel) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"tokens", [1, 1]}}), ("RangeDims", {{"tokens", [[1, 1], [1, 448]]}})))] {
            tensor<int32, [1, ?]> t = identity(x = tokens)[name = string("id_0")];
            tensor<fp32, [1, 80, ?]> m = relu(x = mel)[name = string("relu_0")];
    } -> (t, m);
}
)");
    const auto model = MLModel::load(MLModel::compileModel(w.write(dir.path()), dir / "out"));
    const auto& inputs = model->modelDescription().inputs;
    ASSERT_EQ(inputs.size(), 2u);
    const auto& tokens = inputs[0].multiArrayConstraint->shapeConstraint;
    EXPECT_EQ(tokens.type, coreml::MLMultiArrayShapeConstraint::Type::range);
    // Checked with ASSERT because the next line reads the second dimension.
    ASSERT_EQ(tokens.sizeRangeForDimension.size(), 2u);
    EXPECT_EQ(tokens.sizeRangeForDimension[1].upperBound, 448);
    const auto& mel = inputs[1].multiArrayConstraint->shapeConstraint;
    EXPECT_EQ(mel.type, coreml::MLMultiArrayShapeConstraint::Type::enumerated);
    EXPECT_EQ(mel.enumeratedShapes.size(), 2u);
    // Both shapes differ from their defaults: 3 lies within 1 to 448, and 200 is the second
    // enumerated length. The data for `mel` needs 1 · 80 · 200 = 16000 values.
    const coreml::MLDictionaryFeatureProvider wide{
        {"tokens", testsupport::arrayOf({1, 3}, {5, 6, 7}, coreml::MLMultiArrayDataType::int32)},
        {"mel", testsupport::arrayOf({1, 80, 200}, std::vector<double>(16000, -1.0))}};
    const auto outputs = model->prediction(wide);
    EXPECT_EQ(testsupport::valuesOf(*outputs->multiArray("t")), (std::vector<double>{5, 6, 7}));
    // Relu makes zeros of an input filled with -1, so the shape is the part worth checking here.
    EXPECT_EQ(outputs->multiArray("m")->shape(), (coreml::MLMultiArray::Shape{1, 80, 200}));
}

TEST(ModelCompiler, CompiledBundleCarriesTheDescriptionAndOnlyReferencedWeights) {
    testsupport::TemporaryDirectory dir;
    PackageWriter writer = twoLayerPackage();
    // This blob is in the package's weight file, but no constant in the program refers to it.
    writer.addWeight("unused", "fp32", {16}, std::vector<double>(16, 1.0));
    const fs::path compiled = MLModel::compileModel(writer.write(dir.path()), dir / "out");
    const auto metadata = coreml::readBundleMetadata(compiled / "metadata.json");
    EXPECT_EQ(metadata.modelTypeName, "MLModelType_mlProgram");
    EXPECT_EQ(metadata.specificationVersion, 8);
    ASSERT_EQ(metadata.inputs.size(), 1u);
    EXPECT_EQ(metadata.inputs[0].name, "x");
    EXPECT_EQ(metadata.inputs[0].shape, (std::vector<std::int64_t>{2, 3}));
    ASSERT_EQ(metadata.outputs.size(), 2u);
    EXPECT_EQ(metadata.outputs[1].name, "h");
    EXPECT_EQ(metadata.userDefined.at("com.github.apple.coremltools.version"), "8.0");
    // The two expected blobs are W1 and W2. The bias `b1` is written inline in the program and
    // takes no place in this file.
    const auto weights = coreml::WeightBlobFile::open(compiled / "weights" / "weight.bin");
    EXPECT_EQ(weights->count(), 2u) << "the blob no constant names is left out";
    std::ifstream data(compiled / "coremldata.bin", std::ios::binary);
    // Starts at zero so that a failed or empty read fails the comparison below. The four bytes are
    // copied in the host's byte order, so the check assumes a little-endian machine.
    std::uint32_t type = 0;
    data.read(reinterpret_cast<char*>(&type), 4);
    EXPECT_EQ(type, 502u);
}

TEST(ModelCompiler, StatesAndSeveralFunctionsSurviveIntoTheProgramText) {
    testsupport::TemporaryDirectory dir;
    PackageWriter w;
    const PackageWriter::Feature x{"x", "Float16", {1, 4}, {}, {}, false};
    const PackageWriter::Feature acc{"acc", "Float16", {1, 4}, {}, {}, false};
    const PackageWriter::Feature y{"y", "Float16", {1, 4}, {}, {}, false};
    // `peek` has a state but no inputs, which covers an empty input list in the metadata and in
    // the function's parameters.
    w.function({"accumulate", {x}, {y}, {acc}}).function({"peek", {}, {y}, {acc}}).defaultFunction("accumulate");
    w.specificationVersion(9);
    w.program(R"(program(1.3)
{
    func accumulate<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [1, 4]>> acc) {
            tensor<fp16, [1, 4]> old = read_state(input = acc)[name = string("read_0")];
            tensor<fp16, [1, 4]> y = add(x = old, y = x)[name = string("add_0")];
            write_state(data = y, input = acc)[name = string("write_0")];
    } -> (y);
    func peek<ios18>(state<tensor<fp16, [1, 4]>> acc) {
            tensor<fp16, [1, 4]> y = read_state(input = acc)[name = string("read_1")];
    } -> (y);
}
)");
    const fs::path compiled = MLModel::compileModel(w.write(dir.path()), dir / "out");
    // The written text is parsed again and compared by structure, so the test does not depend on
    // spacing or on how literals are printed.
    const coreml::Program program = coreml::parseProgram(testsupport::readFile(compiled / "model.mil"));
    ASSERT_EQ(program.functions.size(), 2u);
    const coreml::Function& accumulate = program.functions[0];
    EXPECT_EQ(accumulate.name, "accumulate");
    EXPECT_EQ(accumulate.opset, "ios18");
    ASSERT_EQ(accumulate.parameters.size(), 2u);
    // States follow the inputs among the parameters and keep their state<...> wrapper, which sets
    // them apart from plain tensors.
    EXPECT_EQ(accumulate.parameters[1].type.toString(), "state<tensor<fp16, [1, 4]>>");
    ASSERT_EQ(accumulate.body.operations.size(), 3u);
    EXPECT_EQ(accumulate.body.operations[2].type, "write_state");
    // write_state is a statement without a result, so it must come back as an operation with an
    // empty output list.
    EXPECT_TRUE(accumulate.body.operations[2].outputs.empty());
    EXPECT_EQ(program.functions[1].name, "peek");
    const auto metadata = coreml::readBundleMetadata(compiled / "metadata.json");
    EXPECT_EQ(metadata.defaultFunctionName, "accumulate");
    ASSERT_EQ(metadata.functions.size(), 2u);
    EXPECT_EQ(metadata.functions[1].name, "peek");
    ASSERT_EQ(metadata.functions[1].states.size(), 1u);
    EXPECT_EQ(metadata.functions[1].states[0].type, "State");
    ASSERT_EQ(metadata.states.size(), 1u) << "top-level lists repeat the default function";
    // `peek` takes no input, so finding `x` at the top level confirms that the lists were taken
    // from `accumulate`.
    EXPECT_EQ(metadata.inputs[0].name, "x");
}

TEST(ModelCompiler, RefusesALegacyNeuralNetworkByName) {
    testsupport::TemporaryDirectory dir;
    // Starts from a package that compiles in other tests, so the model type is what causes the
    // refusal.
    PackageWriter w = twoLayerPackage();
    w.legacyNeuralNetwork();
    const fs::path package = w.write(dir.path());
    EXPECT_THAT([&] { MLModel::compileModel(package, dir / "out"); },
                ThrowsKind<MLModelError>(MLModelError::Kind::unsupportedOperation,
                                         WhatIs(AllOf(HasSubstr("unsupported Core ML model type 'neuralNetwork'"),
                                                      HasSubstr("convert_to=\"mlprogram\"")))));
    // The destination folder has to exist and be empty: a refusal leaves neither a bundle nor a
    // partly written one.
    EXPECT_TRUE(entries(dir / "out").empty());
}

// A way to damage a good package in place, with a piece of text the resulting error must contain.
struct Corruption {
    const char* name;
    std::function<void(const fs::path& package)> apply;
    const char* expectedText;
};

// Opening for output empties the file first, so the text replaces what was there. The temporary
// stream closes at the end of the statement, so the bytes are on file before compilation starts.
void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// `keep` is the new length in bytes and should be below the present size, as a larger one would
// extend the file instead.
void truncateFile(const fs::path& file, std::uintmax_t keep) { fs::resize_file(file, keep); }

TEST(ModelCompiler, CorruptPackagesFailClearlyAndLeaveNoBundle) {
    // Paths are relative to the package root, and the lambdas below join them to the package they
    // are given.
    const fs::path model = "Data/com.apple.CoreML/model.mlmodel";
    const fs::path weights = "Data/com.apple.CoreML/weights/weight.bin";
    // The expected texts differ so that each case proves its own check was reached. For the
    // garbage specification, every byte has its top bit set, which in a varint means that another
    // byte follows, so the number never ends.
    const std::vector<Corruption> cases = {
        {"truncated specification", [&](const fs::path& p) { truncateFile(p / model, fs::file_size(p / model) - 7); }, "model.mlmodel"},
        {"garbage specification", [&](const fs::path& p) { writeText(p / model, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"); }, "varint"},
        {"empty specification", [&](const fs::path& p) { writeText(p / model, ""); }, "holds no model"},
        {"missing specification", [&](const fs::path& p) { fs::remove(p / model); }, "is missing"},
        {"missing weights", [&](const fs::path& p) { fs::remove(p / weights); }, "weight file 'Data/com.apple.CoreML/weights/weight.bin'"},
        {"truncated weights", [&](const fs::path& p) { truncateFile(p / weights, 200); }, "weight.bin"},
        {"weights with a bad sentinel", [&](const fs::path& p) {
             // Opening for both reading and writing keeps the existing contents, so just the four
             // bytes at offset 64 change. The length is passed explicitly because the literal
             // consists of zero bytes, which would otherwise end the string at once.
             std::fstream f(p / weights, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(64);
             f.write("\0\0\0\0", 4);
         }, "sentinel"},
        {"missing manifest", [&](const fs::path& p) { fs::remove(p / "Manifest.json"); }, "Manifest.json"},
        {"manifest that is not JSON", [&](const fs::path& p) { writeText(p / "Manifest.json", "{\"rootModel"); }, "not valid JSON"},
        {"manifest naming an unlisted root", [&](const fs::path& p) {
             // The manifest is valid JSON and names the root "A", but its table of items is empty,
             // so the lookup is what fails.
             writeText(p / "Manifest.json", R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {}, "rootModelIdentifier": "A"})");
         }, "not listed"},
        {"manifest leaving the package", [&](const fs::path& p) {
             // The root is listed this time, but its path climbs out of the package folder, and it
             // must be refused for that.
             writeText(p / "Manifest.json",
                       R"({"itemInfoEntries": {"A": {"path": "../../model.mlmodel"}}, "rootModelIdentifier": "A"})");
         }, "leaves the package"},
    };
    // Every case gets a new directory and a newly written package, so one kind of damage cannot
    // hide behind another.
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryDirectory dir;
        const fs::path package = twoLayerPackage().write(dir.path());
        c.apply(package);
        // Damage of any kind is reported as a malformed bundle, and the message also names the
        // package so that the user can find it.
        EXPECT_THAT([&] { MLModel::compileModel(package, dir / "out"); },
                    ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle,
                                             WhatIs(AllOf(HasSubstr(c.expectedText), HasSubstr("Model.mlpackage")))));
        EXPECT_TRUE(entries(dir / "out").empty());
    }
}

TEST(ModelCompiler, ADescriptionThatDoesNotMatchTheProgramIsCorrupt) {
    testsupport::TemporaryDirectory dir;
    PackageWriter w = twoLayerPackage();
    // Adds an output to the description that the program, which returns `y` and `h`, does not
    // produce.
    w.output("logits", "Float32", {2, 2});
    EXPECT_THAT([&] { MLModel::compileModel(w.write(dir.path()), dir / "out"); },
                ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle, WhatIs(HasSubstr("output 'logits'"))));
}

// `y` is computed from `x` alone, so the error must come from checking the constant itself, even
// though no operation uses it.
TEST(ModelCompiler, AWeightOfAnotherTypeThanDeclaredIsCorrupt) {
    testsupport::TemporaryDirectory dir;
    PackageWriter w;
    w.addWeight("W", "fp32", {2, 2}, {1, 2, 3, 4});
    w.input("x", "Float32", {2}).output("y", "Float32", {2});
    w.program(R"(program(1.3) {
    func main<ios17>(tensor<fp32, [2]> x) {
            tensor<fp16, [2, 2]> W = const()[name = string("W"), val = ${W}];
            tensor<fp32, [2]> y = relu(x = x)[name = string("relu_0")];
    } -> (y);
})");
    // The placeholder expands to an fp32 BLOBFILE literal; declare it fp16 instead.
    std::string text = w.bundleWriter().programText();
    // The search includes the shape to find the right literal, but the replacement covers just the
    // part up to the element type, leaving the shape and blob reference intact. If the text were
    // not found, replace would throw std::out_of_range and the test would fail.
    const auto at = text.find("val = tensor<fp32, [2, 2]>");
    text.replace(at, std::string("val = tensor<fp32").size(), "val = tensor<fp16");
    // Sets the edited text as the program. The blob registered as "W" stays fp32, so declaration
    // and stored data now disagree.
    w.program(text);
    EXPECT_THAT([&] { MLModel::compileModel(w.write(dir.path()), dir / "out"); },
                ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle,
                                         WhatIs(AllOf(HasSubstr("\"W\""), HasSubstr("holds fp32")))));
}

TEST(ModelCompiler, ReplacesAnEarlierBundleAndNamesItAfterThePackage) {
    testsupport::TemporaryDirectory dir;
    const fs::path package = twoLayerPackage().write(dir.path(), "encoder");
    // Plants a file inside a bundle of the expected name. It would survive if the compiler wrote
    // over the old folder instead of replacing it.
    dir.writeFile("out/encoder.mlmodelc/stale.txt", "old");
    // Joining an empty path adds a trailing separator, which makes the path's own filename empty.
    // The bundle must still be called `encoder`.
    const fs::path compiled = MLModel::compileModel(package / "", dir / "out");
    EXPECT_EQ(compiled.filename(), "encoder.mlmodelc");
    EXPECT_FALSE(fs::exists(compiled / "stale.txt"));
    EXPECT_TRUE(fs::exists(compiled / "model.mil"));
    EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"encoder.mlmodelc"});
}

TEST(ModelCompiler, AFailedCompilationLeavesTheEarlierBundleAsItWas) {
    testsupport::TemporaryDirectory dir;
    const fs::path package = twoLayerPackage().write(dir.path());
    const fs::path bundle = MLModel::compileModel(package, dir / "out");
    // Keeps the program text from the successful run, to compare after the failed one.
    const std::string program = testsupport::readFile(bundle / "model.mil");
    // Removing the weights makes the second compilation of the same package fail, while a complete
    // bundle already stands at the destination.
    fs::remove(package / "Data/com.apple.CoreML/weights/weight.bin");
    EXPECT_THROW(MLModel::compileModel(package, dir / "out"), MLModelError);
    // The listing also shows that no partial output remains next to the earlier bundle.
    EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"Model.mlmodelc"});
    EXPECT_EQ(testsupport::readFile(bundle / "model.mil"), program);
    // Loading goes further than comparing the text, since the bundle's metadata and weights must
    // be intact too.
    EXPECT_NO_THROW(MLModel::load(bundle));
}

TEST(ModelCompiler, WithoutADestinationCompilesIntoAFolderOfItsOwnUnderTheTemporaryFolder) {
    testsupport::TemporaryDirectory dir;
    const fs::path package = twoLayerPackage().write(dir.path());
    // The folder is created before TMPDIR points to it, because a temporary folder has to exist to
    // be usable.
    fs::create_directories(dir / "tmp");
    testsupport::ScopedEnvironment environment({{"TMPDIR", (dir / "tmp").string()}});
    const fs::path first = MLModel::compileModel(package);
    const fs::path second = MLModel::compileModel(package);
    // The bundle lies two levels below the temporary folder: a folder made for the call, then
    // Model.mlmodelc inside it.
    EXPECT_EQ(first.parent_path().parent_path(), dir / "tmp");
    // Compiling the same package twice must give two paths, so that the second call does not
    // replace the bundle the first one returned.
    EXPECT_NE(first, second);
    EXPECT_EQ(first.filename(), "Model.mlmodelc");
    EXPECT_TRUE(fs::exists(second / "model.mil"));
}

TEST(ModelCompiler, AMissingPackageIsMalformed) {
    testsupport::TemporaryDirectory dir;
    EXPECT_THAT([&] { MLModel::compileModel(dir / "absent.mlpackage", dir / "out"); },
                ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle, WhatIs(HasSubstr("absent.mlpackage"))));
    // Even with no package to read, the destination must exist and stay empty, as in the other
    // failures.
    EXPECT_TRUE(entries(dir / "out").empty());
}

}  // namespace
