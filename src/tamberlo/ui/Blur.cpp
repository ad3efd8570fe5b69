/*
 * Blurs with a sliding window sum along each row and column, so the work per pixel does not grow
 * with the radius. gaussianBlur() turns the deviation into a radius and runs boxBlur() across and
 * down three times, each pass reading the previous one's result.
 */
#include "tamberlo/ui/Blur.hpp"

#include <QImage>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tamberlo {

namespace {

// One pass of a running-sum box blur along rows (or columns) of a premultiplied image.
void boxBlur(QImage& image, int radius, bool horizontal) {
    if (radius <= 0) return;
    const int width = image.width();
    const int height = image.height();
    const int lines = horizontal ? height : width;
    const int length = horizontal ? width : height;
    const int window = 2 * radius + 1;
    std::vector<std::uint32_t> line(std::size_t(length), 0);
    auto* bits = reinterpret_cast<std::uint32_t*>(image.bits());
    const qsizetype stride = image.bytesPerLine() / 4;
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> std::uint32_t& {
            return horizontal ? bits[qsizetype(l) * stride + i] : bits[qsizetype(i) * stride + l];
        };
        // The line is copied first because the output overwrites it while the window still needs
        // the old pixels behind it.
        for (int i = 0; i < length; ++i) line[std::size_t(i)] = at(i);
        std::array<int, 4> sum{};
        auto channel = [](std::uint32_t pixel, int c) { return int((pixel >> (8 * c)) & 0xFFU); };
        auto pixelAt = [&](int i) { return (i < 0 || i >= length) ? 0U : line[std::size_t(i)]; };
        for (int i = -radius; i <= radius; ++i) {
            for (int c = 0; c < 4; ++c) sum[std::size_t(c)] += channel(pixelAt(i), c);
        }
        for (int i = 0; i < length; ++i) {
            std::uint32_t out = 0;
            for (int c = 0; c < 4; ++c) {
                // Half a window is added to round to nearest: with a window of 5, a sum of 7 gives
                // 1 and 8 gives 2. All channels round alike, so no colour exceeds its alpha.
                out |= std::uint32_t((sum[std::size_t(c)] + window / 2) / window) << (8 * c);
            }
            at(i) = out;
            for (int c = 0; c < 4; ++c) {
                // Slides the window: with radius 2 at i = 4 it covers 2 to 6, so pixel 7 enters
                // and pixel 2 leaves.
                sum[std::size_t(c)] += channel(pixelAt(i + radius + 1), c) - channel(pixelAt(i - radius), c);
            }
        }
    }
}

}  // namespace

void gaussianBlur(QImage& image, double sigma) {
    if (sigma < 0.5) return;
    // Half the box width that suits three passes: sigma 4 gives sqrt(65) / 2, about 4.03, so
    // radius 4 and a window of 9.
    const int radius = std::max(1, int(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0) / 2.0)));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(image, radius, true);
        boxBlur(image, radius, false);
    }
}

}  // namespace tamberlo
