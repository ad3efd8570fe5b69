/*
 * Compares reductions, arg reductions, softmax, cumulative sums and sorting operations with
 * references computed in double or written out by hand. For the plain reductions, refReduce
 * gathers the input values behind each output entry into a group and folds it with a function from
 * referenceReductions. Two tests share that table: one sweeps all its entries over small tensors,
 * the other picks some by name for large ones. The remaining tests use small inputs with ties or
 * extreme values, where the expected order or scaling matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "OpHarness.hpp"

using namespace testsupport;
using coreml::Dims;

namespace {

// Reduces `x` over `axes` (all when empty) with a fold over the group's values.
RefTensor refReduce(const RefTensor& x, std::set<int> axes, bool keep, const std::function<double(const std::vector<double>&)>& f) {
    const int r = static_cast<int>(x.shape.size());
    if (axes.empty()) {
        for (int k = 0; k < r; ++k) axes.insert(k);
    }
    RefTensor out;
    // Keeps the rank of x with 1 on the reduced axes, so the group number comes out the same
    // whether or not the result keeps them. For x of [2, 3, 4] reduced over axis 1, full is [2, 1,
    // 4] and index [1, 2, 3] becomes [1, 0, 3], group 1 * 4 + 3 = 7.
    std::vector<std::int64_t> full;
    for (int k = 0; k < r; ++k) {
        const bool red = axes.count(k) != 0;
        full.push_back(red ? 1 : x.shape[static_cast<std::size_t>(k)]);
        if (!red) out.shape.push_back(x.shape[static_cast<std::size_t>(k)]);
        else if (keep) out.shape.push_back(1);
    }
    // Reducing all axes without keeping them leaves an empty shape, which has to count as one
    // group.
    std::vector<std::vector<double>> groups(static_cast<std::size_t>(out.count()));
    for (std::int64_t k = 0; k < x.count(); ++k) {
        auto idx = unravel(k, x.shape);
        for (int a : axes) idx[static_cast<std::size_t>(a)] = 0;
        groups[static_cast<std::size_t>(ravel(idx, full))].push_back(x.values[static_cast<std::size_t>(k)]);
    }
    // The groups are already in row-major order of the output, so appending puts each result in
    // its place.
    for (const auto& g : groups) out.values.push_back(f(g));
    return out;
}

// Each reduction computed in double over one group of values.
using Group = const std::vector<double>&;
// f is a plain function pointer, so the lambdas in the table cannot capture anything.
struct ReferenceReduction {
    const char* op;
    double (*f)(Group);
};
// The maximum and minimum entries dereference the found iterator at once and the mean divides by
// the size, so a group must not be empty.
const ReferenceReduction referenceReductions[] = {
    {"reduce_sum", [](Group g) { double s = 0; for (double v : g) s += v; return s; }},
    {"reduce_mean", [](Group g) { double s = 0; for (double v : g) s += v; return s / static_cast<double>(g.size()); }},
    {"reduce_prod", [](Group g) { double s = 1; for (double v : g) s *= v; return s; }},
    {"reduce_max", [](Group g) { return *std::max_element(g.begin(), g.end()); }},
    {"reduce_min", [](Group g) { return *std::min_element(g.begin(), g.end()); }},
    {"reduce_l1_norm", [](Group g) { double s = 0; for (double v : g) s += std::fabs(v); return s; }},
    {"reduce_l2_norm", [](Group g) { double s = 0; for (double v : g) s += v * v; return std::sqrt(s); }},
    {"reduce_sum_square", [](Group g) { double s = 0; for (double v : g) s += v * v; return s; }},
    {"reduce_log_sum", [](Group g) { double s = 0; for (double v : g) s += std::fabs(v); return std::log(s); }},
    {"reduce_log_sum_exp", [](Group g) { double s = 0; for (double v : g) s += std::exp(v); return std::log(s); }},
};

TEST(ReductionOps, ReductionsOverAxesWithAndWithoutKeepDims) {
    const auto& ops = referenceReductions;
    // set repeats the axes as non-negative positions, because refReduce indexes with them: [-1] is
    // axis 2 at rank 3. An empty string leaves the parameter out of the program, and the empty set
    // then means all axes.
    const struct {
        const char* axes;
        std::set<int> set;
    } axisCases[] = {{"[1]", {1}}, {"[-1]", {2}}, {"[0, 2]", {0, 2}}, {"", {}}};
    unsigned seed = 1;
    for (const auto& op : ops) {
        for (const auto& ac : axisCases) {
            for (const bool keep : {false, true}) {
                SCOPED_TRACE(std::string(op.op) + " axes " + ac.axes + (keep ? " keep" : ""));
                auto x = randomFloats({2, 3, 4}, seed++, -1.5, 1.5);
                // A signed sum could be negative and have no logarithm. Non-negative input also
                // makes the absolute value in the reference entry change nothing.
                if (std::string(op.op) == "reduce_log_sum") {
                    for (std::int64_t k = 0; k < x.count(); ++k) x.f()[k] = std::fabs(x.f()[k]);
                }
                const std::string axes = *ac.axes ? std::string("axes = tensor<int32, [?]>(") + ac.axes + "), " : "";
                const auto z = runOp({{"x", x}}, std::string("tensor<fp32, [?]> z = ") + op.op + "(" + axes + "keep_dims = bool(" + (keep ? "true" : "false") + "), x = x)[name = string(\"z\")];");
                expectClose(z, refReduce(toRef(x), ac.set, keep, op.f), 1e-5);
            }
        }
    }
}

// Tensors large enough that their outputs are split over the pool: reduced axes at the end,
// in the middle, or two side by side; a NaN wins a maximum and a minimum.
TEST(ReductionOps, LargeReductionsOverAdjacentAxes) {
    std::vector<ReferenceReduction> ops;
    for (const auto& r : referenceReductions) {
        // The names are string views so that == compares characters; two plain char pointers would
        // be compared by address.
        for (const std::string_view name : {"reduce_sum", "reduce_mean", "reduce_max", "reduce_l2_norm"}) {
            if (name == r.op) ops.push_back(r);
        }
    }
    const struct {
        const char* axes;
        std::set<int> set;
    } axisCases[] = {{"[2]", {2}}, {"[1]", {1}}, {"[1, 2]", {1, 2}}};
    unsigned seed = 60;
    for (const auto& op : ops) {
        for (const auto& ac : axisCases) {
            SCOPED_TRACE(std::string(op.op) + " axes " + ac.axes);
            const auto x = randomFloats({6, 300, 40}, seed++, -1.5, 1.5);
            const auto z = runOp({{"x", x}}, std::string("tensor<fp32, [?]> z = ") + op.op + "(axes = tensor<int32, [?]>(" + ac.axes +
                                                 "), keep_dims = bool(true), x = x)[name = string(\"z\")];");
            expectClose(z, refReduce(toRef(x), ac.set, true, op.f), 1e-5);
        }
    }
    auto x = randomFloats({4, 64, 300}, 70, -1.0, 1.0);
    // Flat position 38405 is index [2, 0, 5], so the NaN belongs to output 2 alone.
    x.f()[2 * 64 * 300 + 5] = std::nanf("");
    for (const char* op : {"reduce_max", "reduce_min"}) {
        SCOPED_TRACE(op);
        const auto z = runOp({{"x", x}}, std::string("tensor<fp32, [?]> z = ") + op + "(axes = tensor<int32, [2]>([1, 2]), x = x)[name = string(\"z\")];");
        // Tests both directions at once: entry 2 must be NaN, and the NaN must not spread to the
        // other three.
        for (std::int64_t k = 0; k < 4; ++k) EXPECT_EQ(std::isnan(z.f()[k]), k == 2) << k;
    }
}

TEST(ReductionOps, ArgReductionsReturnTheFirstExtremeAsInt32) {
    // Row 0 has its maximum 5 at positions 1 and 2, and the earlier one must win. Along axis 0 the
    // second row is smaller in each column, which gives four ones for the minimum.
    const auto x = coreml::Tensor::fromFloats({2, 4}, std::vector<float>{1, 5, 5, 0, -1, -3, 2, -3});
    const auto mx = runOp({{"x", x}}, "tensor<int32, [2]> z = reduce_argmax(axis = int32(-1), keep_dims = bool(false), x = x)[name = string(\"z\")];");
    EXPECT_EQ(mx.dtype(), coreml::DType::int32);
    expectClose(mx, RefTensor{{2}, {1, 2}}, 0);
    const auto mn = runOp({{"x", x}}, "tensor<int32, [1, 4]> z = reduce_argmin(axis = int32(0), keep_dims = bool(true), x = x)[name = string(\"z\")];");
    expectClose(mn, RefTensor{{1, 4}, {1, 1, 1, 1}}, 0);
}

TEST(ReductionOps, SoftmaxAlongAnyAxisIsStable) {
    for (const int axis : {-1, 0, 1}) {
        SCOPED_TRACE(axis);
        // Adding 1 keeps the seed non-negative for axis -1 before the cast to unsigned.
        auto x = randomFloats({3, 4, 5}, 30 + static_cast<unsigned>(axis + 1), -5, 5);
        x.f()[0] = 1000.0f;  // would overflow without subtracting the maximum
        const auto z = runOp({{"x", x}}, "tensor<fp32, [3, 4, 5]> z = softmax(axis = int32(" + std::to_string(axis) + "), x = x)[name = string(\"z\")];");
        const RefTensor rx = toRef(x);
        const int a = axis < 0 ? axis + 3 : axis;
        RefTensor e = rx;
        // Recomputes the maximum and the sum for each element over the line through it along axis
        // a. Only that coordinate of idx changes, so the others keep pointing at the element's own
        // line.
        for (std::int64_t k = 0; k < rx.count(); ++k) {
            auto idx = unravel(k, rx.shape);
            double m = -INFINITY, s = 0;
            for (std::int64_t j = 0; j < rx.shape[static_cast<std::size_t>(a)]; ++j) {
                idx[static_cast<std::size_t>(a)] = j;
                m = std::max(m, rx.at(idx));
            }
            for (std::int64_t j = 0; j < rx.shape[static_cast<std::size_t>(a)]; ++j) {
                idx[static_cast<std::size_t>(a)] = j;
                // With m subtracted the largest exponent is 0, so s is at least 1. Without it,
                // exp(1000) would overflow even in double.
                s += std::exp(rx.at(idx) - m);
            }
            e.values[static_cast<std::size_t>(k)] = std::exp(rx.values[static_cast<std::size_t>(k)] - m) / s;
        }
        expectClose(z, e, 1e-5);
    }
}

TEST(ReductionOps, CumsumModes) {
    const auto x = coreml::Tensor::fromFloats({2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6});
    // Exclusive leaves out the element itself, so 1 2 3 gives 0 1 3; reverse sums from the end and
    // gives 6 5 3. With both along axis 0, the top row receives the row below it and the bottom
    // row has nothing left to add.
    const struct {
        const char* params;
        std::vector<double> expected;
    } cases[] = {
        {"axis = int32(1)", {1, 3, 6, 4, 9, 15}},
        {"axis = int32(-1), exclusive = bool(true)", {0, 1, 3, 0, 4, 9}},
        {"axis = int32(1), reverse = bool(true)", {6, 5, 3, 15, 11, 6}},
        {"axis = int32(0), exclusive = bool(true), reverse = bool(true)", {4, 5, 6, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto z = runOp({{"x", x}}, std::string("tensor<fp32, [2, 3]> z = cumsum(") + c.params + ", x = x)[name = string(\"z\")];");
        expectClose(z, RefTensor{{2, 3}, c.expected}, 0);
    }
}

TEST(ReductionOps, TopkAndArgsortOrderAndBreakTiesByIndex) {
    const auto x = coreml::Tensor::fromFloats({2, 5}, std::vector<float>{3, 1, 3, 7, 0, -1, -1, 2, 9, 2});
    const auto out = runProgram({{"x", x}}, "tensor<fp32, [2, 3]> v, tensor<int32, [2, 3]> i = topk(axis = int32(-1), k = int32(3), x = x)[name = string(\"t\")];", {"v", "i"});
    // Row 0 is 3 1 3 7 0: after the 7 at index 3 come the two 3s, index 0 before index 2.
    expectClose(out.at("v"), RefTensor{{2, 3}, {7, 3, 3, 9, 2, 2}}, 0);
    expectClose(out.at("i"), RefTensor{{2, 3}, {3, 0, 2, 3, 2, 4}}, 0);
    // With k = 1 in ascending order along axis 0, the result is the minimum of each column.
    const auto asc = runProgram({{"x", x}}, "tensor<fp32, [1, 5]> v, tensor<int32, [1, 5]> i = topk(ascending = bool(true), axis = int32(0), k = int32(1), x = x)[name = string(\"t\")];", {"v", "i"});
    expectClose(asc.at("v"), RefTensor{{1, 5}, {-1, -1, 2, 7, 0}}, 0);
    const auto order = runOp({{"x", x}}, "tensor<int32, [2, 5]> z = argsort(axis = int32(-1), x = x)[name = string(\"z\")];");
    expectClose(order, RefTensor{{2, 5}, {3, 0, 2, 1, 4, 3, 2, 4, 0, 1}}, 0);
    // Ties keep the lower index first here too, so this is not the descending order read backward:
    // row 0 gives 4 1 0 2 3, while the reversal would give 4 1 2 0 3.
    const auto up = runOp({{"x", x}}, "tensor<int32, [2, 5]> z = argsort(ascending = bool(true), axis = int32(1), x = x)[name = string(\"z\")];");
    expectClose(up, RefTensor{{2, 5}, {4, 1, 0, 2, 3, 0, 1, 2, 4, 3}}, 0);
}

}  // namespace
