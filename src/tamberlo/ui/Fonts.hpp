#pragma once
// The one typeface the program draws with, chosen by name so that the same text comes out the
// same on every machine (scripts/setup-deps installs it). Main thread only (font database).

#include <QFont>
#include <QString>

namespace tamberlo {

class Fonts {
public:
    // DejaVu Sans, from the Debian package fonts-dejavu-core.
    static QString family();

    // The family at `pixelSize` points of a drawing (pixels before any scale), without
    // substitution of other fonts' glyphs and with hinting off, so that scaled renders keep
    // their shapes.
    static QFont font(double pixelSize, QFont::Weight weight = QFont::Normal);

    // The heavy face used for glyphs inside drawings (the penguin's badges).
    static QFont drawing(double pixelSize) { return font(pixelSize, QFont::Black); }
};

}  // namespace tamberlo
