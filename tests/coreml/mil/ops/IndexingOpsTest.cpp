/*
 * Checks slicing, gathering, scattering, one_hot and non_zero on small tensors. Most slice and
 * gather tests describe the expected result as a mapping from output index to input index, which
 * build expands into a full tensor. The scatter tests list their answers outright. These operators
 * only move values or do small whole-number arithmetic, so comparisons are exact.
 */
#include <gtest/gtest.h>

#include "OpHarness.hpp"
#include "coreml/mil/MilError.hpp"

using namespace testsupport;
using coreml::Tensor;

namespace {

RefTensor build(std::vector<std::int64_t> shape, const std::function<double(const std::vector<std::int64_t>&)>& f) {
    RefTensor r{std::move(shape), {}};
    // Values are appended in row-major order. The shape is read from r because the parameter has
    // been moved from, and a zero-sized axis gives a count of 0, so f is not called and the result
    // is empty.
    for (std::int64_t o = 0; o < r.count(); ++o) r.values.push_back(f(unravel(o, r.shape)));
    return r;
}

TEST(IndexingOps, SliceByIndexFollowsPythonSlicing) {
    const auto x = randomFloats({4, 5, 6}, 1);
    const RefTensor rx = toRef(x);
    const struct {
        const char* params;
        std::vector<std::int64_t> shape;
        // Maps an output index to the input index it should read, in input rank even when an axis
        // was squeezed away.
        std::function<std::vector<std::int64_t>(const std::vector<std::int64_t>&)> source;
    } cases[] = {
        {"begin = tensor<int32, [3]>([1, 0, -4]), end = tensor<int32, [3]>([3, 5, -1])", {2, 5, 3},
         [](const auto& i) { return std::vector<std::int64_t>{i[0] + 1, i[1], i[2] + 2}; }},
        {"begin = tensor<int32, [3]>([0, 4, 0]), end = tensor<int32, [3]>([4, 0, 6]), stride = tensor<int32, [3]>([2, -1, 3])", {2, 4, 2},
         [](const auto& i) { return std::vector<std::int64_t>{2 * i[0], 4 - i[1], 3 * i[2]}; }},
        {"begin = tensor<int32, [3]>([9, 2, 0]), end = tensor<int32, [3]>([0, 3, 0]), begin_mask = tensor<bool, [3]>([true, false, false]), end_mask = tensor<bool, [3]>([true, false, true]), stride = tensor<int32, [3]>([-1, 1, 1])", {4, 1, 6},
         [](const auto& i) { return std::vector<std::int64_t>{3 - i[0], 2, i[2]}; }},
        {"begin = tensor<int32, [3]>([-1, 0, 0]), end = tensor<int32, [3]>([0, 5, 6]), squeeze_mask = tensor<bool, [3]>([true, false, false])", {5, 6},
         [](const auto& i) { return std::vector<std::int64_t>{3, i[0], i[1]}; }},
        {"begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([100, -100, 6])", {4, 0, 6},
         [](const auto& i) { return i; }},
    };
    // Negative bounds count from the end: -4 to -1 on six columns is 2 to 5. A masked begin with
    // stride -1 starts at the last row, ignoring the 9, and a masked end lets it include row 0. A
    // squeezed axis uses only its begin. Bounds of 100 and -100 are clipped to the axis, so 0 to
    // -100 is empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto z = runOp({{"x", x}}, std::string("tensor<fp32, [?]> z = slice_by_index(") + c.params + ", x = x)[name = string(\"z\")];");
        expectClose(z, build(c.shape, [&](const auto& i) { return rx.at(c.source(i)); }), 0);
    }
    // A size of -1 takes the rest of the axis, and begin -2 on six columns is column 4.
    const auto s = runOp({{"x", x}}, "tensor<fp32, [2, 5, 2]> z = slice_by_size(begin = tensor<int32, [3]>([1, 0, -2]), size = tensor<int32, [3]>([2, -1, 2]), x = x)[name = string(\"z\")];");
    expectClose(s, build({2, 5, 2}, [&](const auto& i) { return rx.at({i[0] + 1, i[1], i[2] + 4}); }), 0);
    const auto u = runOp({{"x", x}, {"u", randomFloats({1, 5, 6}, 9)}}, "tensor<fp32, [4, 5, 6]> z = slice_update(begin = tensor<int32, [3]>([2, 0, 0]), end = tensor<int32, [3]>([3, 5, 6]), update = u, x = x)[name = string(\"z\")];");
    EXPECT_EQ(u.f()[0], x.f()[0]);
    // A block of the first axis holds 5 * 6 = 30 values, so this is element 7 of the replaced
    // block 2. The update is generated again from the same seed to get the same numbers.
    EXPECT_EQ(u.f()[2 * 30 + 7], randomFloats({1, 5, 6}, 9).f()[7]);
}

TEST(IndexingOps, GatherFamiliesWithNegativeIndicesAndBatchDims) {
    const auto x = randomFloats({3, 4, 2}, 2);
    const RefTensor rx = toRef(x);
    const auto idx = Tensor::fromInts({2, 2}, std::vector<std::int32_t>{0, -1, 2, 1});
    const auto g = runOp({{"x", x}, {"i", idx}}, "tensor<fp32, [3, 2, 2, 2]> z = gather(axis = int32(1), indices = i, x = x)[name = string(\"z\")];");
    // The indices with -1 resolved to 3, the last position on an axis of four. Their 2 by 2 shape
    // replaces that axis in the output.
    const int iv[] = {0, 3, 2, 1};
    expectClose(g, build({3, 2, 2, 2}, [&](const auto& i) { return rx.at({i[0], iv[i[1] * 2 + i[2]], i[3]}); }), 0);
    const auto bidx = Tensor::fromInts({3, 2}, std::vector<std::int32_t>{0, 3, 1, 1, 2, 0});
    const auto gb = runOp({{"x", x}, {"i", bidx}}, "tensor<fp32, [3, 2, 2]> z = gather(axis = int32(1), batch_dims = int32(1), indices = i, x = x)[name = string(\"z\")];");
    // With one batch dimension, row i[0] of the indices applies only to block i[0] of x, so the
    // first axis appears once in the result.
    expectClose(gb, build({3, 2, 2}, [&](const auto& i) { return rx.at({i[0], bidx.i()[i[0] * 2 + i[1]], i[2]}); }), 0);
    const auto aidx = randomInts({3, 1, 2}, 3, 0, 3);
    const auto ga = runOp({{"x", x}, {"i", aidx}}, "tensor<fp32, [3, 1, 2]> z = gather_along_axis(axis = int32(-2), indices = i, x = x)[name = string(\"z\")];");
    // Axis -2 is axis 1 here. The indices have the rank of x, and their other axes are matched
    // position by position, so the two columns can pick different rows.
    expectClose(ga, build({3, 1, 2}, [&](const auto& i) { return rx.at({i[0], aidx.i()[i[0] * 2 + i[2]], i[2]}); }), 0);
    const auto nd = Tensor::fromInts({2, 2}, std::vector<std::int32_t>{2, 3, 0, 1});
    const auto gn = runOp({{"x", x}, {"i", nd}}, "tensor<fp32, [2, 2]> z = gather_nd(indices = i, x = x)[name = string(\"z\")];");
    // Each index row is a coordinate on the first two axes, (2, 3) and then (0, 1); the last axis
    // of x is copied whole.
    expectClose(gn, build({2, 2}, [&](const auto& i) { return rx.at({nd.i()[i[0] * 2], nd.i()[i[0] * 2 + 1], i[1]}); }), 0);
    // The axis has four entries, so 4 is the first invalid index and must throw, not clamp or
    // wrap.
    EXPECT_THROW(runOp({{"x", x}, {"i", Tensor::fromInts({1}, std::vector<std::int32_t>{4})}}, "tensor<fp32, [3, 1, 2]> z = gather(axis = int32(1), indices = i, x = x)[name = string(\"z\")];"), coreml::MilError);
}

TEST(IndexingOps, ScattersCombineInIndexOrder) {
    const auto data = Tensor::fromFloats({3, 2}, std::vector<float>{1, 2, 3, 4, 5, 6});
    const auto upd = Tensor::fromFloats({2, 2}, std::vector<float>{10, 20, 30, 40});
    // Both updates hit row 2, which shows how duplicates combine. For its first value 5, add gives
    // 5 + 10 + 30 = 45, mul gives 5 * 10 * 30 = 1500, and update keeps the later 30.
    const auto idx = Tensor::fromInts({2}, std::vector<std::int32_t>{2, 2});
    const struct {
        const char* mode;
        std::vector<double> expected;
    } cases[] = {
        {"update", {1, 2, 3, 4, 30, 40}},
        {"add", {1, 2, 3, 4, 45, 66}},
        {"max", {1, 2, 3, 4, 30, 40}},
        {"mul", {1, 2, 3, 4, 1500, 4800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto z = runOp({{"d", data}, {"u", upd}, {"i", idx}}, std::string("tensor<fp32, [3, 2]> z = scatter(axis = int32(0), data = d, indices = i, mode = string(\"") + c.mode + "\"), updates = u)[name = string(\"z\")];");
        expectClose(z, RefTensor{{3, 2}, c.expected}, 0);
    }
    const auto aidx = Tensor::fromInts({3, 1}, std::vector<std::int32_t>{1, 0, 1});
    const auto aupd = Tensor::fromFloats({3, 1}, std::vector<float>{-1, -2, -3});
    const auto sa = runOp({{"d", data}, {"u", aupd}, {"i", aidx}}, "tensor<fp32, [3, 2]> z = scatter_along_axis(axis = int32(1), data = d, indices = i, mode = string(\"update\"), updates = u)[name = string(\"z\")];");
    // Each row writes one column: row 0 column 1, row 1 column 0, row 2 column 1.
    expectClose(sa, RefTensor{{3, 2}, {1, -1, -2, 4, 5, -3}}, 0);
    const auto ndi = Tensor::fromInts({2, 2}, std::vector<std::int32_t>{0, 1, 2, 0});
    const auto ndu = Tensor::fromFloats({2}, std::vector<float>{100, 200});
    const auto sn = runOp({{"d", data}, {"u", ndu}, {"i", ndi}}, "tensor<fp32, [3, 2]> z = scatter_nd(data = d, indices = i, mode = string(\"add\"), updates = u)[name = string(\"z\")];");
    // The index rows address single elements: (0, 1) goes from 2 to 102 and (2, 0) from 5 to 205.
    expectClose(sn, RefTensor{{3, 2}, {1, 102, 3, 4, 205, 6}}, 0);
}

TEST(IndexingOps, OneHotAndNonZero) {
    const auto idx = Tensor::fromInts({3}, std::vector<std::int32_t>{0, 2, 5});
    const auto oh = runOp({{"i", idx}}, "tensor<fp32, [3, 3]> z = one_hot(axis = int32(-1), indices = i, off_value = fp32(0), on_value = fp32(1), one_hot_vector_size = int32(3))[name = string(\"z\")];");
    // Index 5 lies outside the vector of three and gives a row of off values, not an error as in
    // gather.
    expectClose(oh, RefTensor{{3, 3}, {1, 0, 0, 0, 0, 1, 0, 0, 0}}, 0);
    const auto nz = runOp({{"x", Tensor::fromFloats({2, 2}, std::vector<float>{0, 3, -1, 0})}}, "tensor<int32, [?, 2]> z = non_zero(x = x)[name = string(\"z\")];");
    // One row of coordinates per nonzero element, in row-major order: 3 is at (0, 1) and -1 at (1,
    // 0). The row count depends on the data, so the program declares it as unknown.
    expectClose(nz, RefTensor{{2, 2}, {0, 1, 1, 0}}, 0);
}

}  // namespace
