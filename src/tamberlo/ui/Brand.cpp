/*
 * Builds each colour on the first call for it and returns a reference to that one function-local
 * object, so callers can hold on to it while the program runs.
 */
#include "tamberlo/ui/Brand.hpp"

namespace tamberlo::Brand {

namespace {

// Scales 0–255 channels to 0–1 at full opacity: 138 becomes about 0.541.
QColor opaque(int red, int green, int blue) {
    return QColor::fromRgbF(float(red) / 255.0F, float(green) / 255.0F, float(blue) / 255.0F, 1.0F);
}

}  // namespace

const QColor& graphite() {
    static const QColor colour = opaque(50, 42, 94);
    return colour;
}

const QColor& night() {
    static const QColor colour = opaque(22, 18, 43);
    return colour;
}

const QColor& coral() {
    static const QColor colour = opaque(255, 138, 150);
    return colour;
}

const QColor& sky() {
    static const QColor colour = opaque(159, 200, 255);
    return colour;
}

const QColor& soft() {
    static const QColor colour = QColor::fromRgbF(1.0F, 1.0F, 1.0F, 0.78F);
    return colour;
}

}  // namespace tamberlo::Brand
