// Resampling of the last two axes: upsample_nearest_neighbor and upsample_bilinear.

#include <cmath>

#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

struct Plane {
    std::int64_t planes, inH, inW, outH, outW;
};

Plane planeOf(const OpContext& ctx, const Tensor& x, float scaleH, float scaleW) {
    if (x.dtype() != DType::float32 || x.rank() < 3) ctx.fail("x must be float with rank >= 3");
    if (!(scaleH > 0) || !(scaleW > 0)) ctx.fail("scale factors must be positive");
    Plane p;
    p.inH = x.dim(-2);
    p.inW = x.dim(-1);
    p.outH = static_cast<std::int64_t>(std::floor(static_cast<double>(p.inH) * scaleH));
    p.outW = static_cast<std::int64_t>(std::floor(static_cast<double>(p.inW) * scaleW));
    if (p.outH > (std::int64_t{1} << 24) || p.outW > (std::int64_t{1} << 24)) ctx.fail("output is too large");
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
    double c;
    if (alignCorners) c = out == 1 ? 0.0 : static_cast<double>(i) * static_cast<double>(in - 1) / static_cast<double>(out - 1);
    else if (halfPixel) c = (static_cast<double>(i) + 0.5) * static_cast<double>(in) / static_cast<double>(out) - 0.5;
    else c = static_cast<double>(i) * static_cast<double>(in) / static_cast<double>(out);
    return std::clamp(c, 0.0, static_cast<double>(in - 1));
}

void bilinearOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Plane p = planeOf(ctx, x, ctx.floatParam("scale_factor_height", 1), ctx.floatParam("scale_factor_width", 1));
    const bool align = ctx.boolParam("align_corners", true);
    const bool halfPixel = ctx.boolParam("half_pixel_centers", !align);
    Tensor& out = ctx.output();
    out.reset(DType::float32, outShape(x, p));
    for (std::int64_t n = 0; n < p.planes; ++n) {
        const float* src = x.f() + n * p.inH * p.inW;
        for (std::int64_t i = 0; i < p.outH; ++i) {
            const double y = sourceCoordinate(i, p.inH, p.outH, align, halfPixel);
            const auto y0 = static_cast<std::int64_t>(std::floor(y));
            const std::int64_t y1 = std::min(y0 + 1, p.inH - 1);
            const double fy = y - static_cast<double>(y0);
            for (std::int64_t j = 0; j < p.outW; ++j) {
                const double xc = sourceCoordinate(j, p.inW, p.outW, align, halfPixel);
                const auto x0 = static_cast<std::int64_t>(std::floor(xc));
                const std::int64_t x1 = std::min(x0 + 1, p.inW - 1);
                const double fx = xc - static_cast<double>(x0);
                const double top = src[y0 * p.inW + x0] * (1 - fx) + src[y0 * p.inW + x1] * fx;
                const double bottom = src[y1 * p.inW + x0] * (1 - fx) + src[y1 * p.inW + x1] * fx;
                out.f()[(n * p.outH + i) * p.outW + j] = static_cast<float>(top * (1 - fy) + bottom * fy);
            }
        }
    }
}

}  // namespace

void registerResampleOps(OpRegistry& r) {
    r.add("upsample_nearest_neighbor", nearestOp);
    r.add("upsample_bilinear", bilinearOp);
}

}  // namespace coreml
