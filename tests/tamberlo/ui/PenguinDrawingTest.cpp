/*
 * Checks the penguin as data, without painting a pixel. Each test builds a pose or a plain input,
 * asks PenguinDrawing for a display list or a value, and compares it with numbers written out
 * here. Shapes are found by name, so these names are part of what the tests hold fixed.
 * Coordinates have the figure's middle at x = 0 and y growing downwards, so a negative lift moves
 * up. Time, level, blink and hover come in through the pose, which makes every result repeatable.
 */
#include "tamberlo/ui/PenguinDrawing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tamberlo/ui/Brand.hpp"

namespace tamberlo {
namespace {

using Mood = PenguinDrawing::Mood;
using Variant = PenguinDrawing::Variant;
using Pose = PenguinDrawing::Pose;

// For geometry, which goes through a few floating-point steps. Colours get the wider 1e-3, because
// QColor stores its channels as integers.
constexpr double tolerance = 1e-9;

// Fields not set here, such as time, eyeOpening and hoverScale, keep the defaults of Pose; a test
// that needs them sets them afterwards.
Pose poseOf(Variant variant, Mood mood, double peak = 0, bool iconStyle = false) {
    Pose pose;
    pose.variant = variant;
    pose.mood = mood;
    pose.peak = peak;
    // Both levels get the same value. A test that wants to change one alone does so later, as the
    // sound wave test does with peak.
    pose.figurePeak = peak;
    pose.iconStyle = iconStyle;
    return pose;
}

// The result refers into the list, so the list must live as long as the reference is used. A
// missing name fails the test without ending it.
const Shape& shapeNamed(const DisplayList& list, const std::string& name) {
    const Shape* found = findShape(list, name);
    if (found == nullptr) {
        ADD_FAILURE() << "no shape " << name;
        // Static, so that the reference is still valid after the return.
        static const Shape none;
        return none;
    }
    return *found;
}

// Alpha counts as much as the colour channels, which is how white at 0.32 differs from opaque
// white.
bool sameColour(const QColor& a, const QColor& b) {
    return std::abs(a.redF() - b.redF()) < 1e-3 && std::abs(a.greenF() - b.greenF()) < 1e-3 &&
           std::abs(a.blueF() - b.blueF()) < 1e-3 && std::abs(a.alphaF() - b.alphaF()) < 1e-3;
}

// Centre (x, y) and size (w × h) of a named shape, after its transform's move (not its scale).
struct Placement {
    const char* name;
    double x, y, w, h;
};

// Checks just the shapes it is given and ignores others in the list. A shape that must be absent
// needs its own findShape check against nullptr.
void expectPlacements(const DisplayList& list, std::initializer_list<Placement> placements) {
    for (const auto& p : placements) {
        SCOPED_TRACE(p.name);
        const Shape& s = shapeNamed(list, p.name);
        EXPECT_NEAR(s.centre().x(), p.x, tolerance);
        EXPECT_NEAR(s.centre().y(), p.y, tolerance);
        EXPECT_NEAR(s.box.width(), p.w, tolerance);
        EXPECT_NEAR(s.box.height(), p.h, tolerance);
    }
}

// Waiting shares the listening mood, and the flag of Listening makes no difference to it.
TEST(PenguinDrawingTest, MoodFollowsThePillPhase) {
    const std::pair<HUDModel::Phase, Mood> cases[] = {
        {HUDModel::Hidden{}, Mood::idle},          {HUDModel::Listening{false}, Mood::listening},
        {HUDModel::Listening{true}, Mood::listening}, {HUDModel::Waiting{}, Mood::listening},
        {HUDModel::Writing{}, Mood::writing},      {HUDModel::Done{"3 ord"}, Mood::done},
        {HUDModel::Problem{"fel"}, Mood::problem},
    };
    for (const auto& [phase, mood] : cases) {
        EXPECT_EQ(PenguinDrawing::mood(phase), mood) << phase.index();
    }
}

// In the last case 0.9 is the fifth level from the end, so it has dropped out and 0.5 wins. No
// levels at all give no value, which is different from silence at 0.
TEST(PenguinDrawingTest, RecentPeakIsTheLargestOfTheLastFourLevels) {
    EXPECT_FALSE(PenguinDrawing::recentPeak({}).has_value());
    // 0.5 and 0.25 are exact in binary, so they survive the step from float to double and can be
    // compared tightly.
    EXPECT_DOUBLE_EQ(*PenguinDrawing::recentPeak({0.5F}), 0.5);
    EXPECT_DOUBLE_EQ(*PenguinDrawing::recentPeak({0.2F, 0.25F}), 0.25);
    EXPECT_DOUBLE_EQ(*PenguinDrawing::recentPeak({0.9F, 0.1F, 0.5F, 0.2F, 0.25F}), 0.5);
}

// Icon style overrides the mood: even a problem, otherwise yellow, becomes sky.
TEST(PenguinDrawingTest, AccentByMoodAndIconStyle) {
    const std::tuple<Mood, bool, QColor> cases[] = {
        {Mood::idle, false, QColor::fromRgbF(1, 1, 1, 0.32F)},
        {Mood::listening, false, Brand::coral()},
        {Mood::writing, false, Brand::sky()},
        {Mood::done, false, Brand::sky()},
        {Mood::problem, false, QColor::fromRgbF(1, 0.75F, 0.42F)},
        {Mood::idle, true, Brand::sky()},
        {Mood::listening, true, Brand::sky()},
        {Mood::problem, true, Brand::sky()},
    };
    for (const auto& [mood, iconStyle, colour] : cases) {
        EXPECT_TRUE(sameColour(PenguinDrawing::accent(mood, iconStyle), colour)) << int(mood) << iconStyle;
    }
}

// The idle mood keeps the costumes comparable: the base figure has the same boxes in all of them,
// and what differs is the colours, the sheen and the parts on the belly and face.
TEST(PenguinDrawingTest, BodyAndFaceStandWhereTheyBelongInEveryCostume) {
    for (const Variant variant : PenguinDrawing::allVariants) {
        SCOPED_TRACE(int(variant));
        const DisplayList figure = PenguinDrawing::figure(poseOf(variant, Mood::idle));
        expectPlacements(figure, {
                                     {"foot.left", -18, 66, 22, 10},
                                     {"foot.right", 18, 66, 22, 10},
                                     {"flipper.left", -44, 22, 18, 46},
                                     {"flipper.right", 44, 22, 18, 46},
                                     {"body", 0, 10, 88, 112},
                                     {"sheen", 0, 10, 88, 112},
                                 });
        const Shape& body = shapeNamed(figure, "body");
        ASSERT_TRUE(body.shadow.has_value());
        EXPECT_DOUBLE_EQ(body.shadow->radius, 8);
        EXPECT_EQ(body.shadow->offset, QPointF(0, 6));
        EXPECT_NEAR(body.shadow->colour.alphaF(), 0.35, 1e-3);
        EXPECT_EQ(body.fill->start, QPointF(0, 0));
        EXPECT_EQ(body.fill->end, QPointF(1, 1));

        // Flippers lean their tops towards the body: +18° on the left, −18° on the right.
        const Shape& left = shapeNamed(figure, "flipper.left");
        // The flipper is 46 high, so its top middle is 23 above the centre, at (-44, -1). Turned
        // by 18° about the centre it moves about 7.1 to the right, towards the body at 0.
        EXPECT_GT(left.transform.map(QPointF(-44, 22 - 23)).x(), -44);
        const Shape& right = shapeNamed(figure, "flipper.right");
        // For a pure rotation m11 is the cosine and m12 the sine, so atan2 gives back the signed
        // angle.
        EXPECT_NEAR(std::atan2(right.transform.m12(), right.transform.m11()) * 180 / M_PI, -18, 1e-9);
        EXPECT_NEAR(std::atan2(left.transform.m12(), left.transform.m11()) * 180 / M_PI, 18, 1e-9);

        const bool robot = variant == Variant::robot;
        const auto colours = robot ? PenguinDrawing::chrome() : PenguinDrawing::feather();
        // The body is tested on the first colour of the pair and the flipper on the second, so a
        // swapped or wrong palette shows up.
        EXPECT_TRUE(sameColour(body.fill->first, colours[0]));
        EXPECT_TRUE(sameColour(left.fill->second, colours[1]));
        const Shape& sheen = shapeNamed(figure, "sheen");
        EXPECT_NEAR(sheen.fill->first.alphaF(), robot ? 0.7 : 0.28, 1e-3);
        EXPECT_EQ(sheen.fill->start, QPointF(0.3, 0.18));
        EXPECT_DOUBLE_EQ(sheen.fill->startRadius, 2);
        EXPECT_DOUBLE_EQ(sheen.fill->endRadius, 46);

        if (robot) {
            // The robot has a screen and a face plate where the others have a belly, eye patches
            // and cheeks.
            expectPlacements(figure, {{"screen", 0, 36, 48, 40}, {"screen.border", 0, 36, 48, 40}, {"facePlate", 0, -16, 62, 32}});
            EXPECT_DOUBLE_EQ(shapeNamed(figure, "screen").cornerRadius, 18);
            EXPECT_TRUE(shapeNamed(figure, "screen.border").stroke->inside);
            EXPECT_EQ(findShape(figure, "belly"), nullptr);
            EXPECT_EQ(findShape(figure, "cheek.left"), nullptr);
        } else {
            expectPlacements(figure, {{"belly", 0, 26, 60, 74},
                                      {"eyePatch.left", -13, -16, 36, 40},
                                      {"eyePatch.right", 13, -16, 36, 40},
                                      {"cheek.left", -25, -2, 10, 10},
                                      {"cheek.right", 25, -2, 10, 10}});
            EXPECT_EQ(findShape(figure, "screen"), nullptr);
            EXPECT_EQ(findShape(figure, "equalizer.0"), nullptr);
        }
    }
}

// The visor and headphones costumes share these eyes; the robot has its own set, tested
// separately.
TEST(PenguinDrawingTest, PenguinEyesByMood) {
    struct Case {
        Mood mood;
        // The left eye mirrors it. Closed eyes sit 2 nearer the middle, at 10.5 instead of 12.5.
        double eyeX;       // centre of the right eye's box
        bool open;
        // Added to both irises with the same sign, so the eyes look the same way. While writing,
        // the right iris is at (15.5, -20) and the left at (-9.5, -20): a glance up and to the
        // right.
        double irisDx, irisDy;
        bool brow;
    };
    const Case cases[] = {
        {Mood::idle, 12.5, true, 0, 0, false},   {Mood::listening, 12.5, true, 0, 0, false},
        {Mood::writing, 12.5, true, 3, -4, false}, {Mood::done, 10.5, false, 0, 0, false},
        {Mood::problem, 12.5, true, 0, 0, true},
    };
    for (const Variant variant : {Variant::visor, Variant::headphones}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(int(c.mood));
            const DisplayList figure = PenguinDrawing::figure(poseOf(variant, c.mood));
            if (c.open) {
                // The highlights are placed from the eye's centre and not from the iris, so they
                // stay where they are when the penguin looks aside.
                expectPlacements(figure, {{"eye.right.iris", c.eyeX + c.irisDx, -16 + c.irisDy, 17, 20},
                                          {"eye.left.iris", -c.eyeX + c.irisDx, -16 + c.irisDy, 17, 20},
                                          {"eye.right.highlight", c.eyeX + 3, -20, 6, 6},
                                          {"eye.right.smallHighlight", c.eyeX - 3, -12, 2.5, 2.5}});
                EXPECT_EQ(findShape(figure, "eye.right.closed"), nullptr);
            } else {
                expectPlacements(figure, {{"eye.right.closed", c.eyeX, -16, 13, 6}, {"eye.left.closed", -c.eyeX, -16, 13, 6}});
                EXPECT_DOUBLE_EQ(shapeNamed(figure, "eye.right.closed").stroke->width, 2.6);
                EXPECT_EQ(findShape(figure, "eye.right.highlight"), nullptr);
            }
            if (c.brow) {
                // The brow's centre is 17 above the eye's, and it appears for a problem alone.
                expectPlacements(figure, {{"eye.right.brow", c.eyeX, -33, 12, 2.4}});
            } else {
                EXPECT_EQ(findShape(figure, "eye.right.brow"), nullptr);
            }
        }
    }
}

// The mood changes the robot's eyes by size and outline: flat 4-high bars while writing, arcs when
// done.
TEST(PenguinDrawingTest, RobotEyesByMoodIgnoreBlinking) {
    struct Case {
        Mood mood;
        double x, w, h;
        Shape::Outline outline;
    };
    const Case cases[] = {
        {Mood::idle, 12, 12, 16, Shape::Outline::roundedRect},
        {Mood::listening, 12, 12, 16, Shape::Outline::roundedRect},
        {Mood::writing, 12, 12, 4, Shape::Outline::roundedRect},
        {Mood::done, 13, 14, 6, Shape::Outline::arc},
        {Mood::problem, 12, 12, 16, Shape::Outline::roundedRect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mood));
        Pose pose = poseOf(Variant::robot, c.mood);
        // The same opening squashes a penguin's eye; here the boxes and the identity transform
        // must be untouched by it.
        pose.eyeOpening = 0.12;
        const DisplayList figure = PenguinDrawing::figure(pose);
        expectPlacements(figure, {{"eye.left", -c.x, -16, c.w, c.h}, {"eye.right", c.x, -16, c.w, c.h}});
        const Shape& eye = shapeNamed(figure, "eye.right");
        EXPECT_EQ(eye.outline, c.outline);
        EXPECT_TRUE(eye.transform.isIdentity());
        EXPECT_DOUBLE_EQ(eye.shadow->radius, 5);
        EXPECT_TRUE(sameColour(eye.shadow->colour, PenguinDrawing::accent(c.mood, false)));
    }
}

TEST(PenguinDrawingTest, ABlinkSquashesEachPenguinEyeAboutItsOwnCentre) {
    Pose pose = poseOf(Variant::headphones, Mood::idle);
    pose.eyeOpening = 0.12;
    const DisplayList figure = PenguinDrawing::figure(pose);
    for (const char* name : {"eye.right.iris", "eye.right.highlight", "eye.right.smallHighlight"}) {
        SCOPED_TRACE(name);
        const Shape& s = shapeNamed(figure, name);
        // Only the vertical scale changes, so the eye closes without getting narrower.
        EXPECT_DOUBLE_EQ(s.transform.m22(), 0.12);
        EXPECT_DOUBLE_EQ(s.transform.m11(), 1);
        // The eye's centre stays put; the highlight 4 above it comes to 0.48 above.
        EXPECT_NEAR(s.transform.map(QPointF(12.5, -16)).y(), -16, tolerance);
    }
    EXPECT_NEAR(shapeNamed(figure, "eye.right.highlight").centre().y(), -16 - 4 * 0.12, tolerance);
}

// The halves move apart by 2 each at full level: the upper is at -1 - 2 × peak and the lower at 6
// + 2 × peak. At 0.5 that gives -2 and 7, with both sizes unchanged.
TEST(PenguinDrawingTest, BeakOpensWithTheLevelWhileListening) {
    struct Case {
        double peak, upperY, lowerY;
    };
    for (const auto& c : {Case{0, -1, 6}, Case{1, -3, 8}, Case{0.5, -2, 7}}) {
        SCOPED_TRACE(c.peak);
        const DisplayList figure = PenguinDrawing::figure(poseOf(Variant::headphones, Mood::listening, c.peak));
        expectPlacements(figure, {{"beak.upper", 0, c.upperY, 16, 7}, {"beak.lower", 0, c.lowerY, 12, 5}});
        const Shape& lower = shapeNamed(figure, "beak.lower");
        // The cosine of π is -1, so m11 shows the half turn.
        EXPECT_NEAR(lower.transform.m11(), -1, tolerance);  // turned by π to point upward
        EXPECT_EQ(lower.fill->kind, Paint::Kind::solid);
        EXPECT_TRUE(sameColour(lower.fill->first, PenguinDrawing::beakColor()[1]));
    }
    for (const Mood mood : {Mood::idle, Mood::writing, Mood::done, Mood::problem}) {
        // The level is 1 on purpose: outside listening even a loud level must leave the beak in
        // one piece.
        const DisplayList figure = PenguinDrawing::figure(poseOf(Variant::visor, mood, 1));
        expectPlacements(figure, {{"beak", 0, 2, 16, 10}});
        EXPECT_EQ(findShape(figure, "beak.upper"), nullptr);
    }
    // The robot's mouth bar never opens.
    const DisplayList robot = PenguinDrawing::figure(poseOf(Variant::robot, Mood::listening, 1));
    expectPlacements(robot, {{"mouth", 0, 8, 14, 4}});
    EXPECT_DOUBLE_EQ(shapeNamed(robot, "mouth").shadow->radius, 3);
    EXPECT_NEAR(shapeNamed(robot, "mouth").fill->first.alphaF(), 0.85, 1e-3);
}

// A bar's height is its weight times a reach, plus a base of 6. The reach is 8 in silence and 26
// at full level while listening, and 6 while writing whatever the level. The third bar, with
// weight 1, is thus 14, 32 or 12 high.
TEST(PenguinDrawingTest, EqualizerHeightsFollowTheLevelOnlyWhileListening) {
    const double weights[] = {0.35, 0.7, 1.0, 0.8, 0.5, 0.3};
    const auto listeningQuiet = PenguinDrawing::equalizerHeights(poseOf(Variant::robot, Mood::listening, 0));
    const auto listeningLoud = PenguinDrawing::equalizerHeights(poseOf(Variant::robot, Mood::listening, 1));
    const auto writing = PenguinDrawing::equalizerHeights(poseOf(Variant::robot, Mood::writing, 1));
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(listeningQuiet[i], 8 * weights[i] + 6, tolerance);
        EXPECT_NEAR(listeningLoud[i], 26 * weights[i] + 6, tolerance);
        EXPECT_NEAR(writing[i], 6 * weights[i] + 6, tolerance);
    }
    // The tallest bar, centred at y = 36, runs from 20 to 52 and so fits in the robot's screen,
    // which runs from 16 to 56.
    EXPECT_NEAR(listeningLoud[2], 32, tolerance);

    const DisplayList figure = PenguinDrawing::figure(poseOf(Variant::robot, Mood::listening, 1));
    // Steps of 7 with bars 4 wide leave gaps of 3, and the row is symmetric about the middle.
    const double xs[] = {-17.5, -10.5, -3.5, 3.5, 10.5, 17.5};
    for (std::size_t i = 0; i < 6; ++i) {
        const Shape& bar = shapeNamed(figure, "equalizer." + std::to_string(i));
        EXPECT_NEAR(bar.centre().x(), xs[i], tolerance);
        // All bars share the screen's centre line, so they grow up and down alike.
        EXPECT_NEAR(bar.centre().y(), 36, tolerance);
        EXPECT_DOUBLE_EQ(bar.box.width(), 4);
        EXPECT_DOUBLE_EQ(bar.shadow->radius, 2);
        EXPECT_TRUE(sameColour(bar.fill->first, Brand::coral()));
    }
}

// Each costume is checked both for its own parts and for the absence of the others'. The antenna
// is shared by visor and robot; headphones have none.
TEST(PenguinDrawingTest, HeadgearOfEachCostume) {
    // Visor: band over the eyes, the antenna not moved with it.
    const DisplayList visor = PenguinDrawing::figure(poseOf(Variant::visor, Mood::writing));
    expectPlacements(visor, {{"visor.band", 0, -16, 70, 24},
                             {"visor.glint", -12, -22, 30, 3},
                             {"antenna.stick", 0, -52, 2.5, 14},
                             {"antenna.ball", 0, -62, 9, 9}});
    const Shape& band = shapeNamed(visor, "visor.band");
    // The glass is the accent fading from 0.55 to 0.2 opacity, and writing makes that accent sky.
    EXPECT_TRUE(sameColour(band.fill->first, withOpacity(Brand::sky(), 0.55)));
    EXPECT_TRUE(sameColour(band.fill->second, withOpacity(Brand::sky(), 0.2)));
    EXPECT_DOUBLE_EQ(band.stroke->width, 1.2);
    EXPECT_TRUE(band.stroke->inside);
    EXPECT_DOUBLE_EQ(band.shadow->radius, 6);
    EXPECT_EQ(findShape(visor, "headset.band"), nullptr);

    // Robot: the antenna alone, in the accent.
    const DisplayList robot = PenguinDrawing::figure(poseOf(Variant::robot, Mood::problem));
    expectPlacements(robot, {{"antenna.ball", 0, -62, 9, 9}});
    // A problem makes the accent yellow, so the ball must take its colour from the mood.
    EXPECT_TRUE(sameColour(shapeNamed(robot, "antenna.ball").fill->first, PenguinDrawing::yellow()));
    EXPECT_EQ(findShape(robot, "visor.band"), nullptr);
    EXPECT_EQ(findShape(robot, "headset.band"), nullptr);

    // Headphones.
    const DisplayList headset = PenguinDrawing::figure(poseOf(Variant::headphones, Mood::idle));
    // The cups are centred on the body's edges at ±44, half of its width 88. The boom's box ends
    // at (-15, 9), so the microphone at (-14, 9) sits on its tip.
    expectPlacements(headset, {{"headset.band", 0, -42, 92, 44},
                               {"cup.left.shell", -44, -18, 20, 32},
                               {"cup.left.ring", -44, -18, 13, 23},
                               {"cup.right.shell", 44, -18, 20, 32},
                               {"cup.right.ring", 44, -18, 13, 23},
                               {"boom", -30, -2, 30, 22},
                               {"microphone", -14, 9, 9, 6}});
    EXPECT_DOUBLE_EQ(shapeNamed(headset, "headset.band").stroke->width, 5);
    EXPECT_DOUBLE_EQ(shapeNamed(headset, "boom").stroke->width, 2.4);
    // Half of the shell's width of 20, so its ends are fully round.
    EXPECT_DOUBLE_EQ(shapeNamed(headset, "cup.left.shell").cornerRadius, 10);
    EXPECT_DOUBLE_EQ(shapeNamed(headset, "cup.left.ring").cornerRadius, 8);
    EXPECT_EQ(findShape(headset, "antenna.ball"), nullptr);
}

// Listening widens the ring and its glow and colours the microphone. Idle has no glow unless icon
// style is on.
TEST(PenguinDrawingTest, HeadsetCupsAndMicrophoneByMood) {
    struct Case {
        Mood mood;
        bool iconStyle;
        QColor ring;
        double width;
        // Relative to the ring's own opacity: the check multiplies the two, so a translucent ring
        // would get a weaker glow.
        double glowAlpha;  // 0: no glow
        double glowRadius;
        QColor microphone;
    };
    const QColor idleWhite = QColor::fromRgbF(1, 1, 1, 0.32F);
    const Case cases[] = {
        {Mood::idle, false, idleWhite, 2, 0, 4, Brand::graphite()},
        {Mood::idle, true, Brand::sky(), 2, 0.95, 4, Brand::graphite()},
        {Mood::listening, false, Brand::coral(), 3, 0.95, 7, Brand::coral()},
        {Mood::done, false, Brand::sky(), 2, 0.95, 4, Brand::graphite()},
    };
    for (const auto& c : cases) {
        // Mood and style in one number, so the two idle cases can be told apart in a failure.
        SCOPED_TRACE(int(c.mood) * 10 + int(c.iconStyle));
        const DisplayList figure = PenguinDrawing::figure(poseOf(Variant::headphones, c.mood, 0, c.iconStyle));
        const Shape& ring = shapeNamed(figure, "cup.right.ring");
        EXPECT_TRUE(sameColour(ring.stroke->paint.first, c.ring));
        EXPECT_TRUE(ring.stroke->inside);
        EXPECT_DOUBLE_EQ(ring.stroke->width, c.width);
        EXPECT_NEAR(ring.shadow->colour.alphaF(), c.glowAlpha * c.ring.alphaF(), 1e-3);
        EXPECT_DOUBLE_EQ(ring.shadow->radius, c.glowRadius);
        const Shape& microphone = shapeNamed(figure, "microphone");
        EXPECT_TRUE(sameColour(microphone.fill->first, c.microphone));
        // The microphone has a shadow in each of these cases; outside listening it is switched off
        // by an alpha of 0, not by being left out.
        EXPECT_EQ(microphone.shadow->colour.alpha() > 0, c.mood == Mood::listening);
    }
}

// Builds shapes by hand and tests outlinePath alone, so a wrong curve is told apart from a wrongly
// placed box.
TEST(PenguinDrawingTest, CustomShapesMeetTheirBoxes) {
    // The band's arch peaks 2 points below the top of its 92 × 44 box, at y = −62.
    Shape band;
    band.outline = Shape::Outline::band;
    band.box = centredBox(0, -42, 92, 44);
    const QPainterPath bandPath = outlinePath(band);
    // The curve is symmetric, so half its length is its highest point. The box runs from y = -64
    // to -20, which puts the arch at -62 and the ends at the bottom corners.
    EXPECT_NEAR(bandPath.pointAtPercent(0.5).y(), -62, 1e-6);
    EXPECT_EQ(bandPath.pointAtPercent(0), QPointF(-46, -20));
    EXPECT_EQ(bandPath.pointAtPercent(1), QPointF(46, -20));

    // The closed eye's arch just touches the top of its box.
    Shape arc;
    arc.outline = Shape::Outline::arc;
    arc.box = centredBox(0, 0, 13, 6);
    // The box is 6 high about 0, so its top is at -3.
    EXPECT_NEAR(outlinePath(arc).pointAtPercent(0.5).y(), -3, 1e-6);

    // The boom runs from (−45, −13) to (−15, 9).
    Shape boom;
    boom.outline = Shape::Outline::boom;
    boom.box = centredBox(-30, -2, 30, 22);
    EXPECT_EQ(outlinePath(boom).pointAtPercent(0), QPointF(-45, -13));
    EXPECT_EQ(outlinePath(boom).pointAtPercent(1), QPointF(-15, 9));

    // The wave arc bows left from the top-right to the bottom-right corner.
    Shape wave;
    wave.outline = Shape::Outline::waveArc;
    wave.box = QRectF(0, 0, 10, 20);
    const QPainterPath wavePath = outlinePath(wave);
    EXPECT_EQ(wavePath.pointAtPercent(0), QPointF(10, 0));
    EXPECT_EQ(wavePath.pointAtPercent(1), QPointF(10, 20));
    // This is the middle of a quadratic curve with both ends at x = 10 and its control point at x
    // = -2, outside the box. It comes to 4, so the arc itself stays within the box.
    EXPECT_NEAR(wavePath.pointAtPercent(0.5).x(), 0.5 * 10 + 0.5 * -2, 1e-6);

    // The beak half's top touches its box's top in the middle; its tip is at the bottom centre.
    Shape beak;
    beak.outline = Shape::Outline::beakHalf;
    beak.box = QRectF(0, 0, 16, 10);
    // boundingRect measures the curve itself, while control points may lie outside it.
    const QRectF bounds = outlinePath(beak).boundingRect();
    EXPECT_NEAR(bounds.top(), 0, 1e-6);
    EXPECT_NEAR(bounds.bottom(), 10, 1e-6);
    EXPECT_NEAR(bounds.left(), 0, 1e-6);
    EXPECT_NEAR(bounds.right(), 16, 1e-6);
}

// While listening, the glow scales by 1 + 0.4 × peak and the figure rises by 4 × peak: at 0.5 that
// is 1.2 and 2 up, which puts the body at y = 8. In the idle and done cases a full level changes
// nothing.
TEST(PenguinDrawingTest, GlowAndBobOnlyWhileListening) {
    struct Case {
        Mood mood;
        double peak, scale, opacity, lift;
    };
    const Case cases[] = {
        {Mood::listening, 0, 1, 1, 0}, {Mood::listening, 1, 1.4, 1, -4}, {Mood::listening, 0.5, 1.2, 1, -2},
        {Mood::idle, 1, 0.6, 0, 0},    {Mood::done, 1, 0.6, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mood) * 10 + c.peak);
        const Pose pose = poseOf(Variant::visor, c.mood, c.peak);
        const DisplayList glow = PenguinDrawing::glow(pose);
        // A hidden glow stays in the list at scale 0.6 and opacity 0, so there is one shape to
        // look at in either state.
        ASSERT_EQ(glow.size(), 1U);
        EXPECT_NEAR(glow[0].transform.m11(), c.scale, tolerance);
        EXPECT_NEAR(glow[0].opacity, c.opacity, tolerance);
        // The box keeps its size; the level acts through the transform alone.
        EXPECT_EQ(glow[0].box, QRectF(-68, -68, 136, 136));
        const DisplayList view = PenguinDrawing::view(pose);
        EXPECT_NEAR(shapeNamed(view, "body").centre().y(), 10 + c.lift, tolerance);
    }
}

TEST(PenguinDrawingTest, HoverScalesTheFigureAboutTheViewCentre) {
    Pose pose = poseOf(Variant::headphones, Mood::listening, 1);
    pose.hoverScale = 1.05;
    const DisplayList view = PenguinDrawing::view(pose);
    // The lift comes first and is scaled with the rest: (10 - 4) × 1.05 = 6.3. In the other order
    // it would be 10.5 - 4 = 6.5.
    EXPECT_NEAR(shapeNamed(view, "body").centre().y(), (10 - 4) * 1.05, tolerance);
    EXPECT_NEAR(shapeNamed(view, "cup.right.shell").centre().x(), 44 * 1.05, tolerance);
    // The badge and the glow are not part of the figure.
    EXPECT_NEAR(shapeNamed(view, "badge.dot").centre().x(), 46, tolerance);
    // Hover applied to the glow as well would give 1.47.
    EXPECT_NEAR(shapeNamed(view, "glow").transform.m11(), 1.4, tolerance);
}

// Each arc is at its own point p of one cycle, a third apart, and grows and fades with p. Other
// costumes and moods get an empty list, not invisible arcs.
TEST(PenguinDrawingTest, SoundWavesGrowLeftAndFadeOnlyForHeadphonesWhileListening) {
    Pose pose = poseOf(Variant::headphones, Mood::listening, 1);
    pose.time = 10.0 / 1.4;  // p = 0, 1/3, 2/3 for the three arcs
    const DisplayList waves = PenguinDrawing::soundWaves(pose);
    ASSERT_EQ(waves.size(), 3U);
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const double p = double(n) / 3.0;
        const Shape& wave = waves[std::size_t(n)];
        // For the second arc, with p = 1/3, the centre is at about -39.3, the width about 22.7,
        // the height 32 and the opacity 2/3. The left edge moves by 29p while the right one moves
        // by 3p, so the arcs spread away from the body.
        EXPECT_NEAR(wave.centre().x(), -34 - 16 * p, 1e-6);
        EXPECT_NEAR(wave.centre().y(), 9, 1e-6);
        EXPECT_NEAR(wave.box.width(), 14 + 26 * p, 1e-6);
        EXPECT_NEAR(wave.box.height(), 22 + 30 * p, 1e-6);
        EXPECT_NEAR(wave.opacity, 1 - p, 1e-6);
        EXPECT_DOUBLE_EQ(wave.stroke->width, 2.5);
        EXPECT_TRUE(wave.stroke->roundCaps);
    }
    // Silence halves the opacity of the first arc from 1 to 0.5, so the waves remain visible
    // between words.
    pose.peak = 0;
    EXPECT_NEAR(PenguinDrawing::soundWaves(pose)[0].opacity, 0.5, 1e-6);
    EXPECT_TRUE(PenguinDrawing::soundWaves(poseOf(Variant::visor, Mood::listening, 1)).empty());
    EXPECT_TRUE(PenguinDrawing::soundWaves(poseOf(Variant::robot, Mood::listening, 1)).empty());
    EXPECT_TRUE(PenguinDrawing::soundWaves(poseOf(Variant::headphones, Mood::writing, 1)).empty());
}

TEST(PenguinDrawingTest, BadgeByMood) {
    // Listening: the pulse at its widest when sin(5t) = 1.
    Pose listening = poseOf(Variant::headphones, Mood::listening);
    // 5 × π / 10 is π / 2, where the sine is 1.
    listening.time = M_PI / 10;
    DisplayList badge = PenguinDrawing::badge(listening);
    expectPlacements(badge, {{"badge.pulse", 46, -58, 24, 24}, {"badge.dot", 46, -58, 13, 13}});
    EXPECT_DOUBLE_EQ(shapeNamed(badge, "badge.dot").stroke->width, 1.5);

    // Writing: the bubble moved by (−4, 2); two dots lit at t = 0.7.
    Pose writing = poseOf(Variant::headphones, Mood::writing);
    // Slightly past 0.7, the moment the second dot lights, so rounding cannot put the time on the
    // wrong side of it.
    writing.time = 0.71;
    badge = PenguinDrawing::badge(writing);
    // From the usual badge centre (46, -58) the bubble moves to (42, -56). The dots move with it
    // and stand 10 apart about its centre.
    expectPlacements(badge, {{"badge.bubble", 42, -56, 38, 22},
                             {"badge.tail", 28, -41, 7, 7},
                             {"badge.dot.0", 32, -56, 6, 6},
                             {"badge.dot.1", 42, -56, 6, 6},
                             {"badge.dot.2", 52, -56, 6, 6}});
    // Lit dots are opaque and waiting ones stay faint at 0.25, so all three are in the list at any
    // count.
    EXPECT_NEAR(shapeNamed(badge, "badge.dot.1").fill->first.alphaF(), 1, 1e-3);
    EXPECT_NEAR(shapeNamed(badge, "badge.dot.2").fill->first.alphaF(), 0.25, 1e-3);
    const Shape& bubble = shapeNamed(badge, "badge.bubble");
    EXPECT_EQ(bubble.shadow->offset, QPointF(0, 2));
    EXPECT_DOUBLE_EQ(bubble.shadow->radius, 3);

    // Done and problem: a 26-point circle with its glow and a dark mark.
    for (const auto& [mood, colour, mark] : {std::tuple{Mood::done, Brand::sky(), "badge.check"},
                                             std::tuple{Mood::problem, PenguinDrawing::yellow(), "badge.mark"}}) {
        badge = PenguinDrawing::badge(poseOf(Variant::robot, mood));
        expectPlacements(badge, {{"badge.circle", 46, -58, 26, 26}});
        const Shape& circle = shapeNamed(badge, "badge.circle");
        EXPECT_TRUE(sameColour(circle.fill->first, colour));
        EXPECT_TRUE(sameColour(circle.shadow->colour, withOpacity(colour, 0.8)));
        EXPECT_DOUBLE_EQ(circle.shadow->radius, 6);
        EXPECT_NE(findShape(badge, mark), nullptr);
    }
    // The temporary list lives until the end of the whole expression, long enough for the text to
    // be read from the shape inside it.
    EXPECT_EQ(shapeNamed(PenguinDrawing::badge(poseOf(Variant::robot, Mood::problem)), "badge.mark").text, "!");

    EXPECT_TRUE(PenguinDrawing::badge(poseOf(Variant::headphones, Mood::idle)).empty());
    // Icon style drops the badge in each mood that would otherwise have one.
    for (const Mood mood : {Mood::listening, Mood::writing, Mood::done, Mood::problem}) {
        EXPECT_TRUE(PenguinDrawing::badge(poseOf(Variant::headphones, mood, 0, true)).empty());
    }
}

// The count is the number of whole 0.35 steps modulo 4, so after three dots comes a moment with
// none. 1.41 holds 4 steps and gives 0; 3.51 holds 10 and gives 2. The times lie 0.01 past a step
// to stay clear of rounding.
TEST(PenguinDrawingTest, TypingDotsLightOneByOneEveryThirtyFiveHundredths) {
    const std::pair<double, int> cases[] = {{0.0, 0}, {0.36, 1}, {0.71, 2}, {1.06, 3}, {1.41, 0}, {3.5 + 0.01, 2}};
    for (const auto& [time, lit] : cases) EXPECT_EQ(PenguinDrawing::typingDots(time), lit) << time;
}

// system_clock counts from the Unix epoch, so the difference has to be taken off. Fractions of a
// second survive, as 1500 milliseconds become 1.5.
TEST(PenguinDrawingTest, ReferenceClockCountsFrom2001) {
    const auto reference = std::chrono::system_clock::time_point(std::chrono::seconds(978'307'200));
    EXPECT_DOUBLE_EQ(PenguinDrawing::referenceSeconds(reference), 0);
    EXPECT_DOUBLE_EQ(PenguinDrawing::referenceSeconds(reference + std::chrono::milliseconds(1500)), 1.5);
}

// The order of the list is the order of the layers, so moving a part in the code can hide it
// behind another. Listening headphones give the fullest list, with glow, waves, figure, headset
// and badge.
TEST(PenguinDrawingTest, LayersRunFromGlowToBadge) {
    Pose pose = poseOf(Variant::headphones, Mood::listening, 0.5);
    const DisplayList view = PenguinDrawing::view(pose);
    ASSERT_FALSE(view.empty());
    EXPECT_EQ(view.front().name, "glow");
    EXPECT_EQ(view[1].name, "wave.0");
    // The three waves take places 1 to 3, so the figure starts at 4 with a foot.
    EXPECT_EQ(view[4].name, "foot.left");
    EXPECT_EQ(view.back().name, "badge.dot");
    // The position of the first shape with this name, or the size of the list when there is none.
    const auto index = [&](const std::string& name) {
        return std::find_if(view.begin(), view.end(), [&](const Shape& s) { return s.name == name; }) - view.begin();
    };
    EXPECT_LT(index("flipper.right"), index("body"));
    EXPECT_LT(index("body"), index("sheen"));
    EXPECT_LT(index("belly"), index("eyePatch.left"));
    EXPECT_LT(index("eye.right.smallHighlight"), index("cheek.left"));
    // The headset goes over the finished face, beak included.
    EXPECT_LT(index("beak.lower"), index("headset.band"));
    EXPECT_LT(index("microphone"), index("badge.pulse"));
}

}  // namespace
}  // namespace tamberlo
