/*
 * Checks elementwise operators by running one-line programs and comparing the results with plain
 * double-precision formulas. The table-driven tests build the program text from an operator name,
 * feed seeded random tensors to runOp, and apply the matching reference function through
 * refBroadcast or refMap. Rounding, casts and the epsilon of log use hand-picked inputs with
 * literal answers instead. Tolerances are zero where the result should be exact and small where
 * fp32 arithmetic differs from double.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "OpHarness.hpp"
#include "coreml/mil/MilError.hpp"
#include "support/ThrowsKind.hpp"

using namespace testsupport;
using coreml::Dims;
using coreml::DType;
using testing::HasSubstr;

namespace {

struct BinaryCase {
    const char* op;
    Dims a;
    Dims b;
    // Works in double even for integer cases, so a reference must do its own floor or trunc to
    // give the integer answer.
    double (*reference)(double, double);
    // Selects int32 operands and the int32 result type; otherwise both are fp32.
    bool integer;
};

// The remainder takes the sign of the divisor: floorMod(-7, 3) is -7 + 3 * 3 = 2, while
// floorMod(7, -3) is 7 - 9 = -2. C++ integer % would give -1 and 1.
double floorMod(double x, double y) { return x - std::floor(x / y) * y; }

TEST(ElementwiseOps, BinaryOperationsBroadcastLikeNumPy) {
    // Shapes are aligned from the last axis, and an axis of size 1 stretches: {2, 1, 4} with {3,
    // 1} gives {2, 3, 4}. The empty shape is a scalar.
    const BinaryCase cases[] = {
        {"add", {2, 3}, {2, 3}, [](double x, double y) { return x + y; }, false},
        {"add", {2, 1, 4}, {3, 1}, [](double x, double y) { return x + y; }, false},
        {"sub", {4}, {3, 1}, [](double x, double y) { return x - y; }, false},
        {"mul", {2, 3}, {}, [](double x, double y) { return x * y; }, false},
        {"real_div", {3, 2}, {2}, [](double x, double y) { return x / y; }, false},
        {"floor_div", {5}, {5}, [](double x, double y) { return std::floor(x / y); }, false},
        {"mod", {5}, {1}, floorMod, false},
        {"pow", {4}, {4}, [](double x, double y) { return std::pow(std::fabs(x), y); }, false},
        {"maximum", {2, 2}, {2, 1}, [](double x, double y) { return std::max(x, y); }, false},
        {"minimum", {2, 2}, {1, 2}, [](double x, double y) { return std::min(x, y); }, false},
        {"add", {2, 3}, {3}, [](double x, double y) { return x + y; }, true},
        {"mul", {3}, {2, 1}, [](double x, double y) { return x * y; }, true},
        {"floor_div", {6}, {6}, [](double x, double y) { return std::floor(x / y); }, true},
        {"mod", {6}, {6}, floorMod, true},
        {"real_div", {6}, {6}, [](double x, double y) { return std::trunc(x / y); }, true},
    };
    unsigned seed = 1;
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.a.toString() + " " + c.b.toString() + (c.integer ? " int" : ""));
        coreml::Tensor x = c.integer ? randomInts(c.a, seed++, -9, 9) : randomFloats(c.a, seed++);
        // The divisor ranges start above zero, so neither the division nor the mod cases divide by
        // zero. The increasing seed gives x and y different data.
        coreml::Tensor y = c.integer ? randomInts(c.b, seed++, 1, 5) : randomFloats(c.b, seed++, 0.5, 2.0);
        if (!c.integer && std::string(c.op) == "pow") {
            // A negative base with a fractional exponent has no real result and would give NaN.
            // The input itself is made non-negative here, which leaves the fabs in the reference
            // without effect.
            for (std::int64_t k = 0; k < x.count(); ++k) x.f()[k] = std::fabs(x.f()[k]);
        }
        if (c.integer) {
            // Signs also separate the two integer divisions: for -7 and 2, floor_div rounds down
            // to -4 while real_div truncates to -3. With positive operands alone they would agree.
            for (std::int64_t k = 0; k < y.count(); k += 2) y.i()[k] = -y.i()[k];  // mixed signs for floor rules
        }
        const std::string type = c.integer ? "int32" : "fp32";
        const auto z = runOp({{"x", x}, {"y", y}},
                             "tensor<" + type + ", [?]> z = " + c.op + "(x = x, y = y)[name = string(\"z\")];");
        expectClose(z, refBroadcast(toRef(x), toRef(y), c.reference), 1e-5);
    }
}

TEST(ElementwiseOps, ComparisonsAndLogicProduceBooleans) {
    // The narrow range makes equal pairs likely, and those are what tell greater from
    // greater_equal and less from less_equal. The four values of y are reused for each of the
    // three rows of x.
    const auto x = randomInts({3, 4}, 7, -2, 2);
    const auto y = randomInts({4}, 8, -2, 2);
    const struct {
        const char* op;
        double (*reference)(double, double);
    } cases[] = {
        {"equal", [](double a, double b) { return double(a == b); }},
        {"not_equal", [](double a, double b) { return double(a != b); }},
        {"greater", [](double a, double b) { return double(a > b); }},
        {"greater_equal", [](double a, double b) { return double(a >= b); }},
        {"less", [](double a, double b) { return double(a < b); }},
        {"less_equal", [](double a, double b) { return double(a <= b); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const auto z = runOp({{"x", x}, {"y", y}}, std::string("tensor<bool, [3, 4]> z = ") + c.op + "(x = x, y = y)[name = string(\"z\")];");
        // The references return 0 or 1 as doubles, so the element type is checked separately from
        // the values.
        EXPECT_EQ(z.dtype(), DType::boolean);
        expectClose(z, refBroadcast(toRef(x), toRef(y), c.reference), 0);
    }
    const auto p = randomBools({6}, 3);
    const auto q = randomBools({6}, 4);
    const struct {
        const char* op;
        double (*reference)(double, double);
    } logic[] = {
        {"logical_and", [](double a, double b) { return double(a != 0 && b != 0); }},
        {"logical_or", [](double a, double b) { return double(a != 0 || b != 0); }},
        {"logical_xor", [](double a, double b) { return double((a != 0) != (b != 0)); }},
    };
    for (const auto& c : logic) {
        SCOPED_TRACE(c.op);
        const auto z = runOp({{"x", p}, {"y", q}}, std::string("tensor<bool, [6]> z = ") + c.op + "(x = x, y = y)[name = string(\"z\")];");
        expectClose(z, refBroadcast(toRef(p), toRef(q), c.reference), 0);
    }
    // Negation has a single operand, so it cannot share the two-input table above.
    const auto n = runOp({{"x", p}}, "tensor<bool, [6]> z = logical_not(x = x)[name = string(\"z\")];");
    expectClose(n, refMap(toRef(p), [](double a) { return double(a == 0); }), 0);
}

TEST(ElementwiseOps, UnaryOperationsMatchTheirDefinitions) {
    const struct {
        const char* op;
        double (*reference)(double);
        // The input range keeps each function inside its domain and away from its poles: asin and
        // acos need [-1, 1], atanh grows without bound at either end of that interval, and tan has
        // a pole near 1.57.
        double low, high;
    } cases[] = {
        {"abs", [](double v) { return std::fabs(v); }, -3, 3},
        {"sign", [](double v) { return double((v > 0) - (v < 0)); }, -3, 3},
        {"square", [](double v) { return v * v; }, -3, 3},
        {"exp2", [](double v) { return std::exp2(v); }, -3, 3},
        {"sqrt", [](double v) { return std::sqrt(v); }, 0, 5},
        {"exp", [](double v) { return std::exp(v); }, -3, 3},
        {"erf", [](double v) { return std::erf(v); }, -3, 3},
        {"sin", [](double v) { return std::sin(v); }, -3, 3},
        {"cos", [](double v) { return std::cos(v); }, -3, 3},
        {"tan", [](double v) { return std::tan(v); }, -1, 1},
        {"sinh", [](double v) { return std::sinh(v); }, -3, 3},
        {"cosh", [](double v) { return std::cosh(v); }, -3, 3},
        {"tanh", [](double v) { return std::tanh(v); }, -3, 3},
        {"asin", [](double v) { return std::asin(v); }, -0.9, 0.9},
        {"acos", [](double v) { return std::acos(v); }, -0.9, 0.9},
        {"atan", [](double v) { return std::atan(v); }, -3, 3},
        {"atanh", [](double v) { return std::atanh(v); }, -0.9, 0.9},
        {"floor", [](double v) { return std::floor(v); }, -3, 3},
        {"ceil", [](double v) { return std::ceil(v); }, -3, 3},
        {"log", [](double v) { return std::log(v); }, 0.1, 5},
        {"rsqrt", [](double v) { return 1 / std::sqrt(v + 1e-12); }, 0.1, 5},
        {"inverse", [](double v) { return 1 / (v + 1e-4); }, 0.1, 5},
    };
    unsigned seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const auto x = randomFloats({2, 5}, seed++, c.low, c.high);
        const auto z = runOp({{"x", x}}, std::string("tensor<fp32, [2, 5]> z = ") + c.op + "(x = x)[name = string(\"z\")];");
        // The programs pass no epsilon, so the rsqrt and inverse references carry the default
        // themselves. For inverse it is visible: 0.1 gives 1 / 0.1001, about 9.990 instead of 10,
        // far beyond this tolerance.
        expectClose(z, refMap(toRef(x), c.reference), 2e-5);
    }
}

TEST(ElementwiseOps, RoundIsTiesToEvenAndEpsilonIsAddedInsideLog) {
    const auto x = coreml::Tensor::fromFloats({6}, std::vector<float>{0.5f, 1.5f, 2.5f, -0.5f, -1.5f, 2.4f});
    const auto r = runOp({{"x", x}}, "tensor<fp32, [6]> z = round(x = x)[name = string(\"z\")];");
    // Halves go to the even neighbour: 0.5 to 0, and both 1.5 and 2.5 to 2. Rounding halves away
    // from zero would give 1, 2 and 3. The -0 here is an integer literal, so the expected value is
    // plain zero.
    expectClose(r, RefTensor{{6}, {0, 2, 2, -0, -2, 2}}, 0);
    const auto zero = coreml::Tensor::fromFloats({1}, std::vector<float>{0.0f});
    const auto l = runOp({{"x", zero}}, "tensor<fp32, [1]> z = log(epsilon = fp32(0x1p-1), x = x)[name = string(\"z\")];");
    // The input is zero, so the result is log(0 + 0.5), about -0.693. Without the epsilon it would
    // be minus infinity.
    expectClose(l, RefTensor{{1}, {std::log(0.5)}}, 1e-6);
}

TEST(ElementwiseOps, CastTruncatesTowardZeroAndRoundsToHalf) {
    const auto x = coreml::Tensor::fromFloats({5}, std::vector<float>{-1.7f, -0.2f, 0.0f, 2.9f, 70000.0f});
    const auto i = runOp({{"x", x}}, "tensor<int32, [5]> z = cast(dtype = string(\"int32\"), x = x)[name = string(\"z\")];");
    // Truncation drops the fraction on both sides of zero: -1.7 becomes -1, where floor would give
    // -2, and -0.2 becomes 0.
    expectClose(i, RefTensor{{5}, {-1, 0, 0, 2, 70000}}, 0);
    const auto b = runOp({{"x", x}}, "tensor<bool, [5]> z = cast(dtype = string(\"bool\"), x = x)[name = string(\"z\")];");
    // Any nonzero value counts as true. The -0.2 entry shows that the test is made before
    // truncation, since going through int32 would turn it into false.
    expectClose(b, RefTensor{{5}, {1, 1, 0, 1, 1}}, 0);
    const auto h = runOp({{"x", x}}, "tensor<fp16, [5]> z = cast(dtype = string(\"fp16\"), x = x)[name = string(\"z\")];");
    // The largest finite half is 65504, so 70000 overflows to infinity.
    EXPECT_TRUE(std::isinf(h.f()[4]));
    // Halves between 2 and 4 are 1/512 apart. 2.9 * 512 is 1484.8, which rounds to 1485, and 1485
    // / 512 is 2.900390625.
    EXPECT_FLOAT_EQ(h.f()[3], 2.900390625f);
    const auto u = runOp({{"x", coreml::Tensor::fromInts({2}, std::vector<std::int32_t>{300, -1})}},
                         "tensor<uint8, [2]> z = cast(dtype = string(\"uint8\"), x = x)[name = string(\"z\")];");
    // Out-of-range integers wrap modulo 256 instead of saturating: 300 - 256 = 44 and -1 + 256 =
    // 255.
    expectClose(u, RefTensor{{2}, {44, 255}}, 0);
}

TEST(ElementwiseOps, SelectBroadcastsAllThreeOperands) {
    const auto cond = randomBools({2, 1, 3}, 11);
    const auto a = randomFloats({4, 3}, 12);
    const auto b = randomFloats({1}, 13);
    const auto z = runOp({{"c", cond}, {"a", a}, {"b", b}}, "tensor<fp32, [2, 4, 3]> z = select(a = a, b = b, cond = c)[name = string(\"z\")];");
    RefTensor expected{{2, 4, 3}, {}};
    for (std::int64_t o = 0; o < 24; ++o) {
        const auto idx = unravel(o, expected.shape);
        // Stretched axes are left out of the offset: cond has size 1 on the middle axis, and a has
        // no leading axis. Output element 17 is index (1, 1, 2), so it reads cond[5] and a[5].
        const bool take = cond.i()[idx[0] * 3 + idx[2]] != 0;
        expected.values.push_back(take ? a.f()[idx[1] * 3 + idx[2]] : b.f()[0]);
    }
    expectClose(z, expected, 0);
}

TEST(ElementwiseOps, ClipThresholdAndIncompatibleShapes) {
    const auto x = randomFloats({8}, 21, -3, 3);
    const auto c = runOp({{"x", x}}, "tensor<fp32, [8]> z = clip(alpha = fp32(-1), beta = fp32(0x1p+0), x = x)[name = string(\"z\")];");
    // The order of max and min does not matter because alpha lies below beta.
    expectClose(c, refMap(toRef(x), [](double v) { return std::min(std::max(v, -1.0), 1.0); }), 0);
    const auto t = runOp({{"x", x}}, "tensor<fp32, [8]> z = threshold(alpha = fp32(0.5), x = x)[name = string(\"z\")];");
    // threshold is a lower bound only; values above 0.5 pass unchanged.
    expectClose(t, refMap(toRef(x), [](double v) { return std::max(v, 0.5); }), 0);
    EXPECT_THAT(
        [&] {
            // The last axes are 3 and 4 and neither is 1, so they cannot broadcast. The error must
            // arise as an execution failure and carry the operation's name, so a user can find it
            // in a large program.
            runOp({{"x", randomFloats({2, 3}, 1)}, {"y", randomFloats({4}, 2)}},
                  "tensor<fp32, [2, 3]> z = add(x = x, y = y)[name = string(\"bad_add\")];");
        },
        ThrowsKind<coreml::MilError>(coreml::MilError::Kind::executionFailed, WhatIs(HasSubstr("bad_add"))));
}

}  // namespace
