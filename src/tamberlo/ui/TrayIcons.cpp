/*
 * Draws the tray icons in code: a light waveform when idle, and a coral disc with the same
 * waveform cut out while recording. All measures are fractions of the side, so one drawing serves
 * every size in TrayIcons::sizes.
 */
#include "tamberlo/ui/TrayIcons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <array>

#include "tamberlo/ui/Brand.hpp"

namespace tamberlo {
namespace {

// Bar heights of the waveform, as fractions of its full height.
constexpr std::array<double, 5> bars = {0.38, 0.72, 1.0, 0.58, 0.3};

// The waveform's bars inside `box`, as one path.
QPainterPath waveform(const QRectF& box) {
    QPainterPath path;
    const double pitch = box.width() / static_cast<double>(bars.size());
    const double width = pitch * 0.6;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        // A bar is never lower than it is wide, so its rounded ends always fit. In a 100 × 100 box
        // at the origin the pitch is 20 and the width 12; the first bar is 38 high and starts at
        // (4, 31).
        const double height = std::max(width, box.height() * bars[i]);
        const double x = box.left() + pitch * static_cast<double>(i) + (pitch - width) / 2.0;
        const double y = box.center().y() - height / 2.0;
        path.addRoundedRect(QRectF(x, y, width, height), width / 2.0, width / 2.0);
    }
    return path;
}

QIcon iconOf(bool recording) {
    QIcon icon;
    // One pixmap for each size lets QIcon pick a close match instead of scaling a single drawing.
    for (const int side : TrayIcons::sizes) icon.addPixmap(QPixmap::fromImage(TrayIcons::draw(recording, side)));
    return icon;
}

}  // namespace

QImage TrayIcons::draw(bool recording, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double s = side;
    if (recording) {
        const QRectF disc(s * 0.04, s * 0.04, s * 0.92, s * 0.92);
        QPainterPath shape;
        shape.addEllipse(disc);
        // Subtracting makes the bars real holes, through which the tray's own background shows.
        shape = shape.subtracted(waveform(QRectF(s * 0.22, s * 0.25, s * 0.56, s * 0.5)));
        painter.setBrush(Brand::coral());
        painter.drawPath(shape);
    } else {
        painter.setBrush(QColor(0xf2, 0xf2, 0xf2));
        painter.drawPath(waveform(QRectF(s * 0.08, s * 0.12, s * 0.84, s * 0.76)));
    }
    return image;
}

QIcon TrayIcons::idle() { return iconOf(false); }

QIcon TrayIcons::recording() { return iconOf(true); }

}  // namespace tamberlo
