/*
 * Turns a list of shapes into pixels. paint() applies each shape's transform and opacity to the
 * painter, builds its outline once through pathIn and passes that path first to drawShadow, then
 * to drawBody. Both bodies and shadows take their colours from brush, which places gradients in
 * the shape's own box. A shadow is the same body drawn off screen, recoloured, blurred and kept in
 * a cache under shadowKey. The key and the drawing must therefore change together: a new field
 * that affects the body but is absent from the key would bring back an outdated shadow.
 */
#include "tamberlo/ui/DisplayList.hpp"

#include "tamberlo/ui/Blur.hpp"
#include "tamberlo/ui/Fonts.hpp"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

namespace tamberlo {

// Multiplies rather than replaces: a colour with alpha 0.5 taken at 0.5 ends at 0.25.
QColor withOpacity(const QColor& colour, double opacity) {
    QColor result = colour;
    result.setAlphaF(float(colour.alphaF() * opacity));
    return result;
}

QRectF centredBox(double x, double y, double width, double height) {
    return {x - width / 2, y - height / 2, width, height};
}

// Both stops get the colour, so that comparisons and the shadow key do not meet an unset second
// colour.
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

// The centre is stored in `start` as a unit point of the box, while the radii stay in points, so a
// larger box moves the centre but does not widen the glow.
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

// Unit (0.5, 0) in a box from (-10, -20) of 20 × 40 gives (0, -20), the middle of the top edge.
// Units outside 0 to 1 are not clamped and land outside the box.
QPointF unitPoint(const QRectF& box, QPointF unit) {
    return {box.left() + unit.x() * box.width(), box.top() + unit.y() * box.height()};
}

// A fully transparent stop takes the other stop's hue, so that fading to clear does not pass
// through grey: the result is what premultiplied interpolation gives.
std::pair<QColor, QColor> stopColours(const Paint& paint) {
    QColor first = paint.first;
    QColor second = paint.second;
    // If both stops are clear, both end with the first one's hue at zero opacity.
    if (second.alpha() == 0) second = withOpacity(first, 0.0);
    if (first.alpha() == 0) first = withOpacity(second, 0.0);
    return {first, second};
}

// The gradient is laid out in the box's coordinates, so the painter's transform turns and scales
// it along with the shape.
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
            // With no extent every point lies beyond the end radius, hence the last colour.
            // Returning here also keeps the division below from having a zero divisor.
            if (paint.endRadius <= 0) return QBrush(paint.second);
            QRadialGradient gradient(unitPoint(box, paint.start), paint.endRadius);
            // The start radius becomes a fraction of the end radius: 5 of 20 gives 0.25, so the
            // first colour is flat over the inner quarter and fades from there.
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
    // At most half the shorter side: radius 50 in a 40 × 20 box becomes 10, which gives a capsule.
    const double r = std::clamp(radius, 0.0, std::min(box.width(), box.height()) / 2);
    if (r <= 0) {
        path.addRect(box);
    } else {
        path.addRoundedRect(box, r, r);
    }
    return path;
}

// Box and radius are parameters, not read from the shape, so that insetPath can lay the same
// outline out in a smaller box. The arcs, the band, the boom and the tick are left open: stroking
// follows just the line, while filling closes them with a straight edge.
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
            // A quadratic curve goes only halfway towards its control point. In a box 10 wide
            // starting at 0 the control lies at -2, and the bow's leftmost point is at 4.
            path.quadTo(minX - 0.2 * w, midY, maxX, maxY);
            break;
        case Shape::Outline::beakHalf:
            path.moveTo(minX, minY + 2);
            // Ends 2 below the top and a control 2 above it put the crest exactly on the top edge.
            // These offsets are fixed points and do not scale with the box.
            path.quadTo(midX, minY - 2, maxX, minY + 2);
            path.quadTo(maxX - 1, midY + 2, midX, maxY);
            path.quadTo(minX + 1, midY + 2, minX, minY + 2);
            path.closeSubpath();
            break;
        case Shape::Outline::arc:
            path.moveTo(minX, maxY);
            // The control lies a full height above the box, so the crest, halfway between it and
            // the bottom edge, just touches the top.
            path.quadTo(midX, minY - h, maxX, maxY);
            break;
        case Shape::Outline::band:
            path.moveTo(minX, maxY);
            // The crest lies a quarter of the height minus 9 points below the top: 4 points above
            // it for a height of 20, level with it for 36.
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
            // Laid out at the origin first, then moved by the centre of its bounds, so the visible
            // glyphs are centred rather than their baseline or advance. The box's size has no
            // influence.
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

// Used for the visible shape and for its shadow image, so both have the same silhouette. The line
// comes after the fill and covers its edge.
void drawBody(QPainter& painter, const Shape& shape, const QPainterPath& path) {
    if (shape.fill) painter.fillPath(path, brush(*shape.fill, shape.box));
    if (shape.stroke) {
        const Stroke& stroke = *shape.stroke;
        // The line's gradient spans the full box even when the outline is inset, so it lines up
        // with a fill that uses the same paint.
        QPen pen(brush(stroke.paint, shape.box), stroke.width, Qt::SolidLine,
                 stroke.roundCaps ? Qt::RoundCap : Qt::FlatCap, stroke.roundCaps ? Qt::RoundJoin : Qt::MiterJoin);
        // Qt's default limit of 2 would bevel many of the sharper mitred corners.
        pen.setMiterLimit(10);
        painter.strokePath(stroke.inside ? insetPath(shape, stroke.width / 2) : path, pen);
    }
}

// A blurred shadow image and where its top-left corner lies, relative to the whole-pixel part
// of the painter's translation.
struct ShadowImage {
    QImage image;
    QPoint topLeft;
};

void appendNumber(std::string& key, double value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void appendColour(std::string& key, const QColor& colour) {
    const QRgba64 rgba = colour.rgba64();
    key.append(reinterpret_cast<const char*>(&rgba), sizeof rgba);
}

void appendPaint(std::string& key, const Paint& paint) {
    key.push_back(char(paint.kind));
    appendColour(key, paint.first);
    appendColour(key, paint.second);
    for (const double v : {paint.start.x(), paint.start.y(), paint.end.x(), paint.end.y(), paint.startRadius, paint.endRadius}) {
        appendNumber(key, v);
    }
}

// Everything a shadow image depends on: the shape's drawing, the shadow's colour and blur, the
// painter's scale and rotation, and the fraction of a pixel of its translation.
std::string shadowKey(const Shape& shape, const QTransform& local) {
    // Requires a shape with a shadow. Opacity and the shadow's offset are left out on purpose:
    // they are applied when the finished image is drawn, so fading a shape reuses its image.
    std::string key;
    key.push_back(char(shape.outline));
    for (const double v : {shape.box.x(), shape.box.y(), shape.box.width(), shape.box.height(), shape.cornerRadius,
                           shape.fontSize, local.m11(), local.m12(), local.m21(), local.m22(), local.dx(), local.dy(),
                           shape.shadow->radius}) {
        appendNumber(key, v);
    }
    appendColour(key, shape.shadow->colour);
    // The marker tells whether a paint's bytes follow, so a shape with only a fill cannot share a
    // key with one that has only a line.
    key.push_back(shape.fill ? 'f' : '-');
    if (shape.fill) appendPaint(key, *shape.fill);
    key.push_back(shape.stroke ? 's' : '-');
    if (shape.stroke) {
        appendPaint(key, shape.stroke->paint);
        appendNumber(key, shape.stroke->width);
        key.push_back(char(shape.stroke->inside));
        key.push_back(char(shape.stroke->roundCaps));
    }
    // The one part of varying length goes last, where it cannot run into another field.
    key.append(shape.text);
    return key;
}

// Blurring is the costly part of a frame; a penguin that only moves reuses its shadows. Painting
// happens on the main thread only, so the cache needs no lock.
std::optional<ShadowImage> blurredShadow(const Shape& shape, const QPainterPath& path, const QTransform& local,
                                         double scale) {
    static std::unordered_map<std::string, ShadowImage> cache;
    constexpr std::size_t cacheLimit = 96;
    std::string key = shadowKey(shape, local);
    if (const auto found = cache.find(key); found != cache.end()) return found->second;

    // The radius reads as the blur's reach; a Gaussian of half that deviation matches it.
    const double sigma = shape.shadow->radius * scale / 2.0;
    // Room for the blur to fade out instead of being cut at the image's edge: radius 8 at scale 2
    // gives sigma 8 and a margin of 26 pixels.
    const int margin = int(std::ceil(3.0 * sigma)) + 2;
    const double strokeWidth = shape.stroke ? shape.stroke->width : 0.0;
    const QRect bounds =
        local.mapRect(path.boundingRect().adjusted(-strokeWidth, -strokeWidth, strokeWidth, strokeWidth))
            .toAlignedRect()
            .adjusted(-margin, -margin, margin, margin);
    // No image and no cache entry in these cases; the body is still painted. At the limit an image
    // already takes 256 MiB.
    if (bounds.isEmpty() || bounds.width() > 8192 || bounds.height() > 8192) return std::nullopt;

    QImage image(bounds.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The enclosing block ends this painter before the blur works on the image.
        QPainter shadowPainter(&image);
        shadowPainter.setRenderHint(QPainter::Antialiasing);
        // The shift comes after `local`, so it is in device pixels and puts the corner of `bounds`
        // at the image's origin.
        shadowPainter.setTransform(local * QTransform::fromTranslate(-bounds.left(), -bounds.top()));
        drawBody(shadowPainter, shape, path);
        // Keeps the body's coverage but replaces its colour: body alpha 0.5 under shadow alpha 0.4
        // leaves 0.2.
        shadowPainter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        shadowPainter.resetTransform();
        shadowPainter.fillRect(image.rect(), shape.shadow->colour);
    }
    gaussianBlur(image, sigma);
    // The whole cache is dropped, not the oldest entry. Images already returned are copies and
    // stay valid.
    if (cache.size() >= cacheLimit) cache.clear();
    ShadowImage made{std::move(image), bounds.topLeft()};
    cache.emplace(std::move(key), made);
    return made;
}

void drawShadow(QPainter& painter, const Shape& shape, const QPainterPath& path) {
    const Shadow& shadow = *shape.shadow;
    if (shadow.colour.alpha() == 0) return;
    const QTransform device = painter.deviceTransform();
    // One scale for both directions: doubling both axes gives 2, while a squash of 2 by 0.5 gives
    // 1.
    const double scale = std::sqrt(std::abs(device.determinant()));
    // Whole pixels of the translation move the image; the fraction, in eighths, is drawn into it.
    const double wholeX = std::floor(device.dx());
    const double wholeY = std::floor(device.dy());
    // A translation of 10.3 splits into 10 and 0.3, which rounds to 0.25. The coarse steps let
    // slow movement hit the cache instead of making a new image for every tiny fraction.
    const QTransform local(device.m11(), device.m12(), device.m21(), device.m22(),
                           std::round((device.dx() - wholeX) * 8) / 8, std::round((device.dy() - wholeY) * 8) / 8);
    const auto blurred = blurredShadow(shape, path, local, scale);
    if (!blurred) return;
    // Subtracting the mapped origin removes the translation, so the offset turns and scales with
    // the shape: (0, 4) at scale 2 becomes (0, 8).
    const QPointF offset = device.map(shadow.offset) - device.map(QPointF(0, 0));
    painter.save();
    // Draw in device pixels: undo the world transform and whatever the painter adds below it
    // (a high-density screen's scale), so that the image is copied, not resampled.
    const QTransform belowWorld = painter.worldTransform().inverted() * device;
    painter.setWorldTransform(belowWorld.inverted());
    // The painter's opacity still applies here, which is how the shape's own opacity reaches its
    // shadow.
    painter.drawImage(QPointF(wholeX, wholeY) + QPointF(blurred->topLeft) + offset, blurred->image);
    painter.restore();
}

}  // namespace

QPainterPath outlinePath(const Shape& shape) {
    return pathIn(shape, shape.box, shape.cornerRadius);
}

// The pointer refers into `list` and is valid only as long as the list is not changed.
const Shape* findShape(const DisplayList& list, const std::string& name) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const Shape& s) { return s.name == name; });
    return found == list.end() ? nullptr : &*found;
}

void paint(QPainter& painter, const DisplayList& list) {
    for (const Shape& shape : list) {
        // drawShadow inverts the world transform, so a shape squashed to nothing must be skipped,
        // not only because it would be invisible.
        if (shape.opacity <= 0 || !shape.transform.isInvertible()) continue;
        painter.save();
        // `true` combines with the painter's transform instead of replacing it, which keeps the
        // caller's origin and scale.
        painter.setTransform(shape.transform, true);
        // Applied to shadow, fill and line one by one, not to the shape as a group: a faded shape
        // shows its shadow through its body.
        painter.setOpacity(painter.opacity() * shape.opacity);
        const QPainterPath path = outlinePath(shape);
        if (shape.shadow) drawShadow(painter, shape, path);
        drawBody(painter, shape, path);
        painter.restore();
    }
}

}  // namespace tamberlo
