/*
 * Builds lists of vector shapes for an animated penguin and works out their geometry, colours and
 * opacity, without painting anything. Each drawing function takes a Pose (variant, mood, sound
 * peaks, time) and keeps no state, so the same pose gives the same list. still() makes a Pose from
 * the HUD model, and view() turns a Pose into the whole picture, from back to front: glow, sound
 * waves, figure, badge. Figure parts are laid out around the view's origin with y growing
 * downwards, and the lift and hover scale are applied afterwards to the figure as a whole.
 */
#include "tamberlo/ui/PenguinDrawing.hpp"

#include "tamberlo/ui/Brand.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace tamberlo {

namespace {

using Outline = Shape::Outline;
using Variant = PenguinDrawing::Variant;
using Mood = PenguinDrawing::Mood;

// Channels run from 0 to 255 and are scaled to the 0 to 1 that Qt expects: 58 becomes about 0.227.
QColor rgb255(int red, int green, int blue) {
    return QColor::fromRgbF(float(red) / 255.0F, float(green) / 255.0F, float(blue) / 255.0F);
}

QColor rgb(double red, double green, double blue) {
    return QColor::fromRgbF(float(red), float(green), float(blue));
}

QColor white(double opacity = 1) {
    return withOpacity(QColor(Qt::white), opacity);
}

// Full transparency, for gradients that fade out and for shadows that must not show in the current
// mood.
QColor clear() {
    return QColor(0, 0, 0, 0);
}

// Sets only name, outline and box. Fill, stroke, shadow and transform keep the defaults of Shape
// until the caller assigns them.
Shape shape(std::string name, Outline outline, QRectF box) {
    Shape s;
    s.name = std::move(name);
    s.outline = outline;
    s.box = box;
    return s;
}

Shape ellipse(std::string name, double x, double y, double w, double h, Paint fill) {
    Shape s = shape(std::move(name), Outline::ellipse, centredBox(x, y, w, h));
    s.fill = std::move(fill);
    return s;
}

Shape roundedRect(std::string name, double x, double y, double w, double h, double radius) {
    Shape s = shape(std::move(name), Outline::roundedRect, centredBox(x, y, w, h));
    s.cornerRadius = radius;
    return s;
}

// A radius of half the shorter side makes the short ends semicircles: 14 × 4 gets radius 2, and
// equal sides give a circle.
Shape capsule(std::string name, double x, double y, double w, double h, Paint fill) {
    Shape s = roundedRect(std::move(name), x, y, w, h, std::min(w, h) / 2);
    s.fill = std::move(fill);
    return s;
}

// For open lines such as arcs, the headset band and the check mark. border() sets the two flags
// the other way round, for edges of closed shapes.
Stroke roundStroke(const QColor& colour, double width) {
    return Stroke{Paint::solid(colour), width, false, true};
}

Stroke border(const QColor& colour, double width) {
    return Stroke{Paint::solid(colour), width, true, false};
}

// With no offset the shadow spreads evenly around the shape and reads as light, unlike the body's
// shadow, which is moved down.
Shadow glowOf(const QColor& colour, double radius) {
    return Shadow{colour, radius, {0, 0}};
}

// Rotation (clockwise on screen, degrees) or any linear map about a point.
QTransform about(QPointF centre, const QTransform& map) {
    // QTransform products apply the left operand first: the centre goes to the origin, the map
    // acts there, then the centre goes back. The centre itself therefore never moves.
    return QTransform::fromTranslate(-centre.x(), -centre.y()) * map *
           QTransform::fromTranslate(centre.x(), centre.y());
}

bool isRobot(const PenguinDrawing::Pose& pose) {
    return pose.variant == Variant::robot;
}

std::array<QColor, 2> bodyColours(const PenguinDrawing::Pose& pose) {
    return isRobot(pose) ? PenguinDrawing::chrome() : PenguinDrawing::feather();
}

double fraction(double value) {
    return value - std::floor(value);
}

// Order is kept and the new shapes go after the existing ones, so they lie on top. `more` is the
// function's own list, so its shapes can be moved out of it.
void append(DisplayList& list, DisplayList more) {
    list.insert(list.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// One eye, centred at (x, y) in the view; `side` names it.
DisplayList eye(const PenguinDrawing::Pose& pose, const std::string& side, double x, double y) {
    // The penguin's parts add a suffix, as in "eye.left.iris". The robot's eye is a single shape
    // and uses the bare prefix.
    const std::string prefix = "eye." + side;
    const QColor accent = PenguinDrawing::accent(pose.mood, pose.iconStyle);
    DisplayList parts;
    if (isRobot(pose)) {
        Shape s;
        // Done is a stroked arc with no fill. The other moods use a filled capsule, 16 high, or 4
        // high while writing, which looks like a narrowed eye.
        if (pose.mood == Mood::done) {
            s = shape(prefix, Outline::arc, centredBox(x, y, 14, 6));
            s.stroke = roundStroke(accent, 3);
        } else {
            s = capsule(prefix, x, y, 12, pose.mood == Mood::writing ? 4 : 16, Paint::solid(accent));
        }
        s.shadow = glowOf(accent, 5);
        parts.push_back(std::move(s));
        return parts;  // the robot does not blink
    }
    const QColor ink = PenguinDrawing::ink();
    if (pose.mood == Mood::problem) parts.push_back(capsule(prefix + ".brow", x, y - 17, 12, 2.4, Paint::solid(ink)));
    if (pose.mood == Mood::done) {
        Shape closed = shape(prefix + ".closed", Outline::arc, centredBox(x, y, 13, 6));
        closed.stroke = roundStroke(ink, 2.6);
        parts.push_back(std::move(closed));
    } else {
        // The iris shifts 3 right and 4 up while writing. The shift is the same for both eyes, not
        // mirrored, so they look in one direction.
        const bool writing = pose.mood == Mood::writing;
        parts.push_back(ellipse(prefix + ".iris", x + (writing ? 3 : 0), y + (writing ? -4 : 0), 17, 20,
                                Paint::vertical(rgb(0.3, 0.24, 0.55), ink)));
        parts.push_back(ellipse(prefix + ".highlight", x + 3, y - 4, 6, 6, Paint::solid(white())));
        parts.push_back(ellipse(prefix + ".smallHighlight", x - 3, y + 4, 2.5, 2.5, Paint::solid(white(0.7))));
    }
    // A blink squeezes every part vertically towards the eye's centre, brow included: at 0.5 the
    // 20-high iris becomes 10 high and a brow 17 above the centre comes down to 8.5. At 1 the map
    // would change nothing, so it is skipped.
    if (pose.eyeOpening != 1) {
        const QTransform squash = about({x, y}, QTransform::fromScale(1, pose.eyeOpening));
        for (Shape& s : parts) s.transform = s.transform * squash;
    }
    return parts;
}

// Only the listening penguin opens its beak, by the smoothed figure peak. The robot's mouth keeps
// its size in every mood and changes only in colour.
DisplayList beak(const PenguinDrawing::Pose& pose) {
    const auto beakColor = PenguinDrawing::beakColor();
    DisplayList parts;
    if (isRobot(pose)) {
        const QColor accent = PenguinDrawing::accent(pose.mood, pose.iconStyle);
        Shape mouth = capsule("mouth", 0, 8, 14, 4, Paint::solid(withOpacity(accent, 0.85)));
        mouth.shadow = glowOf(accent, 3);
        parts.push_back(std::move(mouth));
    } else if (pose.mood == Mood::listening) {
        // A column of the two halves, `gap` apart, 12 + gap high and centred at y = 2.
        const double gap = 1 + 4 * pose.figurePeak;
        // The top follows from the column's centre. At peak 1 the gap is 5 and the column 17 high,
        // so it runs from -6.5 to 10.5, with the halves centred at -3 and 8. As the gap grows,
        // both halves move away from y = 2 by equal amounts.
        const double top = 2 - (12 + gap) / 2;
        Shape upper = shape("beak.upper", Outline::beakHalf, centredBox(0, top + 3.5, 16, 7));
        upper.fill = Paint::vertical(beakColor[0], beakColor[1]);
        Shape lower = shape("beak.lower", Outline::beakHalf, centredBox(0, top + 7 + gap + 2.5, 12, 5));
        lower.fill = Paint::solid(beakColor[1]);
        // The same outline turned upside down about its own box. A plain rotation would turn it
        // about the view's origin and throw it to the other side.
        lower.transform = about(lower.box.center(), QTransform().rotate(180));
        parts.push_back(std::move(upper));
        parts.push_back(std::move(lower));
    } else {
        Shape closed = shape("beak", Outline::beakHalf, centredBox(0, 2, 16, 10));
        closed.fill = Paint::vertical(beakColor[0], beakColor[1]);
        parts.push_back(std::move(closed));
    }
    return parts;
}

// Shared by the robot and the visor. The stick spans y from -59 to -45, so its foot sinks 1 into
// the body's top at -46, and the ball, reaching down to -57.5, covers its upper end.
DisplayList antenna(const QColor& accent) {
    DisplayList parts;
    parts.push_back(capsule("antenna.stick", 0, -52, 2.5, 14, Paint::solid(Brand::graphite())));
    Shape ball = ellipse("antenna.ball", 0, -62, 9, 9, Paint::solid(accent));
    ball.shadow = glowOf(accent, 5);
    parts.push_back(std::move(ball));
    return parts;
}

// The band is centred on the eyes at y = -16 and is drawn after them, so its fill has to stay
// translucent for the eyes to show through.
DisplayList visor(const QColor& accent) {
    DisplayList parts;
    // The group is moved by (0, −16); positions below are in the view.
    Shape band = capsule("visor.band", 0, -16, 70, 24,
                         Paint::linear(withOpacity(accent, 0.55), withOpacity(accent, 0.2), {0, 0}, {1, 1}));
    band.stroke = border(white(0.6), 1.2);
    band.shadow = glowOf(withOpacity(accent, 0.8), 6);
    parts.push_back(std::move(band));
    parts.push_back(capsule("visor.glint", -12, -22, 30, 3, Paint::solid(white(0.5))));
    return parts;
}

DisplayList cup(const PenguinDrawing::Pose& pose, const std::string& side, double x, double y) {
    const QColor accent = PenguinDrawing::accent(pose.mood, pose.iconStyle);
    const bool listening = pose.mood == Mood::listening;
    DisplayList parts;
    Shape shell = roundedRect("cup." + side + ".shell", x, y, 20, 32, 10);
    shell.fill = Paint::vertical(rgb255(74, 63, 138), Brand::night());
    parts.push_back(std::move(shell));
    Shape ring = roundedRect("cup." + side + ".ring", x, y, 13, 23, 8);
    ring.stroke = border(accent, listening ? 3 : 2);
    // An idle cup has no glow, except in icon style, where the accent is sky whatever the mood.
    // The shadow is still set, but with a transparent colour.
    const bool glows = pose.mood != Mood::idle || pose.iconStyle;
    ring.shadow = glowOf(glows ? withOpacity(accent, 0.95) : clear(), listening ? 7 : 4);
    parts.push_back(std::move(ring));
    return parts;
}

// The band comes first so that the cups, centred at x = ±44, cover its ends at ±46. The boom's box
// ends at (-15, 9), right by the microphone's centre at (-14, 9), which is drawn over it.
DisplayList headset(const PenguinDrawing::Pose& pose) {
    const bool listening = pose.mood == Mood::listening;
    DisplayList parts;
    Shape band = shape("headset.band", Outline::band, centredBox(0, -42, 92, 44));
    band.stroke = roundStroke(Brand::graphite(), 5);
    parts.push_back(std::move(band));
    append(parts, cup(pose, "left", -44, -18));
    append(parts, cup(pose, "right", 44, -18));
    Shape boom = shape("boom", Outline::boom, centredBox(-30, -2, 30, 22));
    boom.stroke = roundStroke(Brand::graphite(), 2.4);
    parts.push_back(std::move(boom));
    // The microphone does not use the accent: it is coral whenever the mood is listening, even in
    // icon style.
    Shape microphone = capsule("microphone", -14, 9, 9, 6, Paint::solid(listening ? Brand::coral() : Brand::graphite()));
    microphone.shadow = glowOf(listening ? Brand::coral() : clear(), 4);
    parts.push_back(std::move(microphone));
    return parts;
}

}  // namespace

QColor PenguinDrawing::yellow() {
    return rgb(1, 0.75, 0.42);
}

std::array<QColor, 2> PenguinDrawing::feather() {
    return {rgb255(58, 50, 110), rgb255(21, 17, 44)};
}

std::array<QColor, 2> PenguinDrawing::chrome() {
    return {rgb255(238, 240, 255), rgb255(154, 159, 214)};
}

std::array<QColor, 2> PenguinDrawing::beakColor() {
    return {rgb(1, 0.78, 0.45), rgb(0.96, 0.55, 0.36)};
}

QColor PenguinDrawing::ink() {
    return rgb255(27, 20, 52);
}

// Waiting shares the listening pose. The visitor has one overload per phase and no catch-all, so a
// phase added to the variant fails to compile until it is given a mood here.
PenguinDrawing::Mood PenguinDrawing::mood(const HUDModel::Phase& phase) {
    struct Visitor {
        Mood operator()(const HUDModel::Listening&) const { return Mood::listening; }
        Mood operator()(const HUDModel::Waiting&) const { return Mood::listening; }
        Mood operator()(const HUDModel::Writing&) const { return Mood::writing; }
        Mood operator()(const HUDModel::Done&) const { return Mood::done; }
        Mood operator()(const HUDModel::Problem&) const { return Mood::problem; }
        Mood operator()(const HUDModel::Hidden&) const { return Mood::idle; }
    };
    return std::visit(Visitor{}, phase);
}

// The largest of the last four levels, or of all of them when there are fewer. For 0.9, 0.1, 0.2,
// 0.3, 0.1 the result is 0.3, as 0.9 is fifth from the end. An empty list returns early, because
// max_element would then yield the end iterator, which must not be read.
std::optional<double> PenguinDrawing::recentPeak(const std::vector<float>& levels) {
    if (levels.empty()) return std::nullopt;
    const auto from = levels.end() - std::ptrdiff_t(std::min<std::size_t>(4, levels.size()));
    return double(*std::max_element(from, levels.end()));
}

// Icon style wins over the mood. The problem colour has the same values as yellow(), which the
// badge uses, so change both together.
QColor PenguinDrawing::accent(Mood mood, bool iconStyle) {
    if (iconStyle) return Brand::sky();
    switch (mood) {
        case Mood::idle: return white(0.32);
        case Mood::listening: return Brand::coral();
        case Mood::writing:
        case Mood::done: return Brand::sky();
        case Mood::problem: return rgb(1, 0.75, 0.42);
    }
    return Brand::sky();
}

// Seconds since the start of 2001 in UTC: one day later gives 86400, and earlier times give
// negative numbers, which the time-driven drawing code accepts.
double PenguinDrawing::referenceSeconds(std::chrono::system_clock::time_point time) {
    constexpr double unixToReference = 978'307'200.0;  // 2001-01-01T00:00:00Z in Unix seconds
    return std::chrono::duration<double>(time.time_since_epoch()).count() - unixToReference;
}

// Follows the raw peak rather than the figure's. While listening the scale runs from 1 at silence
// to 1.4 at peak 1, which makes the 136-wide glow 190.4 wide.
std::pair<double, double> PenguinDrawing::glowScaleAndOpacity(const Pose& pose) {
    if (pose.mood == Mood::listening) return {1 + 0.4 * pose.peak, 1};
    return {0.6, 0};
}

DisplayList PenguinDrawing::glow(const Pose& pose) {
    const auto [scale, opacity] = glowScaleAndOpacity(pose);
    Shape s = ellipse("glow", 0, 0, 136, 136,
                      Paint::radial(withOpacity(Brand::coral(), 0.5), clear(), {0.5, 0.5}, 14, 70));
    // The glow is centred on the origin, so a plain scale keeps it in place. Outside listening the
    // shape stays in the list with opacity 0 instead of being left out.
    s.transform = QTransform::fromScale(scale, scale);
    s.opacity = opacity;
    return {s};
}

DisplayList PenguinDrawing::soundWaves(const Pose& pose) {
    if (pose.mood != Mood::listening || pose.variant != Variant::headphones) return {};
    DisplayList waves;
    for (int n = 0; n < 3; ++n) {
        // The three waves are a third of a cycle apart, and each cycle takes 1/1.4, about 0.71
        // seconds. As p goes from 0 to 1 the box moves from x = -34 to -50 and grows from 14 × 22
        // towards 40 × 52.
        const double p = fraction(1.4 * pose.time + double(n) / 3.0);
        Shape wave = shape("wave." + std::to_string(n), Outline::waveArc,
                           centredBox(-34 - 16 * p, 9, 14 + 26 * p, 22 + 30 * p));
        Stroke stroke = roundStroke(Brand::coral(), 2.5);
        wave.stroke = stroke;
        // The opacity reaches zero as p nears 1, so the jump back to the start of the cycle is not
        // seen. A new wave starts at 0.5 in silence and at 1 with peak 1.
        wave.opacity = (1 - p) * (0.5 + 0.5 * pose.peak);
        waves.push_back(std::move(wave));
    }
    return waves;
}

std::array<double, 6> PenguinDrawing::equalizerHeights(const Pose& pose) {
    static constexpr std::array<double, 6> weights = {0.35, 0.7, 1.0, 0.8, 0.5, 0.3};
    std::array<double, 6> heights{};
    for (std::size_t i = 0; i < heights.size(); ++i) {
        // The third bar, with weight 1, is 14 high when listening in silence, 32 at peak 1 and 12
        // in other moods. The constant 6 keeps even the lightest bar at 7.8, taller than its width
        // of 4, so the capsules stay upright.
        heights[i] = pose.mood == Mood::listening ? (8 + 18 * pose.figurePeak) * weights[i] + 6 : 6 * weights[i] + 6;
    }
    return heights;
}

DisplayList PenguinDrawing::equalizer(const Pose& pose, QPointF centre) {
    const QColor accent = PenguinDrawing::accent(pose.mood, pose.iconStyle);
    const auto heights = equalizerHeights(pose);
    DisplayList bars;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        // Six bars 7 apart span 35, so starting 17.5 to the left centres the row. With bars 4 wide
        // it takes 39, which fits the robot's 48-wide screen.
        const double x = centre.x() - 17.5 + 7.0 * double(i);
        Shape bar = capsule("equalizer." + std::to_string(i), x, centre.y(), 4, heights[i], Paint::solid(accent));
        bar.shadow = glowOf(withOpacity(accent, 0.8), 2);
        bars.push_back(std::move(bar));
    }
    return bars;
}

// The visor variant also wears the antenna, added after the visor itself. The robot has the
// antenna alone.
DisplayList PenguinDrawing::headgear(const Pose& pose) {
    const QColor accent = PenguinDrawing::accent(pose.mood, pose.iconStyle);
    switch (pose.variant) {
        case Variant::visor: {
            DisplayList parts = visor(accent);
            append(parts, antenna(accent));
            return parts;
        }
        case Variant::headphones: return headset(pose);
        case Variant::robot: return antenna(accent);
    }
    return {};
}

DisplayList PenguinDrawing::figure(const Pose& pose) {
    const bool robot = isRobot(pose);
    const auto body = bodyColours(pose);
    const auto beakColor = PenguinDrawing::beakColor();
    const QColor accent = PenguinDrawing::accent(pose.mood, pose.iconStyle);
    DisplayList parts;

    // 1. Feet: a row of two 22 × 10 ellipses, 14 apart, at y = 66.
    for (const auto& [side, x] : {std::pair{"left", -18.0}, std::pair{"right", 18.0}}) {
        parts.push_back(ellipse(std::string("foot.") + side, x, 66, 22, 10, Paint::vertical(beakColor[0], beakColor[1])));
    }
    // 2, 3. Flippers, their tops leaning towards the body.
    for (const auto& [side, x, degrees] : {std::tuple{"left", -44.0, 18.0}, std::tuple{"right", 44.0, -18.0}}) {
        Shape flipper = ellipse(std::string("flipper.") + side, x, 22, 18, 46, Paint::vertical(body[0], body[1]));
        // Each flipper turns about its own centre, so the tilt does not shift it away from the
        // body's side.
        flipper.transform = about({x, 22}, QTransform().rotate(degrees));
        parts.push_back(std::move(flipper));
    }
    // 4. Body.
    Shape bodyShape = ellipse("body", 0, 10, 88, 112, Paint::linear(body[0], body[1], {0, 0}, {1, 1}));
    bodyShape.shadow = Shadow{withOpacity(Qt::black, 0.35), 8, {0, 6}};
    parts.push_back(std::move(bodyShape));
    // 5. Sheen.
    parts.push_back(ellipse("sheen", 0, 10, 88, 112, Paint::radial(white(robot ? 0.7 : 0.28), clear(), {0.3, 0.18}, 2, 46)));
    // 6. Chest.
    if (robot) {
        Shape screen = roundedRect("screen", 0, 36, 48, 40, 18);
        screen.fill = Paint::vertical(Brand::night(), Brand::graphite());
        parts.push_back(screen);
        Shape frame = roundedRect("screen.border", 0, 36, 48, 40, 18);
        frame.stroke = border(withOpacity(accent, 0.6), 1.5);
        parts.push_back(std::move(frame));
        append(parts, equalizer(pose, {0, 36}));
    } else {
        parts.push_back(ellipse("belly", 0, 26, 60, 74, Paint::vertical(white(), rgb(0.88, 0.88, 0.97))));
    }
    // 7. Face.
    if (robot) {
        parts.push_back(capsule("facePlate", 0, -16, 62, 32, Paint::vertical(Brand::night(), Brand::graphite())));
    } else {
        parts.push_back(ellipse("eyePatch.left", -13, -16, 36, 40, Paint::solid(white())));
        parts.push_back(ellipse("eyePatch.right", 13, -16, 36, 40, Paint::solid(white())));
    }
    // 8. Eyes: a row at y = −16; each eye's box is as wide as its widest part.
    const double spacing = robot ? 12 : 8;
    double eyeWidth = 17;
    if (robot) {
        eyeWidth = pose.mood == Mood::done ? 14 : 12;
    } else if (pose.mood == Mood::done) {
        eyeWidth = 13;
    }
    // Half the distance between the eye centres, so that the gap stays at `spacing` when the eye
    // shape changes: (17 + 8) / 2 = 12.5 for the open penguin eye, 10.5 when it is done, 12 for
    // the robot and 13 for the robot when done.
    const double eyeX = (eyeWidth + spacing) / 2;
    append(parts, eye(pose, "left", -eyeX, -16));
    append(parts, eye(pose, "right", eyeX, -16));
    // 9. Cheeks.
    if (!robot) {
        parts.push_back(ellipse("cheek.left", -25, -2, 10, 10, Paint::solid(withOpacity(Brand::coral(), 0.28))));
        parts.push_back(ellipse("cheek.right", 25, -2, 10, 10, Paint::solid(withOpacity(Brand::coral(), 0.28))));
    }
    // 10. Beak; 11. headgear.
    append(parts, beak(pose));
    // Headgear goes last because it lies over the face and the body's edges. Placed earlier, the
    // visor would end up behind the eyes.
    append(parts, headgear(pose));
    return parts;
}

int PenguinDrawing::typingDots(double time) {
    // Steps every 0.35 seconds through 0, 1, 2, 3 lit dots, a cycle of 1.4 seconds: time 0.8 gives
    // 2. The remainder keeps the sign of a negative step, so 4 is added and the remainder taken
    // again: time -0.1 gives step -1 and 3 dots.
    const auto k = static_cast<long long>(std::floor(time / 0.35));
    return int(((k % 4) + 4) % 4);
}

DisplayList PenguinDrawing::badge(const Pose& pose) {
    // Icon style has no badge in any mood, and the idle mood has none in any style.
    if (pose.iconStyle) return {};
    constexpr double x = 46;
    constexpr double y = -58;
    DisplayList parts;
    switch (pose.mood) {
        case Mood::idle:
            break;
        case Mood::listening: {
            // The pulse swings between 0.5 and 1, so the halo is 12 to 24 wide. At its smallest it
            // vanishes behind the 13-wide dot drawn over it. One swing takes 2π / 5, about 1.26
            // seconds.
            const double pulse = 0.75 + 0.25 * std::sin(5 * pose.time);
            parts.push_back(ellipse("badge.pulse", x, y, 24 * pulse, 24 * pulse, Paint::solid(withOpacity(Brand::coral(), 0.35))));
            Shape dot = ellipse("badge.dot", x, y, 13, 13, Paint::solid(rgb(1, 0.32, 0.4)));
            dot.stroke = border(white(0.9), 1.5);
            parts.push_back(std::move(dot));
            break;
        }
        case Mood::writing: {
            // The bubble group is moved by (−4, 2).
            const double bx = x - 4;
            const double by = y + 2;
            Shape bubble = capsule("badge.bubble", bx, by, 38, 22, Paint::solid(white()));
            bubble.shadow = Shadow{withOpacity(Qt::black, 0.25), 3, {0, 2}};
            parts.push_back(std::move(bubble));
            // A separate small circle: the bubble ends 11 below its centre and the tail starts at
            // 11.5, to the lower left, on the penguin's side.
            parts.push_back(ellipse("badge.tail", bx - 14, by + 15, 7, 7, Paint::solid(white())));
            const int lit = typingDots(pose.time);
            for (int n = 0; n < 3; ++n) {
                // Dots fill from the left: with `lit` at 2, dots 0 and 1 are opaque and dot 2 is
                // faint. At 0 all three are faint.
                parts.push_back(ellipse("badge.dot." + std::to_string(n), bx - 10 + 10 * n, by, 6, 6,
                                        Paint::solid(withOpacity(Brand::graphite(), n < lit ? 1.0 : 0.25))));
            }
            break;
        }
        case Mood::done:
        case Mood::problem: {
            const QColor colour = pose.mood == Mood::done ? Brand::sky() : yellow();
            Shape circle = ellipse("badge.circle", x, y, 26, 26, Paint::solid(colour));
            circle.shadow = glowOf(withOpacity(colour, 0.8), 6);
            parts.push_back(std::move(circle));
            if (pose.mood == Mood::done) {
                // The tick of a heavy 13-point check-mark glyph.
                Shape check = shape("badge.check", Outline::checkmark, centredBox(x, y + 0.5, 12, 10));
                check.stroke = roundStroke(Brand::night(), 2.6);
                parts.push_back(std::move(check));
            } else {
                Shape mark = shape("badge.mark", Outline::text, centredBox(x, y, 26, 26));
                mark.text = "!";
                mark.fontSize = 16;
                mark.fill = Paint::solid(Brand::night());
                parts.push_back(std::move(mark));
            }
            break;
        }
    }
    return parts;
}

// A pose without smoothing or blinking: both peaks take the model's recent peak, or 0 when it has
// no levels yet. The hover scale and eye opening keep the defaults of Pose. `time` is in seconds,
// as the waves, the pulse and the typing dots read it.
PenguinDrawing::Pose PenguinDrawing::still(const HUDModel& model, Variant variant, bool iconStyle, double time) {
    Pose pose;
    pose.variant = variant;
    pose.iconStyle = iconStyle;
    pose.mood = mood(model.phase());
    pose.peak = recentPeak(model.levels()).value_or(0.0);
    pose.figurePeak = pose.peak;
    pose.time = time;
    return pose;
}

QTransform PenguinDrawing::figureTransform(const Pose& pose) {
    // Negative y is up, so a listening figure rises by as much as 4 at peak 1. The scale is
    // applied after the lift and enlarges it too: a hover scale of 1.1 makes it 4.4.
    const double lift = pose.mood == Mood::listening ? -4 * pose.figurePeak : 0;
    return QTransform::fromTranslate(0, lift) * QTransform::fromScale(pose.hoverScale, pose.hoverScale);
}

DisplayList PenguinDrawing::view(const Pose& pose) {
    DisplayList list = glow(pose);
    append(list, soundWaves(pose));
    DisplayList body = figure(pose);
    const QTransform placement = figureTransform(pose);
    // The placement comes after each shape's own transform, so flippers tilt and eyes squeeze
    // about their original centres before the figure moves as one. The glow, waves and badge do
    // not get it and stay put while the figure bobs or grows.
    for (Shape& s : body) s.transform = s.transform * placement;
    append(list, std::move(body));
    append(list, badge(pose));
    return list;
}

}  // namespace tamberlo
