#include "tamberlo/ui/DisplayList.hpp"

#include "tamberlo/ui/Fonts.hpp"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace tamberlo {

QColor withOpacity(const QColor& colour, double opacity) {
    QColor result = colour;
    result.setAlphaF(float(colour.alphaF() * opacity));
    return result;
}

QRectF centredBox(double x, double y, double width, double height) {
    return {x - width / 2, y - height / 2, width, height};
}

Paint Paint::solid(const QColor& colour) {
    Paint paint;
    paint.first = colour;
    paint.second = colour;
    return paint;
}

Paint Paint::linear(const QColor& first, const QColor& second, QPointF start, QPointF end) {
    Paint paint;
    paint.kind = Kind::linear;
    paint.first = first;
    paint.second = second;
    paint.start = start;
    paint.end = end;
    return paint;
}

Paint Paint::vertical(const QColor& first, const QColor& second) {
    return linear(first, second, {0.5, 0.0}, {0.5, 1.0});
}

Paint Paint::radial(const QColor& first, const QColor& second, QPointF centre, double startRadius,
                    double endRadius) {
    Paint paint;
    paint.kind = Kind::radial;
    paint.first = first;
    paint.second = second;
    paint.start = centre;
    paint.startRadius = startRadius;
    paint.endRadius = endRadius;
    return paint;
}

namespace {

QPointF unitPoint(const QRectF& box, QPointF unit) {
    return {box.left() + unit.x() * box.width(), box.top() + unit.y() * box.height()};
}

// A fully transparent stop takes the other stop's hue, so that fading to clear does not pass
// through grey: the result is what premultiplied interpolation gives.
std::pair<QColor, QColor> stopColours(const Paint& paint) {
    QColor first = paint.first;
    QColor second = paint.second;
    if (second.alpha() == 0) second = withOpacity(first, 0.0);
    if (first.alpha() == 0) first = withOpacity(second, 0.0);
    return {first, second};
}

QBrush brush(const Paint& paint, const QRectF& box) {
    const auto [first, second] = stopColours(paint);
    switch (paint.kind) {
        case Paint::Kind::solid:
            return QBrush(paint.first);
        case Paint::Kind::linear: {
            QLinearGradient gradient(unitPoint(box, paint.start), unitPoint(box, paint.end));
            gradient.setColorAt(0, first);
            gradient.setColorAt(1, second);
            return QBrush(gradient);
        }
        case Paint::Kind::radial: {
            if (paint.endRadius <= 0) return QBrush(paint.second);
            QRadialGradient gradient(unitPoint(box, paint.start), paint.endRadius);
            const double inner = std::clamp(paint.startRadius / paint.endRadius, 0.0, 1.0);
            gradient.setColorAt(0, first);
            gradient.setColorAt(inner, first);
            gradient.setColorAt(1, second);
            return QBrush(gradient);
        }
    }
    return {};
}

QPainterPath roundedRect(const QRectF& box, double radius) {
    QPainterPath path;
    const double r = std::clamp(radius, 0.0, std::min(box.width(), box.height()) / 2);
    if (r <= 0) {
        path.addRect(box);
    } else {
        path.addRoundedRect(box, r, r);
    }
    return path;
}

QPainterPath pathIn(const Shape& shape, const QRectF& box, double cornerRadius) {
    const double minX = box.left();
    const double minY = box.top();
    const double maxX = box.right();
    const double maxY = box.bottom();
    const double midX = box.center().x();
    const double midY = box.center().y();
    const double w = box.width();
    const double h = box.height();
    QPainterPath path;
    switch (shape.outline) {
        case Shape::Outline::ellipse:
            path.addEllipse(box);
            break;
        case Shape::Outline::roundedRect:
            path = roundedRect(box, cornerRadius);
            break;
        case Shape::Outline::waveArc:
            path.moveTo(maxX, minY);
            path.quadTo(minX - 0.2 * w, midY, maxX, maxY);
            break;
        case Shape::Outline::beakHalf:
            path.moveTo(minX, minY + 2);
            path.quadTo(midX, minY - 2, maxX, minY + 2);
            path.quadTo(maxX - 1, midY + 2, midX, maxY);
            path.quadTo(minX + 1, midY + 2, minX, minY + 2);
            path.closeSubpath();
            break;
        case Shape::Outline::arc:
            path.moveTo(minX, maxY);
            path.quadTo(midX, minY - h, maxX, maxY);
            break;
        case Shape::Outline::band:
            path.moveTo(minX, maxY);
            path.cubicTo(minX, minY - 12, maxX, minY - 12, maxX, maxY);
            break;
        case Shape::Outline::boom:
            path.moveTo(minX, minY);
            path.quadTo(minX + 2, maxY, maxX, maxY);
            break;
        case Shape::Outline::checkmark:
            path.moveTo(minX + 0.06 * w, minY + 0.56 * h);
            path.lineTo(minX + 0.38 * w, maxY - 0.08 * h);
            path.lineTo(maxX - 0.04 * w, minY + 0.08 * h);
            break;
        case Shape::Outline::text: {
            QPainterPath glyphs;
            glyphs.addText(0, 0, Fonts::drawing(shape.fontSize), QString::fromStdString(shape.text));
            const QRectF bounds = glyphs.boundingRect();
            path = glyphs.translated(box.center() - bounds.center());
            break;
        }
    }
    return path;
}

// The outline that a bordered line follows: the shape's own outline inset by half the width.
QPainterPath insetPath(const Shape& shape, double inset) {
    const QRectF box = shape.box.adjusted(inset, inset, -inset, -inset);
    return pathIn(shape, box, std::max(0.0, shape.cornerRadius - inset));
}

void drawBody(QPainter& painter, const Shape& shape, const QPainterPath& path) {
    if (shape.fill) painter.fillPath(path, brush(*shape.fill, shape.box));
    if (shape.stroke) {
        const Stroke& stroke = *shape.stroke;
        QPen pen(brush(stroke.paint, shape.box), stroke.width, Qt::SolidLine,
                 stroke.roundCaps ? Qt::RoundCap : Qt::FlatCap, stroke.roundCaps ? Qt::RoundJoin : Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.strokePath(stroke.inside ? insetPath(shape, stroke.width / 2) : path, pen);
    }
}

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
                out |= std::uint32_t((sum[std::size_t(c)] + window / 2) / window) << (8 * c);
            }
            at(i) = out;
            for (int c = 0; c < 4; ++c) {
                sum[std::size_t(c)] += channel(pixelAt(i + radius + 1), c) - channel(pixelAt(i - radius), c);
            }
        }
    }
}

// Three box blurs approximate a Gaussian of deviation `sigma` (pixels).
void gaussianBlur(QImage& image, double sigma) {
    if (sigma < 0.5) return;
    const int radius = std::max(1, int(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0) / 2.0)));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(image, radius, true);
        boxBlur(image, radius, false);
    }
}

void drawShadow(QPainter& painter, const Shape& shape, const QPainterPath& path) {
    const Shadow& shadow = *shape.shadow;
    if (shadow.colour.alpha() == 0) return;
    const QTransform device = painter.deviceTransform();
    const double scale = std::sqrt(std::abs(device.determinant()));
    // The radius reads as the blur's reach; a Gaussian of half that deviation matches it.
    const double sigma = shadow.radius * scale / 2.0;
    const int margin = int(std::ceil(3.0 * sigma)) + 2;
    const double strokeWidth = shape.stroke ? shape.stroke->width : 0.0;
    const QRect bounds = device.mapRect(path.boundingRect().adjusted(-strokeWidth, -strokeWidth, strokeWidth, strokeWidth))
                             .toAlignedRect()
                             .adjusted(-margin, -margin, margin, margin);
    if (bounds.isEmpty() || bounds.width() > 8192 || bounds.height() > 8192) return;

    QImage image(bounds.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter shadowPainter(&image);
        shadowPainter.setRenderHint(QPainter::Antialiasing);
        shadowPainter.setTransform(device * QTransform::fromTranslate(-bounds.left(), -bounds.top()));
        drawBody(shadowPainter, shape, path);
        shadowPainter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        shadowPainter.resetTransform();
        shadowPainter.fillRect(image.rect(), shadow.colour);
    }
    gaussianBlur(image, sigma);
    const QPointF offset = device.map(shadow.offset) - device.map(QPointF(0, 0));
    painter.save();
    painter.resetTransform();
    painter.drawImage(QPointF(bounds.topLeft()) + offset, image);
    painter.restore();
}

}  // namespace

QPainterPath outlinePath(const Shape& shape) {
    return pathIn(shape, shape.box, shape.cornerRadius);
}

const Shape* findShape(const DisplayList& list, const std::string& name) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const Shape& s) { return s.name == name; });
    return found == list.end() ? nullptr : &*found;
}

void paint(QPainter& painter, const DisplayList& list) {
    for (const Shape& shape : list) {
        if (shape.opacity <= 0 || !shape.transform.isInvertible()) continue;
        painter.save();
        painter.setTransform(shape.transform, true);
        painter.setOpacity(painter.opacity() * shape.opacity);
        const QPainterPath path = outlinePath(shape);
        if (shape.shadow) drawShadow(painter, shape, path);
        drawBody(painter, shape, path);
        painter.restore();
    }
}

}  // namespace tamberlo
