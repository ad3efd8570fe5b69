#include "tamberlo/ui/TrayIcons.hpp"

#include <gtest/gtest.h>

#include "tamberlo/ui/Brand.hpp"

namespace tamberlo {
namespace {

int opaquePixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 200 ? 1 : 0;
    return count;
}

TEST(TrayIconsTest, IdleIsALightWaveformAndRecordingACoralDiscWithTheWaveformCutOut) {
    const QImage idle = TrayIcons::draw(false, 32);
    const QImage recording = TrayIcons::draw(true, 32);
    for (const QImage* image : {&idle, &recording}) {
        EXPECT_EQ(image->size(), QSize(32, 32));
        EXPECT_EQ(qAlpha(image->pixel(0, 0)), 0) << "transparent corners";
    }
    // The idle waveform leaves the space between its bars open; its middle bar is solid light.
    EXPECT_GT(qGray(idle.pixel(16, 16)), 200);
    EXPECT_EQ(qAlpha(idle.pixel(16, 1)), 0);
    EXPECT_EQ(qAlpha(idle.pixel(13, 16)), 0);
    EXPECT_LT(opaquePixels(idle), 32 * 32 / 2);

    // The disc is coral where there is no bar, and open where the middle bar is cut out.
    const QColor ring = QColor::fromRgba(recording.pixel(16, 3));
    EXPECT_EQ(ring.rgb(), Brand::coral().rgb());
    EXPECT_EQ(qAlpha(recording.pixel(16, 16)), 0);
    EXPECT_GT(opaquePixels(recording), opaquePixels(idle));
}

TEST(TrayIconsTest, EachIconCarriesEveryTraySize) {
    for (const QIcon& icon : {TrayIcons::idle(), TrayIcons::recording()}) {
        const auto sizes = icon.availableSizes();
        EXPECT_EQ(sizes.size(), static_cast<qsizetype>(std::size(TrayIcons::sizes)));
        EXPECT_TRUE(sizes.contains(QSize(22, 22)));
    }
}

}  // namespace
}  // namespace tamberlo
