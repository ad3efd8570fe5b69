/*
 * Checks upsampling and resizing against interpolation in double, where a coordinate function maps
 * an output index to a possibly fractional input position. refBilinear clamps that position to the
 * input and blends the four surrounding entries; the sampling mode table and nearestIndex share
 * its function signature, so it serves as the reference for nearest neighbour results too. The
 * first test carries its own inline version for fixed sizes. Other tests expect errors for
 * unusable scales and for an unsupported interpolation mode.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "OpHarness.hpp"
#include "coreml/mil/MilError.hpp"
#include "support/ThrowsKind.hpp"

using namespace testsupport;

namespace {

TEST(ResampleOps, NearestAndBilinearGrids) {
    const auto x = randomFloats({1, 2, 3, 4}, 1);
    const RefTensor rx = toRef(x);
    const auto nn = runOp({{"x", x}}, "tensor<fp32, [1, 2, 6, 6]> z = upsample_nearest_neighbor(scale_factor_height = fp32(2), scale_factor_width = fp32(1.5), x = x)[name = string(\"z\")];");
    RefTensor e{{1, 2, 6, 6}, {}};
    for (std::int64_t o = 0; o < e.count(); ++o) {
        const auto i = unravel(o, e.shape);
        // Integer division rounds down to the source entry: output row 5 reads 5 * 3 / 6 = 2 and
        // output column 5 reads 5 * 4 / 6 = 3.
        e.values.push_back(rx.at({0, i[1], i[2] * 3 / 6, i[3] * 4 / 6}));
    }
    expectClose(nn, e, 0);
    const struct {
        const char* params;
        double (*coordinate)(std::int64_t i, std::int64_t in, std::int64_t out);
    } cases[] = {
        {"align_corners = bool(true)", [](std::int64_t i, std::int64_t in, std::int64_t out) { return double(i) * double(in - 1) / double(out - 1); }},
        {"align_corners = bool(false)", [](std::int64_t i, std::int64_t in, std::int64_t out) { return (i + 0.5) * double(in) / double(out) - 0.5; }},
        {"align_corners = bool(false), half_pixel_centers = bool(false)", [](std::int64_t i, std::int64_t in, std::int64_t out) { return double(i) * double(in) / double(out); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto z = runOp({{"x", x}}, std::string("tensor<fp32, [1, 2, 6, 8]> z = upsample_bilinear(") + c.params + ", scale_factor_height = fp32(2), scale_factor_width = fp32(2), x = x)[name = string(\"z\")];");
        RefTensor b{{1, 2, 6, 8}, {}};
        for (std::int64_t o = 0; o < b.count(); ++o) {
            const auto i = unravel(o, b.shape);
            // Half-pixel positions can leave the input: row 0 maps to 0.5 * 3 / 6 - 0.5 = -0.25
            // and is pulled to 0. Since nothing negative remains, the casts below round down.
            const double y = std::clamp(c.coordinate(i[2], 3, 6), 0.0, 2.0), xc = std::clamp(c.coordinate(i[3], 4, 8), 0.0, 3.0);
            const auto y0 = static_cast<std::int64_t>(y), x0 = static_cast<std::int64_t>(xc);
            // On the last row or column the second neighbour would lie outside the input, so it is
            // held at the edge, where its weight is 0.
            const std::int64_t y1 = std::min<std::int64_t>(y0 + 1, 2), x1 = std::min<std::int64_t>(x0 + 1, 3);
            const double fy = y - double(y0), fx = xc - double(x0);
            const auto v = [&](std::int64_t a, std::int64_t d) { return rx.at({0, i[1], a, d}); };
            b.values.push_back((v(y0, x0) * (1 - fx) + v(y0, x1) * fx) * (1 - fy) + (v(y1, x0) * (1 - fx) + v(y1, x1) * fx) * fy);
        }
        expectClose(z, b, 1e-5);
    }
}

}  // namespace

namespace {

using Coordinate = double (*)(std::int64_t i, std::int64_t in, std::int64_t out);

// Bilinear sampling of the last two axes of x on the grid `coordinate`, clamped to the input.
RefTensor refBilinear(const RefTensor& x, std::int64_t outH, std::int64_t outW, Coordinate coordinate) {
    // x needs at least two axes; those before the last two are carried through unchanged.
    const std::int64_t rank = static_cast<std::int64_t>(x.shape.size());
    const std::int64_t inH = x.shape[rank - 2], inW = x.shape[rank - 1];
    RefTensor r{x.shape, {}};
    r.shape[rank - 2] = outH;
    r.shape[rank - 1] = outW;
    for (std::int64_t o = 0; o < r.count(); ++o) {
        auto i = unravel(o, r.shape);
        // Enlarging 4 rows to 7 with UNALIGN_CORNERS puts row 6 at 6.5 * 4 / 7 - 0.5 ≈ 3.21, which
        // is clamped to 3.
        const double y = std::clamp(coordinate(i[rank - 2], inH, outH), 0.0, double(inH - 1));
        const double xc = std::clamp(coordinate(i[rank - 1], inW, outW), 0.0, double(inW - 1));
        const auto y0 = static_cast<std::int64_t>(std::floor(y)), x0 = static_cast<std::int64_t>(std::floor(xc));
        const std::int64_t y1 = std::min(y0 + 1, inH - 1), x1 = std::min(x0 + 1, inW - 1);
        const double fy = y - double(y0), fx = xc - double(x0);
        // Starts from the output index, so the leading axes stay in place and only the last two
        // are swapped for input positions.
        const auto v = [&](std::int64_t a, std::int64_t b) {
            auto k = i;
            k[rank - 2] = a;
            k[rank - 1] = b;
            return x.at(k);
        };
        r.values.push_back((v(y0, x0) * (1 - fx) + v(y0, x1) * fx) * (1 - fy) + (v(y1, x0) * (1 - fx) + v(y1, x1) * fx) * fy);
    }
    return r;
}

// Returns a whole number, so both blend fractions in refBilinear are 0 and a single input entry is
// copied. This is why the nearest neighbour results can be compared with tolerance 0.
double nearestIndex(std::int64_t i, std::int64_t in, std::int64_t out) { return double(std::min(in - 1, i * in / out)); }

// The order matters, since the runtime shape test takes UNALIGN_CORNERS as entry 2. The modes that
// divide by out - 1 treat a single output separately: ALIGN_CORNERS then reads the middle of the
// input, STRICT_ALIGN_CORNERS and DEFAULT read position 0. For larger outputs the DEFAULT step
// simplifies to in / out.
const struct {
    const char* mode;
    Coordinate coordinate;
} samplingModes[] = {
    {"STRICT_ALIGN_CORNERS", [](std::int64_t i, std::int64_t in, std::int64_t out) { return out == 1 ? 0.0 : double(i) * double(in - 1) / double(out - 1); }},
    {"ALIGN_CORNERS", [](std::int64_t i, std::int64_t in, std::int64_t out) { return out == 1 ? double(in - 1) / 2 : double(i) * double(in - 1) / double(out - 1); }},
    {"UNALIGN_CORNERS", [](std::int64_t i, std::int64_t in, std::int64_t out) { return (i + 0.5) * double(in) / double(out) - 0.5; }},
    {"DEFAULT", [](std::int64_t i, std::int64_t in, std::int64_t out) { return out == 1 ? 0.0 : double(i) * (double(in) - double(in) / double(out)) / double(out - 1); }},
    {"OFFSET_CORNERS", [](std::int64_t i, std::int64_t in, std::int64_t out) { return (i + 0.5) * std::max(1.0, double(in - 1)) / double(out); }},
};

TEST(ResampleOps, ResizeBilinearFollowsEachSamplingMode) {
    const auto x = randomFloats({2, 3, 4, 5}, 2);
    const RefTensor rx = toRef(x);
    // Upsampling on one axis, downsampling to one entry on the other exercises the O = 1 rules.
    for (const auto& m : samplingModes) {
        SCOPED_TRACE(m.mode);
        // The second size has one output row, which takes the out == 1 branches of the table.
        for (const auto& [h, w] : {std::pair<int, int>{7, 3}, {1, 9}}) {
            const auto z = runOp({{"x", x}}, "tensor<fp32, [2, 3, " + std::to_string(h) + ", " + std::to_string(w) + "]> z = resize_bilinear(sampling_mode = string(\"" + m.mode +
                                                 "\"), target_size_height = int32(" + std::to_string(h) + "), target_size_width = int32(" + std::to_string(w) + "), x = x)[name = string(\"z\")];");
            expectClose(z, refBilinear(rx, h, w, m.coordinate), 1e-5);
        }
    }
    const auto n = runOp({{"x", x}}, "tensor<fp32, [2, 3, 6, 3]> z = resize_nearest_neighbor(target_size_height = int32(6), target_size_width = int32(3), x = x)[name = string(\"z\")];");
    expectClose(n, refBilinear(rx, 6, 3, nearestIndex), 0);
}

TEST(ResampleOps, ScalesThatGiveNoUsableSizeAreRefused) {
    const auto x = randomFloats({1, 2, 3, 4}, 1);
    // An infinite scale is positive and so is refused for its size, while NaN and negative
    // infinity fail the sign condition. 0x1p24 is finite, but would turn 3 rows into 3 * 2^24 =
    // 50331648.
    const struct {
        const char* scale;
        const char* message;
    } cases[] = {
        {"inf", "output is too large"},  {"1e30", "output is too large"}, {"0x1p24", "output is too large"},
        {"nan", "must be positive"},     {"-inf", "must be positive"},    {"0", "must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        for (const char* op : {"upsample_nearest_neighbor", "upsample_bilinear"}) {
            EXPECT_THAT([&] {
                runOp({{"x", x}}, std::string("tensor<fp32, [1, 2, 6, 4]> z = ") + op +
                                      "(scale_factor_height = fp32(" + c.scale +
                                      "), scale_factor_width = fp32(1), x = x)[name = string(\"z\")];");
            }, testing::ThrowsMessage<coreml::MilError>(testing::HasSubstr(c.message))) << op;
        }
    }
}

TEST(ResampleOps, ResizeTakesTrailingSizesFromARuntimeShape) {
    const auto x = randomFloats({2, 3, 4}, 3);
    const RefTensor rx = toRef(x);
    // resized_dims counts the entries used from the end: 2 takes 0 and 7, and 1 takes only 7. The
    // leading 9 must have no effect in either case, so axis 0 stays at 2.
    const auto shape = coreml::Tensor::fromInts({3}, std::vector<std::int32_t>{9, 0, 7});
    const auto linear = runOp({{"x", x}, {"s", shape}}, "tensor<fp32, [2, 3, 7]> z = resize(resized_dims = uint32(2), sampling_mode = string(\"UNALIGN_CORNERS\"), shape = s, x = x)[name = string(\"z\")];");
    expectClose(linear, refBilinear(rx, 3, 7, samplingModes[2].coordinate), 1e-5);  // 0 keeps the axis
    const auto nearest = runOp({{"x", x}, {"s", shape}}, "tensor<fp32, [2, 3, 7]> z = resize(interpolation_mode = string(\"NEAREST_NEIGHBOR\"), resized_dims = uint32(1), shape = s, x = x)[name = string(\"z\")];");
    expectClose(nearest, refBilinear(rx, 3, 7, nearestIndex), 0);
    // The sizes are the same as in the passing call above, so only the interpolation mode differs.
    EXPECT_THAT(
        [&] {
            runOp(
                {{"x", x}, {"s", shape}},
                "tensor<fp32, [2, 3, 7]> z = resize(interpolation_mode = string(\"CUBIC\"), resized_dims = uint32(1), shape = s, x = x)[name = string(\"z\")];");
        },
        ThrowsKind<coreml::MilError>(coreml::MilError::Kind::executionFailed));
}

}  // namespace
