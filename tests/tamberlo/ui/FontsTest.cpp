#include "tamberlo/ui/Fonts.hpp"

#include <gtest/gtest.h>

#include <QFontInfo>

namespace tamberlo {
namespace {

// The renders repeat only when the named face is really there, not a substitute.
TEST(FontsTest, TheDrawingFontIsDejaVuSans) {
    const QFont font = Fonts::drawing(16);
    EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(font.pixelSize(), 16);
    EXPECT_GE(QFontInfo(font).weight(), int(QFont::Bold));
}

}  // namespace
}  // namespace tamberlo
