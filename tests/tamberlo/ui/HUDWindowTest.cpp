/*
 * Checks the window without asking a server where it is: origin is called with made-up screens and
 * a pointer position, and a real HUDWindow is inspected through its widget's flags, attributes and
 * visibility. Each Screen holds its full area, its free area and whether it is primary. The
 * pointer picks a screen by its full area, and the free area then sets the position.
 */
#include "tamberlo/ui/HUDWindow.hpp"

#include <gtest/gtest.h>

#include <QWidget>

using tamberlo::HUDModel;
using tamberlo::HUDWindow;
using Screen = tamberlo::HUDWindow::Screen;

TEST(HUDWindow, GoesToTheTopCentreOfTheScreenUnderThePointer) {
    // A main screen with a top panel of 32 and a second one to its right, 100 lower.
    const std::vector<Screen> screens{
        {QRect(0, 0, 1920, 1080), QRect(0, 32, 1920, 1048), true},
        {QRect(1920, 100, 1280, 1024), QRect(1920, 100, 1280, 1024), false},
    };
    const QSize size(520, 112);
    EXPECT_EQ(HUDWindow::origin(QPoint(100, 500), screens, size), QPoint(960 - 260, 32 - 8));
    // The second screen's centre is 1920 + 640 = 2560, so the result is (2300, 92).
    EXPECT_EQ(HUDWindow::origin(QPoint(2500, 700), screens, size), QPoint(1920 + 640 - 260, 100 - 8));
    // Outside every screen: the primary one.
    EXPECT_EQ(HUDWindow::origin(QPoint(2500, 20), screens, size), QPoint(700, 24));
    // With no screens there is nothing to centre on, and the result is (0, 0).
    EXPECT_EQ(HUDWindow::origin(QPoint(0, 0), {}, size), QPoint(0, 0));
}

TEST(HUDWindow, IsAFramelessTranslucentWindowThatTakesNoInput) {
    // Declared before the window so that it outlives it.
    HUDModel model;
    HUDWindow window(model, std::make_shared<platform::SystemClock>());
    const QWidget& widget = window.widget();
    EXPECT_EQ(widget.size(), QSize(520, 112));
    const Qt::WindowFlags flags = widget.windowFlags();
    for (const auto flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus,
                            Qt::WindowTransparentForInput, Qt::X11BypassWindowManagerHint})
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    EXPECT_TRUE(widget.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(widget.testAttribute(Qt::WA_ShowWithoutActivating));
    window.present();
    EXPECT_TRUE(widget.isVisible());
    window.dismiss();
    EXPECT_FALSE(widget.isVisible());
}
