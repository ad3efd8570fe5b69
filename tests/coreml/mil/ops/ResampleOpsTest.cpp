#include <gtest/gtest.h>

#include <cmath>

#include "OpHarness.hpp"

using namespace testsupport;

namespace {

TEST(ResampleOps, NearestAndBilinearGrids) {
    const auto x = randomFloats({1, 2, 3, 4}, 1);
    const RefTensor rx = toRef(x);
    const auto nn = runOp({{"x", x}}, "tensor<fp32, [1, 2, 6, 6]> z = upsample_nearest_neighbor(scale_factor_height = fp32(2), scale_factor_width = fp32(1.5), x = x)[name = string(\"z\")];");
    RefTensor e{{1, 2, 6, 6}, {}};
    for (std::int64_t o = 0; o < e.count(); ++o) {
        const auto i = unravel(o, e.shape);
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
            const double y = std::clamp(c.coordinate(i[2], 3, 6), 0.0, 2.0), xc = std::clamp(c.coordinate(i[3], 4, 8), 0.0, 3.0);
            const auto y0 = static_cast<std::int64_t>(y), x0 = static_cast<std::int64_t>(xc);
            const std::int64_t y1 = std::min<std::int64_t>(y0 + 1, 2), x1 = std::min<std::int64_t>(x0 + 1, 3);
            const double fy = y - double(y0), fx = xc - double(x0);
            const auto v = [&](std::int64_t a, std::int64_t d) { return rx.at({0, i[1], a, d}); };
            b.values.push_back((v(y0, x0) * (1 - fx) + v(y0, x1) * fx) * (1 - fy) + (v(y1, x0) * (1 - fx) + v(y1, x1) * fx) * fy);
        }
        expectClose(z, b, 1e-5);
    }
}

}  // namespace
