/*
 * Drives a PenguinView through the phases of its HUDModel and checks what follows in the view:
 * mood, tooltip, pose, timers, size and painted pixels. The tests change the model or send the
 * view a mouse event, read at once what must hold immediately, and turn the event loop where an
 * animation has to finish first. They never set a mood on the view; it has to follow from the
 * model's phase.
 */
#include "tamberlo/ui/PenguinView.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include "support/ManualClock.hpp"
#include "support/QtEventLoop.hpp"

namespace tamberlo {
namespace {

using Mood = PenguinView::Mood;
using Variant = PenguinView::Variant;

// A test's view is handed the model and the clock's address. Both are fixture members and the view
// is a local of the test body, so the view is destroyed first.
class PenguinViewTest : public ::testing::Test {
protected:
    HUDModel model;
    testsupport::ManualClock clock;
};

// Waits for the view's animations to end and passes on spinUntil's result, so a caller can tell an
// animation that ended from one that keeps running.
bool settled(const PenguinView& view) {
    return testsupport::spinUntil([&] { return !view.isAnimating(); });
}

TEST_F(PenguinViewTest, AnIdlePenguinRunsNoFrameTimer) {
    PenguinView view(model, Variant::headphones, false, 0, nullptr, &clock);
    view.show();
    EXPECT_EQ(view.size(), QSize(136, 156));
    EXPECT_EQ(view.mood(), Mood::idle);
    EXPECT_FALSE(view.isAnimating());
    // Blinking has a timer of its own, so a shown idle view can have it running while
    // isAnimating() is false.
    EXPECT_TRUE(view.isBlinkTimerActive());

    // No event loop runs between setPhase and the check, so the animation must have started by the
    // time the call returns.
    model.setPhase(HUDModel::Listening{true});
    EXPECT_TRUE(view.isAnimating());  // waves and the pulsing badge
    model.setPhase(HUDModel::Writing{});
    EXPECT_TRUE(view.isAnimating());  // the typing dots
    model.setPhase(HUDModel::Done{"3 ord"});
    EXPECT_TRUE(settled(view));
    model.setPhase(HUDModel::Hidden{});
    EXPECT_TRUE(settled(view));

    view.hide();
    EXPECT_FALSE(view.isBlinkTimerActive());
}

TEST_F(PenguinViewTest, AnIconPenguinWithoutWavesOrBadgeStaysStillWhileListening) {
    PenguinView robot(model, Variant::robot, true, 0, nullptr, &clock);
    robot.show();
    model.setPhase(HUDModel::Listening{false});
    EXPECT_TRUE(settled(robot));
    EXPECT_EQ(robot.mood(), Mood::listening);
}

TEST_F(PenguinViewTest, TooltipByMood) {
    PenguinView view(model, Variant::headphones, false, 0, nullptr, &clock);
    const QString idle = QStringLiteral("Klicka och prata · högerklicka för menyn");
    const QString listening = QStringLiteral("Lyssnar – klicka när du är klar");
    EXPECT_EQ(view.toolTip(), idle);
    // Waiting shares the listening text, and Problem below goes back to the idle one. The view is
    // never shown here, so the tooltip must follow the model on a hidden view too.
    model.setPhase(HUDModel::Waiting{});
    EXPECT_EQ(view.toolTip(), listening);
    model.setPhase(HUDModel::Problem{"fel"});
    EXPECT_EQ(view.toolTip(), idle);
}

TEST_F(PenguinViewTest, TheFigureTakesTheRecentPeakOfTheLevels) {
    PenguinView view(model, Variant::robot, false, 0, nullptr, &clock);
    view.show();
    model.setPhase(HUDModel::Listening{true});
    std::vector<float> levels(32, 0.0F);
    // Of the indexes 0 to 31 the last four are 28 to 31. The 0.8 at 29 therefore counts and the
    // louder 1.0 at 27 does not, giving a peak of 0.8.
    levels[29] = 0.8F;
    levels[27] = 1.0F;  // older than the last four
    model.setLevels(levels);
    EXPECT_NEAR(view.pose().peak, 0.8, 1e-6);
    // The figure eases to the new peak within a tenth of a second.
    ASSERT_TRUE(testsupport::spinUntil([&] { return view.pose().figurePeak == view.pose().peak; }));
    // An empty list must give a peak of 0 rather than keep the old 0.8.
    model.setLevels({});
    EXPECT_EQ(view.pose().peak, 0);
}

TEST_F(PenguinViewTest, BlinksOnlyWhenIdleAndAlwaysReopens) {
    PenguinView view(model, Variant::visor, false, 0, nullptr, &clock);
    view.show();
    model.setPhase(HUDModel::Writing{});
    // Called directly, so the test need not wait for the blink timer to fire.
    view.blinkTick();
    EXPECT_FALSE(view.blink());

    model.setPhase(HUDModel::Hidden{});
    view.blinkTick();
    EXPECT_TRUE(view.blink());
    model.setPhase(HUDModel::Listening{true});  // the eyes open again whatever the mood becomes
    ASSERT_TRUE(testsupport::spinUntil([&] { return !view.blink() && view.pose().eyeOpening == 1; }));
}

TEST_F(PenguinViewTest, HoverInsideThePenguinsBoxGrowsTheFigure) {
    PenguinView view(model, Variant::headphones, false, 30, nullptr, &clock);
    view.show();
    // Let the window settle first: showing it may deliver an enter or leave of its own.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    testsupport::spinOnce();
    // The margin of 30 is added on both sides: 136 + 60 = 196 and 156 + 60 = 216.
    EXPECT_EQ(view.size(), QSize(196, 216));
    EXPECT_EQ(view.penguinRect(), QRect(30, 30, 136, 156));

    // The point (10, 10) is within the widget but outside the penguin's box, which starts at (30,
    // 30). The second point, (98, 108), is the middle of the box: 30 + 68 and 30 + 78.
    QMouseEvent outside(QEvent::MouseMove, QPointF(10, 10), view.mapToGlobal(QPointF(10, 10)), Qt::NoButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &outside);
    EXPECT_FALSE(view.hover());
    QMouseEvent inside(QEvent::MouseMove, QPointF(98, 108), view.mapToGlobal(QPointF(98, 108)), Qt::NoButton,
                       Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &inside);
    EXPECT_TRUE(view.hover());
    ASSERT_TRUE(settled(view));
    EXPECT_DOUBLE_EQ(view.pose().hoverScale, 1.05);

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&view, &leave);
    EXPECT_FALSE(view.hover());
    ASSERT_TRUE(settled(view));
    EXPECT_DOUBLE_EQ(view.pose().hoverScale, 1.0);
}

TEST_F(PenguinViewTest, DrawsThePenguinInItsBoxAndLeavesTheRestClear) {
    PenguinView view(model, Variant::headphones, false, 20, nullptr, &clock);
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // DrawChildren without DrawWindowBackground keeps Qt from filling the image with the window's
    // background colour, which would hide whether the margin was left clear.
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    // The white belly below the box's centre.
    const QRgb belly = image.pixel(20 + 68, 20 + 78 + 26);
    EXPECT_EQ(qAlpha(belly), 255);
    EXPECT_GT(qRed(belly), 220);
    // The dark body beside it.
    const QRgb side = image.pixel(20 + 68 - 38, 20 + 78 + 10);
    EXPECT_LT(qRed(side), 90);
}

}  // namespace
}  // namespace tamberlo
