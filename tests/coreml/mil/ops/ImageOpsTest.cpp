/*
 * Checks crop, resample, affine and crop_resize against a small image sampler written in double
 * precision. For each output element a test works out the source position, using pixelOf for
 * resample and affine and box arithmetic for crop_resize, then lets samplePlane read the reference
 * image there. Simple crops and exact corner samples are read straight from the input. Images are
 * laid out as batch, channel, row, column, and the helpers take the row coordinate before the
 * column.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "OpHarness.hpp"
#include "coreml/mil/MilError.hpp"

using namespace testsupport;
using coreml::Tensor;
using testing::HasSubstr;
using testing::ThrowsMessage;

namespace {

// ---- a plain sampler in double precision ----------------------------------------------------

struct SampleRule {
    bool nearest;
    std::string padding;  // constant, border, reflection, symmetric
    // Used only with constant padding; the other modes take their values from the image.
    double padValue;
};

// Mirrors c into [low, high] by repeated reflection.
double mirror(double c, double low, double high) {
    // A one-pixel axis has low equal to high, and the loop below would then flip c around that
    // point forever. For a real interval, mirror(-4, 0, 3) first gives 4 and then 2.
    if (high <= low) return low;
    while (c < low || c > high) c = c < low ? 2 * low - c : 2 * high - c;
    return c;
}

double samplePlane(const RefTensor& x, std::int64_t n, std::int64_t ch, double y, double xc, const SampleRule& rule) {
    // The padding rule first moves the coordinate into the image, except for constant padding,
    // which leaves it outside so that pixel() can supply the pad value for each missing neighbour.
    const std::int64_t h = x.shape[2], w = x.shape[3];
    if (rule.padding == "border") {
        y = std::clamp(y, 0.0, double(h - 1));
        xc = std::clamp(xc, 0.0, double(w - 1));
    } else if (rule.padding == "reflection") {
        // Reflection turns at the centres of the edge pixels, so the edge is not repeated: -1
        // reads pixel 1.
        y = mirror(y, 0, double(h - 1));
        xc = mirror(xc, 0, double(w - 1));
    } else if (rule.padding == "symmetric") {
        // Symmetric turns at the outer borders of the edge pixels, half a pixel further out, so -1
        // reads pixel 0. Mirroring can still leave a value such as -0.3, between the border and
        // the first centre, and the clamp brings it to 0.
        y = std::clamp(mirror(y, -0.5, h - 0.5), 0.0, double(h - 1));
        xc = std::clamp(mirror(xc, -0.5, w - 0.5), 0.0, double(w - 1));
    }
    const auto pixel = [&](std::int64_t r, std::int64_t c) {
        if (r < 0 || c < 0 || r >= h || c >= w) {
            // Only the missing neighbour is replaced, so a sample just outside still blends with
            // the image: row -0.25 takes a quarter of the pad value and three quarters of row 0.
            if (rule.padding == "constant") return rule.padValue;
            r = std::clamp<std::int64_t>(r, 0, h - 1);
            c = std::clamp<std::int64_t>(c, 0, w - 1);
        }
        return x.at({n, ch, r, c});
    };
    // nearbyint rounds halves to even in the default rounding mode, so 2.5 picks pixel 2. llround
    // alone would pick 3; here it only converts an already whole number.
    if (rule.nearest) return pixel(std::llround(std::nearbyint(y)), std::llround(std::nearbyint(xc)));
    const double y0 = std::floor(y), x0 = std::floor(xc), fy = y - y0, fx = xc - x0;
    const auto r0 = static_cast<std::int64_t>(y0), c0 = static_cast<std::int64_t>(x0);
    double v = pixel(r0, c0) * (1 - fy) * (1 - fx);
    // A neighbour with zero weight is not looked up, since for a coordinate on the last row or
    // column it lies outside the image. The four weights add up to 1: fy = 0.25 and fx = 0.5 give
    // 0.375, 0.375, 0.125 and 0.125.
    if (fx > 0) v += pixel(r0, c0 + 1) * (1 - fy) * fx;
    if (fy > 0) v += pixel(r0 + 1, c0) * fy * (1 - fx);
    if (fx > 0 && fy > 0) v += pixel(r0 + 1, c0 + 1) * fy * fx;
    return v;
}

// Pixel position of a coordinate on an axis of `size` pixels, per coordinates_mode.
double pixelOf(double c, std::int64_t size, const std::string& mode, bool align) {
    if (mode == "unnormalized") return c;
    const double n = double(size);
    const double unit = mode == "normalized_minus_one_to_one" ? (c + 1) / 2 : c;  // 0 … 1 across the axis
    // With aligned corners the ends of the range are the centres of the edge pixels; otherwise
    // they are the outer borders. For size 5, -1 and 1 map to 0 and 4 when aligned, and to -0.5
    // and 4.5 when not.
    return align ? unit * (n - 1) : unit * n - 0.5;
}

// The hexadecimal form carries the double exactly into the program text, with no decimal rounding:
// 0.5 is typically printed as 0x1p-1.
std::string literal(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

TEST(ImageOps, CropRemovesRowsAndColumnsFromTheEdges) {
    const Tensor x = randomInts({2, 5, 6}, 1, -50, 50);
    const auto z = runOp({{"x", x}}, "tensor<int32, [2, 2, 3]> z = crop(crop_height = tensor<int32, [2]>([1, 2]), crop_width = tensor<int32, [2]>([2, 1]), x = x)[name = string(\"z\")];", "ios15");
    const RefTensor rx = toRef(x);
    RefTensor e{{2, 2, 3}, {}};
    for (std::int64_t o = 0; o < e.count(); ++o) {
        const auto i = unravel(o, e.shape);
        // Each crop pair is (leading, trailing). Rows lose 1 and 2 of 5, columns 2 and 1 of 6,
        // which leaves 2 by 3; only the leading amounts shift the source index.
        e.values.push_back(rx.at({i[0], i[1] + 1, i[2] + 2}));
    }
    expectClose(z, e, 0);
    // Removing 3 + 3 rows from an image of 5 would leave a negative height, so this must throw.
    EXPECT_THROW(runOp({{"x", x}}, "tensor<int32, [2, 2, 3]> z = crop(crop_height = tensor<int32, [2]>([3, 3]), crop_width = tensor<int32, [2]>([0, 0]), x = x)[name = string(\"z\")];", "ios15"),
                 coreml::MilError);
}

TEST(ImageOps, ResampleFollowsEachSamplingPaddingAndCoordinateMode) {
    const Tensor x = randomFloats({2, 2, 4, 5}, 2);
    // Coordinates reach well outside the image, so every padding rule is exercised.
    const Tensor grid = randomFloats({2, 3, 4, 2}, 3, -1.6, 1.6);
    const RefTensor rx = toRef(x);
    const struct {
        SampleRule rule;
        const char* coordinates;
        bool align;
    } cases[] = {
        {{false, "constant", 0.0}, "normalized_minus_one_to_one", false},
        {{false, "constant", 0.5}, "normalized_minus_one_to_one", true},
        {{false, "border", 0}, "normalized_zero_to_one", false},
        {{false, "reflection", 0}, "normalized_minus_one_to_one", true},
        {{false, "symmetric", 0}, "normalized_zero_to_one", true},
        {{true, "constant", -1.0}, "normalized_minus_one_to_one", false},
        {{true, "border", 0}, "unnormalized", false},
        {{false, "reflection", 0}, "unnormalized", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rule.nearest ? "nearest " : "bilinear ") + c.rule.padding + " " + c.coordinates + (c.align ? " aligned" : ""));
        // Unnormalized coordinates are pixels: stretch the grid across and past the image.
        const bool pixels = std::string(c.coordinates) == "unnormalized";
        Tensor g = grid;
        // Even elements are x and odd ones y. The stretch gives x about -2.8 to 6.8 on columns 0
        // to 4, and y about -3.3 to 6.3 on rows 0 to 3. The loop does not run for normalized
        // modes.
        for (std::int64_t k = 0; pixels && k < g.count(); ++k) g.f()[k] = k % 2 == 0 ? g.f()[k] * 3 + 2 : g.f()[k] * 3 + 1.5f;
        // Taken after the stretch, so the reference sees the same coordinates as the program.
        const RefTensor rg = toRef(g);
        const auto z = runOp({{"x", x}, {"g", g}},
                             std::string("tensor<fp32, [2, 2, 3, 4]> z = resample(align_corners = bool(") + (c.align ? "true" : "false") +
                                 "), coordinates = g, coordinates_mode = string(\"" + c.coordinates + "\"), padding_mode = string(\"" +
                                 c.rule.padding + "\"), padding_value = fp32(" + literal(c.rule.padValue) + "), sampling_mode = string(\"" +
                                 (c.rule.nearest ? "nearest" : "bilinear") + "\"), x = x)[name = string(\"z\")];",
                             "ios16");
        RefTensor e{{2, 2, 3, 4}, {}};
        for (std::int64_t o = 0; o < e.count(); ++o) {
            const auto i = unravel(o, e.shape);
            // The last grid axis holds x first, while samplePlane expects the row first, hence the
            // swap in the call below. The channel index is absent because the channels of an image
            // share one grid.
            const double gx = rg.at({i[0], i[2], i[3], 0}), gy = rg.at({i[0], i[2], i[3], 1});
            e.values.push_back(samplePlane(rx, i[0], i[1], pixelOf(gy, 4, c.coordinates, c.align), pixelOf(gx, 5, c.coordinates, c.align), c.rule));
        }
        expectClose(z, e, 1e-5);
    }
}

TEST(ImageOps, AffineSamplesThroughTheTransformOfTheOutputGrid) {
    const Tensor x = randomFloats({2, 3, 4, 6}, 4);
    const RefTensor rx = toRef(x);
    const struct {
        const char* name;
        // Each group of six is a 2 by 3 matrix in row order; D is 1 or the batch size.
        std::vector<float> matrix;  // [D, 6]
        std::int64_t d;
        bool align;
    } cases[] = {
        {"identity", {1, 0, 0, 0, 1, 0}, 1, true},
        {"rotation and shift per image", {0.8f, -0.6f, 0.1f, 0.6f, 0.8f, -0.2f, 1.2f, 0.3f, -0.4f, -0.1f, 0.7f, 0.3f}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor m = Tensor::fromFloats({c.d, 6}, c.matrix);
        const auto z = runOp({{"x", x}, {"m", m}},
                             std::string("tensor<fp32, [2, 3, 5, 7]> z = affine(align_corners = bool(") + (c.align ? "true" : "false") +
                                 "), coordinates_mode = string(\"normalized_minus_one_to_one\"), output_height = int32(5), output_width = int32(7), "
                                 "padding_mode = string(\"constant\"), padding_value = fp32(0x0p+0), sampling_mode = string(\"bilinear\"), transform_matrix = m, x = x)[name = string(\"z\")];",
                             "ios15");
        RefTensor e{{2, 3, 5, 7}, {}};
        for (std::int64_t o = 0; o < e.count(); ++o) {
            const auto i = unravel(o, e.shape);
            // A single matrix serves both images; otherwise each image has its own six values.
            const float* a = c.matrix.data() + (c.d == 1 ? 0 : i[0] * 6);
            // Output pixel centres in [−1, 1]: the inverse of pixelOf.
            const double xo = c.align ? 2.0 * double(i[3]) / 6 - 1 : (2.0 * double(i[3]) + 1) / 7 - 1;
            // The divisors come from the 5 by 7 output, while pixelOf below uses the 4 by 6 input.
            // For seven columns the first and last are at -1 and 1 when aligned, and at about
            // -0.857 and 0.857 when not.
            const double yo = c.align ? 2.0 * double(i[2]) / 4 - 1 : (2.0 * double(i[2]) + 1) / 5 - 1;
            // The matrix maps output positions to input positions, not the reverse: a positive
            // shift in a[2] reads further right, which moves the picture left.
            const double xi = a[0] * xo + a[1] * yo + a[2], yi = a[3] * xo + a[4] * yo + a[5];
            e.values.push_back(samplePlane(rx, i[0], i[1], pixelOf(yi, 4, "normalized_minus_one_to_one", c.align),
                                           pixelOf(xi, 6, "normalized_minus_one_to_one", c.align), {false, "constant", 0}));
        }
        expectClose(z, e, 1e-5);
    }
}

// Bilinear value at (y, x), or `pad` outside [0, size − 1] on either axis.
double cropSample(const RefTensor& x, std::int64_t n, std::int64_t ch, double y, double xc, double pad) {
    const std::int64_t h = x.shape[2], w = x.shape[3];
    // Outside the image the whole sample is the pad value, unlike constant padding in samplePlane,
    // which blends. With six rows, y = 5.2 returns pad alone, where blending would still give row
    // 5 a weight of 0.8.
    if (y < 0 || y > double(h - 1) || xc < 0 || xc > double(w - 1)) return pad;
    return samplePlane(x, n, ch, y, xc, {false, "border", 0});
}

TEST(ImageOps, CropResizeSamplesEachBoxOnItsGrid) {
    const Tensor x = randomFloats({2, 2, 6, 7}, 5);
    const RefTensor rx = toRef(x);
    // Boxes as (top, left, bottom, right) in normalized coordinates; the last one leaves the image.
    const std::vector<std::array<double, 4>> boxes = {{0.1, 0.2, 0.8, 0.9}, {0.0, 0.0, 1.0, 0.5}, {0.5, 0.6, 1.3, 1.2}};
    Tensor boxTensor(coreml::DType::float32, {3, 4});
    for (std::size_t b = 0; b < 3; ++b)
        for (std::size_t k = 0; k < 4; ++k) boxTensor.f()[b * 4 + k] = static_cast<float>(boxes[b][k]);
    // Box k is cut from image imageOf[k], so boxes 0 and 2 read image 1 and box 1 reads image 0.
    const std::vector<std::int32_t> imageOf = {1, 0, 1};
    const Tensor indices = Tensor::fromInts({3}, imageOf);
    // Grid offsets inside a box of extent e (pixels) for target size t.
    const struct {
        const char* mode;
        // Returns the distance in pixels from the box's top or left edge to sample i.
        double (*offset)(std::int64_t i, double extent, std::int64_t t);
    } grids[] = {
        // The framework crop-and-resize rule: y1·(H − 1) + i·(y2 − y1)·(H − 1)/(t − 1).
        {"STRICT_ALIGN_CORNERS", [](std::int64_t i, double e, std::int64_t t) { return double(i) * e / double(t - 1); }},
        // Centres of t equal bins.
        {"OFFSET_CORNERS", [](std::int64_t i, double e, std::int64_t t) { return std::min(e, (double(i) + 0.5) * e / double(t)); }},
        {"UNALIGN_CORNERS", [](std::int64_t i, double e, std::int64_t t) { return (double(i) + 0.5) * (e + 1) / double(t) - 0.5; }},
    };
    // For box 0 the height is 0.7 * 5 = 3.5 pixels and four rows are sampled. The first and last
    // offsets are 0 and 3.5 in strict mode, 0.4375 and 3.0625 for bin centres, and 0.0625 and
    // 3.4375 for the unaligned rule.
    for (const auto& g : grids) {
        SCOPED_TRACE(g.mode);
        const auto z = runOp({{"x", x}, {"b", boxTensor}, {"i", indices}},
                             std::string("tensor<fp32, [3, 2, 4, 3]> z = crop_resize(box_coordinate_mode = string(\"CORNERS_HEIGHT_FIRST\"), box_indices = i, boxes = b, "
                                         "normalized_coordinates = bool(true), pad_value = fp32(0x1.8p+1), sampling_mode = string(\"") +
                                 g.mode + "\"), spatial_scale = fp32(0x1p+0), target_height = int32(4), target_width = int32(3), x = x)[name = string(\"z\")];",
                             "ios17");
        RefTensor e{{3, 2, 4, 3}, {}};
        for (std::int64_t o = 0; o < e.count(); ++o) {
            const auto i = unravel(o, e.shape);
            const auto& box = boxes[static_cast<std::size_t>(i[0])];
            // Normalized coordinates scale by size minus one, here 5 for the six rows and 6 for
            // the seven columns. The last box ends at row 6.5 and column 7.2, past the image, so
            // some of its samples are the pad value 3.
            const double top = box[0] * 5, left = box[1] * 6, bottom = box[2] * 5, right = box[3] * 6;
            const double y = top + g.offset(i[2], bottom - top, 4), xc = left + g.offset(i[3], right - left, 3);
            e.values.push_back(cropSample(rx, imageOf[static_cast<std::size_t>(i[0])], i[1], y, xc, 3.0));
        }
        expectClose(z, e, 1e-5);
    }
    // The older form: roi [N, 1, 4, 1, 1] applies each box to every image, in pixels and
    // centre-size order; a fifth leading value picks one image instead.
    Tensor roi4(coreml::DType::float32, {1, 1, 4, 1, 1});
    // This box spans rows 1 to 4 and columns 1 to 5, so three aligned samples fall on rows 1, 2.5
    // and 4 and on columns 1, 3 and 5.
    const std::vector<float> centre = {3.0f, 2.5f, 4.0f, 3.0f};  // x centre, y centre, width, height
    std::copy(centre.begin(), centre.end(), roi4.f());
    const auto all = runOp({{"x", x}, {"r", roi4}},
                           "tensor<fp32, [1, 2, 2, 3, 3]> z = crop_resize(box_coordinate_mode = string(\"CENTER_SIZE_WIDTH_FIRST\"), roi = r, "
                           "sampling_mode = string(\"STRICT_ALIGN_CORNERS\"), target_height = int32(3), target_width = int32(3), x = x)[name = string(\"z\")];",
                           "ios15");
    RefTensor e{{1, 2, 2, 3, 3}, {}};
    for (std::int64_t o = 0; o < e.count(); ++o) {
        const auto i = unravel(o, e.shape);
        const double top = 2.5 - 1.5, left = 3.0 - 2.0;
        // The output axes are box, image, channel, row, column, so the image comes from i[1]. The
        // box lies inside the image, and the pad argument is not used.
        e.values.push_back(cropSample(rx, i[1], i[2], top + double(i[3]) * 3.0 / 2, left + double(i[4]) * 4.0 / 2, 0));
    }
    expectClose(all, e, 1e-5);
    Tensor roi5(coreml::DType::float32, {1, 1, 5, 1, 1});
    const std::vector<float> picked = {1, 1, 2, 4, 5};  // image 1; top, left, bottom, right
    std::copy(picked.begin(), picked.end(), roi5.f());
    const auto one = runOp({{"x", x}, {"r", roi5}},
                           "tensor<fp32, [1, 1, 2, 2, 2]> z = crop_resize(box_coordinate_mode = string(\"CORNERS_HEIGHT_FIRST\"), roi = r, "
                           "sampling_mode = string(\"ALIGN_CORNERS\"), target_height = int32(2), target_width = int32(2), x = x)[name = string(\"z\")];",
                           "ios15");
    RefTensor f{{1, 1, 2, 2, 2}, {}};
    for (std::int64_t o = 0; o < f.count(); ++o) {
        const auto i = unravel(o, f.shape);
        // Two aligned samples per axis land exactly on the box corners, rows 1 and 4 and columns 2
        // and 5, so the pixels are read without interpolation. Only image 1 is read.
        f.values.push_back(rx.at({1, i[2], i[3] == 0 ? 1 : 4, i[4] == 0 ? 2 : 5}));
    }
    expectClose(one, f, 1e-5);
}

TEST(ImageOps, UnknownModesAreRefusedByName) {
    const Tensor x = randomFloats({1, 1, 2, 2}, 6);
    const Tensor grid = randomFloats({1, 1, 1, 2}, 7);
    EXPECT_THAT(
        [&] {
            // The other modes are valid, so the failure can only concern the padding, and the
            // message must quote both the parameter and the rejected value.
            runOp(
                {{"x", x}, {"g", grid}},
                "tensor<fp32, [1, 1, 1, 1]> z = resample(align_corners = bool(false), coordinates = g, coordinates_mode = string(\"unnormalized\"), padding_mode = string(\"wrap\"), padding_value = fp32(0x0p+0), sampling_mode = string(\"bilinear\"), x = x)[name = string(\"z\")];",
                "ios16");
        },
        ThrowsMessage<coreml::MilError>(HasSubstr("padding_mode 'wrap'")));
}

}  // namespace
