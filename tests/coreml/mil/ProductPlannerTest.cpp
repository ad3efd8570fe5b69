/*
 * Checks that products with constant weights, and some products of two computed tensors, give the
 * results of the plain kernels once they are planned, and that the planner picks the expected
 * kernel and precision. Many tests write one program twice: with weights as constants, so its
 * products are planned, and with weights as inputs, which makes the reference. Other references
 * are computed in double or come from undeclared shapes. Planned and reduced precision counts, the
 * profile and the model's own description show which path ran, because matching numbers alone
 * would also come from a plan that did nothing.
 */
#include "coreml/mil/ProductPlanner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "coreml/Float16.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ProgramModel.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "coreml/mil/ops/MatrixProduct.hpp"
#include "platform/ScopeExit.hpp"
#include "support/BundleWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using coreml::ArrayRef;
using coreml::Dims;
using coreml::ElementType;
using coreml::NamedArray;
using coreml::ProgramModel;
using coreml::ProgramOptions;
using coreml::ProgramProfile;
using coreml::Tensor;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// The range is symmetric around zero, and the seed alone fixes the sequence, so a test can be run
// again with the same data. Calls that share a count, seed and scale return the same values.
std::vector<float> randomValues(std::int64_t count, unsigned seed, float scale) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& v : values) v = uniform(random);
    return values;
}

// Hexadecimal floats keep each bit of a value, so a weight written into the text as a constant
// equals the same weight passed as an input. With decimal digits the planned run and its reference
// could start from different numbers.
std::string literal(const std::string& type, const std::vector<float>& values) {
    std::string text = type + "([";
    char number[32];
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::snprintf(number, sizeof number, "%s%a", k ? ", " : "", static_cast<double>(values[k]));
        text += number;
    }
    return text + "])";
}

// A program whose weights are constants (planned as products) or inputs (run by the plain
// kernels: the reference), otherwise the same text.
struct ProductProgram {
    std::string parameters;  // besides the weights
    std::string body;        // uses W (and B) by name
    // Each weight has a name, a shape and its values in row-major order. Declarations follow the
    // order of the vector, and the names are the ones the body refers to.
    std::vector<std::pair<std::string, std::pair<Dims, std::vector<float>>>> weights;
    std::string outputs;

    // Constant weights become const statements ahead of the body; otherwise the same names are
    // added to the function's parameters. They are appended after a comma, so the fixed parameters
    // must not be empty. The one weight type applies to all of the weights, in both forms.
    std::string text(bool constantWeights, const std::string& weightType = "fp32") const {
        std::string params = parameters, consts;
        for (const auto& [name, value] : weights) {
            const std::string type = "tensor<" + weightType + ", " + value.first.toString() + ">";
            if (constantWeights) {
                consts += "            " + type + " " + name + " = const()[name = string(\"" + name + "\"), val = " +
                          literal(type, value.second) + "];\n";
            } else {
                params += ", " + type + " " + name;
            }
        }
        return "program(1.0)\n{\n    func main<ios17>(" + params + ") {\n" + consts + body + "    } -> (" + outputs + ");\n}\n";
    }
};

// Builds the model, reads its counts and predicts once. The pointers may be null when a test
// doesn't care about a count. The counts describe the plan, so they are read before anything has
// run.
std::map<std::string, Tensor> run(const ProductProgram& p, bool constantWeights, const std::map<std::string, Tensor>& inputs,
                                  ProgramOptions options = {}, int* products = nullptr, int* reduced = nullptr,
                                  const std::string& weightType = "fp32") {
    const auto model = ProgramModel::fromText(p.text(constantWeights, weightType), "/none", {}, "", options);
    if (products) *products = model->plannedProducts();
    if (reduced) *reduced = model->reducedPrecisionProducts();
    std::map<std::string, Tensor> all = inputs;
    if (!constantWeights) {
        // With weights as inputs, they join the caller's tensors under their own names, since the
        // program now declares them as parameters. The values are handed over as floats even when
        // the declared type is fp16.
        for (const auto& [name, value] : p.weights) all[name] = Tensor::fromFloats(value.first, value.second);
    }
    return model->predict(all);
}

// The result is the length of a - b divided by the length of b, one figure for the whole tensor.
// For a = (3, 4.005) and b = (3, 4) it is 0.005 / 5 = 0.001. A single bad element can be hidden
// among many, but a NaN in either tensor makes the result NaN and fails each less-than check.
double relativeDifference(const Tensor& a, const Tensor& b) {
    EXPECT_EQ(a.shape(), b.shape());
    double num = 0, den = 0;
    // A shape mismatch is reported but doesn't stop the function, so the loop runs over the
    // smaller count to stay inside both tensors.
    for (std::int64_t k = 0; k < std::min(a.count(), b.count()); ++k) {
        num += (double(a.f()[k]) - b.f()[k]) * (double(a.f()[k]) - b.f()[k]);
        den += double(b.f()[k]) * b.f()[k];
    }
    // The floor on the denominator avoids dividing by zero for an all-zero reference; any
    // difference then gives a very large result instead of a NaN.
    return std::sqrt(num / std::max(den, 1e-30));
}

// A feed-forward block as converters write it: x + 0.5 · (silu(x·W1ᵀ + b1)·W2ᵀ + b2).
ProductProgram feedForward() {
    ProductProgram p;
    p.parameters = "tensor<fp32, [1, 40, 96]> x";
    // The weights of a linear layer are outputs by inputs: W1 takes 96 features to 160 and W2
    // takes them back to 96, which the residual add needs to match x.
    p.weights = {{"W1", {{160, 96}, randomValues(160 * 96, 1, 0.1f)}},
                 {"B1", {{160}, randomValues(160, 2, 0.1f)}},
                 {"W2", {{96, 160}, randomValues(96 * 160, 3, 0.1f)}},
                 {"B2", {{96}, randomValues(96, 4, 0.1f)}}};
    // Other tests edit this text by searching for exact pieces of it, and one expects the name
    // "up" in an error message, so a change of spelling or spacing here reaches them.
    p.body = R"(            tensor<fp32, [1, 40, 160]> h = linear(bias = B1, weight = W1, x = x)[name = string("up")];
            tensor<fp32, [1, 40, 160]> a = silu(x = h)[name = string("act")];
            tensor<fp32, [1, 40, 96]> d = linear(bias = B2, weight = W2, x = a)[name = string("down")];
            tensor<fp32, [1, 40, 96]> s = mul(x = d, y = fp32(0x1p-1))[name = string("half")];
            tensor<fp32, [1, 40, 96]> y = add(x = x, y = s)[name = string("residual")];
)";
    p.outputs = "y";
    return p;
}

// The same block declared float16 throughout, its weights half values (so that the reference,
// weights given as inputs, reads the same).
ProductProgram halfFeedForward() {
    ProductProgram half = feedForward();
    // Both result types of the body are rewritten from fp32 to fp16. The scalar, the parameter and
    // the weights are spelled differently and are handled one by one below.
    for (const char* from : {"tensor<fp32, [1, 40, 160]>", "tensor<fp32, [1, 40, 96]>"}) {
        std::string to = from;
        to.replace(to.find("fp32"), 4, "fp16");
        // The search starts again from the front after each replacement. It ends because the new
        // text no longer contains the old type, so each round leaves one match fewer.
        for (auto at = half.body.find(from); at != std::string::npos; at = half.body.find(from)) half.body.replace(at, std::string(from).size(), to);
    }
    // The literal is 12 characters long in both forms, so only its type changes and 0x1p-1 stays
    // 0.5.
    half.body.replace(half.body.find("fp32(0x1p-1)"), 12, "fp16(0x1p-1)");
    half.parameters = "tensor<fp16, [1, 40, 96]> x";
    for (auto& [name, value] : half.weights) {
        // Rounding to half bits and back leaves floats that fp16 can hold exactly, so storing such
        // a weight as a half later changes nothing.
        for (float& v : value.second) v = coreml::halfBitsToFloat(coreml::floatToHalfBits(v));
    }
    return half;
}

TEST(ProductPlanner, FoldedProductsComputeWhatTheOperationsCompute) {
    const ProductProgram p = feedForward();
    const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({1, 40, 96}, randomValues(40 * 96, 5, 1.0f))}};
    int products = 0, reduced = 0;
    // The same inputs go through both forms of the program, so what differs is only how the
    // products are carried out.
    const auto planned = run(p, true, inputs, {}, &products, &reduced);
    const auto reference = run(p, false, inputs);
    // There is one product per linear layer. The silu can go into the first, and the halving and
    // the residual add into the second.
    EXPECT_EQ(products, 2);
    // The block is declared float32, so no product may be lowered even though default options are
    // used.
    EXPECT_EQ(reduced, 0);
    EXPECT_LT(relativeDifference(planned.at("y"), reference.at("y")), 1e-6);
}

// A convolution module's pointwise convolutions: the transposes around them become the way
// the products read and write, the residual add folds into the second.
TEST(ProductPlanner, TransposesAroundPointwiseConvolutionsBecomeTheirLayout) {
    // The data is laid out as [batch, time, channels], while conv wants channels before time,
    // hence the transposes on both sides. With a kernel of width 1 the convolution is a matrix
    // product at each time step, and 50 steps of 64 channels can be read directly as its rows.
    ProductProgram p;
    p.parameters = "tensor<fp32, [1, 50, 64]> x";
    p.weights = {{"W1", {{128, 64, 1}, randomValues(128 * 64, 6, 0.1f)}},
                 {"B1", {{128}, randomValues(128, 7, 0.1f)}},
                 {"W2", {{64, 128, 1}, randomValues(64 * 128, 8, 0.1f)}}};
    p.body = R"(            tensor<fp32, [1, 64, 50]> t = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = x)[name = string("in_t")];
            tensor<fp32, [1, 128, 50]> u = conv(bias = B1, pad_type = string("valid"), weight = W1, x = t)[name = string("pw1")];
            tensor<fp32, [1, 128, 50]> r = relu(x = u)[name = string("act")];
            tensor<fp32, [1, 64, 50]> v = conv(pad_type = string("valid"), weight = W2, x = r)[name = string("pw2")];
            tensor<fp32, [1, 50, 64]> w = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = v)[name = string("out_t")];
            tensor<fp32, [1, 50, 64]> y = add(x = w, y = x)[name = string("residual")];
)";
    p.outputs = "y";
    const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({1, 50, 64}, randomValues(50 * 64, 9, 1.0f))}};
    int products = 0;
    const auto planned = run(p, true, inputs, {}, &products);
    const auto reference = run(p, false, inputs);
    // Both convolutions have to be planned. Had the transposes kept either from being recognised,
    // the count would be lower while the numbers still agreed.
    EXPECT_EQ(products, 2);
    EXPECT_LT(relativeDifference(planned.at("y"), reference.at("y")), 1e-6);
}

TEST(ProductPlanner, MatmulWithConstantRightOperandInBothOrientations) {
    for (const bool transposeY : {false, true}) {
        SCOPED_TRACE(transposeY ? "transpose_y" : "plain");
        ProductProgram p;
        p.parameters = "tensor<fp32, [2, 30, 80]> x";
        // In both orientations the product maps 80 features to 72. The weight is stored as [80,
        // 72] when used as it is and as [72, 80] when the program asks for it transposed. The
        // count of values is the same, so mixing up the two layouts gives wrong numbers, not an
        // error.
        const Dims shape = transposeY ? Dims{72, 80} : Dims{80, 72};
        p.weights = {{"W", {shape, randomValues(80 * 72, 10, 0.1f)}}};
        p.body = std::string("            tensor<fp32, [2, 30, 72]> y = matmul(transpose_x = bool(false), transpose_y = bool(") +
                 (transposeY ? "true" : "false") + "), x = x, y = W)[name = string(\"mm\")];\n";
        p.outputs = "y";
        const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({2, 30, 80}, randomValues(2 * 30 * 80, 11, 1.0f))}};
        int products = 0;
        const auto planned = run(p, true, inputs, {}, &products);
        // One planned product is required in each orientation, so an orientation that the planner
        // left to the plain kernel is caught here.
        EXPECT_EQ(products, 1);
        EXPECT_LT(relativeDifference(planned.at("y"), run(p, false, inputs).at("y")), 1e-6);
    }
}

// Products of a few rows (a transformer step's) run on their own kernels: every activation the
// planner folds, a bias, a scale and a residual, inner sizes and output counts off the kernels'
// widths, an input read through a transpose, and enough columns to be cut into pool tasks.
TEST(ProductPlanner, ProductsOfFewRowsMatchThePlainKernel) {
    struct Case {
        // The product has this many rows, k input features and n outputs. The rows stay between 1
        // and 4, the range in which kernelFor picks the panel kernel on processors with AVX2.
        std::int64_t rows, k, n;
        // This is the text of the operation after the product, except for the word "residual",
        // which is a marker and makes the loop add a scale and an add with a second input.
        std::string follower;  // applied to h, giving y
        // When set, x arrives with features before rows and a transpose stands between it and the
        // product.
        bool transposedSource = false;
    };
    // Inner sizes such as 97, 129 and 131 are not multiples of 8 or 16, so a vector loop over them
    // has a remainder to handle. Output counts such as 250, 270 and 70 do the same along the other
    // axis.
    const std::vector<Case> cases{
        {1, 64, 1100, "silu(x = h)"},
        {3, 97, 400, "gelu(mode = string(\"EXACT\"), x = h)"},
        {2, 131, 250, "gelu(mode = string(\"TANH_APPROXIMATION\"), x = h)"},
        {1, 130, 520, "gelu(mode = string(\"SIGMOID_APPROXIMATION\"), x = h)"},
        {4, 200, 96, "leaky_relu(alpha = fp32(0x1.99999ap-4), x = h)"},
        {2, 150, 300, "tanh(x = h)", true},
        {1, 129, 600, "sigmoid(x = h)"},
        {3, 64, 270, "relu(x = h)"},
        {2, 260, 70, "residual"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.follower + " rows " + std::to_string(c.rows) + " k " + std::to_string(c.k) + " n " + std::to_string(c.n));
        const std::string out = "tensor<fp32, " + Dims{c.rows, c.n}.toString() + ">";
        ProductProgram p;
        // The weight is outputs by inputs, n by k, and the bias has one value per output. The
        // seeds are the same in each case, but the sizes differ.
        p.weights = {{"W", {{c.n, c.k}, randomValues(c.n * c.k, 40, 0.1f)}}, {"B", {{c.n}, randomValues(c.n, 41, 0.5f)}}};
        std::map<std::string, Tensor> inputs;
        std::string x = "x";
        if (c.transposedSource) {
            p.parameters = "tensor<fp32, [1, " + std::to_string(c.k) + ", " + std::to_string(c.rows) + "]> x";
            // The input is [1, k, rows] and the permutation swaps its last two axes, so xt has the
            // rows by k layout that linear expects.
            p.body = "            tensor<fp32, [1, " + std::to_string(c.rows) + ", " + std::to_string(c.k) +
                     "]> xt = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = x)[name = string(\"xt\")];\n";
            x = "xt";
            inputs["x"] = Tensor::fromFloats({1, c.k, c.rows}, randomValues(c.k * c.rows, 42, 1.0f));
        } else {
            p.parameters = "tensor<fp32, " + Dims{c.rows, c.k}.toString() + "> x";
            inputs["x"] = Tensor::fromFloats({c.rows, c.k}, randomValues(c.rows * c.k, 42, 1.0f));
        }
        // With a transposed source the tensors have a leading axis of 1, because the permutation
        // is written for three axes. The other cases stay at rank 2.
        const std::string shape = c.transposedSource ? "tensor<fp32, [1, " + std::to_string(c.rows) + ", " + std::to_string(c.n) + "]>" : out;
        p.body += "            " + shape + " h = linear(bias = B, weight = W, x = " + x + ")[name = string(\"product\")];\n";
        if (c.follower == "residual") {
            p.parameters += ", " + out + " r";
            inputs["r"] = Tensor::fromFloats({c.rows, c.n}, randomValues(c.rows * c.n, 43, 1.0f));
            // The scale of 0.5 and the add of r are two separate operations after the product.
            // Here r is an input of its own, not the product's source, so the added tensor has the
            // output's shape of rows by n.
            p.body += "            " + out + " s = mul(x = h, y = fp32(0x1p-1))[name = string(\"scaled\")];\n";
            p.body += "            " + out + " y = add(x = s, y = r)[name = string(\"residual\")];\n";
        } else {
            p.body += "            " + shape + " y = " + c.follower + "[name = string(\"act\")];\n";
        }
        p.outputs = "y";
        int products = 0;
        const auto planned = run(p, true, inputs, {}, &products);
        // The transpose, the activation, the scale and the add must not raise the count: the
        // program has one product in each case.
        EXPECT_EQ(products, 1);
        EXPECT_LT(relativeDifference(planned.at("y"), run(p, false, inputs).at("y")), 1e-5);
    }
}

// A one-row product declared float16 streams its 16-bit weights as they are, widened exactly
// in registers, with its input in float32: it computes what float32 computes, on every
// processor, at the cost of a 16-bit product.
TEST(ProductPlanner, HalfDeclaredProductsOfOneRowStreamTheirHalfWeightsExactly) {
    ProductProgram p;
    p.parameters = "tensor<fp16, [1, 1, 200]> x";
    // The weight takes 200 features to 520 outputs, and the bias adds one value to each output
    // before gelu is applied.
    p.weights = {{"W", {{520, 200}, randomValues(520 * 200, 44, 0.1f)}}, {"B", {{520}, randomValues(520, 45, 0.5f)}}};
    for (auto& [name, value] : p.weights) {
        // The weights are rounded to half values first, so keeping them in 16 bits loses nothing
        // and any difference found below comes from the arithmetic, not from the storage.
        for (float& v : value.second) v = coreml::halfBitsToFloat(coreml::floatToHalfBits(v));
    }
    p.body = R"(            tensor<fp16, [1, 1, 520]> h = linear(bias = B, weight = W, x = x)[name = string("product")];
            tensor<fp16, [1, 1, 520]> y = gelu(mode = string("EXACT"), x = h)[name = string("act")];
)";
    p.outputs = "y";
    const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({1, 1, 200}, randomValues(200, 46, 1.0f))}};
    // The reference is declared fp16 as well, with its weights as inputs, so the two runs differ
    // in the way the product is computed and not in the program.
    const auto reference = run(p, false, inputs, {}, nullptr, nullptr, "fp16");
    // One class without native bfloat16 and one with it are requested. The result has to be the
    // same kind of product for both, whatever the second could do.
    for (const char* name : {"avx2", "avx512-bf16"}) {
        SCOPED_TRACE(name);
        const auto model = ProgramModel::fromText(p.text(true, "fp16"), "/none", {}, "",
                                                  ProgramOptions{true, coreml::ProcessorFeatures::ofClass(name)});
        // Reduced precision is allowed by the options, and one of the classes has bfloat16, yet no
        // product may be counted as reduced: the weights are 16 bits wide but the arithmetic is
        // float32.
        EXPECT_EQ(model->reducedPrecisionProducts(), 0);
        // The numbers alone can't show how the weights were kept, since widened copies would give
        // equal results. The model's description is what tells the two apart.
        EXPECT_NE(model->precisionDescription().find("16-bit float weights widened in registers"), std::string::npos)
            << model->precisionDescription();
        std::map<std::string, Tensor> all = inputs;
        EXPECT_LT(relativeDifference(model->predict(all).at("y"), reference.at("y")), 1e-6);
    }
}

// A value something else also reads stays where it is: only the product is planned.
TEST(ProductPlanner, IntermediatesReadElsewhereAreNotFolded) {
    ProductProgram p = feedForward();
    // Returning h as well means that the first product has to leave its result as it is before
    // silu. If the activation were folded into it, h would hold activated values and the second
    // comparison below would fail.
    p.outputs = "y, h";
    const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({1, 40, 96}, randomValues(40 * 96, 12, 1.0f))}};
    const auto planned = run(p, true, inputs);
    const auto reference = run(p, false, inputs);
    EXPECT_LT(relativeDifference(planned.at("y"), reference.at("y")), 1e-6);
    EXPECT_LT(relativeDifference(planned.at("h"), reference.at("h")), 1e-6);
}

// Operations declared float16 compute in bfloat16 only when reduced precision is allowed;
// operations declared float32 never do.
TEST(ProductPlanner, ReducedPrecisionOnlyForHalfDeclaredOperationsWhenAllowed) {
    const ProductProgram half = halfFeedForward();
    const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({1, 40, 96}, randomValues(40 * 96, 13, 1.0f))}};
    const auto reference = run(half, false, inputs, {}, nullptr, nullptr, "fp16");
    // The start of -1 is no possible count, so the check for zero below passes only if the run has
    // stored a count.
    int reduced = -1;
    // The first option says whether products may use reduced precision. With false, a program
    // declared fp16 still has to be computed to float32 accuracy.
    const auto exact = run(half, true, inputs, ProgramOptions{false}, nullptr, &reduced, "fp16");
    EXPECT_EQ(reduced, 0);
    EXPECT_LT(relativeDifference(exact.at("y"), reference.at("y")), 1e-6);
    const auto lowered = run(half, true, inputs, ProgramOptions{true}, nullptr, &reduced, "fp16");
    // Where the processor does not multiply bfloat16 natively they stay float32.
    const bool bfloat16 = coreml::ProcessorFeatures::current().multipliesBfloat16();
    // Both linear layers are lowered or neither is; the processor that runs the test decides
    // which.
    EXPECT_EQ(reduced, bfloat16 ? 2 : 0);
    // bfloat16 keeps 8 significant bits: about 4e-3 relative per product.
    const double difference = relativeDifference(lowered.at("y"), reference.at("y"));
    if (bfloat16) {
        // A difference of exactly zero would mean that the products ran in float32 after all,
        // whatever the count says.
        EXPECT_GT(difference, 0.0);
    }
    EXPECT_LT(difference, bfloat16 ? 1e-2 : 1e-6);
    int products = 0;
    // The same option with a block declared float32 has to change nothing: two products, none of
    // them reduced, and the tight bound applies again.
    const auto single = run(feedForward(), true, inputs, ProgramOptions{true}, &products, &reduced);
    EXPECT_EQ(products, 2);
    EXPECT_EQ(reduced, 0);
    EXPECT_LT(relativeDifference(single.at("y"), run(feedForward(), false, inputs).at("y")), 1e-6);
}

// Which precision and kernel a product gets on each class of processor: bfloat16 only where
// the processor multiplies it natively, the panel kernels for a few rows wherever AVX2 runs.
TEST(ProductPlanner, PrecisionAndKernelFollowTheProcessorClass) {
    using Kernel = coreml::ConstantProduct::Kernel;
    using Precision = coreml::ConstantProduct::Precision;
    struct Case {
        const char* processor;
        // The precision expected for an fp16 product when 16-bit products are allowed. The two
        // neighbouring combinations, not allowed and declared fp32, give float32 for each class
        // and are checked in the loop.
        Precision halfAllowed;  // declared float16, 16-bit products allowed
        // The kernels expected on either side of the limit on rows, which the loop probes at 1 and
        // 4 rows below it and at 5 and 188 above it.
        Kernel fewRows, manyRows;
    };
    // Having AVX-512 is not enough for bfloat16: the plain avx512 entry still expects float32, and
    // the precision changes only at avx512-bf16. The choice of kernel changes earlier, at avx2.
    const Case cases[] = {
        {"baseline", Precision::float32, Kernel::oneDnn, Kernel::oneDnn},
        {"avx2", Precision::float32, Kernel::panels, Kernel::oneDnn},
        {"avx512", Precision::float32, Kernel::panels, Kernel::oneDnn},
        {"avx512-bf16", Precision::bfloat16, Kernel::panels, Kernel::oneDnn},
        {"amx", Precision::bfloat16, Kernel::panels, Kernel::oneDnn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processor);
        // This asks for the value outright, so a class name that isn't known throws here and stops
        // the test, instead of checking the table against an empty set.
        const auto processor = coreml::ProcessorFeatures::ofClass(c.processor).value();
        const auto half = coreml::choosePrecision(ElementType::fp16, true, processor);
        EXPECT_EQ(half.precision, c.halfAllowed);
        // The reason must contain the processor's shown name, so that a reader of the description
        // can see which class led to the choice.
        EXPECT_NE(half.reason.find(processor.name()), std::string::npos) << half.reason;
        EXPECT_EQ(coreml::choosePrecision(ElementType::fp16, false, processor).precision, Precision::float32);
        EXPECT_EQ(coreml::choosePrecision(ElementType::fp32, true, processor).precision, Precision::float32);
        EXPECT_EQ(coreml::ConstantProduct::kernelFor(1, 0, processor), c.fewRows);
        // The pair 4 and 5 pins the limit exactly: a product of 4 rows still counts as few, one of
        // 5 rows doesn't. Moving the limit in the planner has to be followed here.
        EXPECT_EQ(coreml::ConstantProduct::kernelFor(4, 0, processor), c.fewRows);
        EXPECT_EQ(coreml::ConstantProduct::kernelFor(5, 0, processor), c.manyRows);
        EXPECT_EQ(coreml::ConstantProduct::kernelFor(188, 0, processor), c.manyRows);
        // A product held to one block (an lstm's recurrence) stays on oneDNN.
        EXPECT_EQ(coreml::ConstantProduct::kernelFor(1, 1, processor), Kernel::oneDnn);
    }
}

// A class given to a plan is what its products are chosen for, as far as this processor has
// it, and the description says so.
TEST(ProductPlanner, APlanForAProcessorClassSaysWhatItChose) {
    const ProductProgram p = halfFeedForward();
    for (const char* name : {"avx2", "avx512", "avx512-bf16"}) {
        SCOPED_TRACE(name);
        // These classes are requested by name, whatever the machine has. The plan may use only the
        // part that the machine supports, so the expectations below are worked out from the
        // narrowed set.
        const auto requested = coreml::ProcessorFeatures::ofClass(name).value();
        const auto model = ProgramModel::fromText(p.text(true, "fp16"), "/none", {}, "", ProgramOptions{true, requested});
        // On a machine with AVX2 only, a request for avx512-bf16 narrows to AVX2, so the test
        // expects no reduced products and AVX2 in the description. On a machine with bfloat16 the
        // same request expects two reduced products.
        const auto processor = requested.narrowedTo(coreml::ProcessorFeatures::current());
        EXPECT_EQ(model->plannedProducts(), 2);
        EXPECT_EQ(model->reducedPrecisionProducts(), processor.multipliesBfloat16() ? 2 : 0);
        const std::string description = model->precisionDescription();
        EXPECT_NE(description.find("on " + processor.name()), std::string::npos) << description;
        EXPECT_NE(description.find(processor.multipliesBfloat16() ? "native bfloat16 products" : "no native bfloat16 products"),
                  std::string::npos)
            << description;
    }
}

// The prediction network's lstm runs its input and recurrent products on oneDNN; in bfloat16
// only when declared float16 and allowed.
TEST(ProductPlanner, LstmProductsMatchTheKernelsAndFollowThePrecisionRule) {
    for (const char* type : {"fp32", "fp16"}) {
        SCOPED_TRACE(type);
        const std::string t = type;
        ProductProgram p;
        // The sequence has 3 steps, a batch of 1 and 192 features. The initial hidden and cell
        // states are inputs of 64 values each and not zeros, so the first step already uses the
        // recurrent weight.
        p.parameters = "tensor<" + t + ", [3, 1, 192]> x, tensor<" + t + ", [1, 64]> h0, tensor<" + t + ", [1, 64]> c0";
        // An lstm has three gates and a cell candidate, each with 64 units, so both weights have 4
        // * 64 = 256 rows. WI maps the 192 inputs and WH the 64 hidden values.
        p.weights = {{"WI", {{256, 192}, randomValues(256 * 192, 30, 0.1f)}}, {"WH", {{256, 64}, randomValues(256 * 64, 31, 0.1f)}}};
        if (t == "fp16") {
            for (auto& [name, value] : p.weights) {
                // In the fp16 variant the weights are made exact half values, so that constants
                // stored as halves and weights given as inputs are the same numbers. The fp32
                // variant keeps its weights unrounded.
                for (float& v : value.second) v = coreml::halfBitsToFloat(coreml::floatToHalfBits(v));
            }
        }
        p.body = "            tensor<" + t + ", [3, 1, 64]> y, tensor<" + t + ", [1, 64]> h, tensor<" + t +
                 ", [1, 64]> c = lstm(initial_c = c0, initial_h = h0, output_sequence = bool(true), weight_hh = WH, weight_ih = WI, "
                 "x = x)[name = string(\"lstm_0\")];\n";
        p.outputs = "y, h, c";
        const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({3, 1, 192}, randomValues(3 * 192, 32, 1.0f))},
                                                   {"h0", Tensor::fromFloats({1, 64}, randomValues(64, 33, 0.5f))},
                                                   {"c0", Tensor::fromFloats({1, 64}, randomValues(64, 34, 0.5f))}};
        const auto reference = run(p, false, inputs, {}, nullptr, nullptr, t);
        int products = 0, reduced = 0;
        const auto exact = run(p, true, inputs, ProgramOptions{false}, &products, &reduced, t);
        // The lstm counts as one planned product, although it has an input weight and a recurrent
        // weight.
        EXPECT_EQ(products, 1);
        EXPECT_EQ(reduced, 0);
        // All three results are compared. The final hidden and cell states depend on each step
        // before them, so an error in the recurrence shows in h and c as well as in y.
        for (const char* name : {"y", "h", "c"}) EXPECT_LT(relativeDifference(exact.at(name), reference.at(name)), 1e-6) << name;
        const auto lowered = run(p, true, inputs, ProgramOptions{true}, nullptr, &reduced, t);
        // Both conditions must hold for the count to be 1: the declared type and a processor that
        // multiplies bfloat16. The fp32 round therefore expects 0 even on such a processor.
        EXPECT_EQ(reduced, t == "fp16" && coreml::ProcessorFeatures::current().multipliesBfloat16() ? 1 : 0);
        // The fp16 bound is wider than for a single product because each step feeds its rounded
        // state into the next one.
        EXPECT_LT(relativeDifference(lowered.at("y"), reference.at("y")), t == "fp16" ? 2e-2 : 1e-6);
    }
}

// A bidirectional lstm whose length and batch are flexible (a batch of windows) is planned
// too, and gives what the plain kernel gives for every length and batch.
TEST(ProductPlanner, LstmOfFlexibleLengthAndBatchIsPlannedAndMatchesTheKernel) {
    ProductProgram p;
    // The first two axes are steps and batch and are left open, so the plan has to be made without
    // knowing either. Only the feature count of 40 is fixed.
    p.parameters = "tensor<fp32, [?, ?, 40]> x";
    // With 32 hidden units in each direction the weights have 4 * 32 = 128 rows. There is one set
    // for the forward pass and one for the backward pass, each with its own bias.
    p.weights = {{"WI", {{128, 40}, randomValues(128 * 40, 60, 0.2f)}},   {"WH", {{128, 32}, randomValues(128 * 32, 61, 0.2f)}},
                 {"WIB", {{128, 40}, randomValues(128 * 40, 62, 0.2f)}},  {"WHB", {{128, 32}, randomValues(128 * 32, 63, 0.2f)}},
                 {"B", {{128}, randomValues(128, 64, 0.2f)}},             {"BB", {{128}, randomValues(128, 65, 0.2f)}}};
    // The output y has 64 features, the 32 of the forward pass joined with the 32 of the backward
    // pass; h and c have the same width.
    p.body = "            tensor<fp32, [?, ?, 64]> y, tensor<fp32, [?, 64]> h, tensor<fp32, [?, 64]> c = lstm(bias = B, bias_back = BB, "
             "direction = string(\"bidirectional\"), output_sequence = bool(true), weight_hh = WH, weight_hh_back = WHB, "
             "weight_ih = WI, weight_ih_back = WIB, x = x)[name = string(\"lstm_0\")];\n";
    p.outputs = "y, h, c";
    const struct {
        std::int64_t steps, batch;
    } calls[] = {{7, 5}, {1, 1}, {30, 12}};
    for (const auto& call : calls) {
        SCOPED_TRACE(std::to_string(call.steps) + " steps, batch " + std::to_string(call.batch));
        const std::map<std::string, Tensor> inputs{
            {"x", Tensor::fromFloats({call.steps, call.batch, 40}, randomValues(call.steps * call.batch * 40, 66, 1.0f))}};
        const auto reference = run(p, false, inputs);
        int products = 0;
        // The program is built again for each call, but its text is the same each time, so no size
        // from the call can have gone into the plan.
        const auto planned = run(p, true, inputs, ProgramOptions{false}, &products);
        EXPECT_EQ(products, 1);
        for (const char* name : {"y", "h", "c"}) EXPECT_LT(relativeDifference(planned.at(name), reference.at(name)), 1e-5) << name;
    }
}

// Products of two computed tensors (attention's scores and weighted values) run on oneDNN when
// their shapes are declared; the same program with undeclared shapes runs the plain kernel
// and is the reference. Batch axes broadcast only when y's are all 1; other broadcasts fall
// back to the plain kernel inside the planned step.
TEST(ProductPlanner, ProductsOfComputedTensorsMatchThePlainKernel) {
    const struct {
        // The shapes are those of the two operands and the result as the program declares them.
        // Transposing swaps the last two axes only: x of [2, 24, 40] with tx set acts as 40 by 24
        // in each batch entry.
        Dims x, y, z;
        // The first three cases have equal batch axes. In the fourth y has a single batch entry,
        // shared by all three of x. The last has batch axes 1 and 3 against 2 and 3, which is a
        // mixed broadcast and takes the fallback, yet it still counts as one planned product.
        bool tx, ty;
    } cases[] = {
        {{2, 3, 40, 24}, {2, 3, 36, 24}, {2, 3, 40, 36}, false, true},
        {{2, 24, 40}, {2, 24, 36}, {2, 40, 36}, true, false},
        {{2, 24, 40}, {2, 36, 24}, {2, 40, 36}, true, true},
        {{3, 40, 24}, {1, 24, 36}, {3, 40, 36}, false, false},
        {{2, 3, 40, 24}, {1, 3, 24, 36}, {2, 3, 40, 36}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x.toString() + " " + c.y.toString());
        // One function writes all variants, so the type and the declared shapes are the only
        // things that differ between the reference and the planned programs.
        const auto program = [&](const std::string& type, bool declared) {
            const auto shape = [&](const Dims& d) {
                if (declared) return d.toString();
                // Undeclared shapes keep their rank and lose their sizes: [2, 24, 40] becomes [?,
                // ?, ?]. Without sizes the product isn't planned, which is how the reference stays
                // on the plain kernel.
                std::string s = "[?";
                for (int k = 1; k < d.size(); ++k) s += ", ?";
                return s + "]";
            };
            const auto t = [&](const Dims& d) { return "tensor<" + type + ", " + shape(d) + ">"; };
            // y is computed (a product with x would need a constant): it arrives as an input and
            // is scaled first, so neither operand is a constant.
            return "program(1.0)\n{\n    func main<ios17>(" + t(c.x) + " x, " + t(c.y) + " y0) {\n" + "        " + t(c.y) +
                   " y = mul(x = y0, y = " + type + "(0x1p-1))[name = string(\"half\")];\n" + "        " + t(c.z) +
                   " z = matmul(transpose_x = bool(" + (c.tx ? "true" : "false") + "), transpose_y = bool(" + (c.ty ? "true" : "false") +
                   "), x = x, y = y)[name = string(\"scores\")];\n    } -> (z);\n}\n";
        };
        std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats(c.x, randomValues(c.x.product(), 40, 1.0f))},
                                             {"y0", Tensor::fromFloats(c.y, randomValues(c.y.product(), 41, 1.0f))}};
        // The inputs are rounded to half values once, before any run, so the programs declared
        // fp16 and fp32 work from the same numbers and can share one reference.
        for (auto& [name, tensor] : inputs) {
            for (std::int64_t k = 0; k < tensor.count(); ++k) tensor.f()[k] = coreml::halfBitsToFloat(coreml::floatToHalfBits(tensor.f()[k]));
        }
        const auto reference = ProgramModel::fromText(program("fp32", false), "/none")->predict(inputs).at("z");
        // Reduced precision is allowed here on purpose: a product declared fp32 has to ignore it,
        // and the count of zero below confirms that.
        const auto exact = ProgramModel::fromText(program("fp32", true), "/none", {}, "", ProgramOptions{true});
        EXPECT_EQ(exact->plannedProducts(), 1);
        EXPECT_EQ(exact->reducedPrecisionProducts(), 0);
        EXPECT_LT(relativeDifference(exact->predict(inputs).at("z"), reference), 1e-6);
        const auto half = ProgramModel::fromText(program("fp16", true), "/none", {}, "", ProgramOptions{true});
        EXPECT_EQ(half->reducedPrecisionProducts(), coreml::ProcessorFeatures::current().multipliesBfloat16() ? 1 : 0);
        const double difference = relativeDifference(half->predict(inputs).at("z"), reference);
        // The bound is the bfloat16 one on each processor. Where the product stays in float32, the
        // run with the option off below applies the tight bound to the same program.
        EXPECT_LT(difference, 1e-2);
        // The same fp16 program with the option off must come back to float32 accuracy, which
        // shows that the larger error above comes from bfloat16 alone.
        const auto halfExact = ProgramModel::fromText(program("fp16", true), "/none", {}, "", ProgramOptions{false});
        EXPECT_EQ(halfExact->reducedPrecisionProducts(), 0);
        EXPECT_LT(relativeDifference(halfExact->predict(inputs).at("z"), reference), 1e-6);
    }
}

// A batched constant right operand (attention's position projections, folded at load) runs
// on oneDNN like a computed one; as an input it runs the plain kernel, the reference.
TEST(ProductPlanner, BatchedConstantOperandsMatchThePlainKernel) {
    ProductProgram p;
    p.parameters = "tensor<fp32, [1, 3, 40, 24]> x";
    // The weight is [1, 3, 36, 24] and is used transposed, so each of the three heads multiplies
    // 40 by 24 with 24 by 36. The batch axes of x and W are equal, so nothing has to broadcast.
    p.body = "            tensor<fp32, [1, 3, 40, 36]> z = matmul(transpose_x = bool(false), transpose_y = bool(true), x = x, y = W)"
             "[name = string(\"positions\")];\n";
    p.weights = {{"W", {Dims{1, 3, 36, 24}, randomValues(3 * 36 * 24, 42, 1.0f)}}};
    p.outputs = "z";
    const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({1, 3, 40, 24}, randomValues(3 * 40 * 24, 43, 1.0f))}};
    const Tensor reference = run(p, false, inputs).at("z");
    int products = 0;
    EXPECT_LT(relativeDifference(run(p, true, inputs, {}, &products).at("z"), reference), 1e-6);
    // The count makes sure that the constant with batch axes was planned and did not fall back to
    // the plain kernel, which would match the reference trivially.
    EXPECT_EQ(products, 1);
}

// A convolution with a window, or a transposed one, runs on oneDNN with the leaky relu, the
// residual add and the relu of the sum that follow it folded in; in bfloat16 only when declared float16 and
// allowed. The same program with its weights as inputs runs the plain kernels: the reference.
TEST(ProductPlanner, WindowedConvolutionsFoldTheirFollowersAndFollowThePrecisionRule) {
    const struct {
        const char* op;
        // The plain convolution stores its weight as output channels, input channels, width; the
        // transposed one puts the input channels first. That is why 24 and 32 change places
        // between the cases although both map 24 channels to 32.
        Dims weight;
        std::string window;
        // Padding "same" keeps the length at 300 even with a dilation of 2. The transposed case
        // gives (300 - 1) * 4 + 8 - 2 - 2 = 1200.
        std::int64_t outLength;
    } cases[] = {
        {"conv", {32, 24, 5}, "dilations = tensor<int32, [1]>([2]), pad_type = string(\"same\")", 300},
        {"conv_transpose", {24, 32, 8}, "pad = tensor<int32, [2]>([2, 2]), pad_type = string(\"custom\"), strides = tensor<int32, [1]>([4])", 1200},
    };
    for (const auto& c : cases) {
        for (const std::string type : {"fp32", "fp16"}) {
            SCOPED_TRACE(std::string(c.op) + " " + type);
            const std::string out = "tensor<" + type + ", [1, 32, " + std::to_string(c.outLength) + "]>";
            ProductProgram p;
            // The added tensor r is an input with the output's shape. It isn't produced by the
            // chain, so folding the add means reading it while the convolution writes.
            p.parameters = "tensor<" + type + ", [1, 24, 300]> x, " + out + " r";
            p.weights = {{"W", {c.weight, randomValues(c.weight.product(), 50, 0.2f)}}, {"B", {{32}, randomValues(32, 51, 0.2f)}}};
            for (auto& [name, value] : p.weights) {
                // The rounding is done for both types. It is needed for fp16 only, and for fp32 it
                // just selects other weights, the same ones for the planned run and the reference.
                for (float& v : value.second) v = coreml::halfBitsToFloat(coreml::floatToHalfBits(v));
            }
            // The order of the chain matters: the leaky relu applies to the convolution alone, and
            // the last relu to the sum with r. Folding them in another order would change the
            // result wherever r and the convolution have different signs.
            p.body = "            " + out + " c = " + c.op + "(bias = B, " + c.window + ", weight = W, x = x)[name = string(\"conv\")];\n" +
                     "            " + out + " a = leaky_relu(alpha = " + type + "(0x1.99999ap-4), x = c)[name = string(\"act\")];\n" +
                     "            " + out + " s = add(x = a, y = r)[name = string(\"residual\")];\n" +
                     "            " + out + " y = relu(x = s)[name = string(\"sum_act\")];\n";
            p.outputs = "y";
            const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({1, 24, 300}, randomValues(24 * 300, 52, 1.0f))},
                                                       {"r", Tensor::fromFloats({1, 32, c.outLength}, randomValues(32 * c.outLength, 53, 1.0f))}};
            const auto reference = run(p, false, inputs, {}, nullptr, nullptr, type);
            int products = 0, reduced = 0;
            // The reset comes after the reference run, whose plain steps must not end up in the
            // list that is checked below.
            ProgramProfile::reset();
            ProgramProfile::setLevel(ProgramProfile::Level::operations);
            // The guard belongs to this round of the loop and switches the profile off when the
            // round ends or when a prediction throws. The second run below is still profiled, but
            // the snapshot has been taken by then.
            const platform::ScopeExit profileOff([] { ProgramProfile::setLevel(ProgramProfile::Level::off); });
            const auto exact = run(p, true, inputs, ProgramOptions{false}, &products, &reduced, type);
            // One step ran: the activations and the add went into the convolution.
            std::vector<std::string> ran;
            for (const auto& e : ProgramProfile::snapshot()) {
                if (!e.operation.empty()) ran.push_back(e.operation);
            }
            // A single entry with the convolution's own name is expected. If any of the three
            // followers had stayed a step of its own, its name would be in the list too.
            EXPECT_EQ(ran, std::vector<std::string>{c.op});
            EXPECT_EQ(products, 1);
            EXPECT_EQ(reduced, 0);
            EXPECT_LT(relativeDifference(exact.at("y"), reference.at("y")), 1e-5);
            const auto lowered = run(p, true, inputs, ProgramOptions{true}, nullptr, &reduced, type);
            EXPECT_EQ(reduced, type == "fp16" && coreml::ProcessorFeatures::current().multipliesBfloat16() ? 1 : 0);
            // Only the fp16 variant gets the wide bound. The fp32 one keeps the bound of the exact
            // run, since the option must not affect it.
            EXPECT_LT(relativeDifference(lowered.at("y"), reference.at("y")), type == "fp16" ? 1e-2 : 1e-5);
        }
    }
}

// 2-D convolutions over maps of few rows (a ResNet's last stages) cut their rows into
// pieces of columns: strided, padded, dilated along the columns, with a residual folded in,
// they give what the plain kernel gives.
TEST(ProductPlanner, TwoDimensionalConvolutionsOfFewRowsMatchThePlainKernel) {
    const struct {
        std::string window;
        // These are the sizes of the output map; the input is 6 by 45 in each case. With padding 1
        // and stride 2 the columns become (45 + 2 - 3) / 2 + 1 = 23. A kernel of 3 dilated by 3
        // spans 7 columns, so padding of 3 on each side keeps all 45. Without padding 6 by 45
        // shrinks to 4 by 43.
        std::int64_t rows, columns;
    } cases[] = {
        {"pad = tensor<int32, [4]>([1, 1, 1, 1]), pad_type = string(\"custom\"), strides = tensor<int32, [2]>([1, 2])", 6, 23},
        {"dilations = tensor<int32, [2]>([1, 3]), pad = tensor<int32, [4]>([1, 1, 3, 3]), pad_type = string(\"custom\")", 6, 45},
        {"pad_type = string(\"valid\")", 4, 43},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        // The declared result and the residual input share this type, so a wrong size in the table
        // makes the program inconsistent instead of being broadcast away.
        const std::string out = "tensor<fp32, [1, 32, " + std::to_string(c.rows) + ", " + std::to_string(c.columns) + "]>";
        ProductProgram p;
        p.parameters = "tensor<fp32, [1, 24, 6, 45]> x, " + out + " r";
        p.weights = {{"W", {{32, 24, 3, 3}, randomValues(32 * 24 * 9, 70, 0.2f)}}, {"B", {{32}, randomValues(32, 71, 0.2f)}}};
        p.body = "            " + out + " c = conv(bias = B, " + c.window + ", weight = W, x = x)[name = string(\"conv\")];\n" +
                 "            " + out + " y = add(x = c, y = r)[name = string(\"residual\")];\n";
        p.outputs = "y";
        const std::int64_t outCount = 32 * c.rows * c.columns;
        const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({1, 24, 6, 45}, randomValues(24 * 6 * 45, 72, 1.0f))},
                                                   {"r", Tensor::fromFloats({1, 32, c.rows, c.columns}, randomValues(outCount, 73, 1.0f))}};
        int products = 0;
        const auto planned = run(p, true, inputs, ProgramOptions{false}, &products);
        // The convolution with its add folded in counts as one product, for the strided, the
        // dilated and the unpadded window alike.
        EXPECT_EQ(products, 1);
        EXPECT_LT(relativeDifference(planned.at("y"), run(p, false, inputs).at("y")), 1e-5);
    }
}

// 8-bit weights read from the weight file and laid out block by block (linear layers and
// pointwise convolutions, int8 and uint8, scales along either axis, in float32 and in
// bfloat16) compute what their dequantized values compute. Where each output has one scale
// and the integers less their zero point fit 8 bits, the integers are kept and widened as the
// product runs, the scales applied to its sums; elsewhere the values are laid out at the
// product's width. Every widening kernel gives the same bits.
TEST(ProductPlanner, EightBitWeightsLaidOutFromTheFileMatchTheirValues) {
    // The program text below spells these sizes out as 256 and 320, so a change here has to be
    // repeated in the shape strings.
    constexpr std::int64_t in = 256, out = 320;
    struct Case {
        const char* name;
        bool convolution;
        const char* storage;  // int8 or uint8
        int axis;             // the axis the scales and zero points run along
        // This decides whether q less its zero point is sure to fit 8 signed bits. Values of
        // 0..255 less 128 give -128..127 and fit, while 127 less a zero point of -3 is 130 and
        // doesn't.
        bool keptIntegers;    // zero points 0 (int8) or 128 (uint8); else varied
        bool oneScale;        // one scale and zero point for the whole matrix
        bool reduced;         // declared float16 with 16-bit products allowed
        std::int64_t rows;    // one row: laid out in panels instead of blocks
        const char* weights;  // how the product says it keeps them
    };
    // The last column follows from the others: integers are kept only where the zero points are
    // the plain ones and the scales run along the outputs, or there is just one scale. A single
    // row then changes only how they are widened, in registers instead of block by block.
    const Case cases[] = {
        {"linear, int8, a scale per output", false, "int8", 0, true, false, false, 64, "8-bit integer weights widened block by block"},
        {"linear, uint8 less 128, one scale", false, "uint8", 0, true, true, false, 64, "8-bit integer weights widened block by block"},
        {"linear, int8, varied zero points", false, "int8", 0, false, false, false, 64, "float32 weights"},
        {"linear, uint8, a scale per input", false, "uint8", 1, false, false, false, 64, "float32 weights"},
        {"linear, int8, bfloat16 products", false, "int8", 0, true, false, true, 64, "8-bit integer weights widened block by block"},
        {"linear of one row, int8", false, "int8", 0, true, false, false, 1, "8-bit integer weights widened in registers"},
        {"linear of one row, int8, varied zero points", false, "int8", 0, false, false, false, 1, "float32 weights"},
        {"pointwise convolution, int8, with its follower", true, "int8", 0, true, false, false, 64, "8-bit integer weights widened block by block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t rows = c.rows;
        const std::string rowText = std::to_string(rows);
        const bool isSigned = std::string(c.storage) == "int8";
        // There is one scale and one zero point per slice: 1 for the whole matrix, 320 along the
        // outputs or 256 along the inputs.
        const std::int64_t slices = c.oneScale ? 1 : c.axis == 0 ? out : in;
        std::mt19937 random(7);
        std::vector<double> q(out * in), scales(slices), zeros(slices), bias(out);
        // The cast to int comes before the subtraction because the generator returns an unsigned
        // type, in which 5 - 127 would wrap to a huge number. Signed values cover -127..127,
        // unsigned ones 0..255.
        for (double& v : q) v = isSigned ? static_cast<int>(random() % 255) - 127 : static_cast<int>(random() % 256);
        for (double& v : scales) v = 0.002 + (random() % 100) * 0.0001;
        for (double& v : zeros) {
            // The varied zero points are small shifts around the plain ones: -3..3 for int8 and
            // 120..135 for uint8.
            v = c.keptIntegers ? (isSigned ? 0 : 128) : isSigned ? static_cast<int>(random() % 7) - 3 : 120 + static_cast<int>(random() % 16);
        }
        for (double& v : bias) v = (static_cast<int>(random() % 200) - 100) * 0.01;
        const std::string t = c.reduced ? "fp16" : "fp32";
        const std::string weightShape = c.convolution ? "[320, 256, 1]" : "[320, 256]";
        testsupport::BundleWriter w;
        w.addWeight("q", c.storage, c.convolution ? std::vector<std::int64_t>{out, in, 1} : std::vector<std::int64_t>{out, in}, q);
        w.addWeight("s", "fp32", {slices}, scales);
        w.addWeight("z", c.storage, {slices}, zeros);
        w.addWeight("b", t, {out}, bias);
        const std::string xShape = c.convolution ? "[1, 256, " + rowText + "]" : "[1, " + rowText + ", 256]";
        const std::string yShape = c.convolution ? "[1, 320, " + rowText + "]" : "[1, " + rowText + ", 320]";
        // The names in ${} stand for the weights added to the bundle above. The dequantizing
        // operation refers to them and isn't given their values in the text, so the weights come
        // from the weight file.
        std::string body = "            tensor<" + t + ", " + weightShape + "> W = constexpr_affine_dequantize()[axis = int32(" +
                           std::to_string(c.axis) + "), name = string(\"W\"), quantized_data = ${q}, scale = ${s}, zero_point = ${z}];\n"
                           "            tensor<" + t + ", [320]> B = const()[name = string(\"B\"), val = ${b}];\n"
                           "            tensor<" + t + ", " + xShape + "> xt = cast(dtype = string(\"" + t + "\"), x = x)[name = string(\"xt\")];\n";
        if (c.convolution) {
            // The convolution has a kernel of width 1, stride 1 and no padding, so each position
            // is a separate row of a matrix product. The relu after it gives the product something
            // to fold in.
            body += "            tensor<" + t + ", " + yShape + "> h = conv(bias = B, dilations = tensor<int32, [1]>([1]), groups = int32(1), "
                    "pad = tensor<int32, [2]>([0, 0]), pad_type = string(\"valid\"), strides = tensor<int32, [1]>([1]), weight = W, "
                    "x = xt)[name = string(\"pw\")];\n"
                    "            tensor<" + t + ", " + yShape + "> r = relu(x = h)[name = string(\"act\")];\n";
        } else {
            body += "            tensor<" + t + ", " + yShape + "> r = linear(bias = B, weight = W, x = xt)[name = string(\"up\")];\n";
        }
        body += "            tensor<fp32, " + yShape + "> y = cast(dtype = string(\"fp32\"), x = r)[name = string(\"y\")];\n";
        w.input("x", "Float32", c.convolution ? std::vector<std::int64_t>{1, in, rows} : std::vector<std::int64_t>{1, rows, in});
        w.output("y", "Float32", c.convolution ? std::vector<std::int64_t>{1, out, rows} : std::vector<std::int64_t>{1, rows, out});
        w.program("program(1.0)\n{\n    func main<ios17>(tensor<fp32, " + xShape + "> x) {\n" + body + "    } -> (y);\n}\n");
        testsupport::TemporaryDirectory dir;
        const auto bundle = w.write(dir.path());
        const auto model = ProgramModel::load(bundle, "", ProgramOptions{c.reduced});
        EXPECT_EQ(model->plannedProducts(), 1);
        // Products of four rows or fewer keep float32 arithmetic even when declared fp16, so the
        // expected count depends on the rows as well as on the option and the processor.
        const bool bfloat16 = c.reduced && rows > 4 && coreml::ProcessorFeatures::current().multipliesBfloat16();
        EXPECT_EQ(model->reducedPrecisionProducts(), bfloat16 ? 1 : 0);
        // The description says how the weights were kept, which the results alone can't show,
        // because both ways agree within the tolerance.
        EXPECT_NE(model->precisionDescription().find(c.weights), std::string::npos) << model->precisionDescription();

        // The reference in double from the weights as the program defines them.
        std::vector<float> x = randomValues(rows * in, 11, 1.0f);
        // For the fp16 case the program rounds x in its cast and stores the bias as half values,
        // so the reference has to start from the same rounded numbers.
        if (c.reduced) {
            for (float& v : x) v = coreml::halfBitsToFloat(coreml::floatToHalfBits(v));
            for (double& v : bias) v = coreml::halfBitsToFloat(coreml::floatToHalfBits(static_cast<float>(v)));
        }
        std::vector<float> expected(static_cast<std::size_t>(rows * out));
        for (std::int64_t o = 0; o < out; ++o) {
            for (std::int64_t r = 0; r < rows; ++r) {
                double sum = bias[static_cast<std::size_t>(o)];
                for (std::int64_t i = 0; i < in; ++i) {
                    // Picks the slice of the current weight: always the first for a single scale,
                    // the output's index when the scales run along axis 0, the input's index along
                    // axis 1.
                    const std::size_t a = c.oneScale ? 0 : static_cast<std::size_t>(c.axis == 0 ? o : i);
                    // The weight is computed in float, as a float32 dequantization gives it, and
                    // only the sum runs in double. With q = 10, a zero point of 3 and a scale of
                    // 0.002 it is 7 * 0.002 = 0.014.
                    const float weight = (static_cast<float>(q[static_cast<std::size_t>(o * in + i)]) - static_cast<float>(zeros[a])) *
                                         static_cast<float>(scales[a]);
                    // A convolution stores x by channel and then by position, a linear layer by
                    // row and then by feature. With 64 rows, feature 2 of row 3 is element 2 * 64
                    // + 3 = 131 in the first layout and 3 * 256 + 2 = 770 in the second.
                    sum += weight * static_cast<double>(c.convolution ? x[static_cast<std::size_t>(i * rows + r)]
                                                                      : x[static_cast<std::size_t>(r * in + i)]);
                }
                // Only the convolution cases have a relu after the product, so only their sums are
                // cut off at zero.
                if (c.convolution) sum = std::max(sum, 0.0);
                expected[static_cast<std::size_t>(c.convolution ? o * rows + r : r * out + o)] = static_cast<float>(sum);
            }
        }
        const Dims xDims = c.convolution ? Dims{1, in, rows} : Dims{1, rows, in};
        const auto y = model->predict({{"x", Tensor::fromFloats(xDims, x)}}).at("y");
        const Tensor reference = Tensor::fromFloats(c.convolution ? Dims{1, out, rows} : Dims{1, rows, out}, expected);
        EXPECT_LT(relativeDifference(y, reference), bfloat16 ? 1e-2 : 1e-5);
        // Where bfloat16 is in use, a plan for the avx2 class would compute in float32 and
        // couldn't give the same bits, so the last check applies to float32 products only.
        if (bfloat16) continue;
        const auto avx2 = ProgramModel::load(bundle, "", ProgramOptions{c.reduced, coreml::ProcessorFeatures::ofClass("avx2")});
        const auto narrower = avx2->predict({{"x", Tensor::fromFloats(xDims, x)}}).at("y");
        // The bytes are compared, four per float, which is stricter than comparing values: a zero
        // with another sign would count as a difference. It shows that the narrower kernel adds in
        // an order that rounds the same way.
        EXPECT_EQ(std::memcmp(narrower.f(), y.f(), static_cast<std::size_t>(y.count()) * 4), 0);
    }
}

// 8-bit weights kept and scaled on the sums are at least as accurate as their dequantized
// values laid out at the product's width (each weight rounded to float32, or to bfloat16,
// before it is multiplied): both against a float64 product of the exact values q · scale.
TEST(ProductPlanner, EightBitWeightsScaledOnTheSumsAreAtLeastAsAccurate) {
    // The program text and the sizes in it, 48, 1024 and 256, have to follow these constants. Long
    // sums of 1024 terms give rounding errors room to show.
    constexpr std::int64_t in = 1024, out = 256, rows = 48;
    std::mt19937 random(17);
    std::vector<double> q(out * in), scales(out);
    for (double& v : q) v = static_cast<int>(random() % 255) - 127;
    // The scales lie between about 1.2e-4 and 3.7e-4 and are rounded to half values, so the bundle
    // for fp16 can store them without loss and the double reference uses the very same numbers.
    for (double& v : scales) v = coreml::halfBitsToFloat(coreml::floatToHalfBits(static_cast<float>((0.5 + (random() % 100) * 0.01) / 127.0 / 32.0)));
    std::vector<float> x = randomValues(rows * in, 19, 1.0f);
    for (float& v : x) v = coreml::halfBitsToFloat(coreml::floatToHalfBits(v));
    std::vector<double> exact(static_cast<std::size_t>(rows * out));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t o = 0; o < out; ++o) {
            double sum = 0;
            // Each term is exact in double: q needs up to 7 bits, the scale and x up to 11 each,
            // together at most 29 of the 53 available. Rounding can enter only when the terms are
            // added.
            for (std::int64_t i = 0; i < in; ++i) sum += q[static_cast<std::size_t>(o * in + i)] * scales[static_cast<std::size_t>(o)] * x[static_cast<std::size_t>(r * in + i)];
            exact[static_cast<std::size_t>(r * out + o)] = sum;
        }
    }
    // This is the same relative measure as relativeDifference, but taken against the double
    // reference. Rounding that reference to a float tensor first would add an error of the size
    // being measured.
    const auto errorOf = [&](const Tensor& y) {
        double num = 0, den = 0;
        for (std::size_t k = 0; k < exact.size(); ++k) {
            num += (y.f()[k] - exact[k]) * (y.f()[k] - exact[k]);
            den += exact[k] * exact[k];
        }
        return std::sqrt(num / den);
    };
    for (const bool half : {false, true}) {
        // Without native bfloat16 the fp16 program would run in float32, and the round would not
        // test what its name says.
        if (half && !coreml::ProcessorFeatures::current().multipliesBfloat16()) continue;
        SCOPED_TRACE(half ? "bfloat16" : "float32");
        const std::string t = half ? "fp16" : "fp32";
        // The two models share this text and differ only in the statement that defines W.
        const auto program = [&](const std::string& weight) {
            return "program(1.0)\n{\n    func main<ios17>(tensor<" + t + ", [1, 48, 1024]> x) {\n" + weight +
                   "            tensor<" + t + ", [1, 48, 256]> y = linear(weight = W, x = x)[name = string(\"y\")];\n    } -> (y);\n}\n";
        };
        testsupport::BundleWriter kept;
        kept.addWeight("q", "int8", {out, in}, q);
        // The scales are stored in the program's own type, one per output, and the zero point is
        // 0, so the integers can be kept as they are.
        kept.addWeight("s", t, {out}, scales);
        kept.program(program("            tensor<" + t + ", [256, 1024]> W = constexpr_affine_dequantize()[axis = int32(0), name = string(\"W\"), "
                             "quantized_data = ${q}, scale = ${s}, zero_point = int8(0)];\n"));
        std::vector<double> values(q.size());
        // The index k / in is the output that a weight belongs to: element 2050 of rows of 1024 is
        // in row 2. The product is rounded to float here, once per weight, which is the loss that
        // the kept integers avoid.
        for (std::size_t k = 0; k < q.size(); ++k) values[k] = static_cast<float>(q[k]) * static_cast<float>(scales[k / in]);
        testsupport::BundleWriter laid;
        laid.addWeight("w", "fp32", {out, in}, values);
        laid.program(program("            tensor<" + t + ", [256, 1024]> W = const()[name = string(\"W\"), val = ${w}];\n"));
        testsupport::TemporaryDirectory dir;
        const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats({1, rows, in}, x)}};
        // Each bundle is written to its own folder under the temporary directory, so the second
        // can't replace the weights of the first.
        const auto keptModel = ProgramModel::load(kept.write(dir.path() / "kept"), "", ProgramOptions{half});
        const auto laidModel = ProgramModel::load(laid.write(dir.path() / "laid"), "", ProgramOptions{half});
        const double keptError = errorOf(keptModel->predict(inputs).at("y")), laidError = errorOf(laidModel->predict(inputs).at("y"));
        // Both errors come from the same input and the same reference, so they can be compared
        // directly without a fixed tolerance. Equality is allowed.
        EXPECT_LE(keptError, laidError);
    }
}

// Residual blocks: what passes only between convolutions (as their input or their added
// tensor) stays channels last between them, whatever mix of layouts each convolution then
// reads and writes; the relus of the sums fold in, and a value the program also returns, or
// that another operation reads, keeps the program's layout. 1-D and 2-D, two batch entries,
// maps of few rows (cut into pieces of columns), in float32 and bfloat16; the same program
// with its weights as inputs runs the plain kernels: the reference.
TEST(ProductPlanner, ChainsOfConvolutionsMatchThePlainKernels) {
    const struct {
        const char* name;
        Dims x;
        // The second case also returns t1, which the following convolutions read. It then has to
        // be given back in the program's layout, while the same value still feeds the chain.
        std::string outputs;
    } cases[] = {
        {"2-D", {2, 32, 12, 37}, "z"},
        {"2-D, the first sum returned too", {2, 32, 12, 37}, "z, t1"},
        {"1-D", {2, 32, 300}, "z"},
    };
    for (const auto& c : cases) {
        for (const std::string type : {"fp32", "fp16"}) {
            SCOPED_TRACE(std::string(c.name) + " " + type);
            // The rank tells the two kinds apart: four axes mean a map with rows and columns,
            // three a sequence. Kernels, strides and paddings below are written with one or two
            // spatial sizes to match.
            const bool two = c.x.size() == 4;
            const auto ints = [&](std::int64_t v) {
                return "tensor<int32, [" + std::string(two ? "2" : "1") + "]>([" + std::to_string(v) + (two ? ", " + std::to_string(v) : "") + "])";
            };
            const std::string pads = two ? "tensor<int32, [4]>([1, 1, 1, 1])" : "tensor<int32, [2]>([1, 1])";
            const std::string same = "pad_type = string(\"same\")";
            // Padding 1 with a kernel of 3 and stride 2 gives (n - 1) / 2 + 1 positions in whole
            // numbers, which equals the (n + 1) / 2 used for the declared shapes.
            const std::string halved = "pad = " + pads + ", pad_type = string(\"custom\"), strides = " + ints(2);
            const auto shape = [&](std::int64_t channels, bool half) {
                Dims d = c.x;
                d[1] = channels;
                // Only the spatial axes are halved, rounding up, and the batch of 2 stays: 12 by
                // 37 becomes 6 by 19, and 300 becomes 150. The convolution of width 1 without
                // padding ends at the same sizes, so the sum s2 fits.
                for (int a = 2; a < d.size(); ++a) d[a] = half ? (d[a] + 1) / 2 : d[a];
                return "tensor<" + type + ", " + d.toString() + ">";
            };
            const auto kernel = [&](std::int64_t out, std::int64_t in, std::int64_t k) { return two ? Dims{out, in, k, k} : Dims{out, in, k}; };
            ProductProgram p;
            p.parameters = shape(32, false) + " x";
            unsigned seed = 80;
            // The weights are output channels by input channels. W3 widens the main path from 32
            // to 64 channels and W5 does the same for the shortcut with a kernel of width 1, so
            // that both sides of the second sum agree.
            for (const auto& [name, dims] : std::vector<std::pair<std::string, Dims>>{{"W1", kernel(32, 32, 3)}, {"W2", kernel(32, 32, 3)},
                                                                                      {"W3", kernel(64, 32, 3)}, {"W4", kernel(64, 64, 3)},
                                                                                      {"W5", kernel(64, 32, 1)}, {"W6", kernel(64, 64, 3)}}) {
                p.weights.push_back({name, {dims, randomValues(dims.product(), seed++, 0.08f)}});
            }
            p.weights.push_back({"B1", {{32}, randomValues(32, seed++, 0.2f)}});
            for (auto& [name, value] : p.weights) {
                for (float& v : value.second) v = coreml::halfBitsToFloat(coreml::floatToHalfBits(v));
            }
            // Each statement carries its own name as its label, so a message about an operation
            // points to the line that defines it.
            const auto op = [](const std::string& declared, const std::string& name, const std::string& call) {
                return "            " + declared + " " + name + " = " + call + "[name = string(\"" + name + "\")];\n";
            };
            // There are three sums. The first adds x itself, the second adds another convolution's
            // result, and the third adds t2, which is also the input of the convolution it is
            // added to. Both c and e read t1, so it must stay intact until the second of them has
            // run.
            p.body = op(shape(32, false), "a", "conv(bias = B1, " + same + ", weight = W1, x = x)") +
                     op(shape(32, false), "r1", "relu(x = a)") +
                     op(shape(32, false), "b", "conv(" + same + ", weight = W2, x = r1)") +
                     op(shape(32, false), "s1", "add(x = b, y = x)") +
                     op(shape(32, false), "t1", "relu(x = s1)") +
                     op(shape(64, true), "c", "conv(" + halved + ", weight = W3, x = t1)") +
                     op(shape(64, true), "r3", "relu(x = c)") +
                     op(shape(64, true), "d", "conv(" + same + ", weight = W4, x = r3)") +
                     op(shape(64, true), "e", "conv(pad_type = string(\"valid\"), strides = " + ints(2) + ", weight = W5, x = t1)") +
                     op(shape(64, true), "s2", "add(x = d, y = e)") +
                     op(shape(64, true), "t2", "relu(x = s2)") +
                     op(shape(64, true), "f", "conv(" + same + ", weight = W6, x = t2)") +
                     op(shape(64, true), "s3", "add(x = f, y = t2)") +
                     op(shape(64, true), "z", "relu(x = s3)");
            p.outputs = c.outputs;
            const std::map<std::string, Tensor> inputs{{"x", Tensor::fromFloats(c.x, randomValues(c.x.product(), 90, 1.0f))}};
            const auto reference = run(p, false, inputs, {}, nullptr, nullptr, type);
            // The reset follows the reference run, so only the planned program is counted below.
            ProgramProfile::reset();
            ProgramProfile::setLevel(ProgramProfile::Level::operations);
            const platform::ScopeExit profileOff([] { ProgramProfile::setLevel(ProgramProfile::Level::off); });
            int products = 0;
            const auto exact = run(p, true, inputs, ProgramOptions{false}, &products, nullptr, type);
            // Profiling stops before the lowered run. The guard above remains for the case that
            // the prediction throws.
            ProgramProfile::setLevel(ProgramProfile::Level::off);
            std::int64_t convolutions = 0, others = 0;
            for (const auto& e : ProgramProfile::snapshot()) {
                // Calls are added up, not entries, so it makes no difference whether the profile
                // reports the six convolutions separately or together.
                if (!e.operation.empty()) (e.operation == "conv" ? convolutions : others) += e.calls;
            }
            EXPECT_EQ(products, 6);
            EXPECT_EQ(convolutions, 6);
            // No other step may run: the five relus and the three adds all have to go into
            // convolutions, and no change of layout may appear as a named operation of its own.
            EXPECT_EQ(others, 0);
            const auto lowered = run(p, true, inputs, ProgramOptions{true}, nullptr, nullptr, type);
            for (const std::string name : {"z", "t1"}) {
                // Only z is returned in each case. The name t1 is looked up only where the list of
                // outputs contains it, as asking the map for a missing name would throw.
                if (c.outputs.find(name) == std::string::npos) continue;
                EXPECT_LT(relativeDifference(exact.at(name), reference.at(name)), 1e-5) << name;
                // The wide bound for fp16 covers rounding that builds up over several convolutions
                // in a row, so it is larger than for a single one.
                EXPECT_LT(relativeDifference(lowered.at(name), reference.at(name)), type == "fp16" ? 2e-2 : 1e-5) << name;
            }
        }
    }
}

// Declared dimensions come from the file: rows whose count overflows 64 bits (here 9 × 2^61,
// which wraps to a plausible 2^61) plan no product; the plain kernel refuses such a tensor.
TEST(ProductPlanner, DeclaredRowsThatOverflowPlanNoProduct) {
    // The long number is 2^61. Times 9 it is 2^64 + 2^61, so a 64-bit product keeps only 2^61, a
    // positive number that looks valid. A check of the sign alone would not notice it.
    const std::string x = "tensor<fp32, [9, 2305843009213693952, 64]>", y = "tensor<fp32, [9, 64, 64]>";
    const std::string text = "program(1.0)\n{\n    func main<ios17>(" + x + " x, " + y + " y0) {\n        " + y +
                             " y = mul(x = y0, y = fp32(0x1p-1))[name = string(\"half\")];\n        " + x +
                             " z = matmul(transpose_x = bool(false), transpose_y = bool(false), x = x, y = y)[name = "
                             "string(\"scores\")];\n    } -> (z);\n}\n";
    // The model is only built, not run: planning happens on loading and must not fail on such a
    // shape, and no tensor of this size could be supplied.
    const auto model = ProgramModel::fromText(text, "/none", {}, "", ProgramOptions{true});
    EXPECT_EQ(model->plannedProducts(), 0);
}

TEST(ProductPlanner, WrongShapesStillFailNamingTheOperation) {
    const ProductProgram p = feedForward();
    std::string text = p.text(true);
    // Opens the input's last two dimensions so that the wrong size isn't ruled out by the
    // declaration and reaches the product at run time. The parameter comes first in the text, so
    // the search finds it, and 27 is the length of the replaced piece including the name x.
    text.replace(text.find("tensor<fp32, [1, 40, 96]> x"), 27, "tensor<fp32, [1, ?, ?]> x");
    const auto model = ProgramModel::fromText(text, "/none");
    std::vector<float> data(40 * 80, 1.0f);
    // The array refers to the data through a plain pointer, so the vector has to outlive the
    // prediction. It holds 40 rows of 80 features, while the weight W1 needs 96.
    const NamedArray inputs[] = {{"x", ArrayRef{ElementType::fp32, {1, 40, 80}, {}, data.data()}}};
    // The error must be of the kind for failed execution and name both the operation and its
    // label, "up", so a user can find the layer in a large program.
    EXPECT_THAT([&] { model->predict(inputs); },
                ThrowsKind<coreml::MilError>(coreml::MilError::Kind::executionFailed,
                                             WhatIs(testing::HasSubstr("'linear' (\"up\")"))));
}

}  // namespace
