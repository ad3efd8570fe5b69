/*
 * Runs single activation operations through the test harness and compares them with formulas
 * computed in double precision. Each test makes seeded random input, builds one line of program
 * text around it, and applies the formula to a copy of the same input. The last test checks that
 * an unknown mode is refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "OpHarness.hpp"
#include "coreml/mil/MilError.hpp"
#include "support/ThrowsKind.hpp"

using namespace testsupport;
using testing::HasSubstr;

namespace {

double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

TEST(ActivationOps, EachActivationMatchesItsFormula) {
    // Each params text ends with a comma and a space because "x = x" is appended directly after
    // it. The reference functions capture nothing, so they convert to plain function pointers.
    const struct {
        const char* op;
        const char* params;
        double (*reference)(double);
    } cases[] = {
        {"relu", "", [](double v) { return std::max(v, 0.0); }},
        {"relu6", "", [](double v) { return std::min(std::max(v, 0.0), 6.0); }},
        {"sigmoid", "", sigmoid},
        {"tanh", "", [](double v) { return std::tanh(v); }},
        {"silu", "", [](double v) { return v * sigmoid(v); }},
        {"softplus", "", [](double v) { return std::log1p(std::exp(v)); }},
        {"softsign", "", [](double v) { return v / (1 + std::fabs(v)); }},
        {"gelu", "", [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
        {"gelu", "mode = string(\"EXACT\"), ", [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
        {"gelu", "mode = string(\"TANH_APPROXIMATION\"), ",
         [](double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))); }},
        {"gelu", "mode = string(\"SIGMOID_APPROXIMATION\"), ", [](double v) { return v * sigmoid(1.702 * v); }},
        {"elu", "alpha = fp32(0.5), ", [](double v) { return v > 0 ? v : 0.5 * (std::exp(v) - 1); }},
        {"leaky_relu", "alpha = fp32(0.1), ", [](double v) { return v >= 0 ? v : 0.1 * v; }},
        {"thresholded_relu", "alpha = fp32(0.5), ", [](double v) { return v >= 0.5 ? v : 0; }},
        {"sigmoid_hard", "alpha = fp32(0.2), beta = fp32(0.5), ", [](double v) { return std::min(std::max(0.2 * v + 0.5, 0.0), 1.0); }},
        {"linear_activation", "alpha = fp32(2), beta = fp32(-1), ", [](double v) { return 2 * v - 1; }},
        {"scaled_tanh", "alpha = fp32(2), beta = fp32(0.5), ", [](double v) { return 2 * std::tanh(0.5 * v); }},
        {"clamped_relu", "alpha = fp32(0.1), beta = fp32(1.5), ", [](double v) { return v >= 0 ? std::min(1.5, v) : std::min(1.5, 0.1 * v); }},
    };
    unsigned seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.params);
        // The range lies on both sides of zero, where many of these functions change their branch.
        // The seed grows with each case, so inserting a row changes the input of the rows after
        // it.
        const auto x = randomFloats({3, 7}, seed++, -4, 4);
        // For elu this gives: tensor<fp32, [3, 7]> z = elu(alpha = fp32(0.5), x = x)[name =
        // string("z")];
        const auto z = runOp({{"x", x}}, std::string("tensor<fp32, [3, 7]> z = ") + c.op + "(" + c.params + "x = x)[name = string(\"z\")];");
        expectClose(z, refMap(toRef(x), c.reference), 1e-5);
    }
}

TEST(ActivationOps, PerChannelActivationsUseAxisOne) {
    const auto x = randomFloats({2, 3, 4}, 5, -2, 2);
    const auto z = runOp({{"x", x}}, "tensor<fp32, [2, 3, 4]> z = prelu(alpha = tensor<fp32, [3]>([0.1, 0.2, 0.3]), x = x)[name = string(\"z\")];");
    RefTensor e = toRef(x);
    for (std::int64_t k = 0; k < 24; ++k) {
        // Rebuilds the alpha list from the channel index: element 17 of [2, 3, 4] sits at [1, 1,
        // 1], so its channel is 1 and a is 0.2.
        const double a = 0.1 * static_cast<double>(unravel(k, e.shape)[1] + 1);
        e.values[static_cast<std::size_t>(k)] = e.values[static_cast<std::size_t>(k)] > 0 ? e.values[static_cast<std::size_t>(k)] : a * e.values[static_cast<std::size_t>(k)];
    }
    expectClose(z, e, 1e-6);
    const auto s = runOp({{"x", x}}, "tensor<fp32, [2, 3, 4]> z = softplus_parametric(alpha = tensor<fp32, [3]>([1, 2, 3]), beta = tensor<fp32, [3]>([1, 0.5, 2]), x = x)[name = string(\"z\")];");
    RefTensor e2 = toRef(x);
    // The same numbers as in the program text above; both must change together. Alpha multiplies
    // the result and beta the input, so channel 1 computes 2 * log(1 + exp(0.5 * v)).
    const double alpha[] = {1, 2, 3}, beta[] = {1, 0.5, 2};
    for (std::int64_t k = 0; k < 24; ++k) {
        const auto c = static_cast<std::size_t>(unravel(k, e2.shape)[1]);
        double& v = e2.values[static_cast<std::size_t>(k)];
        v = alpha[c] * std::log1p(std::exp(beta[c] * v));
    }
    expectClose(s, e2, 1e-5);
}

TEST(ActivationOps, UnknownGeluModeIsRefusedByName) {
    // The message has to contain the mode itself, so that a user can see which setting was refused
    // and not only which operation.
    EXPECT_THAT(
        [&] {
            runOp({{"x", randomFloats({2}, 1)}},
                  "tensor<fp32, [2]> z = gelu(mode = string(\"CUBIC\"), x = x)[name = string(\"z\")];");
        },
        ThrowsKind<coreml::MilError>(coreml::MilError::Kind::unsupportedOperation, WhatIs(HasSubstr("CUBIC"))));
}

}  // namespace
