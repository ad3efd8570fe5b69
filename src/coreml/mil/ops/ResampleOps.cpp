// Resampling of the trailing axes: upsample_nearest_neighbor, upsample_bilinear,
// resize_nearest_neighbor, resize_bilinear and resize.

#include <cmath>
#include <vector>

#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

// Resizes trailing axes of float tensors by nearest or linear sampling. The upsample operators
// derive the output size from scale factors in planeOf and sample the last two axes straight from
// x. The resize operators build a list of target sizes and hand it to resizeTrailing, which
// resamples one axis at a time through a working buffer. On both routes an output index becomes a
// position in source units held within the input, and the linear cases split it into a lower
// neighbour and a fraction. Sizes are checked before the output is shaped.
struct Plane {
    std::int64_t planes, inH, inW, outH, outW;
};

Plane planeOf(const OpContext& ctx, const Tensor& x, float scaleH, float scaleW) {
    if (x.dtype() != DType::float32 || x.rank() < 3) ctx.fail("x must be float with rank >= 3");
    // Written as a negated comparison so that NaN is rejected along with zero and negative scales.
    if (!(scaleH > 0) || !(scaleW > 0)) ctx.fail("scale factors must be positive");
    Plane p;
    p.inH = x.dim(-2);
    p.inW = x.dim(-1);
    // Compared as doubles before any conversion: an infinite or huge scale must not reach a cast.
    constexpr double largest = static_cast<double>(std::int64_t{1} << 24);
    // Fractional sizes round down: 5 rows at scale 1.5 give 7.
    const double outH = std::floor(static_cast<double>(p.inH) * scaleH);
    const double outW = std::floor(static_cast<double>(p.inW) * scaleW);
    // The negated form also catches NaN, which an empty axis times an infinite scale produces.
    if (!(outH <= largest) || !(outW <= largest)) ctx.fail("output is too large");
    p.outH = static_cast<std::int64_t>(outH);
    p.outW = static_cast<std::int64_t>(outW);
    // An empty plane sets planes to 0, which avoids the division and also keeps the callers' loops
    // from running, so they can rely on inH and inW being at least 1.
    p.planes = p.inH * p.inW == 0 ? 0 : x.count() / (p.inH * p.inW);
    return p;
}

Dims outShape(const Tensor& x, const Plane& p) {
    Dims shape = x.shape();
    shape[shape.size() - 2] = p.outH;
    shape[shape.size() - 1] = p.outW;
    return shape;
}

void nearestOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Plane p = planeOf(ctx, x, ctx.floatParam("scale_factor_height", 1), ctx.floatParam("scale_factor_width", 1));
    Tensor& out = ctx.output();
    out.reset(DType::float32, outShape(x, p));
    for (std::int64_t n = 0; n < p.planes; ++n) {
        for (std::int64_t i = 0; i < p.outH; ++i) {
            // Uses the ratio of the actual sizes, not the requested scale, which may differ after
            // rounding down. Integer division floors: going from 2 rows to 5 picks 0, 0, 0, 1, 1.
            const std::int64_t si = std::min(p.inH - 1, i * p.inH / p.outH);
            for (std::int64_t j = 0; j < p.outW; ++j) {
                const std::int64_t sj = std::min(p.inW - 1, j * p.inW / p.outW);
                out.f()[(n * p.outH + i) * p.outW + j] = x.f()[(n * p.inH + si) * p.inW + sj];
            }
        }
    }
}

// Source coordinate of output index i on an axis of input size in and output size out.
double sourceCoordinate(std::int64_t i, std::int64_t in, std::int64_t out, bool alignCorners, bool halfPixel) {
    // alignCorners takes precedence when both flags are set. From 2 entries to 4, it gives 0, 1/3,
    // 2/3, 1; halfPixel gives 0, 0.25, 0.75, 1 after clamping; neither gives 0, 0.5, 1, 1.
    double c;
    if (alignCorners) c = out == 1 ? 0.0 : static_cast<double>(i) * static_cast<double>(in - 1) / static_cast<double>(out - 1);
    else if (halfPixel) c = (static_cast<double>(i) + 0.5) * static_cast<double>(in) / static_cast<double>(out) - 0.5;
    else c = static_cast<double>(i) * static_cast<double>(in) / static_cast<double>(out);
    // Keeps the floor a valid index. Needs in >= 1, otherwise the upper bound falls below the
    // lower one.
    return std::clamp(c, 0.0, static_cast<double>(in - 1));
}

void bilinearOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Plane p = planeOf(ctx, x, ctx.floatParam("scale_factor_height", 1), ctx.floatParam("scale_factor_width", 1));
    const bool align = ctx.boolParam("align_corners", true);
    // The default follows align_corners, so turning that off alone selects half-pixel centres; the
    // plain i * in / out mapping needs both set to false.
    const bool halfPixel = ctx.boolParam("half_pixel_centers", !align);
    Tensor& out = ctx.output();
    out.reset(DType::float32, outShape(x, p));
    for (std::int64_t n = 0; n < p.planes; ++n) {
        const float* src = x.f() + n * p.inH * p.inW;
        for (std::int64_t i = 0; i < p.outH; ++i) {
            const double y = sourceCoordinate(i, p.inH, p.outH, align, halfPixel);
            const auto y0 = static_cast<std::int64_t>(std::floor(y));
            // On the last row y0 + 1 would lie outside the plane. There fy is 0, so repeating the
            // row does not shift the result.
            const std::int64_t y1 = std::min(y0 + 1, p.inH - 1);
            const double fy = y - static_cast<double>(y0);
            for (std::int64_t j = 0; j < p.outW; ++j) {
                const double xc = sourceCoordinate(j, p.inW, p.outW, align, halfPixel);
                const auto x0 = static_cast<std::int64_t>(std::floor(xc));
                const std::int64_t x1 = std::min(x0 + 1, p.inW - 1);
                const double fx = xc - static_cast<double>(x0);
                // Blends along the width on both rows first, then between the rows, in double
                // until the final store.
                const double top = src[y0 * p.inW + x0] * (1 - fx) + src[y0 * p.inW + x1] * fx;
                const double bottom = src[y1 * p.inW + x0] * (1 - fx) + src[y1 * p.inW + x1] * fx;
                out.f()[(n * p.outH + i) * p.outW + j] = static_cast<float>(top * (1 - fy) + bottom * fy);
            }
        }
    }
}

// Grid conventions of resize_bilinear's sampling_mode and resize's sampling_mode.
enum class Grid { strictAlignCorners, alignCorners, unalignCorners, legacy, offsetCorners, nearest };

// Grid::nearest has no mode name; the nearest operators choose it themselves. There is no return
// after the failure, so this relies on ctx.fail not returning.
Grid gridOf(const OpContext& ctx, std::string_view mode) {
    if (mode == "STRICT_ALIGN_CORNERS") return Grid::strictAlignCorners;
    if (mode == "ALIGN_CORNERS") return Grid::alignCorners;
    if (mode == "UNALIGN_CORNERS") return Grid::unalignCorners;
    if (mode == "DEFAULT") return Grid::legacy;
    if (mode == "OFFSET_CORNERS") return Grid::offsetCorners;
    ctx.fail("unknown sampling_mode '" + std::string(mode) + "'");
}

double gridCoordinate(Grid grid, std::int64_t i, std::int64_t in, std::int64_t out) {
    const double di = static_cast<double>(i), I = static_cast<double>(in), O = static_cast<double>(out);
    double c = 0;
    // From 4 entries to 2, the positions are 0 and 3 for both align modes, 0.5 and 2.5 for
    // unalignCorners, 0 and 2 for legacy and nearest, 0.75 and 2.25 for offsetCorners. The align
    // modes differ only for a single output: strict takes the first entry, the other the middle.
    switch (grid) {
        case Grid::strictAlignCorners: c = out == 1 ? 0.0 : di * (I - 1) / (O - 1); break;
        case Grid::alignCorners: c = out == 1 ? (I - 1) / 2 : di * (I - 1) / (O - 1); break;
        case Grid::unalignCorners: c = (di + 0.5) * I / O - 0.5; break;
        // The step simplifies to I / O; the separate case for one output avoids dividing by zero.
        case Grid::legacy: c = out == 1 ? 0.0 : di * (I - I / O) / (O - 1); break;
        case Grid::offsetCorners: {
            const double delta = std::max(1.0, I - 1) / O;
            c = 0.5 * delta + di * delta;
            break;
        }
        // A whole position leaves a fraction of 0, so nearest can share the linear code with
        // weights 1 and 0.
        case Grid::nearest: c = static_cast<double>(std::min(in - 1, i * in / out)); break;
    }
    return std::clamp(c, 0.0, I - 1);
}

// Resamples one axis of a row-major float array from shape[axis] to `length` entries.
std::vector<float> resampleAxis(const std::vector<float>& in, Dims& shape, int axis, std::int64_t length, Grid grid) {
    const AxisSplit s = splitAt(shape, axis);
    std::vector<float> out(static_cast<std::size_t>(s.outer * length * s.inner));
    // The position depends only on k, so it is worked out once and applied to every outer block.
    for (std::int64_t k = 0; k < length; ++k) {
        const double c = gridCoordinate(grid, k, s.length, length);
        const auto lo = static_cast<std::int64_t>(std::floor(c));
        const std::int64_t hi = std::min(lo + 1, s.length - 1);
        const double f = c - static_cast<double>(lo);
        for (std::int64_t o = 0; o < s.outer; ++o) {
            const float* a = in.data() + (o * s.length + lo) * s.inner;
            const float* b = in.data() + (o * s.length + hi) * s.inner;
            float* dst = out.data() + (o * length + k) * s.inner;
            for (std::int64_t r = 0; r < s.inner; ++r) dst[r] = static_cast<float>(a[r] * (1 - f) + b[r] * f);
        }
    }
    // Updated only after the old length has been used, so the next axis is split against the new
    // shape.
    shape[axis] = length;
    return out;
}

// Resizes the trailing axes of x to `sizes` (one per trailing axis) on `grid`.
void resizeTrailing(OpContext& ctx, const Tensor& x, const Dims& sizes, Grid grid) {
    if (x.dtype() != DType::float32) ctx.fail("x must be float");
    if (sizes.size() > x.rank()) ctx.fail("more resized axes than x has");
    Dims shape = x.shape();
    std::int64_t count = x.count();
    for (std::int64_t s : sizes) {
        if (s < 1 || s > (std::int64_t{1} << 24)) ctx.fail("target sizes must be positive");
    }
    std::vector<float> data(x.f(), x.f() + count);
    for (int k = 0; k < sizes.size(); ++k) {
        // Sizes line up with the end of the shape: for rank 4 and two sizes, axes 2 and 3.
        const int axis = x.rank() - sizes.size() + k;
        // offsetCorners moves points even at equal size: 4 to 4 samples 0.375, 1.125, 1.875 and
        // 2.625, so it cannot be skipped.
        if (shape[axis] == sizes[k] && grid != Grid::offsetCorners) continue;  // every other grid maps i to i
        // Must come before the division below, and gridCoordinate also needs at least one source
        // entry.
        if (shape[axis] == 0) ctx.fail("cannot resize an empty axis");
        // Checks the entry count of this pass before its buffer is allocated. Intermediate results
        // are bounded too, since an early axis may grow before a later one shrinks.
        if (ctx.product({count / shape[axis], sizes[k]}) > (std::int64_t{1} << 28)) ctx.fail("output is too large");
        data = resampleAxis(data, shape, axis, sizes[k], grid);
        count = static_cast<std::int64_t>(data.size());
    }
    Tensor& out = ctx.output();
    out.reset(DType::float32, shape);
    std::copy(data.begin(), data.end(), out.f());
}

void resizeNearestOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.rank() < 3) ctx.fail("x must have rank >= 3");
    // Height comes first because sizes are matched in order to the last two axes.
    resizeTrailing(ctx, x, Dims{ctx.intParam("target_size_height", 1), ctx.intParam("target_size_width", 1)}, Grid::nearest);
}

void resizeBilinearOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.rank() < 3) ctx.fail("x must have rank >= 3");
    const Grid grid = gridOf(ctx, ctx.stringParam("sampling_mode", "DEFAULT"));
    resizeTrailing(ctx, x, Dims{ctx.intParam("target_size_height", 1), ctx.intParam("target_size_width", 1)}, grid);
}

// The last `resized_dims` axes take their sizes from the last entries of `shape` (0 keeps the
// axis as it is).
void resizeOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& shape = ctx.input("shape");
    if (shape.dtype() == DType::string || shape.rank() > 1) ctx.fail("shape must be an integer vector");
    const std::int64_t resized = ctx.intParam("resized_dims", 0);
    // The loop below reads the last `resized` entries of shape and matching axes of x, so the
    // count may not exceed either.
    if (resized < 0 || resized > shape.count() || resized > x.rank() || resized > Dims::capacity)
        ctx.fail("resized_dims exceeds the ranks of shape or x");
    const std::string_view interpolation = ctx.stringParam("interpolation_mode", "LINEAR");
    Grid grid;
    // sampling_mode is read only for LINEAR; with NEAREST_NEIGHBOR it has no effect.
    if (interpolation == "NEAREST_NEIGHBOR") grid = Grid::nearest;
    else if (interpolation == "LINEAR") grid = gridOf(ctx, ctx.stringParam("sampling_mode", "DEFAULT"));
    else ctx.fail("unknown interpolation_mode '" + std::string(interpolation) + "'");
    Dims sizes;
    for (std::int64_t k = 0; k < resized; ++k) {
        const auto s = static_cast<std::int64_t>(shape.valueAt(shape.count() - resized + k));
        // For x of [1, 3, 8, 8], shape [9, 0, 16] and resized_dims 2, the 9 is ignored, the 0
        // becomes 8, and the last axis grows to 16.
        sizes.push_back(s == 0 ? x.dim(static_cast<int>(x.rank() - resized + k)) : s);
    }
    resizeTrailing(ctx, x, sizes, grid);
}

}  // namespace

// The upsample names take scale factors, while the resize names take target sizes.
void registerResampleOps(OpRegistry& r) {
    r.add("upsample_nearest_neighbor", nearestOp);
    r.add("upsample_bilinear", bilinearOp);
    r.add("resize_nearest_neighbor", resizeNearestOp);
    r.add("resize_bilinear", resizeBilinearOp);
    r.add("resize", resizeOp);
}

}  // namespace coreml
