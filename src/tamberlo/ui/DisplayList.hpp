#pragma once
// A vector drawing as plain data: a list of shapes, back to front, each with its box, outline,
// paints, shadow, opacity and transform. Pure functions build the lists (PenguinDrawing) and
// tests read their numbers; paint() is the only place that touches a QPainter.
//
// Coordinates are points with the origin at the centre of the drawing's box, x to the right and
// y downward. A shape's outline is laid out in its `box`; `transform` then maps the box's
// coordinates into the drawing (rotation about the box centre, a squash, a group's move and
// scale). Main thread only for painting (it may use fonts); the data is plain values.

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QTransform>

#include <optional>
#include <string>
#include <vector>

class QPainter;

namespace tamberlo {

// `c at a`: the colour with its opacity multiplied by a.
QColor withOpacity(const QColor& colour, double opacity);

// A box of `width` × `height` centred at (`x`, `y`).
QRectF centredBox(double x, double y, double width, double height);

struct Paint {
    enum class Kind { solid, linear, radial };
    Kind kind = Kind::solid;
    QColor first;   // the solid colour, or the gradient's first stop
    QColor second;  // the gradient's last stop
    // Linear: start and end as unit points of the shape's box. Radial: `start` is the centre.
    QPointF start{0.5, 0.0};
    QPointF end{0.5, 1.0};
    // Radial radii in points: the first colour inside `startRadius`, the last beyond `endRadius`.
    double startRadius = 0;
    double endRadius = 0;

    static Paint solid(const QColor& colour);
    static Paint linear(const QColor& first, const QColor& second, QPointF start, QPointF end);
    // Top to bottom, the commonest gradient of the drawings.
    static Paint vertical(const QColor& first, const QColor& second);
    static Paint radial(const QColor& first, const QColor& second, QPointF centre, double startRadius,
                        double endRadius);

    bool operator==(const Paint&) const = default;
};

struct Stroke {
    Paint paint;
    double width = 1;
    // Bordered: the outline is inset by half the width so that the line stays inside the box.
    // Otherwise stroked: the line is centred on the outline.
    bool inside = false;
    // Rounded caps (and joins); otherwise flat caps with mitre joins.
    bool roundCaps = false;
};

struct Shadow {
    QColor colour;
    double radius = 0;  // blur radius in points
    QPointF offset;
};

struct Shape {
    enum class Outline {
        ellipse,
        roundedRect,  // corners of `cornerRadius` (a capsule when it is half the shorter side)
        waveArc,      // bow from the top-right to the bottom-right corner, bulging left
        beakHalf,     // arched top edge, sides meeting at the bottom centre
        arc,          // upturned arch along the bottom edge
        band,         // cubic arch along the bottom edge, 12 points above the top
        boom,         // from the top-left corner down and across to the bottom-right corner
        checkmark,    // a tick filling the box
        text,         // `text` in the drawing font, centred in the box
    };

    std::string name;  // what the shape is, for readers of the list ("body", "leftEye.iris", …)
    Outline outline = Outline::ellipse;
    QRectF box;
    double cornerRadius = 0;
    std::string text;       // Outline::text only
    double fontSize = 0;    // Outline::text only, in points
    std::optional<Paint> fill;
    std::optional<Stroke> stroke;
    std::optional<Shadow> shadow;
    double opacity = 1;
    QTransform transform;

    // Where the box's centre lands in the drawing, after the transform.
    QPointF centre() const { return transform.map(box.center()); }
};

using DisplayList = std::vector<Shape>;

// The outline of `shape` in its box's coordinates (before its transform).
QPainterPath outlinePath(const Shape& shape);

// The first shape called `name`, or nullptr.
const Shape* findShape(const DisplayList& list, const std::string& name);

// Paints the list back to front. The painter's origin must be the drawing's centre; its own
// transform (a scale for a high-density image) applies on top, shadows included.
void paint(QPainter& painter, const DisplayList& list);

}  // namespace tamberlo
