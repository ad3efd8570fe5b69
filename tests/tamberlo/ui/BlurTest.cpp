/*
 * Blurs an image that is opaque on the left and transparent on the right, then compares one row
 * with the exact curve a Gaussian gives for such an edge. A second test checks that a tiny
 * deviation changes nothing.
 */
#include "tamberlo/ui/Blur.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <cmath>

namespace tamberlo {
namespace {

// The share of a normal distribution below x; 0 gives 0.5.
double normalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

constexpr int side = 140;
constexpr int edge = 70;

// Left of `edge` opaque `colour`, right of it transparent.
QImage halfPlane(QColor colour) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < edge; ++x) image.setPixelColor(x, y, colour);
    return image;
}

// The stored (premultiplied) pixel.
QRgb stored(const QImage& image, int x, int y) { return reinterpret_cast<const QRgb*>(image.constScanLine(y))[x]; }

TEST(Blur, AnEdgeSpreadsAsAGaussianOfTheGivenDeviationAndKeepsItsColour) {
    for (const double sigma : {6.0, 9.0}) {
        SCOPED_TRACE(sigma);
        QImage image = halfPlane(QColor(200, 40, 20));
        gaussianBlur(image, sigma);
        for (int x = edge - 20; x < edge + 20; ++x) {
            // The middle row keeps clear of the upper and lower borders. For x = 70 and sigma 6
            // the expected alpha is about 0.47.
            const QRgb pixel = stored(image, x, side / 2);
            // Pixel x covers x .. x + 1.
            const double expected = normalCdf((edge - (x + 0.5)) / sigma);
            EXPECT_NEAR(qAlpha(pixel) / 255.0, expected, 0.03) << x;
            // At low alpha, rounding distorts the ratio: alpha 4 stores red 3, giving 0.75 instead
            // of 0.78.
            if (qAlpha(pixel) > 50) {
                EXPECT_NEAR(double(qRed(pixel)) / qAlpha(pixel), 200.0 / 255.0, 0.02) << x;
            }
        }
    }
}

TEST(Blur, LessThanHalfAPixelLeavesTheImageAlone) {
    const QImage original = halfPlane(Qt::black);
    QImage image = original;
    gaussianBlur(image, 0.4);
    EXPECT_EQ(image, original);
}

}  // namespace
}  // namespace tamberlo
