/*
 * Tests layer, batch, instance, L2 and local response normalisation against formulas evaluated in
 * double. Layer and instance norm share one reference that groups elements by the axes they are
 * normalised over; the others compute their expected values in place. Epsilon and the other
 * parameters are written into the program text, so a number changed there must be changed in the
 * reference too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "OpHarness.hpp"

using namespace testsupport;

namespace {

// (x − mean) / sqrt(var + eps) · gamma + beta over the axes in `axes`; gamma/beta indexed by
// the normalised coordinates (`perChannel`: by axis 1 instead).
RefTensor refNormalize(const RefTensor& x, const std::set<int>& axes, double eps, const RefTensor* gamma, const RefTensor* beta, bool perChannel) {
    RefTensor r = x;
    // Elements that share a mean and variance get the same key, their index with the normalised
    // axes set to 0. For shape {3, 4, 5} and axes {0, 2}, element {2, 1, 4} has key {0, 1, 0}, and
    // there are four groups of 15 elements.
    std::map<std::vector<std::int64_t>, std::vector<std::int64_t>> groups;
    for (std::int64_t k = 0; k < x.count(); ++k) {
        auto key = unravel(k, x.shape);
        for (int a : axes) key[static_cast<std::size_t>(a)] = 0;
        groups[key].push_back(k);
    }
    for (const auto& [key, members] : groups) {
        double mean = 0, var = 0;
        for (auto k : members) mean += x.values[static_cast<std::size_t>(k)];
        mean /= static_cast<double>(members.size());
        for (auto k : members) var += std::pow(x.values[static_cast<std::size_t>(k)] - mean, 2);
        // Divides by the full count, not the count less one.
        var /= static_cast<double>(members.size());
        for (auto k : members) {
            const auto idx = unravel(k, x.shape);
            std::int64_t p = 0;
            if (perChannel) {
                p = idx[1];
            } else {
                // Flattens the normalised coordinates in row-major order. The set yields its axes
                // in ascending order, which must match the axis order of gamma's shape: for axes
                // {0, 2} and gamma {3, 5}, element {2, 1, 4} uses entry 2 * 5 + 4 = 14.
                for (int a : axes) p = p * x.shape[static_cast<std::size_t>(a)] + idx[static_cast<std::size_t>(a)];
            }
            // A null gamma counts as 1 and a null beta as 0.
            const double g = gamma ? gamma->values[static_cast<std::size_t>(p)] : 1, b = beta ? beta->values[static_cast<std::size_t>(p)] : 0;
            r.values[static_cast<std::size_t>(k)] = (x.values[static_cast<std::size_t>(k)] - mean) / std::sqrt(var + eps) * g + b;
        }
    }
    return r;
}

// Each case gives the axes twice, as program text and as the set for the reference, where -1 has
// to be written as 2 because the set is used directly as an index. The shape of gamma and beta
// holds the sizes of just those axes.
TEST(NormalizationOps, LayerNormOverTrailingAndInnerAxes) {
    const struct {
        const char* axes;
        std::set<int> set;
        coreml::Dims gammaShape;
    } cases[] = {{"[-1]", {2}, {5}}, {"[1, 2]", {1, 2}, {4, 5}}, {"[1]", {1}, {4}}, {"[0, 2]", {0, 2}, {3, 5}}};
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.axes);
        const auto x = randomFloats({3, 4, 5}, seed++);
        const auto g = randomFloats(c.gammaShape, seed++, 0.5, 1.5);
        const auto b = randomFloats(c.gammaShape, seed++);
        const auto z = runOp({{"x", x}, {"g", g}, {"b", b}}, std::string("tensor<fp32, [3, 4, 5]> z = layer_norm(axes = tensor<int32, [?]>(") + c.axes + "), beta = b, epsilon = fp32(0x1p-10), gamma = g, x = x)[name = string(\"z\")];");
        const RefTensor rg = toRef(g), rb = toRef(b);
        // The epsilon 0x1p-10 is a power of two, so the float32 program and the double reference
        // use exactly the same value.
        expectClose(z, refNormalize(toRef(x), c.set, std::ldexp(1, -10), &rg, &rb, false), 1e-4);
    }
}

// The same {2, 3, 4, 2} input goes through three operations that differ in where their statistics
// come from: batch norm is handed a mean and variance per channel, instance norm takes them from
// the 8 values of each channel of each batch entry, and L2 norm divides by the root of a sum of
// squares.
TEST(NormalizationOps, BatchInstanceAndL2Norms) {
    const auto x = randomFloats({2, 3, 4, 2}, 20);
    const auto mean = randomFloats({3}, 21), var = randomFloats({3}, 22, 0.5, 2), gamma = randomFloats({3}, 23), beta = randomFloats({3}, 24);
    const auto bn = runOp({{"x", x}, {"m", mean}, {"v", var}, {"g", gamma}, {"b", beta}}, "tensor<fp32, [2, 3, 4, 2]> z = batch_norm(beta = b, epsilon = fp32(0.001), gamma = g, mean = m, variance = v, x = x)[name = string(\"z\")];");
    RefTensor e = toRef(x);
    for (std::int64_t k = 0; k < e.count(); ++k) {
        const auto c = static_cast<std::size_t>(unravel(k, e.shape)[1]);
        // Can be overwritten in place because each result depends on its own element and on the
        // inputs for channel c only.
        double& v = e.values[static_cast<std::size_t>(k)];
        v = (v - mean.f()[c]) / std::sqrt(var.f()[c] + 0.001) * gamma.f()[c] + beta.f()[c];
    }
    expectClose(bn, e, 1e-5);
    const auto in = runOp({{"x", x}, {"g", gamma}, {"b", beta}}, "tensor<fp32, [2, 3, 4, 2]> z = instance_norm(beta = b, epsilon = fp32(0.00001), gamma = g, x = x)[name = string(\"z\")];");
    const RefTensor rg = toRef(gamma), rb = toRef(beta);
    expectClose(in, refNormalize(toRef(x), {2, 3}, 1e-5, &rg, &rb, true), 1e-4);
    const auto l2 = runOp({{"x", x}}, "tensor<fp32, [2, 3, 4, 2]> z = l2_norm(epsilon = fp32(0.000001), x = x)[name = string(\"z\")];");
    RefTensor l = toRef(x);
    // One norm covers all axes but the first, 3 * 4 * 2 = 24 values. The sum must be complete
    // before the first value is divided, and epsilon is added under the root.
    for (int n = 0; n < 2; ++n) {
        double s = 0;
        for (int k = 0; k < 24; ++k) s += l.values[static_cast<std::size_t>(n * 24 + k)] * l.values[static_cast<std::size_t>(n * 24 + k)];
        for (int k = 0; k < 24; ++k) l.values[static_cast<std::size_t>(n * 24 + k)] /= std::sqrt(s + 1e-6);
    }
    expectClose(l2, l, 1e-5);
}

// The sizes cover a window of one channel, an odd one, an even one, and one wider than the 6
// channels, which is cut off at both ends.
TEST(NormalizationOps, LocalResponseNormSumsSquaresOverAChannelWindow) {
    const auto x = randomFloats({2, 6, 3}, 30);
    const RefTensor rx = toRef(x);
    // Even windows take size/2 channels before and (size − 1)/2 after the centre.
    const struct {
        std::int64_t size;
        double alpha, beta, k;
    } cases[] = {{1, 1e-4, 0.75, 1.0}, {3, 0.5, 0.75, 2.0}, {4, 0.3, 0.5, 1.0}, {8, 1.0, 1.25, 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char params[200];
        // The %a format writes the doubles as hexadecimal floats, so no digits are lost in the
        // program text.
        std::snprintf(params, sizeof params, "alpha = fp32(%a), beta = fp32(%a), k = fp32(%a), size = int32(%lld)", c.alpha, c.beta, c.k,
                      static_cast<long long>(c.size));
        const auto z = runOp({{"x", x}}, std::string("tensor<fp32, [2, 6, 3]> z = local_response_norm(") + params + ", x = x)[name = string(\"z\")];");
        RefTensor e{rx.shape, {}};
        for (std::int64_t o = 0; o < rx.count(); ++o) {
            const auto i = unravel(o, rx.shape);
            double sum = 0;
            // For size 4 and channel 2 the window is channels 0 to 3: two before, one after.
            for (std::int64_t ch = i[1] - c.size / 2; ch <= i[1] + (c.size - 1) / 2; ++ch) {
                if (ch >= 0 && ch < 6) sum += std::pow(rx.at({i[0], ch, i[2]}), 2);
            }
            // Alpha is divided by the nominal window size even where the window was cut off at an
            // edge.
            e.values.push_back(rx.values[static_cast<std::size_t>(o)] / std::pow(c.k + c.alpha / double(c.size) * sum, c.beta));
        }
        expectClose(z, e, 1e-5);
    }
}

}  // namespace
