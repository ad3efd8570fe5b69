/*
 * Compares the float kernels in coreml::vectormath with scalar formulas, mostly evaluated in
 * double or by the standard library. The strictness follows the promise of each kernel: a bound in
 * ulps for exp, sin, cos and tanh, a small error for activations and normalisation, and exact
 * results for arithmetic, dequantizing, transposing and rounding to bfloat16. Kernels take raw
 * pointers and a count, and several are also run with the output over the input. ulpsApart
 * measures the distance for exp directly and for the trigonometric kernels through worstUlps. The
 * tests are independent of one another.
 */
#include "coreml/mil/ops/VectorMath.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace vm = coreml::vectormath;
constexpr float inf = std::numeric_limits<float>::infinity();

// Reads both floats as integers, where neighbours of the same sign differ by 1, so the difference
// counts the representable steps between them. Widening before the subtraction prevents overflow.
// Values on opposite sides of zero come out very far apart, even 0.0 and -0.0, and a NaN gives no
// meaningful distance.
std::int64_t ulpsApart(float a, float b) {
    std::int32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return std::llabs(static_cast<long long>(x) - y);
}

// Counts that are not multiples of the vector width, so the tails are covered too.
TEST(VectorMath, ExpIsWithinTwoUlpAndHandlesTheEdges) {
    std::vector<float> in;
    // The range stays just inside the inputs whose exponential is a normal, finite float, roughly
    // -87.34 to 88.72. Beyond it a bound in ulps would make no sense, and the table below takes
    // over.
    for (double v = -87.3; v < 88.7; v += 0.0371) in.push_back(static_cast<float>(v));
    std::vector<float> out(in.size());
    vm::exp(in.data(), out.data(), static_cast<std::int64_t>(in.size()));
    std::int64_t worst = 0;
    for (std::size_t k = 0; k < in.size(); ++k) worst = std::max(worst, ulpsApart(out[k], std::exp(in[k])));
    EXPECT_LE(worst, 2);

    // Out of range inputs must saturate. e^-87.5 would still be representable as a subnormal, but
    // the kernel is expected to give plain 0 there; 89 is already past the largest float and gives
    // infinity.
    const struct {
        float in;
        float out;
    } edges[] = {{0.0f, 1.0f}, {-inf, 0.0f}, {inf, inf}, {-200.0f, 0.0f}, {200.0f, inf}, {-87.5f, 0.0f}, {89.0f, inf}};
    for (const auto& e : edges) {
        // Starts from a value that no edge case expects, so a call that writes nothing cannot
        // pass.
        float r = 7.0f;
        vm::exp(&e.in, &r, 1);
        EXPECT_EQ(r, e.out) << e.in;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float r = 0.0f;
    vm::exp(&nan, &r, 1);
    EXPECT_TRUE(std::isnan(r));
    // Lies just below the overflow point near 88.723, where the result must still be finite and
    // accurate rather than cut off early to infinity.
    const float nearMax = 88.72f;
    vm::exp(&nearMax, &r, 1);
    EXPECT_LE(ulpsApart(r, std::exp(nearMax)), 2);
}

TEST(VectorMath, SoftmaxSigmoidSiluEluAndReluMatchTheirFormulas) {
    // e^1000 overflows even a double, so the kernel cannot exponentiate these values directly. The
    // -inf entry must get probability 0 without spoiling the others.
    std::vector<float> row{3.0f, -1.0f, 1000.0f, 999.0f, 0.5f, -40.0f, 998.5f, 2.0f, 1.0f, 997.0f, -inf};
    std::vector<float> out(row.size());
    vm::softmax(row.data(), out.data(), static_cast<std::int64_t>(row.size()));
    double sum = 0;
    // Subtracts the row's maximum, 1000, before exponentiating. The common factor cancels in the
    // quotient, so the result is the same softmax with terms of at most 1.
    for (float v : row) sum += std::exp(static_cast<double>(v) - 1000.0);
    for (std::size_t k = 0; k < row.size(); ++k) EXPECT_NEAR(out[k], std::exp(static_cast<double>(row[k]) - 1000.0) / sum, 1e-6) << k;
    // In place, and a NaN anywhere or nothing but -inf makes the row NaN, as the formula does.
    for (const float poison : {std::numeric_limits<float>::quiet_NaN(), -inf}) {
        std::vector<float> bad(row.size(), poison);
        // For NaN, a single bad entry goes into the otherwise good row; for -inf, the whole row
        // stays -inf, since one such entry alone is legitimate. A row of only -inf has a sum of 0,
        // so the formula is 0 / 0.
        if (std::isnan(poison)) bad = row, bad[4] = poison;
        vm::softmax(bad.data(), bad.data(), static_cast<std::int64_t>(bad.size()));
        for (float v : bad) EXPECT_TRUE(std::isnan(v));
    }

    const std::vector<float> x{-inf, -100.0f, -20.0f, -1.5f, -0.0f, 0.25f, 3.0f, 17.0f, 100.0f, inf, 0.75f};
    std::vector<float> s(x.size()), u(x.size());
    vm::sigmoid(x.data(), s.data(), static_cast<std::int64_t>(x.size()));
    vm::silu(x.data(), u.data(), static_cast<std::int64_t>(x.size()));
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double expected = 1.0 / (1.0 + std::exp(-static_cast<double>(x[k])));
        EXPECT_NEAR(s[k], expected, 1e-7 * std::max(1.0, expected)) << x[k];
        // At -inf the silu formula is -inf * 0, which is NaN, and at +inf a difference of
        // infinities is NaN too, so neither can be compared with a tolerance. The +inf result is
        // checked by equality after the loop.
        if (std::isfinite(x[k])) {
            EXPECT_NEAR(u[k], x[k] * expected, 1e-6 * std::max(1.0, std::fabs(x[k] * expected))) << x[k];
        }
    }
    EXPECT_EQ(u[9], inf);
    // elu, in place: large inputs pass through (their exponential overflows unused), -inf gives −alpha.
    std::vector<float> e = x;
    // Added to the copy and not to x, so the loop over x.size() skips it and the check of the last
    // element covers it separately.
    e.push_back(std::numeric_limits<float>::quiet_NaN());
    vm::elu(e.data(), e.data(), static_cast<std::int64_t>(e.size()), 0.5f);
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double expected = x[k] > 0 ? x[k] : 0.5 * (std::exp(static_cast<double>(x[k])) - 1.0);
        // Infinity minus infinity is NaN and fails EXPECT_NEAR, so infinite results need equality.
        // At -inf the formula is finite, 0.5 * (0 - 1) = -0.5, and takes the other branch.
        if (std::isinf(expected)) EXPECT_EQ(e[k], expected);
        else EXPECT_NEAR(e[k], expected, 1e-7 * std::max(1.0, std::fabs(expected))) << x[k];
    }
    EXPECT_TRUE(std::isnan(e.back()));
    std::vector<float> r(x.size() + 1);
    std::vector<float> withNan = x;
    withNan.push_back(std::numeric_limits<float>::quiet_NaN());
    vm::relu(withNan.data(), r.data(), static_cast<std::int64_t>(r.size()));
    for (std::size_t k = 0; k < x.size(); ++k) EXPECT_EQ(r[k], x[k] > 0 ? x[k] : 0.0f) << x[k];
    // relu turns NaN into 0, unlike elu above: it follows x > 0 ? x : 0, and a comparison with NaN
    // is false.
    EXPECT_EQ(r.back(), 0.0f);
}

// A product's finish in one pass: each activation after the columns' scales and shifts (either
// left out), in eight and in sixteen lanes, on a row whose tail fits neither, in place.
TEST(VectorMath, ScaleShiftActivateMatchesItsFormula) {
    // 37 is 4 * 8 + 5 and 2 * 16 + 5, so both lane widths leave five elements over.
    const std::int64_t n = 37;
    std::vector<float> in(n), scales(n), shifts(n);
    for (std::int64_t k = 0; k < n; ++k) {
        const auto i = static_cast<std::size_t>(k);
        in[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(k)) * 12.0);
        // Scales repeat after 9 columns and shifts after 5, so a pair of the two would recur only
        // after 45. No two of the 37 columns share the same pair, and a scale or shift taken from
        // the wrong column shows.
        scales[i] = 0.25f + 0.05f * static_cast<float>(k % 9);
        shifts[i] = static_cast<float>(k % 5) - 2.0f;
    }
    in[3] = -0.0f;
    const struct {
        vm::Activation f;
        double (*formula)(double);
    } activations[] = {
        {vm::Activation::none, [](double v) { return v; }},
        {vm::Activation::relu, [](double v) { return v > 0 ? v : 0.0; }},
        {vm::Activation::silu, [](double v) { return v / (1.0 + std::exp(-v)); }},
        {vm::Activation::sigmoid, [](double v) { return 1.0 / (1.0 + std::exp(-v)); }},
        {vm::Activation::tanh, [](double v) { return std::tanh(v); }},
    };
    for (const auto& a : activations) {
        for (const bool scaled : {false, true}) {
            for (const bool shifted : {false, true}) {
                for (const bool avx512 : {false, true}) {
                    SCOPED_TRACE(std::to_string(static_cast<int>(a.f)) + (scaled ? " scaled" : "") + (shifted ? " shifted" : "") +
                                 (avx512 ? " avx512" : ""));
                    // A fresh copy for each combination, because the kernel overwrites its input
                    // and the expectation still needs the original in.
                    std::vector<float> out = in;
                    vm::scaleShiftActivate(out.data(), out.data(), n, scaled ? scales.data() : nullptr, shifted ? shifts.data() : nullptr,
                                           a.f, avx512);
                    for (std::int64_t k = 0; k < n; ++k) {
                        const auto i = static_cast<std::size_t>(k);
                        // The order matters: scale first, then shift, then the activation. Input 4
                        // with scale 0.5 and shift -1 reaches the activation as 1, not as 1.5. A
                        // null pointer acts like a scale of 1 or a shift of 0.
                        const double x = static_cast<double>(in[i]) * (scaled ? scales[i] : 1.0f) + (shifted ? shifts[i] : 0.0f);
                        const double expected = a.formula(x);
                        // The tolerance is absolute up to a magnitude of 1 and relative above it,
                        // so small sigmoid results and large unactivated ones use one check.
                        EXPECT_NEAR(out[i], expected, 1e-6 * std::max(1.0, std::fabs(expected))) << k;
                    }
                }
            }
        }
    }
}

// Two passes (mean, then centred squares) keep rows far from zero accurate.
TEST(VectorMath, NormaliseMatchesTheDoublePrecisionFormula) {
    const std::int64_t n = 1030;
    std::vector<float> in(n), gamma(n), beta(n), out(n), plain(n);
    for (std::int64_t k = 0; k < n; ++k) {
        // Values near 1000 with a spread of about 1 make the variance hard to get. Their squares
        // are near 1e6, where floats are 0.0625 apart, so subtracting the squared mean from a mean
        // of squares would lose much of a variance of about 0.5.
        in[static_cast<std::size_t>(k)] = 1000.0f + static_cast<float>(std::sin(0.37 * static_cast<double>(k)));
        gamma[static_cast<std::size_t>(k)] = 0.5f + static_cast<float>(k % 7) * 0.1f;
        beta[static_cast<std::size_t>(k)] = static_cast<float>(k % 5) * 0.01f;
    }
    double mean = 0, var = 0;
    for (float v : in) mean += v;
    mean /= n;
    for (float v : in) var += (v - mean) * (v - mean);
    // The variance divides by n, not n - 1, and epsilon is added before the square root, so a
    // constant row would not divide by zero.
    const double inverse = 1.0 / std::sqrt(var / n + 1e-5);
    // gamma multiplies and beta is added after normalising. The second call passes null for both
    // and must give the plain normalised row.
    vm::normalise(in.data(), out.data(), n, 1e-5f, gamma.data(), beta.data());
    vm::normalise(in.data(), plain.data(), n, 1e-5f, nullptr, nullptr);
    for (std::int64_t k = 0; k < n; ++k) {
        const auto i = static_cast<std::size_t>(k);
        const double z = (in[i] - mean) * inverse;
        EXPECT_NEAR(out[i], z * gamma[i] + beta[i], 1e-4) << k;
        EXPECT_NEAR(plain[i], z, 1e-4) << k;
    }
}

TEST(VectorMath, BfloatConversionRoundsToNearestEven) {
    // Builds a float from its bit pattern, so that the exact rounding cases below can be stated
    // without decimal literals.
    const auto bitsOf = [](std::uint32_t b) {
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    };
    // bfloat16 is the upper half of a float's bits, so the lower half decides the rounding and
    // 0x8000 is the exact tie. The largest float is 0x7f7fffff; rounding 0x7f7f up carries into
    // the exponent and gives 0x7f80, which is infinity.
    const struct {
        float in;
        std::uint16_t out;
    } cases[] = {
        {1.0f, 0x3f80},
        {bitsOf(0x3f808000), 0x3f80},  // halfway, even below: down
        {bitsOf(0x3f818000), 0x3f82},  // halfway, odd below: up
        {bitsOf(0x3f808001), 0x3f81},  // above halfway: up
        {-2.5f, 0xc020},
        {inf, 0x7f80},
        {-inf, 0xff80},
        {std::numeric_limits<float>::max(), 0x7f80},  // rounds up to infinity
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
    };
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.in);
    in.push_back(bitsOf(0x7f800001));  // a signalling NaN whose payload sits in the dropped half
    std::vector<std::uint16_t> out(in.size());
    vm::toBfloat16(in.data(), out.data(), static_cast<std::int64_t>(in.size()));
    for (std::size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(out[k], cases[k].out) << cases[k].in;
    // An exponent of all ones means infinity or NaN, and a nonzero fraction tells them apart.
    // Simply dropping the lower half of 0x7f800001 would leave 0x7f80, so the conversion has to
    // set a fraction bit itself.
    EXPECT_EQ(out.back() & 0x7f80, 0x7f80);
    EXPECT_NE(out.back() & 0x007f, 0) << "NaN must not become infinity";
}

// Bit for bit what the scalar operators give, for every pairing of a row with a row or a
// broadcast value, in place too, across the awkward values (NaN, signed zeros, infinities)
// and a count that leaves a tail.
TEST(VectorMath, ArithmeticAndLeakyReluAreBitForBitTheScalarOperators) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The two rows are paired by position: index 1 meets -0 with +0, index 4 inf with inf (NaN for
    // sub and div), index 8 holds a subnormal. Thirteen elements leave five after a group of
    // eight.
    const std::vector<float> a{1.5f, -0.0f, 0.0f, nan, inf, -inf, 3.0f, -2.25f, 1e-40f, 7.0f, -5.0f, 0.0f, 2.0f};
    const std::vector<float> b{0.0f, 0.0f, -0.0f, 1.0f, inf, 2.0f, nan, -2.25f, 3.0f, -1e30f, -5.0f, -0.0f, 0.5f};
    const auto n = static_cast<std::int64_t>(a.size());
    // Accepts one NaN for another whatever its payload, but otherwise compares bits, since ==
    // would call 0.0 and -0.0 equal.
    const auto sameBits = [](float x, float y) { return std::isnan(x) ? std::isnan(y) : std::memcmp(&x, &y, 4) == 0; };
    // maximum and minimum must return NaN if either side is NaN, while std::max(x, NaN) alone
    // would return x. On a tie, std::max and std::min return their first argument, so the maximum
    // of -0 and +0 is -0; swapping the operands would change the sign.
    const struct {
        vm::Arithmetic op;
        float (*scalar)(float, float);
    } ops[] = {
        {vm::Arithmetic::add, [](float x, float y) { return x + y; }},
        {vm::Arithmetic::sub, [](float x, float y) { return x - y; }},
        {vm::Arithmetic::mul, [](float x, float y) { return x * y; }},
        {vm::Arithmetic::div, [](float x, float y) { return x / y; }},
        {vm::Arithmetic::maximum, [](float x, float y) { return std::isnan(x) || std::isnan(y) ? std::numeric_limits<float>::quiet_NaN() : std::max(x, y); }},
        {vm::Arithmetic::minimum, [](float x, float y) { return std::isnan(x) || std::isnan(y) ? std::numeric_limits<float>::quiet_NaN() : std::min(x, y); }},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(static_cast<int>(o.op));
        for (const float value : {-0.0f, 2.0f, nan}) {
            std::vector<float> rows(a.size()), rowValue(a.size()), valueRow(a.size());
            // A null row pointer selects the float beside it as a broadcast operand. The broadcast
            // is tried on both sides because sub and div depend on the order.
            vm::arithmetic(o.op, a.data(), 0.0f, b.data(), 0.0f, rows.data(), n);
            vm::arithmetic(o.op, a.data(), 0.0f, nullptr, value, rowValue.data(), n);
            vm::arithmetic(o.op, nullptr, value, b.data(), 0.0f, valueRow.data(), n);
            for (std::size_t k = 0; k < a.size(); ++k) {
                EXPECT_TRUE(sameBits(rows[k], o.scalar(a[k], b[k]))) << k;
                EXPECT_TRUE(sameBits(rowValue[k], o.scalar(a[k], value))) << k << " " << value;
                EXPECT_TRUE(sameBits(valueRow[k], o.scalar(value, b[k]))) << k << " " << value;
            }
        }
        // The output overwrites the first operand, so expectations are computed from a, which
        // stays unchanged.
        std::vector<float> inPlace = a;
        vm::arithmetic(o.op, inPlace.data(), 0.0f, b.data(), 0.0f, inPlace.data(), n);
        for (std::size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(sameBits(inPlace[k], o.scalar(a[k], b[k]))) << k;
    }
    std::vector<float> leaky(a.size());
    vm::leakyRelu(a.data(), leaky.data(), n, 0.2f);
    // -0.0 >= 0 is true, so it passes through with its sign. NaN fails the comparison and stays
    // NaN through the multiplication.
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(sameBits(leaky[k], a[k] >= 0 ? a[k] : 0.2f * a[k])) << k;
}

// Channels-first to channels-last and back, with strides wider than the block and sizes
// that leave partial blocks on both axes: every element lands where it belongs, plus the
// added one, or rounded to bfloat16 as toBfloat16 rounds it.
TEST(VectorMath, TransposeMovesEveryElementAndAddsOrRounds) {
    for (const auto& [rows, cols] : {std::pair<std::int64_t, std::int64_t>{8, 8}, {19, 13}, {3, 40}, {64, 5}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        // The paddings differ, 3 and 5, so mixing up the two strides puts elements in the wrong
        // place even for the square 8 × 8 block.
        const std::int64_t fromStride = cols + 3, toStride = rows + 5;
        std::vector<float> from(static_cast<std::size_t>(rows * fromStride)), add(static_cast<std::size_t>(cols * toStride));
        for (std::size_t k = 0; k < from.size(); ++k) from[k] = 0.37f * static_cast<float>(k) - 11.0f + 1e-3f * static_cast<float>(k % 7);
        for (std::size_t k = 0; k < add.size(); ++k) add[k] = 0.5f - 0.01f * static_cast<float>(k);
        // Fills the outputs with markers so that writes into the gaps between rows can be seen
        // afterwards.
        std::vector<float> plain(add.size(), -1.0f), added(add.size(), -1.0f);
        std::vector<std::uint16_t> halves(add.size(), 0xffff);
        vm::transpose(from.data(), fromStride, rows, cols, plain.data(), toStride, nullptr);
        vm::transpose(from.data(), fromStride, rows, cols, added.data(), toStride, add.data());
        // The 16-bit output has its own overload, which takes no tensor to add.
        vm::transpose(from.data(), fromStride, rows, cols, halves.data(), toStride);
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t c = 0; c < cols; ++c) {
                // Row r, column c moves to row c, column r of the destination. For 19 × 13,
                // element (2, 3) goes from 2 * 16 + 3 = 35 to 3 * 24 + 2 = 74. The added values
                // use the destination's layout, so they share this index.
                const auto at = static_cast<std::size_t>(c * toStride + r);
                const float v = from[static_cast<std::size_t>(r * fromStride + c)];
                std::uint16_t rounded = 0;
                vm::toBfloat16(&v, &rounded, 1);
                ASSERT_EQ(plain[at], v) << r << ", " << c;
                ASSERT_EQ(added[at], v + add[at]) << r << ", " << c;
                ASSERT_EQ(halves[at], rounded) << r << ", " << c;
            }
        }
        // The gaps between the rows written stay untouched.
        EXPECT_EQ(plain[static_cast<std::size_t>(rows)], -1.0f);
        EXPECT_EQ(halves[static_cast<std::size_t>(rows)], 0xffff);
    }
}

// Quantized weights widen to exactly what (q − zero) · scale gives in float, so a model's
// float32 results do not move.
TEST(VectorMath, DequantizeIsBitForBitThePlainFormula) {
    std::vector<std::int8_t> signedValues;
    std::vector<std::uint8_t> unsignedValues;
    // The first 256 steps cover each signed byte in order and, because 7 is odd, each unsigned
    // byte once in shuffled order. The three extra steps wrap around and leave a tail.
    for (int v = 0; v < 259; ++v) {
        signedValues.push_back(static_cast<std::int8_t>(v - 128));
        unsignedValues.push_back(static_cast<std::uint8_t>(v * 7));
    }
    std::vector<float> out(signedValues.size());
    vm::dequantize(signedValues.data(), out.data(), static_cast<std::int64_t>(out.size()), 3.0f, 0.0137f);
    // The subtraction comes first and both steps round in float. Expanding it to q * scale - zero
    // * scale would round differently and fail the exact comparison.
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], (static_cast<float>(signedValues[k]) - 3.0f) * 0.0137f) << k;
    vm::dequantize(unsignedValues.data(), out.data(), static_cast<std::int64_t>(out.size()), 128.0f, 0.02f);
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], (static_cast<float>(unsignedValues[k]) - 128.0f) * 0.02f) << k;
}

}  // namespace

namespace {

// Largest difference from the standard library in ulps, over `in`.
std::int64_t worstUlps(const std::vector<float>& in, void (*kernel)(const float*, float*, std::int64_t), float (*reference)(float)) {
    // The kernel gets the whole array in one call, so its block and tail paths both run, while the
    // reference is evaluated one element at a time.
    std::vector<float> out(in.size());
    kernel(in.data(), out.data(), static_cast<std::int64_t>(in.size()));
    std::int64_t worst = 0;
    for (std::size_t k = 0; k < in.size(); ++k) worst = std::max(worst, ulpsApart(out[k], reference(in[k])));
    return worst;
}

// Across their range (odd counts, so tails are covered): sine and cosine near the standard
// library's within the vector path's reach and exactly it beyond; tanh near it everywhere,
// its small arguments included, where a formula through e^2x would cancel.
TEST(VectorMath, SineCosineAndTanhMatchTheStandardLibrary) {
    std::vector<float> angles;
    // A fine sweep covers many periods around zero, and a coarse one then checks that accuracy
    // holds out to about ±8190, where reducing the angle is harder.
    for (double v = -60.0; v < 60.0; v += 0.0123) angles.push_back(static_cast<float>(v));
    for (double v = -8190.0; v < 8190.0; v += 31.7) angles.push_back(static_cast<float>(v));
    // The reference is computed in double and then rounded once to float, so its own error hardly
    // counts towards the 4 ulps.
    EXPECT_LE(worstUlps(angles, vm::sin, [](float v) { return static_cast<float>(std::sin(static_cast<double>(v))); }), 4);
    EXPECT_LE(worstUlps(angles, vm::cos, [](float v) { return static_cast<float>(std::cos(static_cast<double>(v))); }), 4);
    // Near a zero the ulp of the result is tiny: compare by absolute error there.
    std::vector<float> out(angles.size());
    vm::sin(angles.data(), out.data(), static_cast<std::int64_t>(angles.size()));
    for (std::size_t k = 0; k < angles.size(); ++k) EXPECT_NEAR(out[k], std::sin(static_cast<double>(angles[k])), 2e-6) << angles[k];
    // Ordinary angles sit beside very large and non-finite ones, so handling an extreme value must
    // not disturb its neighbours. The 2.0 and 0.5 are held to exact equality as well.
    const std::vector<float> far{1e5f, -3.3e6f, 123456.7f, 8193.0f, 2.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 0.5f};
    std::vector<float> s(far.size()), c(far.size());
    vm::sin(far.data(), s.data(), static_cast<std::int64_t>(far.size()));
    vm::cos(far.data(), c.data(), static_cast<std::int64_t>(far.size()));
    for (std::size_t k = 0; k < far.size(); ++k) {
        if (std::isfinite(far[k])) {
            EXPECT_EQ(s[k], std::sin(far[k])) << far[k];
            EXPECT_EQ(c[k], std::cos(far[k])) << far[k];
        } else {
            EXPECT_TRUE(std::isnan(s[k]) && std::isnan(c[k])) << far[k];
        }
    }

    std::vector<float> x;
    for (double v = -12.0; v < 12.0; v += 0.0071) x.push_back(static_cast<float>(v));
    // For tiny arguments tanh(x) is x itself to float precision. At 1e-30, e^2x rounds to 1 and
    // e^2x - 1 would give 0, losing the value completely. The arguments 40 and -95 must saturate
    // to 1 and -1.
    for (float v : {1e-30f, -1e-7f, 3e-4f, 0.6249f, 0.6251f, -0.625f, 40.0f, -95.0f}) x.push_back(v);
    EXPECT_LE(worstUlps(x, vm::tanh, [](float v) { return static_cast<float>(std::tanh(static_cast<double>(v))); }), 3);
    const std::vector<float> edges{inf, -inf, 0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN()};
    std::vector<float> t(edges.size());
    vm::tanh(edges.data(), t.data(), static_cast<std::int64_t>(edges.size()));
    EXPECT_EQ(t[0], 1.0f);
    EXPECT_EQ(t[1], -1.0f);
    EXPECT_EQ(t[2], 0.0f);
    // Checks the sign bit because -0.0 == 0.0, so an equality check would accept a result that had
    // lost its sign.
    EXPECT_TRUE(std::signbit(t[3]));
    EXPECT_TRUE(std::isnan(t[4]));
}

}  // namespace
