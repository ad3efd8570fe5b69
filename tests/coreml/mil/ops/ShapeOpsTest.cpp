/*
 * Runs small MIL programs that reshape, permute, slice, join, split, pad or create tensors, and
 * compares the results with expectations worked out by index arithmetic. A typical test makes a
 * seeded input, takes a RefTensor from it, passes the program text to runOp or runProgram and
 * hands the output to expectClose. Where values move, refGather builds the expectation from a
 * lambda that names the input element for an output index, so it does not depend on how the
 * operation copies memory. Tolerances are 0 except for the float range, since moving a value must
 * not change it. The tests share no state.
 */
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "OpHarness.hpp"
#include "coreml/mil/MilError.hpp"
#include "support/ThrowsKind.hpp"

using namespace testsupport;
using coreml::Dims;
using coreml::Tensor;

namespace {

// Gives each element its own flat row-major index as its value, so expected results can be written
// as literals: in shape {2, 6} the second row holds 6 to 11.
Tensor iota(const Dims& shape) {
    Tensor t(coreml::DType::float32, shape);
    for (std::int64_t k = 0; k < t.count(); ++k) t.f()[k] = static_cast<float>(k);
    return t;
}

// Builds the expected tensor by mapping each output index to an input index (or a fill value).
RefTensor refGather(const RefTensor& x, std::vector<std::int64_t> shape,
                    const std::function<double(const std::vector<std::int64_t>&)>& valueAt) {
    // The values start empty, so the loop below takes its length from the shape alone. Output
    // positions are visited in row-major order, which lets push_back put each value at its flat
    // index o.
    RefTensor r{std::move(shape), {}};
    for (std::int64_t o = 0; o < r.count(); ++o) r.values.push_back(valueAt(unravel(o, r.shape)));
    (void)x;
    return r;
}

// None of these operations may move data, so each case expects the input's 12 values in their
// original order and only the shape differs.
TEST(ShapeOps, ReshapeSqueezeExpandAndFlattenKeepRowMajorOrder) {
    const auto x = randomFloats({2, 1, 6}, 1);
    const RefTensor rx = toRef(x);
    // A -1 takes what is left: [3, -1, 2] gives 12 / 6 = 2. A 0 copies an input size;
    // right-aligned, the four entries of [0, 0, 3, 2] meet sizes 2, 1, 6 from the second entry on,
    // so the second becomes 2 and the first 1. The expand_dims axes count in the output: 0 and -1
    // are positions 0 and 4 of rank 5. flatten2d multiplies the sizes before the axis and those
    // from it on, so -3, which is axis 0, leaves an empty product of 1 in front.
    const struct {
        const char* statement;
        std::vector<std::int64_t> shape;
        const char* opset;
    } cases[] = {
        {"reshape(shape = tensor<int32, [3]>([3, -1, 2]), x = x)", {3, 2, 2}, "ios17"},
        {"reshape(shape = tensor<int32, [3]>([0, -1, 3]), x = x)", {2, 2, 3}, "ios16"},
        {"reshape(shape = tensor<int32, [4]>([0, 0, 3, 2]), x = x)", {1, 2, 3, 2}, "ios17"},  // zeros right-aligned
        {"squeeze(x = x)", {2, 6}, "ios17"},
        {"squeeze(axes = tensor<int32, [2]>([1, 2]), x = x)", {2, 6}, "ios17"},  // size-6 axis ignored
        {"expand_dims(axes = tensor<int32, [2]>([0, -1]), x = x)", {1, 2, 1, 6, 1}, "ios17"},
        {"flatten2d(axis = int32(2), x = x)", {2, 6}, "ios17"},
        {"flatten2d(axis = int32(-3), x = x)", {1, 12}, "ios17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        // The same declared type is used for each case, whatever the rank of the result, so the
        // shape is really checked by the comparison with c.shape below.
        const auto z = runOp({{"x", x}}, std::string("tensor<fp32, [?]> z = ") + c.statement + "[name = string(\"z\")];", c.opset);
        expectClose(z, RefTensor{c.shape, rx.values}, 0);
    }
    // Twelve values cannot fill a shape of five, and there is no -1 to absorb the difference, so
    // the reshape has to throw.
    EXPECT_THROW(runOp({{"x", x}}, "tensor<fp32, [5]> z = reshape(shape = tensor<int32, [1]>([5]), x = x)[name = string(\"z\")];"), coreml::MilError);
}

TEST(ShapeOps, TransposeAndReverse) {
    const auto x = randomFloats({2, 3, 4}, 2);
    const RefTensor rx = toRef(x);
    // The -2 counts from the end of rank 3 and means axis 1, so the permutation is [2, 0, 1] and
    // sizes 2, 3, 4 become 4, 2, 3.
    const auto t = runOp({{"x", x}}, "tensor<fp32, [4, 2, 3]> z = transpose(perm = tensor<int32, [3]>([2, 0, -2]), x = x)[name = string(\"z\")];");
    // Output axis 0 walks input axis 2, output axis 1 walks input axis 0 and output axis 2 walks
    // input axis 1, hence the order i[1], i[2], i[0].
    expectClose(t, refGather(rx, {4, 2, 3}, [&](const auto& i) { return rx.at({i[1], i[2], i[0]}); }), 0);
    // Reversing an axis of size d maps index i to d - 1 - i. Axes 0 and -1 have sizes 2 and 4,
    // which gives 1 - i[0] and 3 - i[2]; the middle axis stays as it is.
    const auto r = runOp({{"x", x}}, "tensor<fp32, [2, 3, 4]> z = reverse(axes = tensor<int32, [2]>([0, -1]), x = x)[name = string(\"z\")];");
    expectClose(r, refGather(rx, {2, 3, 4}, [&](const auto& i) { return rx.at({1 - i[0], i[1], 3 - i[2]}); }), 0);
}

// Permutations and slices of a tensor larger than the tiles the copies work in, with sizes
// that leave partial tiles: every element lands where the plain index formula puts it.
TEST(ShapeOps, LargeTransposesAndSlicesMoveEveryElement) {
    const auto x = randomFloats({3, 37, 21}, 9);
    const RefTensor rx = toRef(x);
    // The permutation appears twice, as program text for the operation and as numbers for the
    // expectation. The two must be kept equal when a case is added.
    const struct {
        const char* perm;
        std::array<int, 3> axes;
    } perms[] = {{"[0, 2, 1]", {0, 2, 1}}, {"[2, 1, 0]", {2, 1, 0}}, {"[1, 0, 2]", {1, 0, 2}}, {"[2, 0, 1]", {2, 0, 1}}, {"[1, 2, 0]", {1, 2, 0}}};
    for (const auto& c : perms) {
        SCOPED_TRACE(c.perm);
        // Output axis k has the size of input axis axes[k]: [2, 0, 1] turns 3, 37, 21 into 21, 3,
        // 37.
        const std::vector<std::int64_t> shape{x.dim(c.axes[0]), x.dim(c.axes[1]), x.dim(c.axes[2])};
        const auto t = runOp({{"x", x}}, "tensor<fp32, [?, ?, ?]> z = transpose(perm = tensor<int32, [3]>(" + std::string(c.perm) +
                                             "), x = x)[name = string(\"z\")];");
        expectClose(t, refGather(rx, shape, [&](const auto& i) {
                        std::vector<std::int64_t> at(3);
                        // Scatters the output index back to input axes, which is the inverse of
                        // the permutation. For [2, 0, 1], output (5, 1, 30) sets at[2] = 5, at[0]
                        // = 1 and at[1] = 30, so it reads input (1, 30, 5).
                        for (int k = 0; k < 3; ++k) at[static_cast<std::size_t>(c.axes[static_cast<std::size_t>(k)])] = i[static_cast<std::size_t>(k)];
                        return rx.at(at);
                    }), 0);
    }
    // Whole rows (merged into one run), a strided inner axis, and a reversed one.
    const auto rows = runOp({{"x", x}}, "tensor<fp32, [?, ?, ?]> z = slice_by_index(begin = tensor<int32, [3]>([1, 0, 0]), end = tensor<int32, [3]>([3, 37, 21]), x = x)[name = string(\"z\")];");
    expectClose(rows, refGather(rx, {2, 37, 21}, [&](const auto& i) { return rx.at({i[0] + 1, i[1], i[2]}); }), 0);
    const auto strided = runOp({{"x", x}}, "tensor<fp32, [?, ?, ?]> z = slice_by_index(begin = tensor<int32, [3]>([0, 2, 1]), end = tensor<int32, [3]>([3, 37, 21]), stride = tensor<int32, [3]>([1, 5, 3]), x = x)[name = string(\"z\")];");
    // The end is exclusive and sizes round up: (37 - 2) / 5 gives 7 indices, 2 to 32, and (21 - 1)
    // / 3 also gives 7, 1 to 19. Neither division by the stride has to come out even in general.
    expectClose(strided, refGather(rx, {3, 7, 7}, [&](const auto& i) { return rx.at({i[0], 2 + 5 * i[1], 1 + 3 * i[2]}); }), 0);
    const auto reversed = runOp({{"x", x}}, "tensor<fp32, [?, ?, ?]> z = reverse(axes = tensor<int32, [1]>([-1]), x = x)[name = string(\"z\")];");
    expectClose(reversed, refGather(rx, {3, 37, 21}, [&](const auto& i) { return rx.at({i[0], i[1], 20 - i[2]}); }), 0);
}

TEST(ShapeOps, ConcatSplitAndStack) {
    const auto a = randomFloats({2, 3}, 3);
    const auto b = randomFloats({2, 1}, 4);
    const RefTensor ra = toRef(a), rb = toRef(b);
    // The inputs differ in size along the joined axis, which is allowed without interleaving:
    // columns 0 to 2 come from a and column 3 is the single column of b.
    const auto c = runOp({{"a", a}, {"b", b}}, "tensor<fp32, [2, 4]> z = concat(axis = int32(-1), interleave = bool(false), values = (a, b))[name = string(\"z\")];");
    expectClose(c, refGather(ra, {2, 4}, [&](const auto& i) { return i[1] < 3 ? ra.at({i[0], i[1]}) : rb.at({i[0], 0}); }), 0);
    const auto d = randomFloats({2, 3}, 5);
    const RefTensor rd = toRef(d);
    // Interleaving alternates slices instead of appending whole inputs, so the rows come out as
    // a0, d0, a1, d1. Output row 3 is odd and 3 / 2 = 1, so it is row 1 of d.
    const auto il = runOp({{"a", a}, {"d", d}}, "tensor<fp32, [4, 3]> z = concat(axis = int32(0), interleave = bool(true), values = (a, d))[name = string(\"z\")];");
    expectClose(il, refGather(ra, {4, 3}, [&](const auto& i) { return (i[0] % 2 == 0 ? ra : rd).at({i[0] / 2, i[1]}); }), 0);
    // Unlike concat, stack inserts a new axis. Its index, i[1], picks the input, and the remaining
    // indices i[0] and i[2] address that input directly.
    const auto st = runOp({{"a", a}, {"d", d}}, "tensor<fp32, [2, 2, 3]> z = stack(axis = int32(1), values = (a, d))[name = string(\"z\")];");
    expectClose(st, refGather(ra, {2, 2, 3}, [&](const auto& i) { return (i[1] == 0 ? ra : rd).at({i[0], i[2]}); }), 0);
    // The rows are 0 to 5 and 6 to 11, so a split along axis 1 takes a column range out of each
    // row rather than one contiguous run of memory.
    const auto x = iota({2, 6});
    const auto parts = runProgram({{"x", x}}, "tensor<fp32, [2, 1]> p, tensor<fp32, [2, 5]> q = split(axis = int32(1), split_sizes = tensor<int32, [2]>([1, 5]), x = x)[name = string(\"s\")];", {"p", "q"});
    expectClose(parts.at("p"), RefTensor{{2, 1}, {0, 6}}, 0);
    expectClose(parts.at("q"), RefTensor{{2, 5}, {1, 2, 3, 4, 5, 7, 8, 9, 10, 11}}, 0);
    // Six columns in three equal parts give two each. The last part is the one checked because its
    // start, column 4, depends on the sizes of both parts before it.
    const auto thirds = runProgram({{"x", x}}, "tensor<fp32, [2, 2]> p, tensor<fp32, [2, 2]> q, tensor<fp32, [2, 2]> r = split(axis = int32(-1), num_splits = int32(3), x = x)[name = string(\"s\")];", {"p", "q", "r"});
    expectClose(thirds.at("r"), RefTensor{{2, 2}, {4, 5, 10, 11}}, 0);
}

TEST(ShapeOps, TileAndPadModes) {
    const auto x = randomFloats({2, 3}, 6);
    const RefTensor rx = toRef(x);
    const auto t = runOp({{"x", x}}, "tensor<fp32, [4, 6]> z = tile(reps = tensor<int32, [2]>([2, 2]), x = x)[name = string(\"z\")];");
    expectClose(t, refGather(rx, {4, 6}, [&](const auto& i) { return rx.at({i[0] % 2, i[1] % 3}); }), 0);
    // Mirrors around the edge element without repeating it. For d = 3, index -2 gives 2, index 3
    // gives 1 and index 4 gives 0. One fold is enough only while the padding stays below d.
    const auto reflect = [](std::int64_t c, std::int64_t d) { return c < 0 ? -c : (c >= d ? 2 * (d - 1) - c : c); };
    // Positions outside the axis take the nearest edge element, so unlike reflect the padding may
    // reach or exceed the axis size.
    const auto replicate = [](std::int64_t c, std::int64_t d) { return std::clamp<std::int64_t>(c, 0, d - 1); };
    // Two pad numbers for a rank 2 input apply to the last axis: one column before and two after
    // make 3 columns into 6. The fill therefore lands in columns 0, 4 and 5.
    const auto c = runOp({{"x", x}}, "tensor<fp32, [2, 6]> z = pad(constant_val = fp32(-7), mode = string(\"constant\"), pad = tensor<int32, [2]>([1, 2]), x = x)[name = string(\"z\")];");
    expectClose(c, refGather(rx, {2, 6}, [&](const auto& i) { return i[1] < 1 || i[1] > 3 ? -7.0 : rx.at({i[0], i[1] - 1}); }), 0);
    // Four numbers are before and after pairs in axis order: rows grow by 1 + 1 and columns by 2 +
    // 2, giving 4 × 7. Subtracting the leading amount turns an output index into an input
    // coordinate, which may fall outside the axis until reflect folds it.
    const auto r = runOp({{"x", x}}, "tensor<fp32, [4, 7]> z = pad(mode = string(\"reflect\"), pad = tensor<int32, [4]>([1, 1, 2, 2]), x = x)[name = string(\"z\")];");
    expectClose(r, refGather(rx, {4, 7}, [&](const auto& i) { return rx.at({reflect(i[0] - 1, 2), reflect(i[1] - 2, 3)}); }), 0);
    // Padding two rows before an axis of size 2 goes as far as replicate allows and reflect would
    // not. Output row 0 is coordinate -2, clamped to row 0; output row 4 is coordinate 2, clamped
    // to row 1.
    const auto p = runOp({{"x", x}}, "tensor<fp32, [5, 4]> z = pad(mode = string(\"replicate\"), pad = tensor<int32, [4]>([2, 1, 0, 1]), x = x)[name = string(\"z\")];");
    expectClose(p, refGather(rx, {5, 4}, [&](const auto& i) { return rx.at({replicate(i[0] - 2, 2), replicate(i[1], 3)}); }), 0);
}

TEST(ShapeOps, CreationOperations) {
    const auto x = randomFloats({3, 4}, 7);
    const auto s = runOp({{"x", x}}, "tensor<int32, [2]> z = shape(x = x)[name = string(\"z\")];");
    expectClose(s, RefTensor{{2}, {3, 4}}, 0);
    const auto f = runOp({{"s", coreml::Tensor::fromInts({2}, std::vector<std::int32_t>{2, 2})}}, "tensor<fp32, [2, 2]> z = fill(shape = s, value = fp32(2.5))[name = string(\"z\")];");
    expectClose(f, RefTensor{{2, 2}, {2.5, 2.5, 2.5, 2.5}}, 0);
    // The shape comes from the reference tensor but the element type from the value: x holds
    // floats, and the result must still be int32. Index 11 is the last of the 3 × 4 elements.
    const auto fl = runOp({{"x", x}}, "tensor<int32, [3, 4]> z = fill_like(ref_tensor = x, value = int32(3))[name = string(\"z\")];");
    EXPECT_EQ(fl.dtype(), coreml::DType::int32);
    EXPECT_EQ(fl.i()[11], 3);
    // The end is exclusive: after 1.25 the next step would be exactly 2, so four values remain.
    const auto r = runOp({{"e", coreml::Tensor::scalarFloat(2.0f)}}, "tensor<fp32, [?]> z = range_1d(end = e, start = fp32(-1), step = fp32(0.75))[name = string(\"z\")];");
    expectClose(r, RefTensor{{4}, {-1, -0.25, 0.5, 1.25}}, 1e-6);
    // With a negative step the range runs down while it is above the end: 5, 3, 1, and then -1
    // would pass 0.
    const auto ri = runOp({{"e", coreml::Tensor::scalarInt(0)}}, "tensor<int32, [?]> z = range_1d(end = e, start = int32(5), step = int32(-2))[name = string(\"z\")];");
    expectClose(ri, RefTensor{{3}, {5, 3, 1}}, 0);
    const auto m = coreml::Tensor::fromFloats({4, 4}, std::vector<float>(16, 1.0f));
    // Keeps the diagonal and one band below it and clears the rest. On a matrix of ones, the
    // result shows directly which positions were kept.
    const auto b = runOp({{"x", m}}, "tensor<fp32, [4, 4]> z = band_part(lower = int32(1), upper = int32(0), x = x)[name = string(\"z\")];");
    expectClose(b, RefTensor{{4, 4}, {1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1}}, 0);
}

}  // namespace

namespace {

TEST(ShapeOps, PixelShuffleAndSlidingWindows) {
    const auto x = randomFloats({1, 8, 2, 3}, 40);
    const RefTensor rx = toRef(x);
    const auto p = runOp({{"x", x}}, "tensor<fp32, [1, 2, 4, 6]> z = pixel_shuffle(upscale_factor = int32(2), x = x)[name = string(\"z\")];");
    // The 2 × 2 offsets of one output channel lie in consecutive input channels. Output (0, 1, 3,
    // 4) reads channel 1 * 4 + 1 * 2 + 0 = 6 at row 1, column 2.
    expectClose(p, refGather(rx, {1, 2, 4, 6}, [&](const auto& i) { return rx.at({0, i[1] * 4 + (i[2] % 2) * 2 + (i[3] % 2), i[2] / 2, i[3] / 2}); }), 0);
    const auto s = randomFloats({2, 7}, 41);
    const RefTensor rs = toRef(s);
    // Seven elements hold (7 - 3) / 2 + 1 = 3 windows, starting at 0, 2 and 4. They overlap by one
    // element, and the last ends exactly at index 6.
    const auto w = runOp({{"x", s}}, "tensor<fp32, [2, 3, 3]> z = sliding_windows(axis = int32(-1), size = int32(3), stride = int32(2), x = x)[name = string(\"z\")];");
    expectClose(w, refGather(rs, {2, 3, 3}, [&](const auto& i) { return rs.at({i[0], i[1] * 2 + i[2]}); }), 0);
}

}  // namespace

namespace {

TEST(ShapeOps, PixelUnshuffleReverseSequenceAndReshapeLike) {
    const auto x = randomFloats({1, 2, 4, 6}, 50);
    // The round trip shows that unshuffle undoes shuffle. It could not notice a channel order that
    // is wrong in both, so it leans on the explicit index formula for pixel_shuffle in the test
    // above.
    const auto back = runProgram({{"x", x}}, R"(
            tensor<fp32, [1, 8, 2, 3]> u = pixel_unshuffle(downscale_factor = int32(2), x = x)[name = string("u")];
            tensor<fp32, [1, 2, 4, 6]> z = pixel_shuffle(upscale_factor = int32(2), x = u)[name = string("z")];)", {"z"}, "ios17");
    expectClose(back.at("z"), toRef(x), 0);
    const auto s = randomFloats({4, 2, 3}, 51);
    const RefTensor rs = toRef(s);
    const auto lengths = coreml::Tensor::fromInts({2}, std::vector<std::int32_t>{3, 1});
    const auto r = runOp({{"x", s}, {"l", lengths}}, "tensor<fp32, [4, 2, 3]> z = reverse_sequence(batch_axis = int32(1), lengths = l, seq_axis = int32(0), x = x)[name = string(\"z\")];");
    expectClose(r, refGather(rs, {4, 2, 3}, [&](const auto& i) {
        // There is one length for each index of batch axis 1. With length 3, steps 0, 1, 2 read 2,
        // 1, 0 and step 3 stays in place; with length 1 the whole sequence is unchanged.
        const std::int64_t len = i[1] == 0 ? 3 : 1;
        return rs.at({i[0] < len ? len - 1 - i[0] : i[0], i[1], i[2]});
    }), 0);
    // The new shape is read from the sizes of a, whose own values play no part. The end mask makes
    // the range run through the last axis, so an end of 0 does not select nothing: 4 * 2 * 3
    // values become 3 × 8.
    const auto like = runOp({{"x", s}, {"a", randomFloats({3, 8}, 52)}}, "tensor<fp32, [3, 8]> z = reshape_like(begins = (int32(0)), end_masks = (bool(true)), ends = (int32(0)), ref_tensors = (a), x = x)[name = string(\"z\")];", "ios16");
    expectClose(like, RefTensor{{3, 8}, rs.values}, 0);
}

}  // namespace

namespace {

TEST(ShapeOps, DepthToSpaceAndSpaceToDepthUseBlockMajorChannels) {
    const auto x = randomFloats({2, 12, 2, 3}, 60);
    const RefTensor rx = toRef(x);
    const auto d = runOp({{"x", x}}, "tensor<fp32, [2, 3, 4, 6]> z = depth_to_space(block_size = int32(2), x = x)[name = string(\"z\")];");
    expectClose(d, refGather(rx, {2, 3, 4, 6}, [&](const auto& i) {
        // The block offset is the slow part of the channel number here, where pixel_shuffle has it
        // as the fast part. Output channel 1 at offset (1, 0) reads channel 2 * 3 + 1 = 7, while
        // pixel_shuffle's formula would give 1 * 4 + 2 = 6.
        return rx.at({i[0], ((i[2] % 2) * 2 + i[3] % 2) * 3 + i[1], i[2] / 2, i[3] / 2});
    }), 0);
    const auto y = randomFloats({1, 2, 6, 3}, 61);
    const RefTensor ry = toRef(y);
    const auto s = runOp({{"x", y}}, "tensor<fp32, [1, 18, 2, 1]> z = space_to_depth(block_size = int32(3), x = x)[name = string(\"z\")];");
    expectClose(s, refGather(ry, {1, 18, 2, 1}, [&](const auto& i) {
        // Splits an output channel into its place in the 3 × 3 block and its input channel.
        // Channel 11 is block 5 of input channel 1, and block 5 means row offset 1 and column
        // offset 2.
        const std::int64_t block = i[1] / 2, c = i[1] % 2;
        return ry.at({0, c, i[2] * 3 + block / 3, i[3] * 3 + block % 3});
    }), 0);
    const auto back = runProgram({{"x", x}}, R"(
            tensor<fp32, [2, 3, 4, 6]> d = depth_to_space(block_size = int32(2), x = x)[name = string("d")];
            tensor<fp32, [2, 12, 2, 3]> z = space_to_depth(block_size = int32(2), x = d)[name = string("z")];)", {"z"});
    expectClose(back.at("z"), rx, 0);
}

TEST(ShapeOps, SpaceToBatchPadsAndBatchToSpaceCrops) {
    const auto x = randomFloats({2, 2, 3, 4}, 62);
    const RefTensor rx = toRef(x);
    // Padding [[1, 0], [1, 1]] makes the plane 4 × 6; blocks of 2 × 3 give 6 groups of 2 × 2.
    const auto s = runOp({{"x", x}}, "tensor<fp32, [12, 2, 2, 2]> z = space_to_batch(block_shape = tensor<int32, [2]>([2, 3]), paddings = tensor<int32, [2, 2]>([[1, 0], [1, 1]]), x = x)[name = string(\"z\")];");
    expectClose(s, refGather(rx, {12, 2, 2, 2}, [&](const auto& i) {
        // The place within the block is the slow part of the batch index and the original batch
        // the fast part. Batch 7 is group 3 of original batch 1, with row offset 1 and column
        // offset 0.
        const std::int64_t group = i[0] / 2, n = i[0] % 2;
        // The -1 on each axis removes the leading padding. Group 3 at i[3] = 0 has column 0 + 0 -
        // 1 = -1, which lies in the padding and so must be 0.
        const std::int64_t y = i[2] * 2 + group / 3 - 1, w = i[3] * 3 + group % 3 - 1;
        return y < 0 || y >= 3 || w < 0 || w >= 4 ? 0.0 : rx.at({n, i[1], y, w});
    }), 0);
    // The crops equal the paddings, so the added zeros are cut away again and the original 3 × 4
    // plane returns.
    const auto back = runProgram({{"x", x}}, R"(
            tensor<fp32, [12, 2, 2, 2]> s = space_to_batch(block_shape = tensor<int32, [2]>([2, 3]), paddings = tensor<int32, [2, 2]>([[1, 0], [1, 1]]), x = x)[name = string("s")];
            tensor<fp32, [2, 2, 3, 4]> z = batch_to_space(block_shape = tensor<int32, [2]>([2, 3]), crops = tensor<int32, [2, 2]>([[1, 0], [1, 1]]), x = s)[name = string("z")];)", {"z"});
    expectClose(back.at("z"), rx, 0);
    // 3 × 4 does not divide into blocks of 2 × 3 without padding.
    EXPECT_THAT(
        [&] {
            runOp(
                {{"x", x}},
                "tensor<fp32, [12, 2, 2, 2]> z = space_to_batch(block_shape = tensor<int32, [2]>([2, 3]), paddings = tensor<int32, [2, 2]>([[0, 0], [0, 0]]), x = x)[name = string(\"z\")];");
        },
        ThrowsKind<coreml::MilError>(coreml::MilError::Kind::executionFailed));
}

}  // namespace

namespace {

// Converters split a layer into as many parts as it has heads or gates: sixty and more.
TEST(ShapeOps, SplitsIntoMoreThanSixteenParts) {
    const auto x = iota({2, 120});
    const RefTensor rx = toRef(x);
    // Runs the same split twice, with sizes listed one by one and with a plain count. Both must
    // give 60 parts of two columns, so one expectation serves for both.
    for (const bool bySizes : {true, false}) {
        SCOPED_TRACE(bySizes ? "split_sizes" : "num_splits");
        std::string body, outputs;
        std::vector<std::string> names;
        std::string sizes;
        for (int p = 0; p < 60; ++p) {
            // Builds the output declarations, the names to fetch and the size list together, so
            // their order agrees: name p must receive columns 2p and 2p + 1.
            const std::string name = "z" + std::to_string(p);
            outputs += std::string(p ? ", " : "") + "tensor<fp32, [2, 2]> " + name;
            names.push_back(name);
            sizes += std::string(p ? ", " : "") + "2";
        }
        const std::string parameter = bySizes ? "split_sizes = tensor<int32, [60]>([" + sizes + "])" : "num_splits = int32(60)";
        body = "            " + outputs + " = split(axis = int32(1), " + parameter + ", x = x)[name = string(\"split_0\")];\n";
        const auto results = runProgram({{"x", x}}, body, names);
        // Stops here if parts are missing, before the lookups by name below.
        ASSERT_EQ(results.size(), 60u);
        // Samples parts 0, 17, 34 and 51, three of them past the sixteenth. Input values are
        // distinct, so a shifted part shows: part 51 starts at column 102 and its second row must
        // be 222, 223.
        for (int p = 0; p < 60; p += 17) {
            const Tensor& part = results.at("z" + std::to_string(p));
            expectClose(part, refGather(rx, {2, 2}, [&](const auto& i) { return rx.at({i[0], 2 * p + i[1]}); }), 0);
        }
    }
}

}  // namespace
