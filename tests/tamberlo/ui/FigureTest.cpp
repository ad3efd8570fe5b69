/*
 * Drives a Figure through its settings, its window and synthetic mouse events, and reads the
 * result from the window's position, the stored values and two counters. Each test has its own
 * settings file in a temporary folder. The screens are answered from a list that a test can change
 * while the figure lives. A test stores any settings it needs first, then calls makeFigure() and
 * show(), since the window's place is settled when it is shown. Expected positions follow from a
 * 196 × 216 window in a 1920 × 1040 frame.
 */
#include "tamberlo/ui/Figure.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>

#include "support/TemporaryDirectory.hpp"
#include "tamberlo/core/HUDModel.hpp"
#include "tamberlo/ui/PenguinView.hpp"

namespace tamberlo {
namespace {

// One 1920 × 1080 screen with a 40-point panel at the bottom.
const QRect screenFrame(0, 0, 1920, 1040);

// The figure is declared after the settings, the frames and the model it works with, so it is
// destroyed before them.
class FigureTest : public ::testing::Test {
protected:
    // Needs folder to stay declared before defaults: members are initialised in the order of
    // declaration, and the path is built from folder.
    FigureTest() : defaults(folder / "Tamberlo" / "Tamberlo.conf") {}

    // Both functions read frames at the time of the call, so a test can add or remove screens
    // under a living figure. The first entry acts as the main screen; with an empty list there is
    // none.
    Figure::Screens screens() {
        return {[this] { return frames; }, [this]() -> std::optional<QRect> {
                    if (frames.empty()) return std::nullopt;
                    return frames.front();
                }};
    }

    void send(QEvent::Type type, QPointF global, Qt::MouseButton button, Qt::KeyboardModifiers modifiers = {}) {
        // To the penguin on top, which leaves presses, moves and releases to the host below.
        QWidget* target = figure->penguin();
        // Taken from the window's present position, so it stays right after a drag has moved the
        // window. It equals the penguin's own coordinates as long as that view starts at the
        // window's origin.
        const QPointF local = global - QPointF(target->window()->pos());
        // Qt's convention for mouse events: a move carries no button of its own but lists the held
        // ones, and a release no longer lists the button let go.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, local, global, type == QEvent::MouseMove ? Qt::NoButton : button, held, modifiers);
        // sendEvent delivers before it returns, so a test can check the effect on its next line.
        QCoreApplication::sendEvent(target, &event);
    }

    // Not done in the constructor, so that a test can store a position or setting before the
    // figure exists.
    void makeFigure() {
        figure = std::make_unique<Figure>(defaults, screens());
        figure->setModel(&model);
        figure->setOnClick([this] { ++clicks; });
        figure->setMenuFiller([this](QMenu& menu) {
            ++menus;
            menu.addAction(QStringLiteral("Avsluta Tamberlo"));
        });
    }

    testsupport::TemporaryDirectory folder;
    UserDefaults defaults;
    std::vector<QRect> frames{screenFrame};
    HUDModel model;
    std::unique_ptr<Figure> figure;
    int clicks = 0;
    int menus = 0;
};

TEST_F(FigureTest, PointStringsReadAndWriteTheBracedForm) {
    EXPECT_EQ(Figure::pointString({1704, 804}), "{1704, 804}");
    EXPECT_EQ(Figure::pointString({-12, 0}), "{-12, 0}");
    // Fractions are rounded, -12.4 to -12 and 3.6 to 4, and a missing second number counts as 0. A
    // number too large for an int makes the whole point {0, 0}, not just its own coordinate.
    const std::pair<const char*, QPoint> cases[] = {
        {"{1704, 804}", {1704, 804}}, {"{-12.4, 3.6}", {-12, 4}}, {"{7}", {7, 0}},
        {"nonsense", {0, 0}},         {"", {0, 0}},              {"{1e30, 5}", {0, 0}},
    };
    for (const auto& [text, point] : cases) EXPECT_EQ(Figure::pointFromString(text), point) << text;
}

TEST_F(FigureTest, IsShownUnlessTheSettingSaysFalse) {
    makeFigure();
    EXPECT_TRUE(figure->isShown());
    // Set after the figure was made and still seen, so isShown() has to read the setting at each
    // call.
    defaults.set(Figure::shownKey, false);
    EXPECT_FALSE(figure->isShown());
    // A value that is no boolean counts as not set, and the figure stays visible.
    defaults.set(Figure::shownKey, "nej");
    EXPECT_TRUE(figure->isShown());
    figure->storeShown(false);
    EXPECT_EQ(defaults.boolValue(Figure::shownKey), false);
    EXPECT_FALSE(figure->isShown());
    figure->storeShown(true);
    EXPECT_TRUE(figure->isShown());
}

TEST_F(FigureTest, FirstShowPutsTheWindowInTheCornerWithoutStoringIt) {
    makeFigure();
    figure->show();
    QWidget* panel = figure->panel();
    ASSERT_NE(panel, nullptr);
    // Comes to (1704, 804): the frame's size less the window's and a margin of 20.
    EXPECT_EQ(panel->pos(), QPoint(1920 - 196 - 20, 1040 - 216 - 20));
    EXPECT_EQ(panel->size(), QSize(196, 216));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(defaults.contains(Figure::key));

    const Qt::WindowFlags flags = panel->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));

    // The penguin wears headphones, follows the pill's model and sits 30 points in.
    PenguinView* penguin = figure->penguin();
    ASSERT_NE(penguin, nullptr);
    EXPECT_EQ(penguin->variant(), PenguinView::Variant::headphones);
    EXPECT_FALSE(penguin->iconStyle());
    // What is left of 196 × 216 with 30 off each side: 136 × 156.
    EXPECT_EQ(penguin->penguinRect(), QRect(30, 30, 136, 156));
    // The figure itself is not called here; the change of phase alone must reach the penguin.
    model.setPhase(HUDModel::Writing{});
    EXPECT_EQ(penguin->mood(), PenguinView::Mood::writing);

    // Hiding orders the same window out; showing brings it back.
    figure->hide();
    EXPECT_FALSE(panel->isVisible());
    figure->show();
    EXPECT_EQ(figure->panel(), panel);
    EXPECT_TRUE(panel->isVisible());
}

TEST_F(FigureTest, AStoredPositionIsUsed) {
    defaults.set(Figure::key, "{300, 200}");
    makeFigure();
    figure->show();
    EXPECT_EQ(figure->panel()->pos(), QPoint(300, 200));
}

TEST_F(FigureTest, AClickWithinFourPointsStartsADictationAndDoesNotMove) {
    makeFigure();
    figure->show();
    const QPoint before = figure->panel()->pos();
    // (98, 108) is the middle of the 196 × 216 window, well inside the drawn penguin.
    const QPointF press = QPointF(before) + QPointF(98, 108);
    send(QEvent::MouseButtonPress, press, Qt::LeftButton);
    send(QEvent::MouseMove, press + QPointF(3, 0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, press + QPointF(3, 0), Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(figure->panel()->pos(), before);
    EXPECT_FALSE(defaults.contains(Figure::key));
}

TEST_F(FigureTest, ADragOfFourPointsMovesTheWindowAndStoresItWithoutAClick) {
    makeFigure();
    figure->show();
    const QPoint before = figure->panel()->pos();
    const QPointF press = QPointF(before) + QPointF(98, 108);
    send(QEvent::MouseButtonPress, press, Qt::LeftButton);
    // Exactly four points already count as a drag, and the window follows by all four; the
    // threshold is not subtracted.
    send(QEvent::MouseMove, press + QPointF(0, -4), Qt::LeftButton);
    EXPECT_EQ(figure->panel()->pos(), before + QPoint(0, -4));
    // Offsets count from the press, not from the last move: the window ends at (-100, -50) from
    // its start, not at (-100, -54).
    send(QEvent::MouseMove, press + QPointF(-100, -50), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, press + QPointF(-100, -50), Qt::LeftButton);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(figure->panel()->pos(), before + QPoint(-100, -50));
    EXPECT_EQ(defaults.stringValue(Figure::key), Figure::pointString(before + QPoint(-100, -50)));
}

TEST_F(FigureTest, RightClickAndControlClickOpenTheMenu) {
    makeFigure();
    figure->show();
    const QPointF at = QPointF(figure->panel()->pos()) + QPointF(98, 108);
    send(QEvent::MouseButtonPress, at, Qt::RightButton);
    EXPECT_EQ(menus, 1);

    send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(menus, 2);
    const QPoint before = figure->panel()->pos();
    // The rest of a Control-click must do nothing. Taken as an ordinary press, this move would be
    // a drag.
    send(QEvent::MouseMove, at + QPointF(30, 30), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, at + QPointF(30, 30), Qt::LeftButton);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(figure->panel()->pos(), before);
    // Opened menus are top-level windows of their own and would otherwise still be open in the
    // next test.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* menu = qobject_cast<QMenu*>(widget)) menu->close();
    }
}

TEST_F(FigureTest, AWindowBarelyOnScreenGoesBackToTheCornerAndIsStored) {
    makeFigure();
    figure->show();
    // Only a 39-point strip left on the right edge: the inner rectangle is off screen.
    figure->panel()->move(1920 - 39, 400);
    // The window starts at 1881, so a rectangle inset by 40 begins at 1921, past the last column,
    // 1919. With the 41-point strip below it begins at 1919 and still touches the screen.
    figure->keepOnScreen();
    const QPoint corner(1920 - 196 - 20, 1040 - 216 - 20);
    EXPECT_EQ(figure->panel()->pos(), corner);
    EXPECT_EQ(defaults.stringValue(Figure::key), Figure::pointString(corner));

    // A 41-point strip is enough.
    figure->panel()->move(1920 - 41, 400);
    figure->keepOnScreen();
    EXPECT_EQ(figure->panel()->pos(), QPoint(1920 - 41, 400));

    // A second screen to the right now shows the window; with no screen at all it stays put.
    frames.push_back(QRect(1920, 0, 1280, 1024));
    figure->panel()->move(2500, 300);
    figure->keepOnScreen();
    EXPECT_EQ(figure->panel()->pos(), QPoint(2500, 300));
    // Without screens there is no corner to go to, so the position must be left alone.
    frames.clear();
    figure->keepOnScreen();
    EXPECT_EQ(figure->panel()->pos(), QPoint(2500, 300));

    // After a display was removed, the next show() brings the window back.
    frames = {screenFrame};
    figure->hide();
    // keepOnScreen() is not called this time; show() has to make the check itself.
    figure->show();
    EXPECT_EQ(figure->panel()->pos(), corner);
}

}  // namespace
}  // namespace tamberlo
