/*
 * Runs small programs given as text and checks that chains of elementwise operations are fused
 * into few steps without changing their results. Each test builds a program, feeds it seeded
 * random tensors, compares the sorted list of operation types that ran with the expected fusion,
 * and then compares the outputs with a double precision recomputation or with a second program.
 * The operation profile is shared state reached through static calls, so the helper resets it,
 * switches it on for one prediction and switches it off when it leaves.
 */
#include "coreml/mil/ElementwiseFusion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "coreml/mil/ProgramModel.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "platform/ScopeExit.hpp"

namespace {

using coreml::Dims;
using coreml::ProgramModel;
using coreml::ProgramProfile;
using coreml::Tensor;

// The generator is built afresh from the seed on each call, so a call with the same shape, seed
// and range fills the tensor with the same values. Tests give their tensors different seeds so
// that two operands are not correlated by accident.
Tensor randomTensor(const Dims& shape, unsigned seed, float low, float high) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    std::vector<float> values(static_cast<std::size_t>(shape.product()));
    for (float& v : values) v = uniform(random);
    return Tensor::fromFloats(shape, values);
}

// A const statement of `t`'s values.
std::string constant(const std::string& name, const Tensor& t) {
    // The type is spelled twice in the statement, once for the declared name and once for the
    // literal, and the two have to agree; building it once keeps them the same.
    const std::string type = "tensor<fp32, " + t.shape().toString() + ">";
    std::string values;
    char number[32];
    for (std::int64_t k = 0; k < t.count(); ++k) {
        // The %a format writes the float in hexadecimal, which loses no bits when it is read back,
        // so the program multiplies by exactly the value held in the tensor. The separator is
        // printed before each number except the first: values 0.5 and 1 become "0x1p-1, 0x1p+0".
        std::snprintf(number, sizeof number, "%s%a", k ? ", " : "", static_cast<double>(t.f()[k]));
        values += number;
    }
    return "            " + type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type + "([" + values + "])];\n";
}

// Runs `text` with the operation profile on; returns the outputs and the operation types that ran,
// one entry per step.
std::map<std::string, Tensor> runProfiled(const std::string& text, const std::map<std::string, Tensor>& inputs, std::vector<std::string>& ran) {
    // The counts of an earlier run are dropped before the level is raised; otherwise the snapshot
    // below would also list the steps of the previous program.
    ProgramProfile::reset();
    ProgramProfile::setLevel(ProgramProfile::Level::operations);
    // The guard switches the profile off on leaving the function by any path, so a prediction that
    // throws doesn't leave profiling on for the tests that follow.
    const platform::ScopeExit off([] { ProgramProfile::setLevel(ProgramProfile::Level::off); });
    const auto outputs = ProgramModel::fromText(text, "/none")->predict(inputs);
    for (const auto& e : ProgramProfile::snapshot()) {
        // Entries without an operation name are skipped. The rest are repeated by their call
        // count, so an "elementwise" entry with two calls adds two strings, and an expected list
        // can tell one fused step from two.
        if (!e.operation.empty()) ran.insert(ran.end(), static_cast<std::size_t>(e.calls), e.operation);
    }
    // Sorting makes the comparison independent of the order in which the profile reports its
    // entries. Expected lists must therefore be written alphabetically, not in execution order.
    // The vector is appended to and not cleared, so callers pass an empty one.
    std::sort(ran.begin(), ran.end());
    return outputs;
}

// An adaptive normalisation's affine and a snake activation over [2, 8, 1100] (rows longer than
// a chunk): a per-channel scale computed in between (it moves before the run), per-channel
// constants, scalars, and a value of the run that is also an output. One fused step computes
// what the operations define.
TEST(ElementwiseFusion, AnAffineAndSnakeRunIsOnePassWithTheOperationsResults) {
    // The add giving scale sits between centred and scaled in the text but reads only gamma, so it
    // can run ahead of the chain that starts at centred. The value shifted is read by ax and by
    // snake and is returned too, so it must be written out as well as passed on inside the run.
    const std::string text = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [2, 8, 1100]> x, tensor<fp32, [1, 8, 1]> gamma) {
            tensor<fp32, [1, 8, 1]> beta = const()[name = string("beta"), val = tensor<fp32, [1, 8, 1]>([0x1p-2, -0x1p-3, 0x1p-4, 0.5, -0.5, 0.25, 0.125, -1])];
            tensor<fp32, [1, 8, 1]> alpha = const()[name = string("alpha"), val = tensor<fp32, [1, 8, 1]>([1, 1.5, 0.75, 2, 1.25, 0.5, 3, 1])];
            tensor<fp32, [1, 8, 1]> inverse = const()[name = string("inverse"), val = tensor<fp32, [1, 8, 1]>([1, 0.6666667, 1.3333334, 0.5, 0.8, 2, 0.33333334, 1])];
            tensor<fp32, [2, 8, 1100]> centred = sub(x = x, y = fp32(0x1p-1))[name = string("centred")];
            tensor<fp32, [1, 8, 1]> scale = add(x = gamma, y = fp32(0x1p+0))[name = string("scale")];
            tensor<fp32, [2, 8, 1100]> scaled = mul(x = centred, y = scale)[name = string("scaled")];
            tensor<fp32, [2, 8, 1100]> shifted = add(x = scaled, y = beta)[name = string("shifted")];
            tensor<fp32, [2, 8, 1100]> ax = mul(x = shifted, y = alpha)[name = string("ax")];
            tensor<fp32, [2, 8, 1100]> s = sin(x = ax)[name = string("s")];
            tensor<fp32, [2, 8, 1100]> s2 = mul(x = s, y = s)[name = string("s2")];
            tensor<fp32, [2, 8, 1100]> term = mul(x = s2, y = inverse)[name = string("term")];
            tensor<fp32, [2, 8, 1100]> snake = add(x = shifted, y = term)[name = string("snake")];
            tensor<fp32, [2, 8, 1100]> y = leaky_relu(alpha = fp32(0x1.99999ap-4), x = snake)[name = string("y")];
    } -> (y, shifted);
}
)";
    const Tensor x = randomTensor({2, 8, 1100}, 1, -3.0f, 3.0f);
    const Tensor gamma = randomTensor({1, 8, 1}, 2, -0.5f, 0.5f);
    std::vector<std::string> ran;
    const auto out = runProfiled(text, {{"x", x}, {"gamma", gamma}}, ran);
    // The add is the one that computes scale. The other nine operations, from centred to y, have
    // to show up as a single elementwise step; a second "elementwise" here would mean that the run
    // was split.
    EXPECT_EQ(ran, (std::vector<std::string>{"add", "elementwise"}));
    // These three arrays repeat the constants in the program text, where 0x1p-2 is 0.25 and
    // -0x1p-3 is -0.125. A change on one side has to be made on the other.
    const float beta[] = {0.25f, -0.125f, 0.0625f, 0.5f, -0.5f, 0.25f, 0.125f, -1.0f};
    const float alpha[] = {1, 1.5f, 0.75f, 2, 1.25f, 0.5f, 3, 1};
    const float inverse[] = {1, 0.6666667f, 1.3333334f, 0.5f, 0.8f, 2, 0.33333334f, 1};
    for (std::int64_t k = 0; k < x.count(); ++k) {
        // The flat index is turned into a channel by dropping the position in the row and then the
        // batch entry. For k = 9905, 9905 / 1100 is 9 and 9 % 8 is 1: channel 1 of the second
        // batch entry, which uses the same constants as channel 1 of the first.
        const std::int64_t c = (k / 1100) % 8;
        const double shifted = (double(x.f()[k]) - 0.5) * (gamma.f()[c] + 1.0) + beta[c];
        const double s = std::sin(shifted * alpha[c]);
        const double snake = shifted + s * s * inverse[c];
        // The slope 0.1 stands for the program's 0x1.99999ap-4, the float nearest to 0.1; the gap
        // between the two is far below the tolerance.
        const double y = snake >= 0 ? snake : 0.1 * snake;
        // Adding 1 to the magnitude makes the bound relative for large values and absolute near
        // zero, where a purely relative one would shrink to nothing. An ASSERT stops at the first
        // bad element instead of reporting thousands of them.
        ASSERT_NEAR(out.at("shifted").f()[k], shifted, 1e-5 * (1 + std::fabs(shifted))) << k;
        ASSERT_NEAR(out.at("y").f()[k], y, 2e-5 * (1 + std::fabs(y))) << k;
    }
}

// Operands broadcast along the inner axis and from rank-1 constants, the unary operations with
// their parameters, NaN through maximum: each as the operation's own kernel computes it.
TEST(ElementwiseFusion, BroadcastsParametersAndNaNsFollowTheOperations) {
    // Here x is read twice, at the start of the chain and again by maximum in the middle, so the
    // run needs the source value after the chain has moved on. In real_div the scalar is the left
    // operand, which checks that the order of a non-commutative operation survives fusion.
    const std::string text = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [3, 5, 1200]> x, tensor<fp32, [1, 1, 1200]> row) {
            tensor<fp32, [3, 5, 1200]> a = add(x = x, y = row)[name = string("a")];
            tensor<fp32, [3, 5, 1200]> b = abs(x = a)[name = string("b")];
            tensor<fp32, [3, 5, 1200]> c = rsqrt(epsilon = fp32(0x1p-3), x = b)[name = string("c")];
            tensor<fp32, [3, 5, 1200]> d = log(epsilon = fp32(0x1p-4), x = c)[name = string("d")];
            tensor<fp32, [3, 5, 1200]> e = maximum(x = d, y = x)[name = string("e")];
            tensor<fp32, [3, 5, 1200]> f = real_div(x = fp32(0x1p+0), y = e)[name = string("f")];
            tensor<fp32, [3, 5, 1200]> f2 = elu(alpha = fp32(0x1p-1), x = f)[name = string("f2")];
            tensor<fp32, [3, 5, 1200]> g = tanh(x = f2)[name = string("g")];
            tensor<fp32, [3, 5, 1200]> h = exp(x = g)[name = string("h")];
    } -> (h);
}
)";
    Tensor x = randomTensor({3, 5, 1200}, 3, -2.0f, 2.0f);
    // One NaN at flat index 17, in the first row, travels through the whole chain and reaches
    // maximum on both of its sides, since d is derived from x too.
    x.f()[17] = NAN;
    const Tensor row = randomTensor({1, 1, 1200}, 4, -1.0f, 1.0f);
    std::vector<std::string> ran;
    const auto out = runProfiled(text, {{"x", x}, {"row", row}}, ran);
    EXPECT_EQ(ran, std::vector<std::string>{"elementwise"});
    for (std::int64_t k = 0; k < x.count(); ++k) {
        // The row has 1200 values shared by the 15 rows of x, so only the position along the inner
        // axis selects one: k = 2405 reads element 5.
        const double a = double(x.f()[k]) + row.f()[k % 1200];
        // The program's epsilon 0x1p-3 is 0.125 and goes under the root. It keeps the result
        // finite when a is zero: 1 / sqrt(0.125) is about 2.83.
        const double c = 1.0 / std::sqrt(std::fabs(a) + 0.125);
        const double d = std::log(c + 0.0625);
        // NaN is handled apart because std::max rests on a plain less-than, which is false for
        // NaN, and would return d when only x is NaN.
        const double e = std::isnan(d) || std::isnan(x.f()[k]) ? NAN : std::max(d, double(x.f()[k]));
        const double f = 1.0 / e;
        // The inner choice is elu with alpha 0.5, then tanh and exp follow. Because elu doesn't go
        // below -0.5 and tanh doesn't go above 1, h stays between about 0.63 and 2.72 even when e
        // is close to zero and f is huge, so a fixed tolerance suits it.
        const double h = std::exp(std::tanh(f > 0 ? f : 0.5 * (std::exp(f) - 1)));
        // A NaN fails every near comparison, even against another NaN, so expected NaNs are
        // checked by kind and then skipped.
        if (std::isnan(h)) {
            EXPECT_TRUE(std::isnan(out.at("h").f()[k])) << k;
            continue;
        }
        ASSERT_NEAR(out.at("h").f()[k], h, 1e-5 * (1 + std::fabs(h))) << k;
    }
}

// A reduction reading a value of the run ends it (nothing after it may join, nothing moves past
// it): the value is written out for it, and the next run reads its [2, 8, 1] result through a
// broadcast. Two fused steps around the reduction give softmax's numerator.
TEST(ElementwiseFusion, AStepReadingTheRunEndsItAndTheNextRunReadsItsResult) {
    // The value b is needed twice: by the reduction, which must see whole rows of it, and by the
    // subtraction after the reduction. It can't stay in a chunk that the first run throws away.
    const std::string text = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [2, 8, 1100]> x) {
            tensor<fp32, [2, 8, 1100]> a = mul(x = x, y = fp32(0x1.8p+0))[name = string("a")];
            tensor<fp32, [2, 8, 1100]> b = tanh(x = a)[name = string("b")];
            tensor<int32, [1]> axes = const()[name = string("axes"), val = tensor<int32, [1]>([-1])];
            tensor<fp32, [2, 8, 1]> m = reduce_max(axes = axes, keep_dims = bool(true), x = b)[name = string("m")];
            tensor<fp32, [2, 8, 1100]> c = sub(x = b, y = m)[name = string("c")];
            tensor<fp32, [2, 8, 1100]> y = exp(x = c)[name = string("y")];
    } -> (y);
}
)";
    const Tensor x = randomTensor({2, 8, 1100}, 5, -2.0f, 2.0f);
    std::vector<std::string> ran;
    const auto out = runProfiled(text, {{"x", x}}, ran);
    // The names are in sorted order, while the steps run as elementwise, reduce_max, elementwise.
    // The first fused step holds mul and tanh, the second sub and exp.
    EXPECT_EQ(ran, (std::vector<std::string>{"elementwise", "elementwise", "reduce_max"}));
    for (std::int64_t row = 0; row < 16; ++row) {
        // Since tanh stays between -1 and 1, a start of -2 is below every candidate and is
        // replaced by the first element of the row.
        double largest = -2;
        for (std::int64_t k = 0; k < 1100; ++k) largest = std::max(largest, std::tanh(1.5 * x.f()[row * 1100 + k]));
        for (std::int64_t k = 0; k < 1100; ++k) {
            const double y = std::exp(std::tanh(1.5 * x.f()[row * 1100 + k]) - largest);
            // The exponent is at most zero after the row's largest value is subtracted, so y lies
            // between 0 and 1 and an absolute tolerance is enough.
            ASSERT_NEAR(out.at("y").f()[row * 1100 + k], y, 1e-5) << row << " " << k;
        }
    }
}

// An instance norm that starts a run (an adaptive norm before a snake) joins it: its rows'
// coefficients come first, then the run's chunks. The normalised value, also an output, is
// the instance norm kernel's bit for bit; a norm whose input the run computes starts a run of
// its own.
TEST(ElementwiseFusion, AnInstanceNormStartsTheRunWithTheKernelsValues) {
    // The second norm reads h, which the first run computes, and needs the mean and variance of a
    // whole row before it can give its first value. That is why the two can't share one pass over
    // chunks.
    const std::string text = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [2, 8, 1100]> x) {
            tensor<fp32, [8]> g = const()[name = string("g"), val = tensor<fp32, [8]>([1, 1.5, 0.75, 2, 1.25, 0.5, 3, 1])];
            tensor<fp32, [8]> b = const()[name = string("b"), val = tensor<fp32, [8]>([0x1p-2, -0x1p-3, 0x1p-4, 0.5, -0.5, 0.25, 0.125, -1])];
            tensor<fp32, [2, 8, 1100]> normed = instance_norm(beta = b, epsilon = fp32(0x1p-10), gamma = g, x = x)[name = string("normed")];
            tensor<fp32, [2, 8, 1100]> s = sin(x = normed)[name = string("s")];
            tensor<fp32, [2, 8, 1100]> h = add(x = normed, y = s)[name = string("h")];
            tensor<fp32, [2, 8, 1100]> again = instance_norm(x = h)[name = string("again")];
            tensor<fp32, [2, 8, 1100]> y = mul(x = again, y = fp32(0x1p+1))[name = string("y")];
    } -> (y, normed);
}
)";
    const Tensor x = randomTensor({2, 8, 1100}, 7, -4.0f, 6.0f);
    std::vector<std::string> ran;
    const auto out = runProfiled(text, {{"x", x}}, ran);
    // One step covers normed, s and h, the other again and y. Neither norm may appear under its
    // own name, which would mean that it ran as a separate step.
    EXPECT_EQ(ran, (std::vector<std::string>{"elementwise", "elementwise"}));
    // The same norm with the same constants is the only operation here and its result is the
    // output, so no elementwise operation follows for it to be fused with.
    const std::string alone = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [2, 8, 1100]> x) {
            tensor<fp32, [8]> g = const()[name = string("g"), val = tensor<fp32, [8]>([1, 1.5, 0.75, 2, 1.25, 0.5, 3, 1])];
            tensor<fp32, [8]> b = const()[name = string("b"), val = tensor<fp32, [8]>([0x1p-2, -0x1p-3, 0x1p-4, 0.5, -0.5, 0.25, 0.125, -1])];
            tensor<fp32, [2, 8, 1100]> normed = instance_norm(beta = b, epsilon = fp32(0x1p-10), gamma = g, x = x)[name = string("normed")];
    } -> (normed);
}
)";
    const Tensor normed = ProgramModel::fromText(alone, "/none")->predict({{"x", x}}).at("normed");
    // There is no tolerance: the fused step has to give the same floats as the norm by itself, not
    // merely close ones.
    for (std::int64_t k = 0; k < x.count(); ++k) ASSERT_EQ(out.at("normed").f()[k], normed.f()[k]) << k;
    for (std::int64_t row = 0; row < 16; ++row) {
        std::vector<double> h(1100);
        double mean = 0, variance = 0;
        for (std::int64_t k = 0; k < 1100; ++k) {
            const double n = normed.f()[row * 1100 + k];
            h[static_cast<std::size_t>(k)] = n + std::sin(n);
            mean += h[static_cast<std::size_t>(k)] / 1100;
        }
        // The variance divides by the full count of 1100, not by 1099, which is the form that
        // instance norm uses.
        for (double v : h) variance += (v - mean) * (v - mean) / 1100;
        for (std::int64_t k = 0; k < 1100; ++k) {
            // The second norm gives no gamma, beta or epsilon in the program, so the expected
            // value uses a scale of 1, a shift of 0 and an epsilon of 1e-5. The factor 2 is the
            // mul by 0x1p+1 after it.
            const double y = 2 * (h[static_cast<std::size_t>(k)] - mean) / std::sqrt(variance + 1e-5);
            ASSERT_NEAR(out.at("y").f()[row * 1100 + k], y, 1e-4 * (1 + std::fabs(y))) << row << " " << k;
        }
    }
}

// An adaptive norm and snake run whose result only a 1-D convolution reads (a plain one and a
// transposed one) is computed inside the convolution's gather and never written: one step
// runs, and the convolution's result is bit for bit the one it gives when the run's result is
// also an output and the run is a step of its own.
TEST(ElementwiseFusion, ARunOnlyAConvolutionReadsIsComputedWhileTheConvolutionGathersIt) {
    // The channel count and length are also written out in the type string inside the loop as [2,
    // 32, 1500], so they have to be changed together.
    constexpr std::int64_t channels = 32, length = 1500;
    // The norm takes its gamma and beta as rank-1 tensors with one value per channel, while alpha
    // and inverse are operands of mul and have shape [1, 32, 1] to broadcast over batch and
    // length.
    const Tensor gamma = randomTensor({channels}, 11, 0.5f, 1.5f), beta = randomTensor({channels}, 12, -0.5f, 0.5f);
    const Tensor alpha = randomTensor({1, channels, 1}, 13, 0.5f, 2.0f), inverse = randomTensor({1, channels, 1}, 14, 0.5f, 2.0f);
    const struct {
        const char* name;
        // The plain convolution lists output channels first, the transposed one input channels
        // first, so 32 stands second in one weight and first in the other. The transposed output
        // has (1500 - 1) * 4 + 8 - 2 - 2 = 6000 positions, as its declared type says.
        Dims weight;
        std::string operation, outputType;
    } cases[] = {
        {"dilated convolution", {24, channels, 5}, "conv(dilations = tensor<int32, [1]>([3]), pad_type = string(\"same\"), weight = w, x = snake)",
         "tensor<fp32, [2, 24, 1500]>"},
        {"transposed by four", {channels, 16, 8},
         "conv_transpose(pad = tensor<int32, [2]>([2, 2]), pad_type = string(\"custom\"), strides = tensor<int32, [1]>([4]), weight = w, x = snake)",
         "tensor<fp32, [2, 16, 6000]>"},
    };
    // The seed carries on across the cases, so the first uses 20 for its weight and 21 for x, the
    // second 22 and 23.
    unsigned seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string type = "tensor<fp32, [2, 32, 1500]>";
        // Both programs of a case share this one string, random weight included. Building it twice
        // would advance the seed and give them different weights.
        const std::string body = constant("g", gamma) + constant("b", beta) + constant("alpha", alpha) + constant("inverse", inverse) +
                                 constant("w", randomTensor(c.weight, seed++, -0.2f, 0.2f)) + "            " + type +
                                 " normed = instance_norm(beta = b, epsilon = fp32(0x1p-10), gamma = g, x = x)[name = string(\"normed\")];\n"
                                 "            " + type + " ax = mul(x = normed, y = alpha)[name = string(\"ax\")];\n"
                                 "            " + type + " s = sin(x = ax)[name = string(\"s\")];\n"
                                 "            " + type + " s2 = mul(x = s, y = s)[name = string(\"s2\")];\n"
                                 "            " + type + " term = mul(x = s2, y = inverse)[name = string(\"term\")];\n"
                                 "            " + type + " snake = add(x = normed, y = term)[name = string(\"snake\")];\n"
                                 "            " + c.outputType + " z = " + c.operation + "[name = string(\"z\")];\n";
        // Only the list of outputs differs between the two programs. Returning snake as well
        // forces its values to be written out, which is what takes the run out of the convolution.
        const auto program = [&](const std::string& outputs) {
            return "program(1.0)\n{\n    func main<ios17>(" + type + " x) {\n" + body + "    } -> (" + outputs + ");\n}\n";
        };
        const Tensor x = randomTensor({2, channels, length}, seed++, -3.0f, 4.0f);
        std::vector<std::string> fused, separate;
        const auto inside = runProfiled(program("z"), {{"x", x}}, fused);
        const auto apart = runProfiled(program("z, snake"), {{"x", x}}, separate);
        // The operation type is the text before the first parenthesis, "conv" or "conv_transpose".
        // Both sort before "elementwise", so the expected list for the separate run is in order in
        // either case.
        const std::string convolution = c.operation.substr(0, c.operation.find('('));
        EXPECT_EQ(fused, std::vector<std::string>{convolution});
        EXPECT_EQ(separate, (std::vector<std::string>{convolution, "elementwise"}));
        const Tensor& z = inside.at("z");
        ASSERT_EQ(z.shape(), apart.at("z").shape());
        // Exact equality holds only if the values computed during the gather match those the
        // separate step writes and the convolution sums them in the same way.
        for (std::int64_t k = 0; k < z.count(); ++k) ASSERT_EQ(z.f()[k], apart.at("z").f()[k]) << k;
    }
}

}  // namespace
