/*
 * Builds QFont values from a single family for the program's drawings.
 */
#include "tamberlo/ui/Fonts.hpp"

#include <algorithm>

namespace tamberlo {

QString Fonts::family() {
    return QStringLiteral("DejaVu Sans");
}

QFont Fonts::font(double pixelSize, QFont::Weight weight) {
    QFont font(family());
    // Rounds to the nearest pixel; 0.3 becomes 1, as Qt rejects zero.
    font.setPixelSize(std::max(1, int(pixelSize + 0.5)));
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoFontMerging));
    return font;
}

}  // namespace tamberlo
