/*
 * Runs small programs through constant-decompression operations and compares z with values worked
 * out by hand. Programs made only of constants take no inputs, while the quantize and dequantize
 * pair is fed a runtime tensor through runOp. In the sparse chains the first operation yields a
 * mask and a value list, and constexpr_sparse_to_dense turns both into the dense z. Results are
 * exact in binary floating point, so expectClose is called with 0.
 */
#include <gtest/gtest.h>

#include "OpHarness.hpp"

using namespace testsupport;

namespace {

// Returns the tensor called z, so a statement passed here must bind its result to that name.
coreml::Tensor run(const std::string& statement, const std::string& opset) {
    // Constexpr operations take only constants; the planner folds them at load.
    return runProgram({}, statement, {"z"}, opset).at("z");
}

TEST(ConstexprOps, AffineDequantizePerTensorAndPerChannel) {
    // Axis 0 gives each row its own scale and zero point, applied as (q - zero_point) * scale: 255
    // in row 0 becomes (255 - 128) * 0.5 = 63.5, and 10 in row 1 becomes (10 - 20) * 2 = -20.
    const auto z = run("tensor<fp32, [2, 3]> z = constexpr_affine_dequantize()[axis = int32(0), name = string(\"z\"), quantized_data = tensor<uint8, [2, 3]>([0, 128, 255, 10, 20, 30]), scale = tensor<fp32, [2]>([0.5, 2]), zero_point = tensor<uint8, [2]>([128, 20])];", "ios16");
    expectClose(z, RefTensor{{2, 3}, {-64, 0, 63.5, -20, 0, 20}}, 0);
    const auto s = run("tensor<fp16, [3]> z = constexpr_affine_dequantize()[axis = int32(-1), name = string(\"z\"), quantized_data = tensor<int8, [3]>([-4, 0, 7]), scale = fp16(0.25), zero_point = int8(1)];", "ios16");
    expectClose(s, RefTensor{{3}, {-1.25, -0.25, 1.5}}, 0);
}

TEST(ConstexprOps, LookupTablesInBothOpsetForms) {
    // ios16: 2-bit indices [3, 0, 1, 2, 2] packed LSB-first into bytes 0x93 0x02.
    const auto z = run("tensor<fp32, [5]> z = constexpr_lut_to_dense()[indices = tensor<uint8, [2]>([147, 2]), lut = tensor<fp32, [4]>([-1, 0, 0.5, 8]), name = string(\"z\"), shape = tensor<uint32, [1]>([5])];", "ios16");
    expectClose(z, RefTensor{{5}, {8, -1, 0, 0.5, 0.5}}, 0);
    // ios18: per-row palettes (groups [2, 1]) of 2 entries, scalar values.
    const auto g = run("tensor<fp32, [2, 3]> z = constexpr_lut_to_dense(indices = tensor<uint1, [2, 3]>([0, 1, 1, 1, 0, 0]), lut = tensor<fp32, [2, 1, 2, 1]>([1, 2, 10, 20]))[name = string(\"z\")];", "ios18");
    // Row 0 reads palette {1, 2} and row 1 reads {10, 20}, so index 1 means 2 in the first row but
    // 20 in the second.
    expectClose(g, RefTensor{{2, 3}, {1, 2, 2, 20, 10, 10}}, 0);
    // ios18: vector palette (V = 2) along axis 1.
    const auto v = run("tensor<fp32, [1, 4]> z = constexpr_lut_to_dense(indices = tensor<uint1, [1, 2]>([1, 0]), lut = tensor<fp32, [1, 1, 2, 2]>([1, 2, 3, 4]), vector_axis = int32(1))[name = string(\"z\")];", "ios18");
    // Each index yields two neighbours, so width 2 grows to 4: index 1 gives 3, 4 and index 0
    // gives 1, 2.
    expectClose(v, RefTensor{{1, 4}, {3, 4, 1, 2}}, 0);
}

TEST(ConstexprOps, SparseToDenseAndBlockwiseShiftScale) {
    // ios16: mask bits 0b00101001 select positions 0, 3 and 5.
    const auto z = run("tensor<fp32, [2, 3]> z = constexpr_sparse_to_dense()[mask = tensor<uint8, [1]>([41]), name = string(\"z\"), nonzero_data = tensor<fp32, [3]>([1, 2, 3]), shape = tensor<uint32, [2]>([2, 3])];", "ios16");
    expectClose(z, RefTensor{{2, 3}, {1, 0, 0, 2, 0, 3}}, 0);
    const auto m = run("tensor<fp32, [4]> z = constexpr_sparse_to_dense(mask = tensor<uint1, [4]>([0, 1, 1, 0]), nonzero_data = tensor<fp32, [2]>([5, 6]))[name = string(\"z\")];", "ios18");
    expectClose(m, RefTensor{{4}, {0, 5, 6, 0}}, 0);
    // Blocks of 2 along the last axis, one scale and offset per block.
    const auto b = run("tensor<fp32, [2, 4]> z = constexpr_blockwise_shift_scale(data = tensor<int4, [2, 4]>([-8, 7, 1, 2, 0, 0, 3, -3]), offset = tensor<int4, [2, 2]>([0, 1, 0, -1]), scale = tensor<fp32, [2, 2]>([0.5, 2, 1, 0.25]))[name = string(\"z\")];", "ios18");
    // The last block of row 1 has scale 0.25 and offset -1, so 3 becomes (3 + 1) * 0.25 = 1 and -3
    // becomes -0.5.
    expectClose(b, RefTensor{{2, 4}, {-4, 3.5, 0, 2, 0, 0, 1, -0.5}}, 0);
    const auto c = run("tensor<fp32, [2]> z = constexpr_cast(output_dtype = string(\"fp32\"), source_val = tensor<fp16, [2]>([0.5, -2]))[name = string(\"z\")];", "ios18");
    expectClose(c, RefTensor{{2}, {0.5, -2}}, 0);
}

}  // namespace

namespace {

TEST(ConstexprOps, RuntimeQuantizeRoundsHalfToEvenAndClamps) {
    const auto x = coreml::Tensor::fromFloats({2, 3}, std::vector<float>{0.25f, 0.75f, 100.0f, -0.25f, 1.0f, -100.0f});
    // In row 0, 0.25 / 0.5 = 0.5 and 0.75 / 0.5 = 1.5 are the ties, going to 0 and 2, and 100 /
    // 0.5 = 200 clamps to 127. In row 1 the zero point is added after scaling: -100 / 0.25 + 1 =
    // -399 clamps to -128.
    const auto q = runOp({{"x", x}}, "tensor<int8, [2, 3]> z = quantize(axis = int32(0), input = x, output_dtype = string(\"int8\"), scale = tensor<fp32, [2]>([0.5, 0.25]), zero_point = tensor<int8, [2]>([0, 1]))[name = string(\"z\")];");
    expectClose(q, RefTensor{{2, 3}, {0, 2, 127, 0, 5, -128}}, 0);
    const auto d = runOp({{"x", q}}, "tensor<fp32, [2, 3]> z = dequantize(axis = int32(0), input = x, scale = tensor<fp32, [2]>([0.5, 0.25]), zero_point = tensor<int8, [2]>([0, 1]))[name = string(\"z\")];");
    expectClose(d, RefTensor{{2, 3}, {0, 1, 63.5, -0.25, 1, -32.25}}, 0);
}

}  // namespace

namespace {

TEST(ConstexprOps, SparseChainsExpandToDense) {
    // Palette lookups of the nonzero positions, then scattered back into a dense tensor.
    const auto lut = runProgram({}, R"(
            tensor<uint1, [2, 3]> m, tensor<fp32, [3]> v = constexpr_lut_to_sparse(indices_mask = tensor<uint1, [2, 3]>([1, 0, 1, 0, 1, 0]), indices_nonzero_data = tensor<uint1, [3]>([1, 0, 1]), lut = tensor<fp32, [2, 1, 2, 1]>([1, 2, 10, 20]))[name = string("s")];
            tensor<fp32, [2, 3]> z = constexpr_sparse_to_dense(mask = m, nonzero_data = v)[name = string("z")];)", {"z"}, "ios18");
    // Indices are listed only for set mask positions, in row-major order: (0,0), (0,2) and (1,1)
    // take 1, 0, 1. The row still picks the palette, giving 2, 1 and 20.
    expectClose(lut.at("z"), RefTensor{{2, 3}, {2, 0, 1, 0, 20, 0}}, 0);
    const auto vec = runProgram({}, R"(
            tensor<uint1, [1, 4]> m, tensor<fp32, [2]> v = constexpr_lut_to_sparse(indices_mask = tensor<uint1, [1, 2]>([0, 1]), indices_nonzero_data = tensor<uint1, [1]>([1]), lut = tensor<fp32, [1, 1, 2, 2]>([1, 2, 3, 4]), vector_axis = int32(1))[name = string("s")];
            tensor<fp32, [1, 4]> z = constexpr_sparse_to_dense(mask = m, nonzero_data = v)[name = string("z")];)", {"z"}, "ios18");
    // The mask widens with the vectors: [0, 1] becomes [0, 0, 1, 1], and the single index 1
    // supplies 3, 4.
    expectClose(vec.at("z"), RefTensor{{1, 4}, {0, 0, 3, 4}}, 0);
    const auto sb = runProgram({}, R"(
            tensor<uint1, [2, 2]> m, tensor<fp32, [3]> v = constexpr_sparse_blockwise_shift_scale(data_mask = tensor<uint1, [2, 2]>([1, 1, 0, 1]), nonzero_data = tensor<int8, [3]>([4, -2, 6]), offset = tensor<int8, [2, 1]>([1, 2]), scale = tensor<fp32, [2, 1]>([0.5, 0.25]))[name = string("s")];
            tensor<fp32, [2, 2]> z = constexpr_sparse_to_dense(mask = m, nonzero_data = v)[name = string("z")];)", {"z"}, "ios18");
    // Scale and offset follow the row of each set position, not its place in the value list: 6
    // sits at (1,1), so it becomes (6 - 2) * 0.25 = 1.
    expectClose(sb.at("z"), RefTensor{{2, 2}, {1.5, -1.5, 0, 1}}, 0);
}

}  // namespace
