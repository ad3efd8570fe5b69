// Image-plane operations over x [B, C, H, W]: crop, crop_resize, resample (sampling at given
// coordinates, as grid sampling does) and affine (sampling through a 2×3 transform).
//
// Padding of resample and affine, for sample positions outside the image: "constant" gives
// padding_value to every bilinear tap (or nearest pixel) outside; "border" clamps the position
// to the image; "reflection" mirrors it about the first and last pixel centres, "symmetric"
// about the outer pixel edges (−0.5 and size − 0.5), both then clamped to the image. Nearest
// sampling rounds half to even.

#include <cmath>
#include <vector>

#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

enum class Padding { constant, border, reflection, symmetric };
enum class Coordinates { unnormalized, minusOneToOne, zeroToOne };

// Modes match by exact spelling. The function ends on ctx.fail without returning a value, so it
// relies on fail not returning; the other mode readers do the same.
Padding paddingOf(const OpContext& ctx) {
    const std::string_view mode = ctx.stringParam("padding_mode", "constant");
    if (mode == "constant") return Padding::constant;
    if (mode == "border") return Padding::border;
    if (mode == "reflection") return Padding::reflection;
    if (mode == "symmetric") return Padding::symmetric;
    ctx.fail("unknown padding_mode '" + std::string(mode) + "'");
}

Coordinates coordinatesOf(const OpContext& ctx) {
    const std::string_view mode = ctx.stringParam("coordinates_mode", "normalized_minus_one_to_one");
    if (mode == "unnormalized") return Coordinates::unnormalized;
    if (mode == "normalized_minus_one_to_one") return Coordinates::minusOneToOne;
    if (mode == "normalized_zero_to_one") return Coordinates::zeroToOne;
    ctx.fail("unknown coordinates_mode '" + std::string(mode) + "'");
}

bool nearestOf(const OpContext& ctx) {
    const std::string_view mode = ctx.stringParam("sampling_mode", "bilinear");
    if (mode == "bilinear") return false;
    if (mode == "nearest") return true;
    ctx.fail("unknown sampling_mode '" + std::string(mode) + "'");
}

// A coordinate in `mode` on an axis of `size` pixels, as a pixel position.
double toPixel(double c, std::int64_t size, Coordinates mode, bool alignCorners) {
    const double n = static_cast<double>(size);
    switch (mode) {
        case Coordinates::unnormalized: return c;
        // With size 4, aligned corners map −1 and 1 to the pixel centres 0 and 3; otherwise they
        // map to the outer edges −0.5 and 3.5.
        case Coordinates::minusOneToOne: return alignCorners ? (c + 1) / 2 * (n - 1) : ((c + 1) * n - 1) / 2;
        case Coordinates::zeroToOne: return alignCorners ? c * (n - 1) : c * n - 0.5;
    }
    return c;
}

// The coordinate in `mode` of pixel p on an axis of `size` pixels (inverse of toPixel).
double fromPixel(std::int64_t p, std::int64_t size, Coordinates mode, bool alignCorners) {
    const double n = static_cast<double>(size), d = static_cast<double>(p);
    switch (mode) {
        case Coordinates::unnormalized: return d;
        case Coordinates::minusOneToOne:
            // A one-pixel axis would divide by zero here, so its only pixel gets coordinate 0,
            // which toPixel takes back to pixel 0.
            if (alignCorners) return size <= 1 ? 0.0 : 2 * d / (n - 1) - 1;
            // Pixel 0 of 4 gives −0.75, and toPixel returns (0.25 · 4 − 1) / 2 = 0.
            return (2 * d + 1) / n - 1;
        case Coordinates::zeroToOne:
            if (alignCorners) return size <= 1 ? 0.0 : d / (n - 1);
            return (d + 0.5) / n;
    }
    return d;
}

// Folds c into [low, high] as if the axis were mirrored at both ends without limit, a pattern that
// repeats every 2 · span. Between 0 and 3, position 4 becomes 2, −1 becomes 1 and 7 becomes 1.
double reflect(double c, double low, double high) {
    const double span = high - low;
    // A one-pixel axis under reflection has span 0, for which fmod would give NaN.
    if (!(span > 0)) return low;
    // The pattern is symmetric about low, so the distance alone decides and abs covers positions
    // on either side.
    double r = std::fmod(std::abs(c - low), 2 * span);
    if (r > span) r = 2 * span - r;
    return low + r;
}

// Holds the sampling choices, read once per operation. The call operator is const and keeps no
// state, so parallel tasks can share one instance.
struct Sampler {
    bool nearest = false;
    Padding padding = Padding::constant;
    float padValue = 0;

    // The value of plane `src` (h × w) at pixel position (y, x).
    float operator()(const float* src, std::int64_t h, std::int64_t w, double y, double x) const {
        // NaN and infinity have to leave here, because converting them to an integer index below
        // is undefined. The src[0] fallback needs a plane with at least one pixel, which
        // requireImage ensures.
        if (!std::isfinite(y) || !std::isfinite(x)) return padding == Padding::constant ? padValue : src[0];
        const double maxY = static_cast<double>(h - 1), maxX = static_cast<double>(w - 1);
        switch (padding) {
            case Padding::constant: break;
            case Padding::border:
                y = std::clamp(y, 0.0, maxY);
                x = std::clamp(x, 0.0, maxX);
                break;
            case Padding::reflection:
                y = std::clamp(reflect(y, 0, maxY), 0.0, maxY);
                x = std::clamp(reflect(x, 0, maxX), 0.0, maxX);
                break;
            case Padding::symmetric:
                // The mirror lies half a pixel outside the centres, so the result can still fall
                // between −0.5 and 0 and needs the clamp. On 4 pixels, −1 folds to 0, while 4
                // folds to 3.5 and is clamped to 3.
                y = std::clamp(reflect(y, -0.5, maxY + 0.5), 0.0, maxY);
                x = std::clamp(reflect(x, -0.5, maxX + 0.5), 0.0, maxX);
                break;
        }
        // Positions far outside only ever meet padding; keep the index arithmetic in range.
        y = std::clamp(y, -2.0, maxY + 2);
        // Two pixels of slack lose nothing: at −2 or at maxX + 2, the taps that count are already
        // outside the plane.
        x = std::clamp(x, -2.0, maxX + 2);
        // Reads one tap, with padding decided per tap and not per position. Under constant padding
        // x = −0.25 therefore blends a quarter of padValue with three quarters of pixel 0, giving
        // a soft edge.
        const auto at = [&](std::int64_t r, std::int64_t c) -> double {
            if (r < 0 || c < 0 || r >= h || c >= w) {
                if (padding == Padding::constant) return padValue;
                r = std::clamp<std::int64_t>(r, 0, h - 1);
                c = std::clamp<std::int64_t>(c, 0, w - 1);
            }
            return src[r * w + c];
        };
        // nearbyint follows the current floating-point rounding mode; in the default one 0.5 goes
        // to 0 and both 1.5 and 2.5 go to 2.
        if (nearest) return static_cast<float>(at(static_cast<std::int64_t>(std::nearbyint(y)), static_cast<std::int64_t>(std::nearbyint(x))));
        const double fy = std::floor(y), fx = std::floor(x);
        const auto y0 = static_cast<std::int64_t>(fy), x0 = static_cast<std::int64_t>(fx);
        const double wy = y - fy, wx = x - fx;
        // A neighbour of zero weight is skipped, not multiplied by 0: a NaN or infinity there
        // would otherwise spoil an exact hit. It also keeps a position on the last column from
        // asking for the column after it.
        const double top = at(y0, x0) * (1 - wx) + (wx > 0 ? at(y0, x0 + 1) * wx : 0.0);
        const double bottom = wy > 0 ? at(y0 + 1, x0) * (1 - wx) + (wx > 0 ? at(y0 + 1, x0 + 1) * wx : 0.0) : 0.0;
        return static_cast<float>(top * (1 - wy) + bottom * wy);
    }
};

// Rejects empty planes because the samplers need a pixel to clamp to. Zero images or channels
// pass, and then there are no planes to loop over.
void requireImage(const OpContext& ctx, const Tensor& x) {
    if (x.dtype() != DType::float32 || x.rank() != 4) ctx.fail("x must be a float tensor [B, C, H, W]");
    if (x.dim(2) == 0 || x.dim(3) == 0) ctx.fail("x has an empty image plane");
}

// Called before the output is shaped, so an unknown mode fails before any sampling starts.
Sampler samplerOf(const OpContext& ctx) {
    Sampler s;
    s.nearest = nearestOf(ctx);
    s.padding = paddingOf(ctx);
    s.padValue = ctx.floatParam("padding_value", 0);
    return s;
}

// x [*D, H, W] without crop_height = [top, bottom] rows and crop_width = [left, right] columns.
void cropOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.rank() < 2 || x.dtype() == DType::string || x.dtype() == DType::list) ctx.fail("x must be a tensor of rank >= 2");
    const Dims ch = ctx.intsParam("crop_height"), cw = ctx.intsParam("crop_width");
    if (ch.size() != 2 || cw.size() != 2) ctx.fail("crop_height and crop_width must each hold two values");
    const std::int64_t h = x.dim(-2), w = x.dim(-1);
    // Crops count rows and columns removed from each side: height 10 with [2, 3] leaves 5 rows. A
    // crop that removes everything is accepted and gives an empty output; only a negative size
    // fails.
    const std::int64_t oh = h - ch[0] - ch[1], ow = w - cw[0] - cw[1];
    if (ch[0] < 0 || ch[1] < 0 || cw[0] < 0 || cw[1] < 0 || oh < 0 || ow < 0) {
        ctx.fail("crops " + ch.toString() + " and " + cw.toString() + " do not fit a " + std::to_string(h) + " × " +
                 std::to_string(w) + " plane");
    }
    Dims shape = x.shape();
    shape[shape.size() - 2] = oh;
    shape[shape.size() - 1] = ow;
    // The strides stay those of the uncropped x, so each row step still spans the full input
    // width. For a 10 × 8 plane with 2 rows cut from the top and 1 column from the left, the copy
    // starts at element 2 · 8 + 1 = 17.
    const Dims own = contiguousStrides(x.shape());
    stridedCopy(ctx, x, ch[0] * own[x.rank() - 2] + cw[0], own, shape, ctx.output());
}

// Samples coordinates [B, H2, W2, 2] (x then y) of each image: out [B, C, H2, W2].
void resampleOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& grid = ctx.input("coordinates");
    requireImage(ctx, x);
    if (grid.dtype() != DType::float32 || grid.rank() != 4 || grid.dim(3) != 2 || grid.dim(0) != x.dim(0)) {
        ctx.fail("coordinates must be a float tensor [B, H2, W2, 2] with the batch of x");
    }
    const Sampler sample = samplerOf(ctx);
    const Coordinates mode = coordinatesOf(ctx);
    const bool align = ctx.boolParam("align_corners", false);
    const std::int64_t b = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3), oh = grid.dim(1), ow = grid.dim(2);
    Tensor& out = ctx.output();
    out.reset(DType::float32, Dims{b, c, oh, ow});
    // The unit of work is one channel plane of one image. Each plane writes its own stretch of
    // out, so tasks never touch the same pixels.
    parallelRange(ctx, b * c, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t plane = begin; plane < end; ++plane) {
            // All channels of an image share its coordinates: with 3 channels, plane 7 is channel
            // 1 of image 2 and reads grid 2.
            const std::int64_t n = plane / c;
            const float* src = x.f() + plane * h * w;
            const float* g = grid.f() + n * oh * ow * 2;
            float* dst = out.f() + plane * oh * ow;
            for (std::int64_t p = 0; p < oh * ow; ++p) {
                // The grid stores x before y while the sampler takes y first, hence the odd index
                // ahead of the even one. Each coordinate is scaled by its own axis, y by h and x
                // by w.
                dst[p] = sample(src, h, w, toPixel(g[2 * p + 1], h, mode, align), toPixel(g[2 * p], w, mode, align));
            }
        }
    });
}

// Output pixel (i, j) samples the input at [a0 a1 a2; b0 b1 b2] · (x_j, y_i, 1), both sides in
// coordinates_mode: out [B, C, output_height, output_width].
void affineOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& matrix = ctx.input("transform_matrix");
    requireImage(ctx, x);
    const std::int64_t b = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3);
    if (matrix.dtype() != DType::float32 || matrix.rank() != 2 || matrix.dim(1) != 6 ||
        (matrix.dim(0) != 1 && matrix.dim(0) != b)) {
        ctx.fail("transform_matrix must be a float tensor [1 or B, 6]");
    }
    const std::int64_t oh = ctx.intParam("output_height", 0), ow = ctx.intParam("output_width", 0);
    // The default of 0 makes both parameters mandatory, since a missing one fails here. The upper
    // limit also keeps oh · ow within 2^48, far inside 64 bits.
    if (oh < 1 || ow < 1 || oh > (std::int64_t{1} << 24) || ow > (std::int64_t{1} << 24)) {
        ctx.fail("output_height and output_width must be positive");
    }
    const Sampler sample = samplerOf(ctx);
    const Coordinates mode = coordinatesOf(ctx);
    const bool align = ctx.boolParam("align_corners", false);
    Tensor& out = ctx.output();
    out.reset(DType::float32, Dims{b, c, oh, ow});
    parallelRange(ctx, b * c, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t plane = begin; plane < end; ++plane) {
            const std::int64_t n = plane / c;
            // A single matrix serves the whole batch; otherwise each image uses its own six
            // values, the x row first and then the y row.
            const float* m = matrix.f() + (matrix.dim(0) == 1 ? 0 : n * 6);
            const float* src = x.f() + plane * h * w;
            float* dst = out.f() + plane * oh * ow;
            for (std::int64_t i = 0; i < oh; ++i) {
                const double yo = fromPixel(i, oh, mode, align);
                for (std::int64_t j = 0; j < ow; ++j) {
                    // Goes from output pixel to coordinate using the output size; toPixel below
                    // uses the input size, so an identity matrix resizes. With the default modes,
                    // pixel 0 of a 2-wide output is −0.5, which lands at 0.5 on a 4-wide input,
                    // midway between its first two pixels.
                    const double xo = fromPixel(j, ow, mode, align);
                    const double xi = m[0] * xo + m[1] * yo + m[2];
                    const double yi = m[3] * xo + m[4] * yo + m[5];
                    dst[i * ow + j] = sample(src, h, w, toPixel(yi, h, mode, align), toPixel(xi, w, mode, align));
                }
            }
        }
    });
}

// ---- crop_resize ---------------------------------------------------------------------------

enum class BoxGrid { strictAlignCorners, alignCorners, unalignCorners, legacy, offsetCorners };

// Reads the same parameter name as nearestOf but with other values: here it chooses where samples
// sit in the box, and interpolation stays bilinear.
BoxGrid boxGridOf(const OpContext& ctx) {
    const std::string_view mode = ctx.stringParam("sampling_mode", "DEFAULT");
    if (mode == "STRICT_ALIGN_CORNERS") return BoxGrid::strictAlignCorners;
    if (mode == "ALIGN_CORNERS") return BoxGrid::alignCorners;
    if (mode == "UNALIGN_CORNERS") return BoxGrid::unalignCorners;
    if (mode == "DEFAULT") return BoxGrid::legacy;
    if (mode == "OFFSET_CORNERS") return BoxGrid::offsetCorners;
    ctx.fail("unknown sampling_mode '" + std::string(mode) + "'");
}

// Sample i of `out` across a box from `start` to `end` (pixel positions): the grid of the
// sampling mode over an extent of end − start + 1 pixels, offset by start.
double boxCoordinate(BoxGrid grid, std::int64_t i, double start, double end, std::int64_t out) {
    // Both box ends count as pixels, so a box from 2 to 5 has extent 4. Two samples across it fall
    // at 2 and 5 with either align mode, 2.5 and 4.5 with unalignCorners, 2 and 4 with legacy, and
    // 2.75 and 4.25 with offsetCorners.
    const double extent = end - start + 1, di = static_cast<double>(i), o = static_cast<double>(out);
    double c = 0;
    switch (grid) {
        case BoxGrid::strictAlignCorners: c = out == 1 ? 0.0 : di * (extent - 1) / (o - 1); break;
        // Differs from the strict mode only for a single sample, which sits in the middle of the
        // box instead of at its start. Both special cases also avoid dividing by o − 1 = 0.
        case BoxGrid::alignCorners: c = out == 1 ? (extent - 1) / 2 : di * (extent - 1) / (o - 1); break;
        case BoxGrid::unalignCorners: c = (di + 0.5) * extent / o - 0.5; break;
        // The step works out to extent / out. When enlarging, the last samples would pass the box
        // end, so they are capped: 4 pixels to 8 samples puts the last at 3.5, cut to 3.
        case BoxGrid::legacy: c = std::min(extent - 1, out == 1 ? 0.0 : di * (extent - extent / o) / (o - 1)); break;
        case BoxGrid::offsetCorners: {
            // Spacing is computed as if the box spanned at least one pixel, so tiny boxes do not
            // collapse to one point by themselves; the cap below still holds samples to extent −
            // 1.
            const double delta = std::max(1.0, extent - 1) / o;
            c = std::min(extent - 1, 0.5 * delta + di * delta);
            break;
        }
    }
    return start + c;
}

// Box edges as input pixel positions, after any scaling. They may be fractional or lie outside the
// image.
struct Box {
    double top, left, bottom, right;
};

// Turns four raw values into edges, whatever their order. Centre forms take half the size to each
// side: height-first {10, 20, 4, 6} gives top 8, left 17, bottom 12, right 23. Scaling comes last,
// so it acts on centre and size alike.
Box boxOf(const OpContext& ctx, const float* v, std::string_view mode, double scaleY, double scaleX) {
    Box b{};
    if (mode == "CORNERS_HEIGHT_FIRST") b = {v[0], v[1], v[2], v[3]};
    else if (mode == "CORNERS_WIDTH_FIRST") b = {v[1], v[0], v[3], v[2]};
    else if (mode == "CENTER_SIZE_HEIGHT_FIRST") b = {v[0] - v[2] / 2.0, v[1] - v[3] / 2.0, v[0] + v[2] / 2.0, v[1] + v[3] / 2.0};
    else if (mode == "CENTER_SIZE_WIDTH_FIRST") b = {v[1] - v[3] / 2.0, v[0] - v[2] / 2.0, v[1] + v[3] / 2.0, v[0] + v[2] / 2.0};
    else ctx.fail("unknown box_coordinate_mode '" + std::string(mode) + "'");
    b.top *= scaleY;
    b.bottom *= scaleY;
    b.left *= scaleX;
    b.right *= scaleX;
    return b;
}

// Crops each box out of one image and resizes it bilinearly to target_height × target_width;
// samples outside the image take pad_value. Two forms: roi [N, 1, 4 or 5, 1, 1] (a fifth
// leading value is the image index; without it every box applies to every image) giving
// [N, B or 1, C, th, tw], or boxes [N, 4] with box_indices [N] (default 0 … N−1) giving
// [N, C, th, tw].
void cropResizeOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    requireImage(ctx, x);
    const std::int64_t batch = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3);
    const std::int64_t th = ctx.intParam("target_height", 1), tw = ctx.intParam("target_width", 1);
    if (th < 1 || tw < 1 || th > (std::int64_t{1} << 24) || tw > (std::int64_t{1} << 24)) {
        ctx.fail("target_height and target_width must be positive");
    }
    const BoxGrid grid = boxGridOf(ctx);
    const std::string_view boxMode = ctx.stringParam("box_coordinate_mode", "CORNERS_HEIGHT_FIRST");
    const double scale = ctx.floatParam("spatial_scale", 1);
    const bool normalized = ctx.boolParam("normalized_coordinates", false);
    // Normalized boxes measure between pixel centres, so 1 means the last row: with h = 101, a
    // value of 0.5 becomes row 50. spatial_scale applies on top of this.
    const double scaleY = scale * (normalized ? static_cast<double>(h - 1) : 1.0);
    const double scaleX = scale * (normalized ? static_cast<double>(w - 1) : 1.0);
    const float pad = ctx.floatParam("pad_value", 0);

    // (box values, image index or −1 for every image) per box.
    std::vector<std::pair<const float*, std::int64_t>> boxes;
    // Number of images each box is cut from; it becomes the second output dimension in the roi
    // form.
    std::int64_t perBox = 1;
    if (const Tensor* roi = ctx.optional("roi")) {
        if (roi->dtype() != DType::float32 || roi->rank() != 5 || roi->dim(1) != 1 || (roi->dim(2) != 4 && roi->dim(2) != 5) ||
            roi->dim(3) != 1 || roi->dim(4) != 1) {
            ctx.fail("roi must be a float tensor [N, 1, 4 or 5, 1, 1]");
        }
        const std::int64_t width = roi->dim(2);
        for (std::int64_t n = 0; n < roi->dim(0); ++n) {
            // Points into the roi tensor instead of copying, so roi's data must stay in place
            // until the regions are built below. With five values the box starts one further on,
            // and the leading index is truncated to an integer.
            const float* v = roi->f() + n * width;
            boxes.emplace_back(width == 5 ? v + 1 : v, width == 5 ? static_cast<std::int64_t>(v[0]) : -1);
        }
        perBox = width == 5 ? 1 : batch;
    } else {
        const Tensor& b = ctx.input("boxes");
        if (b.dtype() != DType::float32 || b.rank() != 2 || b.dim(1) != 4) ctx.fail("boxes must be a float tensor [N, 4]");
        const Tensor* indices = ctx.optional("box_indices");
        if (indices != nullptr && (indices->dtype() == DType::float32 || indices->count() != b.dim(0))) {
            ctx.fail("box_indices must hold one integer per box");
        }
        for (std::int64_t n = 0; n < b.dim(0); ++n) {
            // Without box_indices box n reads image n, so more boxes than images fail the range
            // check below.
            boxes.emplace_back(b.f() + n * 4, indices ? static_cast<std::int64_t>(indices->valueAt(n)) : n);
        }
    }
    std::vector<Box> regions;
    for (const auto& [values, image] : boxes) {
        if (image >= batch || image < -1) ctx.fail("box image index " + std::to_string(image) + " is out of range");
        // Converted once here, in the same order as boxes, so one index serves both lists and the
        // planes of a box reuse the result.
        regions.push_back(boxOf(ctx, values, boxMode, scaleY, scaleX));
    }
    Tensor& out = ctx.output();
    // Both shapes have the same flat layout, because perBox is 1 in the boxes form. The loop below
    // can thus number planes without knowing which form was used.
    if (ctx.has("roi")) out.reset(DType::float32, Dims{static_cast<std::int64_t>(boxes.size()), perBox, c, th, tw});
    else out.reset(DType::float32, Dims{static_cast<std::int64_t>(boxes.size()), c, th, tw});
    const double maxY = static_cast<double>(h - 1), maxX = static_cast<double>(w - 1);
    const std::int64_t planes = static_cast<std::int64_t>(boxes.size()) * perBox * c;
    parallelRange(ctx, planes, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t plane = begin; plane < end; ++plane) {
            const std::int64_t channel = plane % c;
            // Unpacks the flat plane number, with channel fastest, then image slot, then box. For
            // 2 images, 3 channels and four-value rois, plane 10 is channel 1, slot 1, box 1.
            const std::int64_t slot = plane / c % perBox;
            const std::size_t index = static_cast<std::size_t>(plane / c / perBox);
            const std::int64_t named = boxes[index].second;
            // A box without its own image index takes the image its slot stands for.
            const std::int64_t image = named >= 0 ? named : slot;
            const Box& box = regions[index];
            const float* src = x.f() + (image * c + channel) * h * w;
            float* dst = out.f() + plane * th * tw;
            for (std::int64_t i = 0; i < th; ++i) {
                const double y = boxCoordinate(grid, i, box.top, box.bottom, th);
                for (std::int64_t j = 0; j < tw; ++j) {
                    const double xc = boxCoordinate(grid, j, box.left, box.right, tw);
                    // A sample outside takes the pad value whole, unlike Sampler, which blends
                    // padding into edge pixels. The negated test also sends NaN positions here,
                    // before the integer conversion below.
                    if (!(y >= 0 && y <= maxY && xc >= 0 && xc <= maxX)) {
                        dst[i * tw + j] = pad;
                        continue;
                    }
                    // Positions are non-negative by now, so truncation equals floor.
                    const auto y0 = static_cast<std::int64_t>(y), x0 = static_cast<std::int64_t>(xc);
                    // On the last row or column the second tap would fall outside the plane. It is
                    // held at the edge, where its weight is 0 anyway.
                    const std::int64_t y1 = std::min(y0 + 1, h - 1), x1 = std::min(x0 + 1, w - 1);
                    const double fy = y - static_cast<double>(y0), fx = xc - static_cast<double>(x0);
                    const double top = src[y0 * w + x0] * (1 - fx) + src[y0 * w + x1] * fx;
                    const double bottom = src[y1 * w + x0] * (1 - fx) + src[y1 * w + x1] * fx;
                    dst[i * tw + j] = static_cast<float>(top * (1 - fy) + bottom * fy);
                }
            }
        }
    });
}

}  // namespace

// Binds the operation names to the kernels above. They sit in an unnamed namespace, so other code
// reaches them through this registration.
void registerImageOps(OpRegistry& r) {
    r.add("crop", cropOp);
    r.add("crop_resize", cropResizeOp);
    r.add("resample", resampleOp);
    r.add("affine", affineOp);
}

}  // namespace coreml
