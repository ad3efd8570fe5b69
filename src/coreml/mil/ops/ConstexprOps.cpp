// Weight decompression: constexpr_affine_dequantize, constexpr_cast, constexpr_lut_to_dense,
// constexpr_sparse_to_dense and constexpr_blockwise_shift_scale in their ios16 and ios18
// forms. Their operands are constants, so the planner runs them once at load.

#include <algorithm>
#include <cmath>

#include "coreml/mil/WeightBlobFile.hpp"
#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

// Values of a tensor of packed bytes (as decoded: one byte per element) as raw bytes.
std::vector<std::byte> bytesOf(const OpContext& ctx, const Tensor& t) {
    if (t.dtype() == DType::float32 || t.dtype() == DType::string) ctx.fail("packed data must be bytes");
    std::vector<std::byte> bytes(static_cast<std::size_t>(t.count()));
    // Keeping the low eight bits makes a byte decoded as −1 and one decoded as 255 give the same
    // 0xFF.
    for (std::int64_t k = 0; k < t.count(); ++k) bytes[static_cast<std::size_t>(k)] = static_cast<std::byte>(t.i()[k] & 0xFF);
    return bytes;
}

Dims shapeParam(const OpContext& ctx) {
    const Tensor& t = ctx.input("shape");
    Dims shape;
    if (t.count() > Dims::capacity) ctx.fail("shape has too many entries");
    for (std::int64_t k = 0; k < t.count(); ++k) {
        // Going through uint32 keeps sizes from 2^31 to 2^32 − 1 positive when the entry is held
        // as a negative int32.
        const auto d = static_cast<std::int64_t>(static_cast<std::uint32_t>(t.i()[k]));
        shape.push_back(d);
    }
    // The limit of 2^34 elements is tested before a caller sizes its output from this shape.
    if (shape.product() > (std::int64_t{1} << 34)) ctx.fail("shape is too large");
    return shape;
}

// Computes (q − zero_point) · scale as float32: q = 130 with zero point 128 and scale 0.5 gives 1.
// Scale and zero point are broadcast independently, so one may be a scalar while the other has a
// value per slice.
void affineDequantizeOp(OpContext& ctx) {
    const Tensor& q = ctx.input("quantized_data");
    const Tensor& zp = ctx.input("zero_point");
    const Tensor& scale = ctx.input("scale");
    if (q.rank() < 1) ctx.fail("quantized_data needs rank >= 1");
    const int axis = ctx.axis(ctx.intParam("axis", 0), q.rank());
    const std::int64_t len = q.dim(axis);
    if ((zp.count() != 1 && zp.count() != len) || (scale.count() != 1 && scale.count() != len))
        ctx.fail("scale and zero_point must be scalars or hold one value per slice along axis");
    // Work is numbered in slices of s.inner consecutive elements that share one scale. For shape
    // [2, 3, 4] and axis 1 there are 2 · 3 slices of 4.
    const AxisSplit s = splitAt(q.shape(), axis);
    Tensor& out = ctx.output();
    out.reset(DType::float32, q.shape());
    // Slices in parallel: a full-size model widens hundreds of millions of weights at load.
    parallelRange(ctx, s.outer * len, std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(1, s.inner)),
                  [&](std::int64_t begin, std::int64_t end) {
                      for (std::int64_t slice = begin; slice < end; ++slice) {
                          // Slice numbers run on through the outer dimensions, so the remainder is
                          // the position along the axis: with len 3, slice 4 uses entry 1 and
                          // starts at element 16 when inner is 4.
                          const std::int64_t a = slice % len;
                          const float z = static_cast<float>(zp.valueAt(zp.count() == 1 ? 0 : a));
                          const float sc = static_cast<float>(scale.valueAt(scale.count() == 1 ? 0 : a));
                          const std::int64_t base = slice * s.inner;
                          float* o = out.f() + base;
                          // The int32 case reads the array directly, which spares a valueAt call
                          // per weight; other types take the general path with the same formula.
                          if (q.dtype() == DType::int32) {
                              const std::int32_t* in = q.i() + base;
                              for (std::int64_t i = 0; i < s.inner; ++i) o[i] = (static_cast<float>(in[i]) - z) * sc;
                          } else {
                              for (std::int64_t i = 0; i < s.inner; ++i) o[i] = (static_cast<float>(q.valueAt(base + i)) - z) * sc;
                          }
                      }
                  });
}

// Both accepted targets produce float32 storage, so fp16 changes nothing about the result's type
// here.
void castOp(OpContext& ctx) {
    const Tensor& source = ctx.input("source_val");
    const std::string_view target = ctx.stringParam("output_dtype", "fp32");
    if (target != "fp32" && target != "fp16") throw MilError(MilError::Kind::unsupportedOperation, "constexpr_cast: output_dtype '" + std::string(target) + "' is not supported");
    Tensor& out = ctx.output();
    out.reset(DType::float32, source.shape());
    for (std::int64_t k = 0; k < source.count(); ++k) out.f()[k] = static_cast<float>(source.valueAt(k));
}

// Inverts 2^n: 16 entries give 4 bits. Sizes such as 32 or 128 are refused although they are
// powers of two, because widths 5 and 7 are not in the list.
int bitsForEntries(const OpContext& ctx, std::int64_t entries) {
    for (int n : {1, 2, 3, 4, 6, 8}) {
        if (entries == (std::int64_t{1} << n)) return n;
    }
    ctx.fail("palette size " + std::to_string(entries) + " is not 2^n for n in 1, 2, 3, 4, 6, 8");
}

// Replaces each index by its palette entry. The presence of a shape input selects the form: packed
// indices with one palette, or unpacked indices with a grid of palettes and optional vector
// entries. The output is float32 for a float32 palette and int32 otherwise.
void lutToDenseOp(OpContext& ctx) {
    const Tensor& indices = ctx.input("indices");
    const Tensor& lut = ctx.input("lut");
    Tensor& out = ctx.output();
    const DType type = lut.dtype() == DType::float32 ? DType::float32 : DType::int32;
    if (ctx.has("shape")) {
        // ios16: packed index bytes, one palette for the whole tensor.
        const Dims shape = shapeParam(ctx);
        // No bit width is passed in, so it is derived from the palette size and must be known
        // before unpacking.
        const int bits = bitsForEntries(ctx, lut.count());
        const std::vector<std::byte> packed = bytesOf(ctx, indices);
        out.reset(DType::int32, shape);
        unpackBits(packed, bits, false, std::span(out.i(), static_cast<std::size_t>(out.count())));
        // The indices were unpacked into the output itself. They have to be held in idx before the
        // reset below gives out its final type and its storage is overwritten.
        Tensor idx = out;
        out.reset(type, shape);
        for (std::int64_t k = 0; k < out.count(); ++k) out.setValueAt(k, lut.valueAt(idx.i()[k]));
        return;
    }
    // ios18: indices already unpacked with shape S; lut [g_0 … g_{K−1}, 2^n, V].
    const int rank = indices.rank();
    if (lut.rank() != rank + 2) ctx.fail("lut must have rank indices + 2");
    const std::int64_t entries = lut.dim(rank), vector = lut.dim(rank + 1);
    Dims groupSize;
    for (int a = 0; a < rank; ++a) {
        if (lut.dim(a) < 1 || indices.dim(a) % lut.dim(a) != 0) ctx.fail("lut groups do not divide the indices' shape");
        // Number of index positions per palette along each axis. Indices [4, 6] with a lut [2, 1,
        // 16, 1] give groups of [2, 6]: rows 0 and 1 use the first palette, rows 2 and 3 the
        // second.
        groupSize.push_back(indices.dim(a) / lut.dim(a));
    }
    const int vectorAxis = vector > 1 ? ctx.axis(ctx.intParam("vector_axis", 0), rank) : 0;
    Dims shape = indices.shape();
    // Each index expands to vector elements along this axis: indices [4, 6] with vector 2 on axis
    // 0 become [8, 6].
    if (vector > 1) shape[vectorAxis] *= vector;
    out.reset(type, shape);
    const Dims outStrides = contiguousStrides(shape);
    const Dims lutStrides = contiguousStrides(lut.shape());
    for (std::int64_t q = 0; q < indices.count(); ++q) {
        // Peels q into coordinates from the last axis inwards while summing both offsets. With the
        // [2, 1, 16, 1] lut above, q = 15 in [4, 6] is (2, 3), which lies in group (1, 0), so
        // lutAt is 16.
        std::int64_t rest = q, lutAt = 0, outAt = 0;
        for (int a = rank - 1; a >= 0; --a) {
            const std::int64_t c = rest % indices.dim(a);
            rest /= indices.dim(a);
            lutAt += (c / groupSize[a]) * lutStrides[a];
            outAt += (a == vectorAxis && vector > 1 ? c * vector : c) * outStrides[a];
        }
        const std::int64_t index = indices.i()[q];
        // These indices come from a tensor as they are, not from a fixed bit width, so each is
        // checked before it addresses the lut.
        if (index < 0 || index >= entries) ctx.fail("palette index out of range");
        for (std::int64_t v = 0; v < vector; ++v) {
            // The elements of one vector lie a whole stride of the vector axis apart in the
            // output, though they are adjacent in the lut.
            out.setValueAt(outAt + v * (vector > 1 ? outStrides[vectorAxis] : 0), lut.valueAt(lutAt + index * vector + v));
        }
    }
}

// Values are consumed in the row-major order of the mask: mask 1, 0, 1, 1 with values 5, 6, 7
// gives 5, 0, 6, 7.
void sparseToDenseOp(OpContext& ctx) {
    const Tensor& values = ctx.input("nonzero_data");
    const Tensor& mask = ctx.input("mask");
    Tensor& out = ctx.output();
    const DType type = values.dtype() == DType::float32 ? DType::float32 : DType::int32;
    Dims shape;
    // Whichever form the mask arrives in, bits ends up with one element per output position, so
    // one loop below serves both.
    Tensor bits;
    if (ctx.has("shape")) {  // ios16: packed mask bytes
        shape = shapeParam(ctx);
        bits.reset(DType::int32, shape);
        const std::vector<std::byte> packed = bytesOf(ctx, mask);
        unpackBits(packed, 1, false, std::span(bits.i(), static_cast<std::size_t>(bits.count())));
    } else {
        shape = mask.shape();
        bits = mask;
    }
    out.reset(type, shape);
    std::int64_t next = 0;
    for (std::int64_t k = 0; k < out.count(); ++k) {
        if (bits.valueAt(k) != 0) {
            if (next >= values.count()) ctx.fail("mask selects more positions than there are values");
            out.setValueAt(k, values.valueAt(next++));
        } else {
            out.setValueAt(k, 0);
        }
    }
}

// Computes scale · (data − offset), where one scale entry covers a block of data. Offset is
// optional and must have exactly the shape of scale, because both are read at the same position.
void blockwiseShiftScaleOp(OpContext& ctx) {
    const Tensor& data = ctx.input("data");
    const Tensor& scale = ctx.input("scale");
    const Tensor* offset = ctx.optional("offset");
    if (scale.rank() != data.rank() || (offset && !(offset->shape() == scale.shape())))
        ctx.fail("scale and offset must have the rank of data");
    Dims block;
    for (int a = 0; a < data.rank(); ++a) {
        if (scale.dim(a) < 1 || data.dim(a) % scale.dim(a) != 0) ctx.fail("scale does not divide data into whole blocks");
        block.push_back(data.dim(a) / scale.dim(a));
    }
    Tensor& out = ctx.output();
    // The result type follows scale, not data: a float32 scale makes a float32 output and others
    // give int32.
    out.reset(scale.dtype() == DType::float32 ? DType::float32 : DType::int32, data.shape());
    const Dims scaleStrides = contiguousStrides(scale.shape());
    for (std::int64_t p = 0; p < data.count(); ++p) {
        std::int64_t rest = p, at = 0;
        for (int a = data.rank() - 1; a >= 0; --a) {
            // For data [4, 8] and scale [4, 2] the blocks are [1, 4]. Position 13 is (1, 5), which
            // falls in block (1, 1) and reads scale entry 1 · 2 + 1 = 3.
            at += ((rest % data.dim(a)) / block[a]) * scaleStrides[a];
            rest /= data.dim(a);
        }
        const double shift = offset ? offset->valueAt(at) : 0.0;
        out.setValueAt(p, scale.valueAt(at) * (data.valueAt(p) - shift));
    }
}

// Row-major block coordinate helper: offset into a [g_0 … g_{R−1}] grid for dense position p.
std::int64_t groupOffset(std::int64_t p, const Dims& shape, const Dims& groupSize, const Dims& gridStrides) {
    // With shape [4, 6], groups of [2, 3] and grid strides [2, 1], p = 15 is (2, 3), its group is
    // (1, 1) and the result is 3. Each group size must be at least 1 here.
    std::int64_t rest = p, at = 0;
    for (int a = shape.size() - 1; a >= 0; --a) {
        at += ((rest % shape[a]) / groupSize[a]) * gridStrides[a];
        rest /= shape[a];
    }
    return at;
}

// ios18: (mask, values) where values are palette lookups of the nonzero indices.
void lutToSparseOp(OpContext& ctx) {
    const Tensor& mask = ctx.input("indices_mask");
    const Tensor& indices = ctx.input("indices_nonzero_data");
    const Tensor& lut = ctx.input("lut");
    const int rank = mask.rank();
    if (lut.rank() != rank + 2) ctx.fail("lut must have rank mask + 2");
    const std::int64_t entries = lut.dim(rank), vector = lut.dim(rank + 1);
    Dims groupSize;
    for (int a = 0; a < rank; ++a) {
        if (lut.dim(a) < 1 || mask.dim(a) % lut.dim(a) != 0) ctx.fail("lut groups do not divide the mask's shape");
        groupSize.push_back(mask.dim(a) / lut.dim(a));
    }
    // Strides over the leading group dimensions alone, so groupOffset returns the number of a
    // palette rather than an element offset in the lut.
    const Dims gridStrides = contiguousStrides(Dims(lut.shape().begin(), lut.shape().begin() + rank));
    const int vectorAxis = vector > 1 ? ctx.axis(ctx.intParam("vector_axis", 0), rank) : 0;
    // Ordinal of each set mask position among the nonzero indices.
    std::vector<std::int64_t> ordinal(static_cast<std::size_t>(mask.count()), -1);
    std::int64_t set = 0;
    for (std::int64_t q = 0; q < mask.count(); ++q) {
        // A mask of 0, 1, 1 gives −1, 0, 1. The table is needed because the loop over the expanded
        // mask can meet one position several times, and not in the order of the stored indices.
        if (mask.valueAt(q) != 0) ordinal[static_cast<std::size_t>(q)] = set++;
    }
    // Equal counts make every ordinal a valid position in indices, so the reads below need no
    // further check.
    if (set != indices.count()) ctx.fail("mask and nonzero indices disagree in count");
    Dims outShape = mask.shape();
    if (vector > 1) outShape[vectorAxis] *= vector;
    Tensor& outMask = ctx.output(0);
    outMask.reset(DType::int32, outShape);
    Tensor& values = ctx.output(1);
    values.reset(lut.dtype() == DType::float32 ? DType::float32 : DType::int32, Dims{set * vector});
    const Dims maskStrides = contiguousStrides(mask.shape());
    std::int64_t next = 0;
    // Going through the expanded mask emits the values in its row-major order. For a fully set [1,
    // 2] mask and vector 2 on axis 0, both positions write lane 0 first and then both write lane
    // 1.
    for (std::int64_t p = 0; p < outMask.count(); ++p) {
        // Dense position p of the expanded mask → original position q and vector lane v.
        std::int64_t rest = p, q = 0, lane = 0;
        for (int a = rank - 1; a >= 0; --a) {
            std::int64_t c = rest % outShape[a];
            rest /= outShape[a];
            if (vector > 1 && a == vectorAxis) {
                // With vector 2, expanded coordinate 5 is lane 1 of original coordinate 2.
                lane = c % vector;
                c /= vector;
            }
            q += c * maskStrides[a];
        }
        const std::int64_t k = ordinal[static_cast<std::size_t>(q)];
        outMask.i()[p] = k >= 0 ? 1 : 0;
        if (k < 0) continue;
        const std::int64_t index = static_cast<std::int64_t>(indices.valueAt(k));
        if (index < 0 || index >= entries) ctx.fail("palette index out of range");
        // Palette number, entry, then lane: palette 1, index 3 and lane 1 with 16 entries of 2
        // elements give (16 + 3) · 2 + 1 = 39.
        const std::int64_t at = (groupOffset(q, mask.shape(), groupSize, gridStrides) * entries + index) * vector + lane;
        values.setValueAt(next++, lut.valueAt(at));
    }
}

// ios18: (mask, values) where each nonzero value is dequantised with its block's scale/offset.
void sparseBlockwiseShiftScaleOp(OpContext& ctx) {
    const Tensor& mask = ctx.input("data_mask");
    const Tensor& data = ctx.input("nonzero_data");
    const Tensor& scale = ctx.input("scale");
    const Tensor* offset = ctx.optional("offset");
    if (scale.rank() != mask.rank() || (offset && !(offset->shape() == scale.shape()))) ctx.fail("scale and offset must have the mask's rank");
    Dims block;
    for (int a = 0; a < mask.rank(); ++a) {
        if (scale.dim(a) < 1 || mask.dim(a) % scale.dim(a) != 0) ctx.fail("scale does not divide the mask into whole blocks");
        block.push_back(mask.dim(a) / scale.dim(a));
    }
    const Dims gridStrides = contiguousStrides(scale.shape());
    Tensor& outMask = ctx.output(0);
    // The mask passes through unchanged, since scaling alters the values and not where they sit.
    outMask = mask;
    Tensor& values = ctx.output(1);
    values.reset(scale.dtype() == DType::float32 ? DType::float32 : DType::int32, data.shape());
    std::int64_t next = 0;
    for (std::int64_t p = 0; p < mask.count(); ++p) {
        if (mask.valueAt(p) == 0) continue;
        if (next >= data.count()) ctx.fail("mask selects more positions than there are values");
        // Two positions are in play: the dense p picks the block and its scale, while next picks
        // the stored value.
        const std::int64_t at = groupOffset(p, mask.shape(), block, gridStrides);
        values.setValueAt(next, scale.valueAt(at) * (data.valueAt(next) - (offset ? offset->valueAt(at) : 0.0)));
        ++next;
    }
    // Together with the check inside the loop this demands exactly one value per set mask
    // position.
    if (next != data.count()) ctx.fail("mask and nonzero data disagree in count");
}

// Runtime quantize / dequantize (ios17) with a scalar or per-axis scale and zero point.
void quantizeOrDequantize(OpContext& ctx, bool quantize) {
    const Tensor& x = ctx.input("input");
    const Tensor& scale = ctx.input("scale");
    const Tensor* zp = ctx.optional("zero_point");
    // A rank-0 input has no axis, so it counts as a single slice of length 1 and the axis
    // parameter is not read.
    const int axis = x.rank() == 0 ? 0 : ctx.axis(ctx.intParam("axis", 0), x.rank());
    const std::int64_t len = x.rank() == 0 ? 1 : x.dim(axis);
    if ((scale.count() != 1 && scale.count() != len) || (zp && zp->count() != 1 && zp->count() != len))
        ctx.fail("scale and zero_point must be scalars or hold one value per slice along axis");
    // The int8 range is the default; dequantizing leaves both limits unused.
    int low = -128, high = 127;
    if (quantize) {
        const std::string_view type = ctx.stringParam("output_dtype", "int8");
        if (type == "uint8") low = 0, high = 255;
        else if (type != "int8") throw MilError(MilError::Kind::unsupportedOperation, "quantize: output_dtype '" + std::string(type) + "' is not supported");
    }
    Tensor& out = ctx.output();
    out.reset(quantize ? DType::int32 : DType::float32, x.shape());
    const AxisSplit s = x.rank() == 0 ? AxisSplit{} : splitAt(x.shape(), axis);
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t a = 0; a < s.length; ++a) {
            const double sc = scale.valueAt(scale.count() == 1 ? 0 : a);
            const double z = zp ? zp->valueAt(zp->count() == 1 ? 0 : a) : 0.0;
            for (std::int64_t i = 0; i < s.inner; ++i) {
                const std::int64_t at = (o * s.length + a) * s.inner + i;
                if (quantize) {
                    // Rounding comes before the zero point is added, and under the default
                    // rounding mode ties go to the even number: 1.25 / 0.5 = 2.5 becomes 2, and
                    // with zero point 10 the result is 12.
                    const double q = std::nearbyint(x.valueAt(at) / sc) + z;
                    // NaN, as from 0 / 0, is replaced by 0 first because clamp would let it
                    // through and converting it to an integer is undefined. Infinities end at the
                    // range limits.
                    out.i()[at] = static_cast<std::int32_t>(std::clamp(std::isnan(q) ? 0.0 : q, static_cast<double>(low), static_cast<double>(high)));
                } else {
                    // Undoes the step above up to rounding: 12 with zero point 10 and scale 0.5
                    // returns 1, not the original 1.25.
                    out.f()[at] = static_cast<float>((x.valueAt(at) - z) * sc);
                }
            }
        }
    }
}

void quantizeOp(OpContext& ctx) { quantizeOrDequantize(ctx, true); }
void dequantizeOp(OpContext& ctx) { quantizeOrDequantize(ctx, false); }

}  // namespace

void registerConstexprOps(OpRegistry& r) {
    r.add("constexpr_lut_to_sparse", lutToSparseOp);
    r.add("constexpr_sparse_blockwise_shift_scale", sparseBlockwiseShiftScaleOp);
    r.add("quantize", quantizeOp);
    r.add("dequantize", dequantizeOp);
    r.add("constexpr_affine_dequantize", affineDequantizeOp);
    r.add("constexpr_cast", castOp);
    r.add("constexpr_lut_to_dense", lutToDenseOp);
    r.add("constexpr_sparse_to_dense", sparseToDenseOp);
    r.add("constexpr_blockwise_shift_scale", blockwiseShiftScaleOp);
}

}  // namespace coreml
